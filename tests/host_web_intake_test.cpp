// host_web_intake_test.cpp - the web view's waiting room: how it reads the end of a request, and
// over real loopback connections that a request must arrive whole by its deadline, that a full
// room closes the connection that has waited longest to admit a new one, that kept-alive and
// pipelined requests are served in turn, and that requests it cannot frame are refused before
// any thread serves them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "web/web_intake.h"
#include "web/web_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Where a request ends ------------------------------------------------------------------

struct ScanCase {
    const char* name;
    std::string bytes;
    host::RequestScan::What what;
    size_t length;  // Whole: the request's bytes (kAll: every byte given); Refuse: the status
};

constexpr size_t kAll = ~size_t{0};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanRequest : public ::testing::TestWithParam<ScanCase> {};

using What = host::RequestScan::What;
const std::string kGet = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";

TEST_P(ScanRequest, FindsTheEndAsTheLibraryReadsIt) {
    const ScanCase& c = GetParam();
    host::IntakeLimits limits;
    host::RequestScan s = host::scan_request(c.bytes, limits);
    ASSERT_EQ(static_cast<int>(s.what), static_cast<int>(c.what)) << s.reason;
    if (c.what == What::Whole) {
        EXPECT_EQ(s.length, c.length == kAll ? c.bytes.size() : c.length);
    } else if (c.what == What::Refuse) {
        EXPECT_EQ(s.status, static_cast<int>(c.length));
    }
    // Every byte more of a partial request still leaves it partial or makes it whole, never
    // shorter than what had arrived.
    if (c.what == What::Partial) {
        host::RequestScan more = host::scan_request(c.bytes + "\r\n", limits);
        EXPECT_TRUE(more.what != What::Whole || more.length <= c.bytes.size() + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRequest,
    ::testing::Values(
        ScanCase{"get_whole", kGet + "\r\n", What::Whole, kGet.size() + 2},
        ScanCase{"get_with_pipelined_next", kGet + "\r\n" + kGet, What::Whole, kGet.size() + 2},
        ScanCase{"request_line_only", "GET / HTTP/1.1\r\n", What::Partial, 0},
        ScanCase{"header_line_cut", kGet + "X-A: b", What::Partial, 0},
        ScanCase{"bare_lf_does_not_end_the_head", kGet + "\n", What::Partial, 0},
        ScanCase{"line_without_crlf_is_skipped", kGet + "junk\n\r\n", What::Whole, kGet.size() + 7},
        ScanCase{"post_body_whole", "POST /api/write HTTP/1.1\r\ncontent-length: 4\r\n\r\n{}{}",
                 What::Whole, kAll},
        ScanCase{"post_body_cut", "POST /api/write HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}",
                 What::Partial, 0},
        ScanCase{"first_content_length_counts",
                 "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}", What::Whole,
                 kAll},
        ScanCase{"get_with_a_body_waits_for_it", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab",
                 What::Partial, 0},
        ScanCase{"post_without_length", "POST /api/write HTTP/1.1\r\nHost: x\r\n\r\n", What::Refuse,
                 411},
        ScanCase{"post_after_spaces_without_length", "  POST /api/write HTTP/1.1\r\n\r\n",
                 What::Refuse, 411},
        ScanCase{"chunked_body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                 What::Refuse, 411},
        ScanCase{"body_too_large", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", What::Refuse,
                 413},
        ScanCase{"negative_length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", What::Refuse,
                 400},
        ScanCase{"escaped_length", "POST / HTTP/1.1\r\nContent-Length: %35\r\n\r\n12345",
                 What::Refuse, 400},
        ScanCase{"empty_length_is_no_length",
                 "POST / HTTP/1.1\r\nContent-Length: \r\nContent-Length: 2\r\n\r\n{}", What::Whole,
                 kAll},
        ScanCase{"only_an_empty_length", "POST / HTTP/1.1\r\nContent-Length:  \r\n\r\n",
                 What::Refuse, 411},
        ScanCase{"head_too_large", kGet + "X-Big: " + std::string(17000, 'a'), What::Refuse, 431},
        ScanCase{"many_lines_too_large",
                 kGet +
                     [] {
                         std::string s;
                         for (int i = 0; i < 3000; ++i) {
                             s += "X-A: b\r\n";
                         }
                         return s;
                     }(),
                 What::Refuse, 431}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Over real connections -----------------------------------------------------------------

class NoControl : public host::WebControl {
  public:
    bool write(const host::Row&, host::Bytes, const std::string&, std::string&) override {
        return changed();
    }
    bool force(const host::Row&, host::Bytes, const std::string&, std::string&) override {
        return changed();
    }
    bool release(const host::Row&, const std::string&, std::string&) override { return changed(); }
    bool press(const host::Row&, const std::string&, std::string&) override { return changed(); }
    bool trace(const host::Row&, bool, const std::string&, std::string&) override {
        return changed();
    }
    std::vector<host::JournalEntry> journal(uint64_t) override { return {}; }
    bool cycle_figures(host::CycleFigures&) override { return false; }
    int changes = 0;

  private:
    bool changed() {
        ++changes;
        return true;
    }
};

class Raw {
  public:
    explicit Raw(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Raw() { close(fd_); }
    bool connected() const { return connected_; }
    bool send_text(const std::string& s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // What arrives within `limit`, until `enough` bytes or the close; `closed` says whether the
    // server closed the connection.
    std::string receive(std::chrono::milliseconds limit, size_t enough = 1 << 20) {
        std::string out;
        auto deadline = Clock::now() + limit;
        closed = false;
        while (out.size() < enough) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    bool closed = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

class IntakeTest : public ::testing::Test {
  protected:
    void start(host::WebSettings s) {
        s.title = "intake";
        s.period_ns = 100000000;
        server_ = std::make_unique<host::WebServer>(rows_, control_, s);
        host::ServedAddress where;
        std::string error;
        ASSERT_TRUE(host::parse_served_address("0", where, error)) << error;
        ASSERT_TRUE(server_->start(where, error)) << error;
        port_ = server_->served().port;
        get_ = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
    }

    host::RowList rows_;
    NoControl control_;
    std::unique_ptr<host::WebServer> server_;
    int port_ = 0;
    std::string get_;
};

// A header line every 100 ms: each read is prompt, the request never ends. At the request's
// deadline it gets 408 and the connection is closed.
TEST_F(IntakeTest, TrickledRequestGets408AtItsDeadline) {
    start({.request_timeout_ms = 400});
    Raw slow(port_);
    ASSERT_TRUE(slow.connected());
    auto t0 = Clock::now();
    ASSERT_TRUE(slow.send_text(get_));
    std::string answer;
    while (Clock::now() - t0 < 20s && !slow.closed) {
        slow.send_text("X-Trickle: y\r\n");
        answer += slow.receive(100ms);
    }
    auto took = Clock::now() - t0;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_TRUE(slow.closed);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 10s);
}

// Four silent connections fill the room of one address; a fifth is admitted and served, and the
// one that waited longest is closed to make room.
TEST_F(IntakeTest, FullRoomClosesTheLongestWaitingForANewOne) {
    start({.per_address = 4});
    std::vector<std::unique_ptr<Raw>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<Raw>(port_));
        ASSERT_TRUE(silent.back()->connected());
        std::this_thread::sleep_for(20ms);  // an order of arrival
    }
    Raw good(port_);
    ASSERT_TRUE(good.send_text(get_ + "\r\n"));
    std::string answer = good.receive(10s, 12);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    silent[0]->receive(5s);
    EXPECT_TRUE(silent[0]->closed) << "the connection that waited longest was kept";
    silent[3]->receive(200ms);
    EXPECT_FALSE(silent[3]->closed) << "a newer connection was closed";
}

// Two requests sent at once on one connection, and a third later on the same one, are all
// answered in order.
TEST_F(IntakeTest, KeptAliveAndPipelinedRequestsAreServedInTurn) {
    start({});
    Raw c(port_);
    ASSERT_TRUE(c.send_text(get_ + "\r\n" + get_ + "\r\n"));
    std::string two;
    for (auto deadline = Clock::now() + 10s;
         count_of(two, "HTTP/1.1 200 ") < 2 && Clock::now() < deadline && !c.closed;) {
        two += c.receive(200ms);
    }
    EXPECT_EQ(count_of(two, "HTTP/1.1 200 "), 2u) << two;
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.send_text(get_ + "\r\n"));
    std::string third = c.receive(10s, 12);
    EXPECT_TRUE(third.starts_with("HTTP/1.1 200 ")) << third;
}

struct Unframed {
    const char* name;
    std::string head;  // after the request line
    int status;
};

void PrintTo(const Unframed& c, std::ostream* os) {
    *os << c.name;
}

class IntakeRefuses : public IntakeTest, public ::testing::WithParamInterface<Unframed> {};

// Requests whose end cannot be known, or that are too large, are answered by the intake with
// their status and closed; no change reaches the run.
TEST_P(IntakeRefuses, BeforeAnyThreadServesThem) {
    const Unframed& c = GetParam();
    start({});
    Raw r(port_);
    std::string head = "POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nX-Metronome-Token: " + server_->token() + "\r\n" + c.head;
    ASSERT_TRUE(r.send_text(head));
    std::string answer = r.receive(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{\"error\":\""), std::string::npos) << answer;
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(control_.changes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeRefuses,
    ::testing::Values(
        Unframed{"no_length", "\r\n{\"path\":\"X\",\"value\":1}", 411},
        Unframed{"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\n{}{}{\r\n", 411},
        Unframed{"body_over_4k", "Content-Length: 8000\r\n\r\n" + std::string(3000, 'x'), 413},
        Unframed{"head_over_16k", "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer to a request held in memory reads exactly the request the scan found: never a
// byte past its end, which a connection thread would wait for.
TEST_F(IntakeTest, TheLibraryReadsNoFurtherThanTheScan) {
    start({});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string token = "X-Metronome-Token: " + server_->token() + "\r\n";
    const std::string body = "{\"path\":\"LAMP\",\"value\":true}";
    for (const std::string& request : std::vector<std::string>{
             get_ + "\r\n", "HEAD / HTTP/1.1\r\n" + host + "\r\n",
             "POST /api/write HTTP/1.1\r\n" + host + token +
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
             "POST /api/write HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
             "GET / HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
             "BREW / HTTP/1.1\r\n" + host + "\r\n", std::string("GET /\r\n\r\n")}) {
        host::RequestScan s = host::scan_request(request, host::IntakeLimits{});
        ASSERT_EQ(s.what, What::Whole) << request;
        ASSERT_EQ(s.length, request.size()) << request;
        host::WebServer::Answer a = server_->answer(request);
        EXPECT_FALSE(a.read_past_end) << request;
        EXPECT_LE(a.consumed, request.size()) << request;
        EXPECT_TRUE(a.bytes.starts_with("HTTP/1.1 ")) << request;
    }
}

}  // namespace
