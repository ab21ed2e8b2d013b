// modbus_server.cpp - the Modbus TCP server thread: one poll loop over the listening socket,
// the connections and a wake-up pipe.
//
// libmodbus listens, and builds and sends every answer (modbus_reply, modbus_reply_exception)
// from a register image this thread fills from the latest snapshot just before. The requests
// are framed here, by the length in their header, with a buffer per connection: libmodbus's
// own reader sizes a request by its function code, so an unknown function with a body would
// leave bytes that it then reads as the next request, and it waits inside the read for the
// rest of a frame, which would hold every other client behind a slow one.
#include "modbus/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 7;  // transaction, protocol, length (2 bytes each), unit
// Sizes each connection's buffer and, through modbus_frame, bounds the length a header may
// announce, so a frame that passes that check fits the buffer whole.
constexpr size_t kMaxFrame = MODBUS_TCP_MAX_ADU_LENGTH;
constexpr int kBacklog = 64;
// 1000 buckets of 1 us, five decades of 900 buckets each, and one for whatever is older: 5501.
// age_bucket and age_bucket_floor walk the same six ranges, so a change to either loop must be
// made in both and here.
constexpr size_t kAgeBuckets = 1000 + 5 * 900 + 1;

// A peer's address as "ADDR:PORT" ("[ADDR]:PORT" for IPv6).
std::string peer_text(const sockaddr_storage& addr) {
    char ip[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        return fmt::format("{}:{}", ip, ntohs(a.sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
        return fmt::format("[{}]:{}", ip, ntohs(a.sin6_port));
    }
    return "?";
}

// Needs two readable bytes at p; callers check the length first. The bytes 0x12 0x34 give 0x1234.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The listening socket comes from libmodbus, so its flags are set afterwards here, while accepted
// sockets get theirs from accept4. Without O_NONBLOCK the accept loop, which runs until accept4
// fails, would block the whole thread once the queue is empty.
bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

// Has no destructor that closes fd: a connection has to end through close_client, or its
// descriptor leaks.
struct ModbusServer::Client {
    int fd = -1;
    std::string peer;  // "ADDR:PORT", for the journal of its writes
    uint8_t buf[kMaxFrame];
    // Bytes received and not yet consumed, starting at buf[0]. When serve returns true they are
    // less than one whole frame.
    size_t fill = 0;
    Clock::time_point last_heard;    // the last byte
    Clock::time_point last_request;  // the last whole request, or the accept
    bool answered = false;           // a whole request has come
};

// Owns the context and the image but no socket: the context is pointed at one client's descriptor
// after another, and those belong to the clients.
struct ModbusServer::Lib {
    modbus_t* ctx = nullptr;
    modbus_mapping_t* image = nullptr;
    ~Lib() {
        if (image != nullptr) {
            modbus_mapping_free(image);
        }
        if (ctx != nullptr) {
            // The context may still hold the number of a descriptor that close_client has closed,
            // so it is detached before it is freed.
            modbus_set_socket(ctx, -1);
            modbus_free(ctx);
        }
    }
};

// Subtracts whole ranges until the age falls inside one. For 12345 us: 1000 buckets below 1 ms and
// 900 below 10 ms are skipped, then (12345 - 10000) / 100 = 23 gives bucket 1923.
size_t age_bucket(int64_t us) {
    // The age is a difference of wall-clock times, so a clock set back can make it negative. It
    // counts as zero; the cast to size_t would otherwise turn it into a huge index.
    if (us < 0) {
        return 0;
    }
    int64_t base = 0, step = 1;
    size_t index = 0;
    for (int decade = 0; decade < 6; ++decade) {
        // The first range starts at 0, where base * 10 would stay 0, so its top is given outright;
        // for the same reason the step after it is set to 10.
        int64_t top = decade == 0 ? 1000 : base * 10;
        if (us < top) {
            return index + static_cast<size_t>((us - base) / step);
        }
        index += static_cast<size_t>((top - base) / step);
        base = top;
        step = decade == 0 ? 10 : step * 10;
    }
    // Ages of 100 s and more share the last bucket.
    return kAgeBuckets - 1;
}

// Inverse of age_bucket down to the bucket's lower edge: bucket 1923 lies 23 steps of 100 us above
// 10000, so it gives 12300 us. The last bucket gives 100 s, the base left after the loop.
int64_t age_bucket_floor(size_t bucket) {
    int64_t base = 0, step = 1;
    size_t index = 0;
    for (int decade = 0; decade < 6; ++decade) {
        int64_t top = decade == 0 ? 1000 : base * 10;
        size_t n = static_cast<size_t>((top - base) / step);
        if (bucket < index + n) {
            return base + static_cast<int64_t>(bucket - index) * step;
        }
        index += n;
        base = top;
        step = decade == 0 ? 10 : step * 10;
    }
    return base;
}

// Adds up the counts from the youngest bucket until the wanted rank is reached, and returns that
// bucket's lower edge, so the result can lie below the true age by up to one bucket's width.
int64_t ModbusStats::age_quantile(double q) const {
    uint64_t total = 0;
    for (uint64_t n : age_counts) {
        total += n;
    }
    if (total == 0) {
        return -1;
    }
    // The rank is rounded down but is at least 1. With a single read, 0.5 * 1 would become 0, and
    // the empty bucket 0 would already satisfy the test below.
    uint64_t want = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total)));
    uint64_t seen = 0;
    for (size_t i = 0; i < age_counts.size(); ++i) {
        seen += age_counts[i];
        if (seen >= want) {
            return age_bucket_floor(i);
        }
    }
    // Reached when the wanted rank exceeds the total, as with q above 1.
    return age_bucket_floor(age_counts.size() - 1);
}

