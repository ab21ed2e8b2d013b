// web_intake.cpp - the waiting room of the web view's connections: one poll loop reads every
// waiting connection's bytes until its request is whole, then hands it to a connection thread.
#include "web/web_intake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// Holds connections until a whole HTTP request has arrived, so that a slow client takes up no
// connection thread. add and resume queue sockets under mu_ and write a byte to a pipe; the loop
// thread picks them up and is the only one to touch waiting_ while it runs. Each batch of bytes
// goes through scan_request, and advance then hands the connection to ready_, refuses it or lets
// it wait on. The receiving thread reads the gathered bytes back through ConnectionStream, and
// resume returns the connection for its next request.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A value of blanks alone comes out empty, which scan_request treats as no header.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The methods whose requests the library reads a body for; without a Content-Length it would
// read until the client closes.
bool body_method(std::string_view method) {
    for (std::string_view m : {"POST", "PUT", "PATCH", "PRI", "DELETE"}) {
        if (method == m) {
            return true;
        }
    }
    return false;
}

// The cast drops fractions, so one is added: with 0.4 ms left the poll waits 1 ms instead of
// spinning on 0. The result stays within 0 to 60000.
int remaining_ms(IntakeClock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - IntakeClock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

// Waits until `fd` is ready for `events` or `ms` pass; the poll's revents, 0 on time-out.
short wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    // The end is fixed once, so a poll restarted after a signal waits only for what is left.
    auto until = IntakeClock::now() + std::chrono::milliseconds(ms);
    while (true) {
        int r = poll(&p, 1, ms);
        if (r > 0) {
            return p.revents;
        }
        // A poll error other than a signal is reported like a time-out.
        if (r == 0 || errno != EINTR) {
            return 0;
        }
        ms = remaining_ms(until);
    }
}

void address_of(const sockaddr_storage& sa, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    }
    ip = text;
}

const char* status_text(int status) {
    switch (status) {
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Bad Request";
    }
}

}  // namespace

// Keeps nothing between calls: the whole buffer is scanned again each time more has arrived. The
// result stays partial until a return below refuses the request or finds it whole.
RequestScan scan_request(std::string_view bytes, const IntakeLimits& limits) {
    RequestScan s;
    auto refuse = [&](int status, const char* reason) {
        s.what = RequestScan::What::Refuse;
        s.status = status;
        s.reason = reason;
        return s;
    };
    constexpr const char* kHeadTooLarge = "request line and headers too large";
    size_t pos = 0;
    std::string_view method;
    bool first = true, length_given = false, transfer_coding = false, expect = false;
    uint64_t content_length = 0;
    while (true) {
        size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            // No line end yet: up to max_head bytes the rest may still come, beyond that the head
            // cannot fit.
            if (bytes.size() > limits.max_head) {
                return refuse(431, kHeadTooLarge);
            }
            return s;  // a line still coming
        }
        // The limit counts the newline too: with max_head 100, a line ending at offset 99 passes
        // and one ending at offset 100 is refused.
        if (nl + 1 > limits.max_head) {
            return refuse(431, kHeadTooLarge);
        }
        std::string_view line = bytes.substr(pos, nl + 1 - pos);
        pos = nl + 1;
        if (first) {
            // The library splits the request line at spaces and skips empty pieces.
            first = false;
            // min turns "not found" into the end of the line, so a line of blanks gives an empty
            // method.
            size_t from = std::min(line.find_first_not_of(' '), line.size());
            // The length 4 is given because the set contains a NUL, which would otherwise end the
            // string.
            size_t to =
                std::min(line.find_first_of(std::string_view(" \r\n\0", 4), from), line.size());
            method = line.substr(from, to - from);
            continue;
        }
        // As the library reads headers: a line not ending in CRLF is skipped, "\r\n" alone
        // ends the head, the name is all before the first ':'.
        if (line.size() < 2 || line[line.size() - 2] != '\r') {
            continue;
        }
        // pos already points past this line, at the first byte of the body.
        if (line.size() == 2) {
            break;
        }
        std::string_view header = line.substr(0, line.size() - 2);
        size_t colon = header.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view name = header.substr(0, colon);
        std::string_view value = trim(header.substr(colon + 1));
        if (value.empty()) {
            continue;  // the library keeps no header without a value
        }
        // A second Content-Length matches no branch and is ignored, so the first one counts.
        if (iequals(name, "Content-Length") && !length_given) {
            // The library takes the first one, after decoding %-escapes in it: only plain
            // digits read the same to both.
            length_given = true;
            // Nineteen digits always fit in 64 bits, so the conversion below cannot overflow.
            if (value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string_view::npos) {
                return refuse(400, "Content-Length must be a number");
            }
            // strtoull needs a terminated string, which a view into the buffer is not.
            std::string text(value);
            content_length = std::strtoull(text.c_str(), nullptr, 10);
        } else if (iequals(name, "Transfer-Encoding")) {
            transfer_coding = true;
        } else if (iequals(name, "Expect")) {
            expect = true;
        }
    }
    s.head_whole = true;
    // A transfer coding is refused for every method, a missing length only for those that carry a
    // body. A GET without one goes on with length 0.
    if (transfer_coding || (body_method(method) && !length_given)) {
        return refuse(411, "a request body needs a Content-Length");
    }
    if (content_length > limits.max_body) {
        return refuse(413, "request body too large");
    }
    // With a head of 40 bytes and a Content-Length of 10, 50 bytes or more are whole and length is
    // 50; 45 bytes are still partial. Bytes beyond length are not part of this request.
    if (bytes.size() - pos >= content_length) {
        s.what = RequestScan::What::Whole;
        s.length = pos + static_cast<size_t>(content_length);
    } else {
        // Set only while part of the body is missing, as a client that has sent it all needs no
        // go-ahead.
        s.expects_continue = expect;
    }
    return s;
}

