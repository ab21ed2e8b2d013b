// debug_thread.h - the host's debug thread: it collects the module's snapshots and is the only
// thread that registers traced, forced and written variables with the module.
//
// Every other host thread (the control thread, a protocol server) reads values and asks for
// changes through this class; all its public members may be called from any thread at any
// time after construction, and none waits for a cycle:
// - latest() gives the newest snapshot (tick, cycle stamp, one value per row it holds);
// - write, force, release, release_all, trace and untrace queue a change after checking it
//   with the command line's grammar and messages (values.h); the debug thread registers the
//   whole set with the module between taking a snapshot and giving it back, so no snapshot is
//   taken meanwhile and each one is laid out as the set it was taken with. A change is in
//   place for the cycles after the snapshot that follows its request.
// A write forces the value for one cycle and then releases it: a variable the program does
// not assign keeps the value, one it assigns takes the program's value again.
#ifndef METRONOME_HOST_DEBUG_THREAD_H
#define METRONOME_HOST_DEBUG_THREAD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "module/module.h"
#include "module/rows.h"
#include "module/values.h"
#include "thread/host_thread.h"

namespace host {

// A value to register for a row: the row's type's full size in bytes.
struct Force {
    const Row* row = nullptr;
    Bytes value;
};

// The rows that a snapshot holds for a registration: each traced or forced row once, in row
// order (the module copies traced cells in table order, and a forced row is traced too).
std::vector<const Row*> snapshot_rows(const std::vector<const Row*>& traced,
                                      const std::vector<Force>& forced);

// One snapshot, split by the rows that were registered when it was taken.
struct Snapshot {
    uint32_t tick = 0;
    int64_t stamp_ns = 0;            // the cycle stamp of the snapshot's cycle (wall clock)
    std::vector<const Row*> layout;  // snapshot_rows of the registration
    std::vector<Bytes> entries;      // one per layout row (a STRING: length byte and text)
    std::vector<uint32_t> forced;    // rows forced in this snapshot (one-shot writes not)

    // The entry of `row`, or null when the snapshot does not hold it.
    const Bytes* value_of(const Row& row) const;
};

class DebugThread {
  public:
    DebugThread(const Module& module, const RowList& rows) : m_(module), rows_(rows) {}
    DebugThread(const DebugThread&) = delete;
    DebugThread& operator=(const DebugThread&) = delete;
    ~DebugThread() { join(); }

    // ---- Life (the control thread) ----

    // Rows every snapshot holds for another host thread (a protocol server that serves them),
    // apart from the traced set: traced() does not list them and untrace() leaves them in.
    // Replaces the kept set; before begin() it is part of the first registration.
    void keep(std::vector<const Row*> rows, uint64_t* ticket = nullptr);
    std::vector<const Row*> kept() const;

    // After startPLC, before start(): registers the first set, so that the first snapshot
    // is taken with it; `written` are one-shot writes (released after that snapshot).
    void begin(std::vector<const Row*> traced, std::vector<Force> forced,
               std::vector<Force> written = {});
    void start();
    // Before stopPLC: no registration after this (stopPLC closes the semaphores it uses);
    // later requests are refused.
    void stop_changes();
    // After stopPLC: the thread ends once the module's wake-up and closed semaphore reach it.
    void join();

    // ---- Reading (any thread) ----

    // The newest snapshot, or null before the first; never waits for a cycle.
    std::shared_ptr<const Snapshot> latest() const;
    // Waits up to `limit` for a snapshot other than `seen` (which the caller still holds, or
    // null) and returns the newest; null on time-out and once the thread has ended. For a
    // thread that follows the newest snapshot as it comes (a server's feed).
    std::shared_ptr<const Snapshot> wait_newer(const Snapshot* seen,
                                               std::chrono::milliseconds limit) const;
    // Ends every wait_newer now and from now on (null at once): a feed that is being stopped
    // need not wait for the next snapshot.
    void release_waiters();
    // Moves the snapshots collected since the last call into `out`, oldest first. For one
    // consumer that wants every snapshot (the control thread); at most kQueueLimit are kept.
    void take(std::vector<std::shared_ptr<const Snapshot>>& out);
    static constexpr size_t kQueueLimit = 8192;
    // Snapshots dropped because take() was not called for too long.
    uint64_t dropped() const;
    // Snapshots whose bytes did not make up the registered rows.
    uint32_t malformed() const;
    // The set as requested (the forces include those not registered yet).
    std::vector<const Row*> traced() const;
    std::vector<Force> forces() const;

