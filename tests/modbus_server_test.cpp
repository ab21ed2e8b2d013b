// modbus_server_test.cpp - the Modbus server thread against a real client (libmodbus) and raw
// sockets, with the values it serves held in a small table in place of the debug thread.
//
// What a client must be able to count on: reads give the newest values encoded as the map says,
// every refused request gets its exception code and changes nothing, writes hand over exactly
// the decoded values, and nothing a client does (garbage, a half frame, silence, one
// connection too many) stops the server answering the others.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "control_module.h"
#include "reference_checks.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"

namespace {

using host::Bytes;
using host::Row;
using Clock = std::chrono::steady_clock;

using reference::bytes_of;

// The values the server reads, and the writes it hands over.
class TableBackend : public host::ModbusBackend {
  public:
    bool read_latest(std::span<const Row* const> rows, std::vector<Bytes>& values,
                     int64_t& stamp_ns) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!have_) {
            return false;
        }
        values.clear();
        for (const Row* r : rows) {
            values.push_back(values_.at(r->index));
        }
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        stamp_ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        return true;
    }
    bool write_once(const Row& row, const Bytes& value, const std::string&) override {
        std::lock_guard<std::mutex> lock(mu_);
        writes_.emplace_back(row.path, value);
        return true;
    }
    void set(uint32_t row, Bytes value) {
        std::lock_guard<std::mutex> lock(mu_);
        values_[row] = std::move(value);
    }
    void set_have(bool have) {
        std::lock_guard<std::mutex> lock(mu_);
        have_ = have;
    }
    std::vector<std::pair<std::string, Bytes>> writes() {
        std::lock_guard<std::mutex> lock(mu_);
        return writes_;
    }

  private:
    std::mutex mu_;
    bool have_ = true;
    std::map<uint32_t, Bytes> values_;
    std::vector<std::pair<std::string, Bytes>> writes_;
};

// Rows of a small program. Default map: coils RUN 0, LAMP 1; registers COUNT 0, TOTAL 1-2,
// DELAY 3-4, STEP 5.
host::RowList fixture_rows() {
    struct R {
        const char* path;
        const char* type;
        uint32_t code;
    };
    host::RowList rows;
    for (const R& r : {R{"RUN", "BOOL", 15}, R{"COUNT", "UINT", 7}, R{"NAME", "STRING", 16},
                       R{"TOTAL", "DINT", 4}, R{"LAMP", "BOOL", 15}, R{"DELAY", "TIME", 10},
                       R{"STEP", "SINT", 2}}) {
        Row row;
        row.index = static_cast<uint32_t>(rows.rows.size());
        row.path = r.path;
        row.iec_type = r.type;
        row.code = r.code;
        rows.rows.push_back(row);
    }
    return rows;
}

// A connected socket to the server, for bytes no client library would send.
class RawConnection {
  public:
    explicit RawConnection(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawConnection() { close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send_bytes(const std::vector<uint8_t>& b) {
        return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Sends a request PDU under a Modbus TCP header (unit 1).
    bool send_pdu(const std::vector<uint8_t>& pdu, uint16_t tid = 7) {
        return send_bytes(frame(pdu, tid));
    }
    static std::vector<uint8_t> frame(const std::vector<uint8_t>& pdu, uint16_t tid = 7) {
        uint16_t len = static_cast<uint16_t>(pdu.size() + 1);
        // Sized once and filled in place: growing a 7-byte vector by insert trips GCC 12's
        // false -Warray-bounds at -O3.
        std::vector<uint8_t> f(7 + pdu.size());
        const uint8_t header[7] = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
                                   static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 1};
        std::copy(std::begin(header), std::end(header), f.begin());
        std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
        return f;
    }
    // One answer's PDU; empty when the connection closed or nothing came within `limit`.
    std::vector<uint8_t> answer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::vector<uint8_t> header = read_exactly(7, limit);
        if (header.size() < 7) {
            return {};
        }
        size_t len = static_cast<size_t>(header[4] << 8 | header[5]);
        if (len < 1) {
            return {};
        }
        return read_exactly(len - 1, limit);
    }
    // True when the server closed the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        uint8_t b;
        return recv(fd_, &b, 1, 0) <= 0;
    }