// The connection owns its socket, so erasing it from waiting_ or dropping its pointer is what
// closes it.
WebConnection::~WebConnection() {
    if (fd >= 0) {
        close(fd);
    }
}

// Buffered bytes count as readable without asking the socket, which may have nothing more to give.
bool ConnectionStream::is_readable() const {
    return c_.consumed < c_.buffer.size() ||
           (wait_for(c_.fd, POLLIN, remaining_ms(c_.deadline)) & POLLIN) != 0;
}

// A socket in error or hung up can also report POLLOUT, so those flags rule it out.
bool ConnectionStream::is_writable() const {
    short r = wait_for(c_.fd, POLLOUT, write_ms_);
    return (r & POLLOUT) != 0 && (r & (POLLERR | POLLHUP)) == 0;
}

// Gives out the buffered bytes first, perhaps over several calls, and turns to the socket only
// when they are used up.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (c_.consumed < c_.buffer.size()) {
        size_t n = std::min(size, c_.buffer.size() - c_.consumed);
        std::memcpy(ptr, c_.buffer.data() + c_.consumed, n);
        c_.consumed += n;
        return static_cast<ssize_t>(n);
    }
    // Past what the scan found: only until the request's deadline.
    while (true) {
        // Hang-up and error also end the wait, so that recv can report them as 0 or -1.
        if ((wait_for(c_.fd, POLLIN, remaining_ms(c_.deadline)) & (POLLIN | POLLHUP | POLLERR)) ==
            0) {
            return -1;
        }
        ssize_t n = recv(c_.fd, ptr, size, MSG_DONTWAIT);
        // Readiness may be gone by the time of the call. The deadline is a fixed point in time, so
        // trying again does not extend it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Keeps consumed at or above the buffer's size, so later reads go on using the socket.
        if (n > 0) {
            c_.consumed += static_cast<size_t>(n);
        }
        return n;
    }
}

// May send less than size and returns how much it did. MSG_DONTWAIT keeps a full socket from
// blocking past write_ms_, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    while (true) {
        if ((wait_for(c_.fd, POLLOUT, write_ms_) & POLLOUT) == 0) {
            return -1;
        }
        ssize_t n = send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return n;
    }
}

// If the socket cannot tell, ip is empty and port is 0.
void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    port = 0;
    ip.clear();
    if (getpeername(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        address_of(sa, ip, port);
    }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    port = 0;
    ip.clear();
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        address_of(sa, ip, port);
    }
}

Intake::Intake(IntakeLimits limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {}

// stop joins the loop first, since the loop polls and reads the pipe closed here.
Intake::~Intake() {
    stop();
    for (int fd : wake_) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool Intake::start(std::string& error) {
    // Both ends are non-blocking: the loop can read until the pipe is empty, and a writer is not
    // held up by a full one.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = fmt::format("web view: {}", std::strerror(errno));
        return false;
    }
    thread_ = HostThread(kServerStack, [this] { loop(); });
    return true;
}

// The flag is set before the wake-up byte, so the loop finds it when it next checks. A second call
// returns at once.
void Intake::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    // False when start failed or was not called, so there is no loop to wake or join.
    if (thread_.joinable()) {
        char b = 1;
        while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    // Sockets the loop did not pick up are plain numbers and must be closed by hand; resumed
    // connections close themselves. With stopped_ set, neither queue can grow again.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : new_fds_) {
        close(fd);
    }
    new_fds_.clear();
    resumed_.clear();
}

