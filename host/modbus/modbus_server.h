// modbus_server.h - a Modbus TCP server on its own thread, serving the variables of a map from
// the host's latest snapshot and passing writes on as one-shot writes.
//
// The thread never touches the module: it reads values and hands over writes through a
// ModbusBackend (the host's debug thread), which answers at once, so a request never waits for
// a cycle. It runs SCHED_OTHER whatever the thread that started it runs. It serves read coils
// (1), read holding registers (3) and, with writes allowed, write single coil (5), write single
// register (6), write multiple coils (15) and write multiple registers (16); every other
// function gets ILLEGAL FUNCTION (function codes 0x80-0xFF too, answered with the code itself:
// its high bit already marks the answer an exception), and so do writes when they are not
// allowed. Requests are framed by the length in their header; a header that is not Modbus TCP,
// or announces more than a request can hold, ends that connection and no other.
//
// No set of clients can keep a new one out: when every place is taken, the connection that has
// gone longest without a whole request (the accept counts as one) is closed to admit the new
// one; a connection must send its first whole request within first_request_timeout, and one
// silent for the idle time is closed.
#ifndef METRONOME_HOST_MODBUS_SERVER_H
#define METRONOME_HOST_MODBUS_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modbus/modbus_map.h"
#include "module/rows.h"
#include "module/values.h"
#include "thread/host_thread.h"

namespace host {

// Where the server reads values and sends writes. Both calls come from the server's thread and
// must not wait for a cycle.
class ModbusBackend {
  public:
    virtual ~ModbusBackend() = default;
    // The newest snapshot's entries of `rows` into `values` (one per row, as values.h splits a
    // snapshot) and that snapshot's cycle stamp (wall clock, ns). False when no snapshot holds
    // them all yet.
    virtual bool read_latest(std::span<const Row* const> rows, std::vector<Bytes>& values,
                             int64_t& stamp_ns) = 0;
    // Queues a write of `value` (the row's full size) forced for one cycle, then released.
    // `client` says who asked: the client's address and the request's unit
    // ("127.0.0.1:40112 unit 1"), for the journal. False when it is refused.
    virtual bool write_once(const Row& row, const Bytes& value, const std::string& client) = 0;
};

struct ModbusOptions {
    std::string address = "127.0.0.1";  // a numeric address or a name; "::" etc. for IPv6
    std::string port = "1502";          // 0: any free port (see ModbusServer::port)
    bool write = false;
    WordOrder word_order = WordOrder::Big;
    unsigned max_clients = 8;
    std::chrono::milliseconds idle_timeout{60000};
    std::chrono::milliseconds first_request_timeout{5000};
};

// What the start of a connection's buffer holds: a whole frame of `length` bytes (header
// included), the beginning of one, or a header that is not Modbus TCP (protocol id other than
// 0, a length below 2 or above what a request can hold).
enum class ModbusFrame { Partial, Whole, Malformed };
ModbusFrame modbus_frame(std::span<const uint8_t> buffered, size_t& length);

// A request checked against the map: what it asks for, or the exception it gets.
struct ModbusRequest {
    uint8_t function = 0;
    int exception = 0;  // 0: served; else the Modbus exception code
    bool read = false;  // a read (1, 3); else a write (5, 6, 15, 16)
    ModbusTable table = ModbusTable::Coil;
    uint32_t address = 0;
    uint32_t quantity = 0;
    // The entries the request covers, in address order; for a write, each one's new value.
    std::vector<const ModbusEntry*> entries;
    std::vector<Bytes> values;
};

// Checks `pdu` (function code and data) against the map: shape and quantity, then addresses,
// then (for a write) the values. Writes get ILLEGAL FUNCTION unless `write_allowed`.
void decode_modbus_request(const ModbusMap& map, bool write_allowed, WordOrder order,
                           std::span<const uint8_t> pdu, ModbusRequest& out);

// The exception answer to the frame `request` (its header's transaction and unit, function
// code with the high bit set): 9 bytes.
std::vector<uint8_t> modbus_exception_answer(std::span<const uint8_t> request, int code);

// Parses "[ADDR:]PORT" ("1502", "0.0.0.0:1502", "[::1]:1502"); the address defaults to
// 127.0.0.1.
bool parse_listen_address(std::string_view text, std::string& address, std::string& port,
                          std::string& error);

// Counts of one run of the server; the value ages are those of every read answered.
struct ModbusStats {
    uint64_t requests = 0;       // answered, exceptions included
    uint64_t exceptions = 0;     // answered with an exception
    uint64_t writes = 0;         // values handed over for writing
    uint64_t accepted = 0;       // connections served
    uint64_t evicted = 0;        // closed, idle longest, to admit a new one
    uint64_t silent_closed = 0;  // closed without a whole first request in time
    uint64_t idle_closed = 0;
    uint64_t malformed_closed = 0;  // closed on a header that is not Modbus TCP
    // Age of the values of each read (answer time minus the snapshot's cycle stamp), in
    // microseconds: counts per bucket of age_bucket().
    std::vector<uint64_t> age_counts;

    // The age below which the given fraction of reads fell (bucket resolution), in
    // microseconds; -1 without reads.
    int64_t age_quantile(double q) const;
    std::string summary() const;  // one line
};

class ModbusServer {
  public:
    ModbusServer(const ModbusMap& map, ModbusOptions options);
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;
    ~ModbusServer();

    // Binds and listens; done before anything starts, so that an address in use is an error of
    // the command line. A one-line reason on failure. Connections wait in the queue until
    // start().
    bool listen(std::string& error);
    // The port bound (the one the system chose for port 0), and "address:port" for messages.
    uint16_t port() const { return port_; }
    std::string where() const;

    // Serves, from now on, the values `backend` gives; it must outlive stop().
    void start(ModbusBackend& backend);
    // Closes every connection and ends the thread; the stats are final after it.
    void stop();
    const ModbusStats& stats() const { return stats_; }

  private:
    struct Client;
    void loop();
    void accept_clients();
    // Serves the connections that have something to read now, dropping those that ended.
    void reap();
    // Reads what the client sent and answers each whole request; false when it is to close.
    bool serve(Client& c);
    // Answers one request (a whole frame, header included); false when the answer cannot go.
    bool answer(const Client& c, const uint8_t* req, size_t length);
    bool reply_exception(int fd, std::span<const uint8_t> req, int code);
    void close_client(size_t i);

    const ModbusMap& map_;
    ModbusOptions options_;
    ModbusBackend* backend_ = nullptr;
    struct Lib;  // the libmodbus context and register image
    std::unique_ptr<Lib> lib_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
    HostThread thread_;
    ModbusStats stats_;
    // Scratch of the server thread, kept between requests.
    std::vector<const Row*> rows_;
    std::vector<Bytes> values_;
    ModbusRequest request_;
};

// Index of an age (microseconds) in ModbusStats::age_counts, and the lowest age of a bucket:
// 1 us steps below 1 ms, 10 us below 10 ms, 100 us below 100 ms, 1 ms below 1 s, 10 ms below
// 10 s, then one bucket for the rest.
size_t age_bucket(int64_t us);
int64_t age_bucket_floor(size_t bucket);

}  // namespace host

#endif  // METRONOME_HOST_MODBUS_SERVER_H