std::string ModbusStats::summary() const {
    std::string ages = "no reads";
    // A negative median means that no read was counted, and the text stays "no reads"; an age of 0
    // is a real result.
    if (int64_t p50 = age_quantile(0.5); p50 >= 0) {
        ages = fmt::format("value age p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms",
                           static_cast<double>(p50) / 1000.0,
                           static_cast<double>(age_quantile(0.99)) / 1000.0,
                           static_cast<double>(age_quantile(1.0)) / 1000.0);
    }
    return fmt::format(
        "modbus: {} requests ({} exceptions, {} values written) from {} connections ({} closed "
        "for a newer one, {} closed before a first request, {} closed idle, {} closed "
        "malformed); {}",
        requests, exceptions, writes, accepted, evicted, silent_closed, idle_closed,
        malformed_closed, ages);
}

// Splits the text into host and port, then checks both in one place. The outputs are assigned
// after the checks, so on failure only error changes.
bool parse_listen_address(std::string_view text, std::string& address, std::string& port,
                          std::string& error) {
    std::string_view host = "127.0.0.1", service = text;
    if (!text.empty() && text.front() == '[') {
        // Searching for "]:" keeps the colons inside an IPv6 address from being taken for the
        // separator. In "[::1]:1502" it is found at 4, so the host is the 3 characters from 1 and
        // the port starts at 6.
        size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            error = fmt::format("--modbus '{}': an IPv6 address is written [ADDR]:PORT", text);
            return false;
        }
        host = text.substr(1, close - 1);
        service = text.substr(close + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        service = text.substr(colon + 1);
    }
    unsigned value = 0;
    // The parse must end at the last character, which refuses "1502x"; a sign or a leading space
    // fails in from_chars itself. ":1502" is refused for its empty host.
    auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), value);
    if (service.empty() || ec != std::errc() || end != service.data() + service.size() ||
        value > 65535 || host.empty()) {
        error = fmt::format("--modbus '{}' is not [ADDR:]PORT, e.g. 1502 or 0.0.0.0:1502", text);
        return false;
    }
    address = host;
    // Written back from the number, so "01502" becomes "1502".
    port = std::to_string(value);
    return true;
}

ModbusServer::ModbusServer(const ModbusMap& map, ModbusOptions options)
    : map_(map), options_(std::move(options)), lib_(std::make_unique<Lib>()) {
    // The buckets must exist before the thread runs: answer indexes them without checking for an
    // empty vector.
    stats_.age_counts.assign(kAgeBuckets, 0);
}