// Takes over the socket in every case: it is queued, or closed here if the intake has stopped.
// Setting fd to -1 marks it as queued.
void Intake::add(int fd) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopped_) {
            new_fds_.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        close(fd);
        return;
    }
    char b = 1;
    // Only an interrupted write is repeated. A full pipe needs no further byte, since those in it
    // already make it readable.
    while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
}

void Intake::resume(std::unique_ptr<WebConnection> c) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            return;  // closed by its destructor
        }
        // The connection still counts as in service until take_arrivals picks it up.
        resumed_.push_back(std::move(c));
    }
    char b = 1;
    while (write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
}

// The counters are read one by one, so they may stem from slightly different moments. waiting is
// the number at the loop's last poll, as waiting_ itself belongs to the loop thread.
IntakeStats Intake::stats() const {
    IntakeStats s;
    s.accepted = accepted_.load();
    s.evicted = evicted_.load();
    s.timed_out = timed_out_.load();
    s.refused = refused_.load();
    s.waiting = waiting_now_.load();
    return s;
}

// Closes the connection that has waited longest for its request: of `peer` when given, else of
// all. Connections already refused and draining go first.
void Intake::evict_oldest(const std::string* peer) {
    auto best = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const WebConnection& c = **it;
        if (peer != nullptr && c.peer != *peer) {
            continue;
        }
        // Draining outranks age: a draining connection from second 5 goes before a normal one from
        // second 1. Among equals the earlier waiting_since goes.
        if (best == waiting_.end() || (c.draining && !(*best)->draining) ||
            (c.draining == (*best)->draining && c.waiting_since < (*best)->waiting_since)) {
            best = it;
        }
    }
    if (best != waiting_.end()) {
        waiting_.erase(best);
        ++evicted_;
    }
}

// Makes room before adding. An address at its own limit loses its own oldest connection, not
// somebody else's, and that one eviction also frees a place in the total.
void Intake::admit(std::unique_ptr<WebConnection> c) {
    size_t same = 0;
    for (const auto& w : waiting_) {
        same += w->peer == c->peer ? 1 : 0;
    }
    if (same >= limits_.per_address) {
        evict_oldest(&c->peer);
    } else if (waiting_.size() >= limits_.waiting) {
        evict_oldest(nullptr);
    }
    waiting_.push_back(std::move(c));
    // Scanned at once, because a resumed connection may already hold a whole request in its buffer
    // and poll would not report those bytes.
    if (!advance(waiting_.back())) {
        waiting_.pop_back();
    }
}

void Intake::take_arrivals() {
    std::vector<int> fds;
    std::vector<std::unique_ptr<WebConnection>> back;
    {
        std::lock_guard<std::mutex> lock(mu_);
        fds.swap(new_fds_);
        back.swap(resumed_);
    }
    char drain[64];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    const auto now = IntakeClock::now();
    for (auto& c : back) {
        in_service_.fetch_sub(1);
        // Bytes left in the buffer are the start of the next request, so the request time-out
        // applies; an empty buffer means the longer or shorter keep-alive wait.
        c->idle = c->buffer.empty();
        // The next request may need a go-ahead of its own.
        c->sent_continue = false;
        c->waiting_since = now;
        c->deadline = now + std::chrono::milliseconds(c->idle ? limits_.keep_alive_ms
                                                              : limits_.request_timeout_ms);
        admit(std::move(c));
    }
    for (int fd : fds) {
        auto c = std::make_unique<WebConnection>();
        c->fd = fd;
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int port = 0;
        // When this fails peer stays empty, and all such connections share one per-address limit.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
            address_of(sa, c->peer, port);
        }
        c->waiting_since = now;
        c->deadline = now + std::chrono::milliseconds(limits_.request_timeout_ms);
        ++accepted_;
        admit(std::move(c));
    }
}

// Answers and starts draining, but leaves the connection in waiting_. The reason goes into the
// JSON as it stands, so it must contain no quotes or backslashes.
void Intake::refuse(WebConnection& c, int status, const char* reason) {
    std::string body = fmt::format("{{\"error\":\"{}\"}}", reason);
    std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n"
        "{}",
        status, status_text(status), body.size(), body);
    // Best effort: the socket's buffer takes an answer this small.
    [[maybe_unused]] ssize_t sent =
        send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Closing with unread bytes would reset the connection and could destroy the answer before
    // the client read it: the rest is read and dropped for a while, then the connection closed.
    shutdown(c.fd, SHUT_WR);
    // From here on advance leaves the connection alone and on_readable throws its bytes away,
    // until the client closes or the new deadline passes.
    c.draining = true;
    c.buffer.clear();
    c.deadline = IntakeClock::now() + std::chrono::milliseconds(1000);
}