  private:
    std::vector<uint8_t> read_exactly(size_t n, std::chrono::milliseconds limit) {
        std::vector<uint8_t> out;
        auto deadline = Clock::now() + limit;
        while (out.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return out;
            }
            uint8_t buf[300];
            ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                return out;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    int fd_ = -1;
    bool connected_ = false;
};

class ModbusServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        rows_ = fixture_rows();
        map_ = host::default_modbus_map(rows_);
        backend_.set(0, Bytes{1});                           // RUN
        backend_.set(1, bytes_of<uint16_t>(0xBEEF));         // COUNT
        backend_.set(3, bytes_of<int32_t>(0x12345678));      // TOTAL
        backend_.set(4, Bytes{0});                           // LAMP
        backend_.set(5, bytes_of(TimeValue{4, 100000000}));  // DELAY 4100 ms
        backend_.set(6, bytes_of<int8_t>(-3));               // STEP
    }
    void TearDown() override {
        for (modbus_t* c : clients_) {
            modbus_close(c);
            modbus_free(c);
        }
        if (server_) {
            server_->stop();
        }
    }
    void start(host::ModbusOptions o = {}) {
        o.port = "0";
        server_ = std::make_unique<host::ModbusServer>(map_, o);
        std::string error;
        ASSERT_TRUE(server_->listen(error)) << error;
        server_->start(backend_);
    }
    modbus_t* client() {
        modbus_t* c = modbus_new_tcp("127.0.0.1", server_->port());
        clients_.push_back(c);
        modbus_set_response_timeout(c, 5, 0);
        EXPECT_EQ(modbus_connect(c), 0) << modbus_strerror(errno);
        return c;
    }
    // The exception code of the answer to `pdu`, or -1 for an answer that is not an exception
    // of that function.
    int exception_of(const std::vector<uint8_t>& pdu) {
        RawConnection raw(server_->port());
        EXPECT_TRUE(raw.connected());
        EXPECT_TRUE(raw.send_pdu(pdu));
        std::vector<uint8_t> a = raw.answer();
        if (a.size() != 2 || a[0] != (pdu[0] | 0x80)) {
            return -1;
        }
        return a[1];
    }

    host::RowList rows_;
    host::ModbusMap map_;
    TableBackend backend_;
    std::unique_ptr<host::ModbusServer> server_;
    std::vector<modbus_t*> clients_;
};

TEST_F(ModbusServerTest, ReadsGiveTheNewestValuesAsTheMapEncodesThem) {
    start();
    modbus_t* c = client();
    uint8_t bits[2] = {9, 9};
    ASSERT_EQ(modbus_read_bits(c, 0, 2, bits), 2) << modbus_strerror(errno);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(bits[1], 0);
    uint16_t regs[6] = {};
    ASSERT_EQ(modbus_read_registers(c, 0, 6, regs), 6) << modbus_strerror(errno);
    EXPECT_EQ(std::vector<uint16_t>(regs, regs + 6),
              (std::vector<uint16_t>{0xBEEF, 0x1234, 0x5678, 0x0000, 0x1004, 0xFFFD}));
    // A range may start or end inside a value.
    ASSERT_EQ(modbus_read_registers(c, 2, 2, regs), 2) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 0x5678);
    EXPECT_EQ(regs[1], 0x0000);

    // Nothing is kept from one read to the next.
    backend_.set(4, Bytes{1});
    backend_.set(3, bytes_of<int32_t>(-2));
    ASSERT_EQ(modbus_read_bits(c, 1, 1, bits), 1);
    EXPECT_EQ(bits[0], 1);
    ASSERT_EQ(modbus_read_registers(c, 1, 2, regs), 2);
    EXPECT_EQ(regs[0], 0xFFFF);
    EXPECT_EQ(regs[1], 0xFFFE);
}

TEST_F(ModbusServerTest, LittleWordOrderPutsTheLowRegisterFirst) {
    host::ModbusOptions o;
    o.word_order = host::WordOrder::Little;
    start(o);
    uint16_t regs[4] = {};
    ASSERT_EQ(modbus_read_registers(client(), 1, 4, regs), 4) << modbus_strerror(errno);
    EXPECT_EQ(std::vector<uint16_t>(regs, regs + 4),
              (std::vector<uint16_t>{0x5678, 0x1234, 0x1004, 0x0000}));
}

