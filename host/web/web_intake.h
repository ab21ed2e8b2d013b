// web_intake.h - the web view's waiting room: a connection waits here, on one thread with every
// other waiting connection, until its whole request (request line, headers and body) has
// arrived; only then does a connection thread serve it.
//
// The library's own timeouts count per read, so a client that trickles a header line a second
// would hold a connection thread for ever, and 40 such clients every thread. Here a request
// must arrive whole within a deadline of its own, counted from the moment the server waits for
// it (the accept, or for a kept-alive connection its first byte), and no thread waits for it
// meanwhile. The room is bounded: so many connections from one client address, so many in all;
// when a bound is reached the connection that has waited longest (of that address, or of all)
// is closed to admit the new one, so slow or silent clients can never keep a new one out.
#ifndef METRONOME_HOST_WEB_INTAKE_H
#define METRONOME_HOST_WEB_INTAKE_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "thread/host_thread.h"

namespace host {

using IntakeClock = std::chrono::steady_clock;

struct IntakeLimits {
    size_t max_head = 16 * 1024;       // request line and headers; more gets 431
    size_t max_body = 4096;            // a body announced longer gets 413
    int request_timeout_ms = 5000;     // the whole request; then 408
    int keep_alive_ms = 2000;          // a kept-alive connection's wait for its next request
    int write_timeout_ms = 10000;      // one write of an answer
    size_t per_address = 64;           // connections waiting for their request, per client address
    size_t waiting = 512;              // connections waiting for their request, in all
    size_t keep_alive_requests = 100;  // requests on one connection
    size_t in_service = 256;           // whole requests handed over and not yet answered; then 503
};

// What the start of a connection's bytes holds, read as the HTTP library reads a request:
// lines ending in "\n", the head ended by a line that is "\r\n" alone, headers without a value
// ignored, the body as long as the first Content-Length says, which must be plain digits.
struct RequestScan {
    enum class What { Partial, Whole, Refuse };
    What what = What::Partial;
    size_t length = 0;              // Whole: head and body
    bool head_whole = false;        // the head has arrived (its body may not have)
    bool expects_continue = false;  // the head asks for "100 Continue" before its body
    int status = 0;                 // Refuse: 400, 411, 413 or 431
    const char* reason = "";        // Refuse: the error message
};
RequestScan scan_request(std::string_view bytes, const IntakeLimits& limits);

// One client connection.
struct WebConnection {
    int fd = -1;
    std::string peer;           // the client's address, without the port
    std::string buffer;         // bytes read and not yet served
    size_t request_length = 0;  // the whole request at the buffer's start, while it is served
    size_t consumed = 0;        // bytes the server has read of it
    IntakeClock::time_point waiting_since;  // when the server began waiting for this request
    IntakeClock::time_point deadline;  // for the whole request, or for a kept-alive's first byte
    bool idle = false;           // kept alive after an answer, no byte of the next request yet
    bool sent_continue = false;  // "100 Continue" went out for this request
    bool draining = false;       // refused: its answer sent, the rest read and dropped until close
    bool close_after = false;    // the answer said "Connection: close"
    unsigned served = 0;         // requests answered on it
    ~WebConnection();
};

// The library's view of a connection while one request is served: the buffered request first,
// then (only if the request is longer than its scan said) the socket until the request's
// deadline; writes wait at most the write time-out.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(WebConnection& c, int write_timeout_ms) : c_(c), write_ms_(write_timeout_ms) {}
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return c_.fd; }

  private:
    WebConnection& c_;
    int write_ms_;
};

// Counts since the start.
struct IntakeStats {
    uint64_t accepted = 0;
    uint64_t evicted = 0;    // closed, waiting longest, to admit a new one
    uint64_t timed_out = 0;  // the request did not arrive whole in time (408)
    uint64_t refused = 0;    // 411, 413, 431, 503
    uint64_t waiting = 0;    // waiting now
};

class Intake {
  public:
    // `ready` takes each connection whose request is whole (buffer, request_length set); it is
    // called on the intake's thread and must not wait.
    using Ready = std::function<void(std::unique_ptr<WebConnection>)>;
    Intake(IntakeLimits limits, Ready ready);
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    bool start(std::string& error);
    // Closes every waiting connection and ends the thread; later arrivals are closed at once.
    void stop();

    // A connection just accepted (any thread); the intake owns the socket from now on.
    void add(int fd);
    // A connection back after its answer, to wait for its next request (any thread).
    void resume(std::unique_ptr<WebConnection> c);
    // Connections handed to `ready` and not yet back or closed: counted against the bound.
    void served_one_less() { in_service_.fetch_sub(1); }

    IntakeStats stats() const;
    const IntakeLimits& limits() const { return limits_; }

  private:
    void loop();
    void take_arrivals();
    void admit(std::unique_ptr<WebConnection> c);
    // Reads what arrived; false when the connection is done with (closed, handed over).
    bool on_readable(std::unique_ptr<WebConnection>& c);
    // Scans the buffer; hands a whole request over (true), refuses, or leaves it waiting.
    bool advance(std::unique_ptr<WebConnection>& c);
    void refuse(WebConnection& c, int status, const char* reason);
    void evict_oldest(const std::string* peer);

    const IntakeLimits limits_;
    Ready ready_;
    int wake_[2] = {-1, -1};
    HostThread thread_;
    mutable std::mutex mu_;
    bool stopped_ = false;
    std::vector<int> new_fds_;
    std::vector<std::unique_ptr<WebConnection>> resumed_;
    std::vector<std::unique_ptr<WebConnection>> waiting_;  // the intake thread's alone
    std::atomic<size_t> in_service_{0};
    std::atomic<uint64_t> accepted_{0}, evicted_{0}, timed_out_{0}, refused_{0}, waiting_now_{0};
};

}  // namespace host

#endif  // METRONOME_HOST_WEB_INTAKE_H