// Returns false once the connection has been handed over. c is then empty, and the caller must
// remove its place in waiting_ before anything looks at it.
bool Intake::advance(std::unique_ptr<WebConnection>& c) {
    if (c->draining) {
        return true;
    }
    if (c->idle && !c->buffer.empty()) {
        // The first byte of a kept-alive connection's next request: its whole-request deadline.
        c->idle = false;
        c->waiting_since = IntakeClock::now();
        c->deadline = c->waiting_since + std::chrono::milliseconds(limits_.request_timeout_ms);
    }
    RequestScan s = scan_request(c->buffer, limits_);
    switch (s.what) {
        case RequestScan::What::Whole:
            // advance runs on the loop thread alone, so no other hand-over can slip in between
            // this check and the increment below.
            if (in_service_.load() >= limits_.in_service) {
                ++refused_;
                refuse(*c, 503, "the server is busy");
                return true;
            }
            c->request_length = s.length;
            // Lets ConnectionStream start at the first byte of the buffer.
            c->consumed = 0;
            in_service_.fetch_add(1);
            ready_(std::move(c));
            return false;
        case RequestScan::What::Refuse:
            ++refused_;
            refuse(*c, s.status, s.reason);
            return true;
        case RequestScan::What::Partial:
            break;
    }
    // The scan runs again with each batch of bytes; the flag keeps the go-ahead to one per
    // request.
    if (s.expects_continue && !c->sent_continue) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        c->sent_continue = true;
        [[maybe_unused]] ssize_t sent =
            send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
}

bool Intake::on_readable(std::unique_ptr<WebConnection>& c) {
    char buf[4096];
    // One byte more than the largest request allowed. With that many bytes the scan cannot answer
    // partial: the request is whole or a limit is broken.
    const size_t room = limits_.max_head + limits_.max_body + 1;
    while (true) {
        // With room 9001 and 9000 bytes held, want is 1. The inner min keeps the unsigned
        // subtraction from wrapping when the buffer is larger than room.
        size_t want = c->draining ? sizeof buf
                                  : std::min(sizeof buf, room - std::min(room, c->buffer.size()));
        if (want == 0) {
            return advance(c);  // more than a whole request could hold: the scan refuses it
        }
        ssize_t n = recv(c->fd, buf, want, MSG_DONTWAIT);
        if (n == 0) {
            return false;  // closed by the client
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Everything that had arrived is now in the buffer, so it is scanned once per batch,
            // not once per recv.
            if (errno == EAGAIN) {
                return advance(c);
            }
            return false;
        }
        if (!c->draining) {
            c->buffer.append(buf, static_cast<size_t>(n));
        }
    }
}

void Intake::loop() {
    pthread_setname_np(pthread_self(), "web-intake");
    std::vector<pollfd> fds;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) {
                break;
            }
        }
        fds.clear();
        // The pipe takes place 0, so waiting_[i] is polled as fds[i + 1].
        fds.push_back({wake_[0], POLLIN, 0});
        // With nothing waiting the loop still wakes once a minute; otherwise the nearest deadline
        // sets the wait.
        IntakeClock::time_point next = IntakeClock::now() + std::chrono::seconds(60);
        for (const auto& c : waiting_) {
            fds.push_back({c->fd, POLLIN, 0});
            next = std::min(next, c->deadline);
        }
        waiting_now_ = waiting_.size();
        // After a signal every revents is still 0, so the rest of the round only checks deadlines.
        if (poll(fds.data(), fds.size(), remaining_ms(next)) < 0 && errno != EINTR) {
            break;
        }
        // Connections in the order polled; serving may drop some, so walk from the end.
        for (size_t i = waiting_.size(); i-- > 0;) {
            if (fds[i + 1].revents != 0 && !on_readable(waiting_[i])) {
                waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        const auto now = IntakeClock::now();
        for (size_t i = waiting_.size(); i-- > 0;) {
            WebConnection& c = *waiting_[i];
            if (now < c.deadline) {
                continue;
            }
            // Only a request that has begun or is owed gets a 408, and refuse gives it a new
            // deadline to drain. Draining and idle connections are closed without a word.
            if (!c.draining && !c.idle) {
                ++timed_out_;
                refuse(c, 408, "the request did not arrive whole in time");
                continue;
            }
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Arrivals come last because they change waiting_, whose places must match fds during the
        // walk above.
        if (fds[0].revents != 0) {
            take_arrivals();
        }
    }
    // Closes the waiting sockets on this thread, before the join in stop returns.
    waiting_.clear();
    waiting_now_ = 0;
}

}  // namespace host