    // ---- Requests (any thread) ----
    // Each returns false with a one-line reason and changes nothing when the name, the value
    // or the moment is not right. `ticket`, when given, receives a number that applied()
    // reports once the change is registered.

    // Forced for one cycle, then released; replaces a force of the same row.
    bool write(std::string_view path, std::string_view value, std::string& error,
               uint64_t* ticket = nullptr);
    bool write(const Row& row, Bytes value, std::string& error, uint64_t* ticket = nullptr);
    // Forced until released; replaces a force or a pending write of the same row.
    bool force(std::string_view path, std::string_view value, std::string& error,
               uint64_t* ticket = nullptr);
    bool force(const Row& row, Bytes value, std::string& error, uint64_t* ticket = nullptr);
    // Releases one row's force (the cell keeps the forced value until the program assigns it).
    bool release(std::string_view path, std::string& error, uint64_t* ticket = nullptr);
    bool release(const Row& row, std::string& error, uint64_t* ticket = nullptr);
    // Releases every force; returns the number released.
    size_t release_all(uint64_t* ticket = nullptr);
    // Adds a row to the traced set, or removes it (a forced row stays in snapshots).
    bool trace(std::string_view path, std::string& error, uint64_t* ticket = nullptr);
    bool trace(const Row& row, std::string& error, uint64_t* ticket = nullptr);
    bool untrace(std::string_view path, std::string& error, uint64_t* ticket = nullptr);
    bool untrace(const Row& row, std::string& error, uint64_t* ticket = nullptr);

    // True once the change with this ticket (and every earlier one) is registered.
    bool applied(uint64_t ticket) const;
    // Waits up to `limit` for applied(ticket); false on time-out or when changes have stopped.
    bool wait_applied(uint64_t ticket, std::chrono::milliseconds limit) const;
    // True when every request so far is registered.
    bool caught_up() const;

  private:
    struct Write {
        Force force;
        bool registered = false;  // in place since the last registration
    };

    // With mu_ held: true when the row can take part, else false with the reason.
    bool check_row(const Row& row, std::string& error) const;
    bool check_value(const Row& row, const Bytes& value, std::string& error) const;
    const Row* find(std::string_view path, std::string& error) const;
    // The row named, with `value` parsed for it; null with the reason.
    const Row* parse_request(std::string_view path, std::string_view value, Bytes& bytes,
                             std::string& error) const;
    // With mu_ held: counts a request and hands out its ticket.
    void requested_locked(uint64_t* ticket);
    // With mu_ held: registers the requested set as a whole, from a clean slate.
    void apply_locked();
    int64_t stamp_of(uint32_t tick);
    void loop();

    const Module& m_;
    const RowList& rows_;
    HostThread thread_;
    mutable std::mutex mu_;  // guards everything below but the debug thread's own
    mutable std::condition_variable applied_cv_;
    mutable std::condition_variable latest_cv_;  // a new latest_, or the thread's end
    bool ended_ = false;
    bool waiters_released_ = false;
    std::vector<const Row*> traced_;  // in the order asked for
    std::vector<const Row*> kept_;
    std::vector<Force> forces_;
    std::vector<Write> writes_;
    uint64_t requested_ = 0;  // tickets handed out
    uint64_t applied_ = 0;    // tickets registered
    bool stopping_ = false;
    std::vector<const Row*> layout_;  // as last registered
    std::vector<uint32_t> forced_rows_;
    std::shared_ptr<const Snapshot> latest_;
    std::deque<std::shared_ptr<const Snapshot>> queue_;
    uint64_t dropped_ = 0;
    uint32_t malformed_ = 0;
    // The debug thread's own.
    bool have_good_ = false;
    uint64_t good_periods_ = 0;  // of the cycle monitor, up to the last good stamp's cycle
    int64_t good_stamp_ = 0;
};

}  // namespace host

#endif  // METRONOME_HOST_DEBUG_THREAD_H