struct Refusal {
    const char* name;
    bool write_allowed;
    std::vector<uint8_t> pdu;
    int code;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class ModbusRefusal : public ModbusServerTest, public ::testing::WithParamInterface<Refusal> {};

// Each refused request gets its exception, hands nothing over, and the connection goes on.
TEST_P(ModbusRefusal, AnswersTheExceptionAndWritesNothing) {
    const Refusal& c = GetParam();
    host::ModbusOptions o;
    o.write = c.write_allowed;
    start(o);
    EXPECT_EQ(exception_of(c.pdu), c.code);
    EXPECT_TRUE(backend_.writes().empty())
        << "a refused request wrote " << backend_.writes().front().first;
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(client(), 0, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(reg, 0xBEEF);
}

constexpr int kFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
constexpr int kAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
constexpr int kValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;

INSTANTIATE_TEST_SUITE_P(
    Requests, ModbusRefusal,
    ::testing::Values(
        Refusal{"read_coil_not_mapped", false, {0x01, 0, 2, 0, 1}, kAddress},
        Refusal{"read_coils_past_the_end", false, {0x01, 0, 0, 0, 3}, kAddress},
        Refusal{"read_coils_none", false, {0x01, 0, 0, 0, 0}, kValue},
        Refusal{"read_coils_too_many", false, {0x01, 0, 0, 0x07, 0xD1}, kValue},
        Refusal{"read_registers_not_mapped", false, {0x03, 0, 6, 0, 1}, kAddress},
        Refusal{"read_registers_at_the_top", false, {0x03, 0xFF, 0xFF, 0, 1}, kAddress},
        Refusal{"read_registers_too_many", false, {0x03, 0, 0, 0, 126}, kValue},
        Refusal{"read_registers_truncated", false, {0x03, 0, 0}, kValue},
        Refusal{"read_registers_with_extra_bytes", false, {0x03, 0, 0, 0, 1, 0}, kValue},
        Refusal{"discrete_inputs_not_served", false, {0x02, 0, 0, 0, 1}, kFunction},
        Refusal{"input_registers_not_served", false, {0x04, 0, 0, 0, 1}, kFunction},
        Refusal{"unknown_function", false, {0x41, 1, 2, 3}, kFunction},
        Refusal{"function_0x00", false, {0x00}, kFunction},
        Refusal{"function_0x80", false, {0x80}, kFunction},
        Refusal{"function_0x81_with_a_body", false, {0x81, 0, 0, 0, 1}, kFunction},
        Refusal{"function_0x83_as_a_read", true, {0x83, 0, 0, 0, 1}, kFunction},
        Refusal{"function_0x90_as_a_write", true, {0x90, 0, 0, 0, 1, 2, 0, 1}, kFunction},
        Refusal{"function_0xFF", true, {0xFF, 0, 0}, kFunction},
        Refusal{"write_coil_read_only", false, {0x05, 0, 1, 0xFF, 0}, kFunction},
        Refusal{"write_register_read_only", false, {0x06, 0, 0, 0, 1}, kFunction},
        Refusal{"write_coils_read_only", false, {0x0F, 0, 0, 0, 2, 1, 3}, kFunction},
        Refusal{"write_registers_read_only", false, {0x10, 0, 0, 0, 1, 2, 0, 1}, kFunction},
        Refusal{"mask_write_not_served", true, {0x16, 0, 0, 0xFF, 0xFF, 0, 0}, kFunction},
        Refusal{"write_coil_bad_value", true, {0x05, 0, 1, 0x12, 0x34}, kValue},
        Refusal{"write_coil_not_mapped", true, {0x05, 0, 5, 0xFF, 0}, kAddress},
        Refusal{"write_register_into_two_register_value", true, {0x06, 0, 1, 0, 1}, kAddress},
        Refusal{"write_register_middle_of_value", true, {0x06, 0, 2, 0, 1}, kAddress},
        Refusal{"write_registers_half_a_value",
                true,
                {0x10, 0, 1, 0, 3, 6, 0, 0, 0, 1, 0, 2},
                kAddress},
        Refusal{"write_registers_into_a_gap", true, {0x10, 0, 5, 0, 2, 4, 0, 1, 0, 1}, kAddress},
        Refusal{"write_sint_out_of_range", true, {0x06, 0, 5, 0, 200}, kValue},
        Refusal{"write_registers_from_inside_a_value",
                true,
                {0x10, 0, 4, 0, 2, 4, 0x10, 0x04, 0x01, 0x00},
                kAddress},
        Refusal{"write_registers_count_mismatch", true, {0x10, 0, 0, 0, 1, 4, 0, 1, 0, 2}, kValue},
        Refusal{"write_coils_count_mismatch", true, {0x0F, 0, 0, 0, 2, 2, 3, 0}, kValue},
        Refusal{"write_coils_none", true, {0x0F, 0, 0, 0, 0, 0}, kValue}));

// A write of several values in one request, bad in its last value, changes none of them.
TEST_F(ModbusServerTest, WriteWithOneBadValueChangesNothing) {
    host::ModbusOptions o;
    o.write = true;
    start(o);
    // TOTAL (1-2), DELAY (3-4), STEP (5) = 300, which a SINT cannot hold.
    EXPECT_EQ(exception_of({0x10, 0, 1, 0, 5, 10, 0, 0, 0, 9, 0, 0, 0, 1, 0x01, 0x2C}), kValue);
    EXPECT_TRUE(backend_.writes().empty());
}

TEST_F(ModbusServerTest, WritesHandOverTheDecodedValues) {
    host::ModbusOptions o;
    o.write = true;
    start(o);
    modbus_t* c = client();
    ASSERT_EQ(modbus_write_bit(c, 1, 1), 1) << modbus_strerror(errno);
    uint8_t bits[2] = {0, 1};
    ASSERT_EQ(modbus_write_bits(c, 0, 2, bits), 2) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_register(c, 0, 0x1234), 1) << modbus_strerror(errno);
    uint16_t regs[5] = {0xFFFF, 0xFFFE, 0x0000, 0x01F4, 0xFF80};  // TOTAL -2, DELAY 500 ms, STEP
    ASSERT_EQ(modbus_write_registers(c, 1, 5, regs), 5) << modbus_strerror(errno);
    std::vector<std::pair<std::string, Bytes>> want = {{"LAMP", Bytes{1}},
                                                       {"RUN", Bytes{0}},
                                                       {"LAMP", Bytes{1}},
                                                       {"COUNT", bytes_of<uint16_t>(0x1234)},
                                                       {"TOTAL", bytes_of<int32_t>(-2)},
                                                       {"DELAY", bytes_of(TimeValue{0, 500000000})},
                                                       {"STEP", bytes_of<int8_t>(-128)}};
    EXPECT_EQ(backend_.writes(), want);
}

// Before the first snapshot a read cannot be answered yet: the client is told to retry.
TEST_F(ModbusServerTest, NoSnapshotYetIsBusy) {
    backend_.set_have(false);
    start();
    EXPECT_EQ(exception_of({0x03, 0, 0, 0, 1}), MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    backend_.set_have(true);
    EXPECT_EQ(exception_of({0x03, 0, 0, 0, 1}), -1);
}

// A request is framed by its header's length: an unknown function with a body, then a read,
// both sent at once, get two answers.
TEST_F(ModbusServerTest, RequestsAreFramedByTheirLength) {
    start();
    RawConnection raw(server_->port());
    std::vector<uint8_t> both = RawConnection::frame({0x2B, 0x0E, 0x01, 0x00}, 1);
    std::vector<uint8_t> read = RawConnection::frame({0x03, 0, 0, 0, 1}, 2);
    both.insert(both.end(), read.begin(), read.end());
    ASSERT_TRUE(raw.send_bytes(both));
    EXPECT_EQ(raw.answer(), (std::vector<uint8_t>{0xAB, kFunction}));
    EXPECT_EQ(raw.answer(), (std::vector<uint8_t>{0x03, 2, 0xBE, 0xEF}));
}

// A request that arrives a byte at a time is answered once whole, while another client is
// answered meanwhile.
TEST_F(ModbusServerTest, SlowRequestHoldsNoOneElse) {
    start();
    RawConnection slow(server_->port());
    std::vector<uint8_t> f = RawConnection::frame({0x03, 0, 5, 0, 1});
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        ASSERT_TRUE(slow.send_bytes({f[i]}));
    }
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(client(), 0, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_TRUE(slow.answer(std::chrono::milliseconds(200)).empty())
        << "answered before the request was whole";
    ASSERT_TRUE(slow.send_bytes({f.back()}));
    EXPECT_EQ(slow.answer(), (std::vector<uint8_t>{0x03, 2, 0xFF, 0xFD}));
}

struct BadHeader {
    const char* name;
    std::vector<uint8_t> bytes;
};

void PrintTo(const BadHeader& c, std::ostream* os) {
    *os << c.name;
}

class ModbusBadHeader : public ModbusServerTest, public ::testing::WithParamInterface<BadHeader> {};

// A header that is not Modbus TCP ends that connection only.
TEST_P(ModbusBadHeader, ClosesThatConnectionOnly) {
    start();
    modbus_t* good = client();
    RawConnection bad(server_->port());
    ASSERT_TRUE(bad.send_bytes(GetParam().bytes));
    EXPECT_TRUE(bad.closed_within(std::chrono::seconds(5)));
    uint16_t reg = 0;
    EXPECT_EQ(modbus_read_registers(good, 0, 1, &reg), 1) << modbus_strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ModbusBadHeader,
    ::testing::Values(BadHeader{"other_protocol", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}},
                      BadHeader{"length_zero", {0, 1, 0, 0, 0, 0, 1}},
                      BadHeader{"length_one", {0, 1, 0, 0, 0, 1, 1}},
                      BadHeader{"oversized", {0, 1, 0, 0, 0x01, 0x2C, 1, 3, 0, 0, 0, 1}},
                      BadHeader{"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}}));

// The exception answer to a function of 0x80 or above keeps the exception bit: the function
// byte is the code itself (as 0x80 | code is), never the code plus 0x80 wrapped into a byte,
// which a client would read as a normal answer. The transaction id and unit come back as sent.
TEST_F(ModbusServerTest, HighFunctionCodesGetAnExceptionWithTheBitSet) {
    start();
    for (int function : {0x80, 0x81, 0xC3, 0xFF}) {
        RawConnection raw(server_->port());
        const uint8_t f = static_cast<uint8_t>(function);
        ASSERT_TRUE(raw.send_bytes({0x12, 0x34, 0, 0, 0, 2, 0x11, f}));
        uint8_t got[16] = {};
        std::vector<uint8_t> answer;
        pollfd p{raw.fd(), POLLIN, 0};
        while (answer.size() < 9 && poll(&p, 1, 5000) > 0) {
            ssize_t n = recv(raw.fd(), got, sizeof got, 0);
            if (n <= 0) {
                break;
            }
            answer.insert(answer.end(), got, got + n);
        }
        EXPECT_EQ(answer, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 0x11, f, 0x01}))
            << "function 0x" << std::hex << function;
    }
}

// When every place is taken, a new connection is admitted and the one longest without a whole
// request is closed: a client that keeps asking stays, a quiet one makes room.
TEST_F(ModbusServerTest, FullServerClosesTheIdlestConnectionForANewOne) {
    host::ModbusOptions o;
    o.max_clients = 2;
    start(o);
    modbus_t* quiet = client();
    modbus_t* busy = client();
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(quiet, 0, 1, &reg), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(modbus_read_registers(busy, 0, 1, &reg), 1);
    RawConnection third(server_->port());
    ASSERT_TRUE(third.send_pdu({0x03, 0, 0, 0, 1}));
    EXPECT_EQ(third.answer(), (std::vector<uint8_t>{0x03, 2, 0xBE, 0xEF}))
        << "a new connection was kept out of a full server";
    EXPECT_EQ(modbus_read_registers(busy, 0, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(modbus_read_registers(quiet, 0, 1, &reg), -1)
        << "the connection idle longest was kept";
    server_->stop();
    EXPECT_EQ(server_->stats().evicted, 1u);
    EXPECT_EQ(server_->stats().accepted, 3u);
}

// Silent connections, as many as the places and far more, cannot keep a good client out: its
// read is answered within a second, and a silent connection that sends nothing for the first
// request's time is closed even while there is room.
TEST_F(ModbusServerTest, SilentConnectionsCannotKeepAClientOut) {
    for (int silent : {8, 100}) {
        SCOPED_TRACE(silent);
        host::ModbusOptions o;
        o.first_request_timeout = std::chrono::seconds(2);
        start(o);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < silent; ++i) {
            held.push_back(std::make_unique<RawConnection>(server_->port()));
            ASSERT_TRUE(held.back()->connected());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all accepted
        auto t0 = Clock::now();
        RawConnection good(server_->port());
        ASSERT_TRUE(good.send_pdu({0x03, 0, 0, 0, 1}));
        EXPECT_EQ(good.answer(std::chrono::seconds(1)),
                  (std::vector<uint8_t>{0x03, 2, 0xBE, 0xEF}));
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
        // The silent ones still held are closed after the first request's time.
        EXPECT_TRUE(held.back()->closed_within(std::chrono::seconds(10)));
        server_->stop();
        const host::ModbusStats& st = server_->stats();
        EXPECT_EQ(st.accepted, static_cast<uint64_t>(silent) + 1);
        EXPECT_EQ(st.evicted + st.silent_closed, static_cast<uint64_t>(silent));
        EXPECT_GE(st.evicted, static_cast<uint64_t>(silent - 7));
        server_.reset();
    }
}

// A connection silent for the idle time is closed, with or without half a request in it; one
// that keeps asking is not.
TEST_F(ModbusServerTest, SilentConnectionsAreClosedAfterTheIdleTime) {
    host::ModbusOptions o;
    o.idle_timeout = std::chrono::milliseconds(400);
    start(o);
    auto t0 = Clock::now();
    RawConnection silent(server_->port());
    RawConnection half(server_->port());
    ASSERT_TRUE(half.send_bytes({0, 1, 0, 0, 0, 6, 1, 3}));
    modbus_t* busy = client();
    uint16_t reg = 0;
    for (int i = 0; i < 10; ++i) {  // a request every 100 ms for a second
        ASSERT_EQ(modbus_read_registers(busy, 0, 1, &reg), 1)
            << "an active connection was closed: " << modbus_strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(silent.closed_within(std::chrono::seconds(10)));
    EXPECT_TRUE(half.closed_within(std::chrono::seconds(10)));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(400));
    server_->stop();
    EXPECT_EQ(server_->stats().idle_closed, 2u);
}

// Random bytes, truncated frames and connections dropped mid-request, then a client that is
// still answered.
TEST_F(ModbusServerTest, GarbageLeavesTheServerAnswering) {
    start();
    std::mt19937 rng(19);
    std::vector<uint8_t> valid = RawConnection::frame({0x03, 0, 0, 0, 6});
    for (int i = 0; i < 200; ++i) {
        RawConnection raw(server_->port());
        ASSERT_TRUE(raw.connected()) << "connection " << i << " refused";
        std::vector<uint8_t> bytes;
        if (i % 2 == 0) {
            bytes.resize(1 + rng() % 300);
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(rng());
            }
        } else {
            bytes.assign(valid.begin(), valid.begin() + static_cast<long>(rng() % valid.size()));
        }
        raw.send_bytes(bytes);
    }
    uint16_t regs[6] = {};
    ASSERT_EQ(modbus_read_registers(client(), 0, 6, regs), 6) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 0xBEEF);
}

// The server thread runs SCHED_OTHER even when started from a real-time thread.
TEST_F(ModbusServerTest, ThreadIsNotRealTime) {
    sched_param fifo{};
    fifo.sched_priority = 10;
    bool raised = false;
    std::thread starter([&] {
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
            return;
        }
        raised = true;
        start();
    });
    starter.join();
    if (!raised) {
        GTEST_SKIP() << "SCHED_FIFO not permitted here";
    }
    uint16_t reg = 0;  // answered only once the thread is in its loop
    ASSERT_EQ(modbus_read_registers(client(), 0, 1, &reg), 1) << modbus_strerror(errno);
    int policy = -1;
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "modbus") {
            ++found;
            policy = sched_getscheduler(std::stoi(task.path().filename().string()));
        }
    }
    ASSERT_EQ(found, 1) << "no thread named modbus";
    EXPECT_EQ(policy, SCHED_OTHER);
}

}  // namespace
