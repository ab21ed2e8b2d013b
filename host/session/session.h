// session.h - the one model of a run that every view shares.
//
// The terminal, the web page, the Modbus server and the command line never register anything
// with the module themselves: they ask the session, which checks the request, records it in
// the journal with its origin, and has the debug thread (the only caller of the module's debug
// operations) apply it with its next snapshot. So what one view forces, writes or presses,
// every view shows at once: they all read the same force table and the same snapshots.
//
// What the session keeps:
// - the force table (the debug thread's), shown by every view; a press is not a force;
// - a watch set for each view (the terminal's, the web page's): unwatching in one view leaves
//   the other's rows alone, and the rows registered with the module are the union of the
//   views' sets and the kept rows;
// - the kept rows: what the recordings (VCD, CSV) and the Modbus server need in every snapshot,
//   fixed when the run starts, so that no view's watch list can change a recording;
// - presses: TRUE for kPressLength, then FALSE, one at a time, each state lasting at least one
//   cycle so that every press is an edge the program sees;
// - the journal (journal.h) of every change.
// Every public member may be called from any thread and returns at once.
#ifndef METRONOME_HOST_SESSION_H
#define METRONOME_HOST_SESSION_H

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "module/rows.h"
#include "module/values.h"
#include "session/debug_thread.h"
#include "session/journal.h"

namespace host {

// The views that keep a watch set of their own. The terminal's set is also what a run on a pipe
// prints.
enum class View : uint8_t { Terminal, Web };
inline constexpr size_t kViews = 2;

inline constexpr auto kPressLength = std::chrono::milliseconds(300);

class Session {
  public:
    Session(DebugThread& debugger, const RowList& rows, Journal& journal)
        : debugger_(debugger), rows_(rows), journal_(journal) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Before the debug thread starts: every view watches `traced`, the command line's forces
    // and one-shot writes are registered for the first snapshot and journaled, and `kept`
    // (the recordings' and the servers' rows) are in every snapshot from then on.
    void begin(const std::vector<const Row*>& traced, std::vector<Force> forces,
               std::vector<Force> writes, std::vector<const Row*> kept);

    // ---- Changes: each false with a one-line reason, nothing changed ----

    // Forced for one cycle, then released (debug_thread.h).
    bool write(const Row& row, Bytes value, const Origin& origin, std::string& error);
    bool force(const Row& row, Bytes value, const Origin& origin, std::string& error);
    bool release(const Row& row, const Origin& origin, std::string& error);
    // Releases every force (a press in progress ends too); returns the number released.
    size_t release_all(const Origin& origin);
    bool watch(View view, const Row& row, const Origin& origin, std::string& error);
    bool unwatch(View view, const Row& row, const Origin& origin, std::string& error);
    // Queues a press of a BOOL row; refused while the row is forced (the force would end).
    bool press(const Row& row, const Origin& origin, std::string& error);

    // The control thread, every turn of its loop: starts and ends presses, and appends a line
    // for each ("press BUTTON", "release BUTTON", "press BUTTON skipped: ...").
    void step(std::vector<std::string>& notes);

    // ---- What the views show ----

    // The view's watched rows in the order watched, then the forced rows it does not watch.
    std::vector<const Row*> shown(View view) const;
    // The active forces, a press in progress left out.
    std::vector<Force> forces() const;
    // Rows held in every snapshot for the recordings and servers.
    std::vector<const Row*> kept() const { return debugger_.kept(); }
    // Presses made so far (skipped ones not counted).
    uint64_t presses() const;
    Journal& journal() { return journal_; }
    const Journal& journal() const { return journal_; }
    DebugThread& debugger() { return debugger_; }

  private:
    struct PendingPress {
        const Row* row;
        Origin origin;
    };
    // With mu_ held.
    void record(const Origin& origin, const char* action, const Row& row, std::string before,
                std::string after);
    std::string shown_value(const Row& row) const;
    bool forced_locked(const Row& row) const;
    bool in_any_view(const Row& row) const;

    DebugThread& debugger_;
    const RowList& rows_;
    Journal& journal_;
    mutable std::mutex mu_;
    std::array<std::vector<const Row*>, kViews> watched_;
    std::deque<PendingPress> pending_;
    const Row* pressing_ = nullptr;  // the row of the press in progress
    std::chrono::steady_clock::time_point press_end_;
    uint64_t presses_ = 0;
};

}  // namespace host

#endif  // METRONOME_HOST_SESSION_H