ModbusServer::~ModbusServer() {
    // The thread polls the listening socket and the pipe, so it must have ended before either is
    // closed.
    stop();
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
    for (int fd : wake_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string ModbusServer::where() const {
    // A colon in the address can only mean IPv6 here, and then brackets are needed to set the port
    // apart.
    bool v6 = options_.address.find(':') != std::string::npos;
    return v6 ? fmt::format("[{}]:{}", options_.address, port_)
              : fmt::format("{}:{}", options_.address, port_);
}

// Acquires the context, the socket, the pipe and the image in turn. A failure returns at once and
// leaves what was already acquired to the destructor.
bool ModbusServer::listen(std::string& error) {
    lib_->ctx = modbus_new_tcp_pi(options_.address.c_str(), options_.port.c_str());
    if (lib_->ctx == nullptr) {
        error = fmt::format("Modbus server on {}:{}: {}", options_.address, options_.port,
                            modbus_strerror(errno));
        return false;
    }
    // Keeps an error left over from an earlier call out of the message below.
    errno = 0;
    listen_fd_ = modbus_tcp_pi_listen(lib_->ctx, kBacklog);
    if (listen_fd_ < 0) {
        // libmodbus reports an address it cannot resolve as a refused connection.
        error =
            fmt::format("cannot listen for Modbus on {}:{}: {}", options_.address, options_.port,
                        errno == ECONNREFUSED ? "no such address" : std::strerror(errno));
        return false;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // Asks the socket for its real port, since options_.port may be "0" and where() should name
    // the one in use.
    if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    }
    if (!set_nonblocking(listen_fd_) || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = fmt::format("Modbus server: {}", std::strerror(errno));
        return false;
    }
    // Room for coils and holding registers alone; the two input tables are empty. The image is
    // indexed by Modbus address, so each extent must reach past the last address mapped in its
    // table.
    lib_->image = modbus_mapping_new(static_cast<int>(map_.extent(ModbusTable::Coil)), 0,
                                     static_cast<int>(map_.extent(ModbusTable::Holding)), 0);
    if (lib_->image == nullptr) {
        error = fmt::format("Modbus server: {}", modbus_strerror(errno));
        return false;
    }
    return true;
}

void ModbusServer::start(ModbusBackend& backend) {
    // Set before the thread exists, because the first request may need it at once. listen() must
    // have succeeded by then, as the loop polls what it created.
    backend_ = &backend;
    thread_ = HostThread(kServerStack, [this] { loop(); });
}

void ModbusServer::stop() {
    // Makes stop() harmless before start() and when called twice, as happens when the destructor
    // follows an explicit stop.
    if (!thread_.joinable()) {
        return;
    }
    char b = 1;
    // Wakes the loop out of poll, however long its timeout. A write interrupted by a signal has
    // sent nothing and is repeated, or the join below could wait for the full timeout and beyond.
    while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

// Destroys the Client and moves the later ones down by one. References to it are dead afterwards,
// and callers that loop go from the end so that the indexes still to come stay valid.
void ModbusServer::close_client(size_t i) {
    close(clients_[i]->fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void ModbusServer::reap() {
    std::vector<pollfd> fds;
    for (const auto& c : clients_) {
        fds.push_back({c->fd, POLLIN, 0});
    }
    // A zero timeout only looks. The poll in loop() is out of date by now, since clients may have
    // hung up while others were served.
    if (poll(fds.data(), fds.size(), 0) <= 0) {
        return;
    }
    for (size_t i = clients_.size(); i-- > 0;) {
        // A hang-up shows as a read of 0 bytes, so finding one means serving the connection.
        // Requests waiting there are answered too, which renews last_request before the eviction
        // choice.
        if (fds[i].revents != 0 && !serve(*clients_[i])) {
            close_client(i);
        }
    }
}

void ModbusServer::accept_clients() {
    while (true) {
        sockaddr_storage addr{};
        socklen_t addr_len = sizeof addr;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &addr_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // none left (EAGAIN), or one that went away, or out of descriptors
        }
        if (clients_.size() >= options_.max_clients) {
            reap();  // connections closed by their clients meanwhile leave room
        }
        // The check for an empty list matters with max_clients 0: there is nobody to evict, and
        // min_element would return end(). The newcomer is then admitted all the same.
        if (clients_.size() >= options_.max_clients && !clients_.empty()) {
            // Every place is taken: the connection longest without a whole request makes
            // room, so neither silent nor trickling clients can keep a new one out.
            auto idlest = std::min_element(
                clients_.begin(), clients_.end(),
                [](const auto& a, const auto& b) { return a->last_request < b->last_request; });
            close_client(static_cast<size_t>(idlest - clients_.begin()));
            ++stats_.evicted;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->peer = peer_text(addr);
        // Counting the accept as a request makes the newcomer the last candidate for eviction and
        // starts its first-request timeout.
        c->last_heard = c->last_request = Clock::now();
        clients_.push_back(std::move(c));
        ++stats_.accepted;
    }
}

void ModbusServer::loop() {
    // Beside a real-time cycle this thread must not compete with it, whatever its creator ran.
    sched_param none{};
    none.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
    pthread_setname_np(pthread_self(), "modbus");

    std::vector<pollfd> fds;
    while (true) {
        // Rebuilt each round in a fixed order, the pipe, the listening socket, then the clients,
        // so client i is at fds[i + 2].
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        Clock::time_point now = Clock::now();
        Clock::time_point next_idle = now + options_.idle_timeout;
        for (const auto& c : clients_) {
            fds.push_back({c->fd, POLLIN, 0});
            next_idle = std::min(next_idle, c->last_heard + options_.idle_timeout);
            if (!c->answered) {
                next_idle = std::min(next_idle, c->last_request + options_.first_request_timeout);
            }
        }
        // The cast rounds down, so a deadline 0.4 ms away would give a timeout of 0 and the loop
        // would spin until it passed. The extra millisecond wakes it just after the deadline.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_idle - now) +
                    std::chrono::milliseconds(1);
        // A deadline already past must become 0: poll takes a negative timeout as waiting without
        // end.
        int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
        // After a signal the revents are still the zeros they were filled with, so the round goes
        // on and merely checks the timeouts.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        // The byte is left in the pipe, which stays readable from then on.
        if (fds[0].revents != 0) {
            break;
        }
        // Connections in the order polled; serving may close some, so walk from the end.
        for (size_t i = clients_.size(); i-- > 0;) {
            if (fds[i + 2].revents != 0 && !serve(*clients_[i])) {
                close_client(i);
            }
        }
        now = Clock::now();
        for (size_t i = clients_.size(); i-- > 0;) {
            const Client& c = *clients_[i];
            // Until the first whole request, last_request is still the accept time, so sending
            // single bytes does not extend this limit, though it does renew last_heard.
            if (!c.answered && now - c.last_request >= options_.first_request_timeout) {
                close_client(i);
                ++stats_.silent_closed;
            } else if (now - c.last_heard >= options_.idle_timeout) {
                close_client(i);
                ++stats_.idle_closed;
            }
        }
        // Comes last because accepting adds and removes clients, after which fds no longer matches
        // clients_. The closings above may also have freed a place, sparing an eviction.
        if (fds[1].revents != 0) {
            accept_clients();
        }
    }
    for (size_t i = clients_.size(); i-- > 0;) {
        close_client(i);
    }
}

// Reads once per wake-up, then answers every whole frame in the buffer. Data left in the socket
// makes the next poll return at once, so a busy client takes turns with the others.
bool ModbusServer::serve(Client& c) {
    // The space left is never 0, because an incomplete frame is shorter than the buffer. With a
    // size of 0, recv would return 0 and look like a closed connection.
    ssize_t n = recv(c.fd, c.buf + c.fill, sizeof c.buf - c.fill, 0);
    if (n == 0) {
        return false;  // closed by the client, perhaps in the middle of a request
    }
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    c.fill += static_cast<size_t>(n);
    c.last_heard = Clock::now();
    // One read may bring several requests. With 29 bytes holding two 12-byte reads, both are
    // answered and the last 5 bytes stay for the next call.
    while (true) {
        size_t frame = 0;
        ModbusFrame what = modbus_frame(std::span<const uint8_t>(c.buf, c.fill), frame);
        if (what == ModbusFrame::Malformed) {
            ++stats_.malformed_closed;
            return false;
        }
        if (what == ModbusFrame::Partial) {
            break;
        }
        c.answered = true;
        c.last_request = c.last_heard;
        if (!answer(c, c.buf, frame)) {
            return false;
        }
        // The ranges may overlap, hence memmove. The request just answered is overwritten here, so
        // nothing may keep a pointer into it.
        std::memmove(c.buf, c.buf + frame, c.fill - frame);
        c.fill -= frame;
    }
    return true;
}

ModbusFrame modbus_frame(std::span<const uint8_t> buffered, size_t& length) {
    length = 0;
    if (buffered.size() < kHeader) {
        return ModbusFrame::Partial;
    }
    // For a 12-byte read request the length field is 6: unit, function, address and quantity. The
    // 6 bytes before the unit are not counted, hence the 6 added below.
    uint16_t protocol = be16(buffered.data() + 2), count = be16(buffered.data() + 4);
    // The length counts the unit byte and the request: at least a function code, at most the
    // largest request.
    if (protocol != 0 || count < 2 || count > kMaxFrame - 6) {
        return ModbusFrame::Malformed;
    }
    if (buffered.size() < 6 + size_t{count}) {
        return ModbusFrame::Partial;
    }
    length = 6 + size_t{count};
    return ModbusFrame::Whole;
}

std::vector<uint8_t> modbus_exception_answer(std::span<const uint8_t> request, int code) {
    // Transaction id, protocol 0, length 3, the unit, the function with the exception bit and
    // the code. A function of 0x80 or above keeps its value: adding 0x80 would wrap it into a
    // byte without the bit, which a client reads as a normal answer.
    std::vector<uint8_t> out(kHeader + 2, 0);
    // Bytes missing from a short request are answered as 0. Bytes 2 to 4, the protocol and the
    // high byte of the length, keep the zeros of the initialisation.
    out[0] = request.size() > 0 ? request[0] : 0;
    out[1] = request.size() > 1 ? request[1] : 0;
    out[5] = 3;
    out[6] = request.size() > 6 ? request[6] : 0;
    out[7] = static_cast<uint8_t>((request.size() > kHeader ? request[kHeader] : 0) | 0x80);
    out[8] = static_cast<uint8_t>(code);
    return out;
}

void decode_modbus_request(const ModbusMap& map, bool write_allowed, WordOrder order,
                           std::span<const uint8_t> pdu, ModbusRequest& out) {
    // The caller passes the same object for each request, so whatever the last one left is cleared
    // first.
    out.exception = 0;
    out.entries.clear();
    out.values.clear();
    out.address = 0;
    out.quantity = 0;
    out.function = pdu.empty() ? 0 : pdu[0];
    const uint8_t function = out.function;
    // Drops entries and values collected so far, so a refused request never carries a partial
    // list.
    auto refuse = [&](int code) {
        out.exception = code;
        out.entries.clear();
        out.values.clear();
    };
    const bool is_read =
        function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_HOLDING_REGISTERS;
    const bool is_write = function == MODBUS_FC_WRITE_SINGLE_COIL ||
                          function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                          function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
                          function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    out.read = is_read;
    if (pdu.empty() || (!is_read && !is_write) || (is_write && !write_allowed)) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    const uint8_t* data = pdu.data() + 1;
    const size_t data_length = pdu.size() - 1;
    const bool coils = function == MODBUS_FC_READ_COILS ||
                       function == MODBUS_FC_WRITE_SINGLE_COIL ||
                       function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    out.table = coils ? ModbusTable::Coil : ModbusTable::Holding;

    // The request's shape and quantity; then its addresses; then its values.
    uint32_t quantity = 1;
    const uint8_t* values = data + 2;
    if (data_length < 4) {
        return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    // Held in 32 bits so that address + quantity cannot wrap: 65535 + 2 is 65537, and the lookup
    // below sees address 65536 instead of 0.
    const uint32_t address = be16(data);
    if (function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        if (data_length != 4 || (function == MODBUS_FC_WRITE_SINGLE_COIL &&
                                 be16(values) != 0xFF00 && be16(values) != 0x0000)) {
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    } else {
        quantity = be16(data + 2);
        uint32_t limit = function == MODBUS_FC_READ_COILS               ? MODBUS_MAX_READ_BITS
                         : function == MODBUS_FC_READ_HOLDING_REGISTERS ? MODBUS_MAX_READ_REGISTERS
                         : function == MODBUS_FC_WRITE_MULTIPLE_COILS   ? MODBUS_MAX_WRITE_BITS
                                                                      : MODBUS_MAX_WRITE_REGISTERS;
        bool shape_ok = quantity >= 1 && quantity <= limit;
        if (is_read) {
            shape_ok = shape_ok && data_length == 4;
        } else {
            // Ten coils take (10 + 7) / 8 = 2 bytes, three registers take 6.
            size_t bytes = coils ? (quantity + 7) / 8 : 2 * size_t{quantity};
            // The length test must come before data[4] is read. The announced byte count has to
            // agree with both the quantity and the bytes really present, since the decoding below
            // relies on it.
            shape_ok = shape_ok && data_length >= 5 && data[4] == bytes && data_length == 5 + bytes;
            values = data + 5;
        }
        if (!shape_ok) {
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
    out.address = address;
    out.quantity = quantity;

    // Every address must be mapped; a write must also cover whole values.
    for (uint32_t a = address; a < address + quantity;) {
        // Goes entry by entry. A read may begin or end inside an entry, which is then listed
        // whole. A write may not: writing 3 registers at 10 over entries 10-11 and 12-13 is
        // refused, because 12 + 2 exceeds 13.
        const ModbusEntry* e = map.at(out.table, a);
        if (e == nullptr || (is_write && (e->address != a || a + e->count > address + quantity))) {
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        }
        out.entries.push_back(e);
        a = e->address + e->count;
    }
    if (is_read) {
        return;
    }

    // A write: every value must fit before any is handed over.
    out.values.resize(out.entries.size());
    for (size_t i = 0; i < out.entries.size(); ++i) {
        const ModbusEntry& e = *out.entries[i];
        // Position of the entry within the request; not negative, since a write was required to
        // start on an entry.
        uint32_t offset = e.address - address;
        if (coils) {
            // A single coil carries a 16-bit value, several are packed with the lowest address in
            // the lowest bit: offset 10 is bit 2 of byte 1.
            bool on = function == MODBUS_FC_WRITE_SINGLE_COIL
                          ? be16(values) == 0xFF00
                          : ((values[offset / 8] >> (offset % 8)) & 1) != 0;
            out.values[i] = decode_coil(on);
            continue;
        }
        std::vector<uint16_t> regs(e.count);
        for (uint32_t k = 0; k < e.count; ++k) {
            regs[k] = be16(values + 2 * (offset + k));
        }
        // One value that does not fit refuses the whole request, while nothing has yet gone to the
        // backend.
        if (!decode_registers(*e.row, order, regs, out.values[i])) {
            return refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
    }
}

bool ModbusServer::reply_exception(int fd, std::span<const uint8_t> req, int code) {
    ++stats_.requests;
    ++stats_.exceptions;
    std::vector<uint8_t> out = modbus_exception_answer(req, code);
    // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that could end the
    // process. A short send also counts as failure, as the client could no longer tell where the
    // next answer starts.
    return send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}

bool ModbusServer::answer(const Client& c, const uint8_t* req, size_t length) {
    const int fd = c.fd;
    std::span<const uint8_t> frame(req, length);
    ModbusRequest& r = request_;
    // The decoder gets the frame from the function code on; modbus_frame has ensured at least that
    // one byte.
    decode_modbus_request(map_, options_.write, options_.word_order, frame.subspan(kHeader), r);
    if (r.exception != 0) {
        return reply_exception(fd, frame, r.exception);
    }
    // One context serves all connections, so it must be pointed at this one before modbus_reply
    // sends.
    modbus_set_socket(lib_->ctx, fd);
    if (r.read) {
        rows_.clear();
        for (const ModbusEntry* e : r.entries) {
            rows_.push_back(e->row);
        }
        int64_t stamp = 0;
        if (!backend_->read_latest(rows_, values_, stamp)) {
            return reply_exception(fd, frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
        }
        // Fills in whole entries, even those partly asked for; modbus_reply then picks the
        // requested addresses. The rest of the image may hold old values, but the answer does not
        // include them.
        for (size_t i = 0; i < r.entries.size(); ++i) {
            const ModbusEntry& e = *r.entries[i];
            if (r.table == ModbusTable::Coil) {
                lib_->image->tab_bits[e.address] = encode_coil(values_[i]) ? 1 : 0;
            } else {
                encode_registers(
                    *e.row, options_.word_order, values_[i],
                    std::span<uint16_t>(lib_->image->tab_registers + e.address, e.count));
            }
        }
        int64_t age_us = (wall_clock_ns() - stamp) / 1000;
        // Counted once the values are at hand, whether or not the answer can then be sent.
        ++stats_.age_counts[std::min(age_bucket(age_us), stats_.age_counts.size() - 1)];
        ++stats_.requests;
        return modbus_reply(lib_->ctx, req, static_cast<int>(length), lib_->image) > 0;
    }
    // Hands over in address order and stops at the first refusal. Values already accepted stay
    // queued and counted, although the client gets an exception for the whole request.
    for (size_t i = 0; i < r.entries.size(); ++i) {
        if (!backend_->write_once(*r.entries[i]->row, r.values[i],
                                  fmt::format("{} unit {}", c.peer, req[kHeader - 1]))) {
            return reply_exception(fd, frame, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        }
        ++stats_.writes;
    }
    ++stats_.requests;
    // For a write modbus_reply also stores the values in the image. That does not reach later
    // reads, which refill their entries from the snapshot first.
    return modbus_reply(lib_->ctx, req, static_cast<int>(length), lib_->image) > 0;
}

}  // namespace host
