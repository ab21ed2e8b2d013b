// journal.h - the record of every change a run made to the module, with who asked for it.
//
// Each write, force, release, press and watch change is one entry: its origin (the command
// line, the terminal, a web client's address, a Modbus client's address and unit), the wall
// clock time and the newest snapshot's tick when it was asked for, the variable, and the value
// before and after. The journal keeps the newest entries in memory for the views (the
// terminal's status line, the page's log, GET /api/journal), counts every entry by origin and
// action for the exit summary, and appends each entry to journal.log in the state directory as
// the commissioning record. The file is written by the control thread (write_pending), never
// by the thread that asked for the change, so a slow disk holds up no server; it is bounded:
// past its limit it is renamed journal.log.1 (replacing the one before) and started afresh.
#ifndef METRONOME_HOST_JOURNAL_H
#define METRONOME_HOST_JOURNAL_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class OriginKind : uint8_t { CommandLine, Terminal, Web, Modbus, Mqtt };
inline constexpr size_t kOriginKinds = 5;

// Who asked for a change. `where` is the client's address ("127.0.0.1:40112") for the web, the
// address and unit ("127.0.0.1:40112 unit 1") for Modbus, the broker and the command's topic
// type ("mqtt://127.0.0.1:1883 NCMD") for MQTT, whose messages carry no sender, empty otherwise.
struct Origin {
    OriginKind kind = OriginKind::CommandLine;
    std::string where;
};

// "command line", "terminal", "web 127.0.0.1:40112", "modbus 127.0.0.1:40112 unit 1",
// "mqtt mqtt://127.0.0.1:1883 NCMD".
std::string origin_text(const Origin& origin);
// The kind's name as the exit summary counts it: "command line", "terminal", "web", "modbus",
// "mqtt".
const char* origin_kind_name(OriginKind kind);

struct JournalEntry {
    uint64_t seq = 0;     // 1 for the run's first entry, then one more for each
    int64_t wall_ns = 0;  // when it was asked for (wall clock)
    uint32_t tick = 0;    // the newest snapshot's tick then (0 before the first)
    Origin origin;
    std::string action;  // write, force, release, press, watch, unwatch
    std::string path;
    std::string before;  // the value shown before ("" when none applies)
    std::string after;   // the value asked for, "released", ...
};

// The change without its time: "web 127.0.0.1:40112 force GEN.ON_TIME T#5s -> T#1s".
std::string change_text(const JournalEntry& entry);
// One line of journal.log and of the views:
// "2027-01-02T09:47:07.123Z tick=95 web 127.0.0.1:40112 force GEN.ON_TIME T#5s -> T#1s".
std::string journal_line(const JournalEntry& entry);

class Journal {
  public:
    // Keeps the newest `keep` entries in memory; every entry is counted and written.
    explicit Journal(size_t keep = 1000) : keep_(keep) {}
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Any thread: records `entry` (its seq is assigned) and returns its seq.
    uint64_t add(JournalEntry entry);
    // Entries with a seq above `after`, oldest first, as far as they are kept.
    std::vector<JournalEntry> since(uint64_t after) const;
    uint64_t last_seq() const;
    // Entries by origin kind, and entries of one action by any origin.
    std::array<uint64_t, kOriginKinds> by_origin() const;
    uint64_t count(std::string_view action) const;

    // The control thread: appends to `path` from now on, starting a new file past
    // `max_bytes`. False with a one-line reason when the file cannot be opened.
    bool open_file(const std::string& path, uint64_t max_bytes, std::string& error);
    // Writes the entries added since the last call; false (once, with the reason) when the
    // file could not take them, after which the file is given up.
    bool write_pending(std::string& error);
    void close_file();

  private:
    bool rotate(std::string& error);

    const size_t keep_;
    mutable std::mutex mu_;
    std::deque<JournalEntry> entries_;
    std::vector<JournalEntry> unwritten_;
    bool to_file_ = false;  // a file is open: entries wait in unwritten_ for it
    uint64_t seq_ = 0;
    std::array<uint64_t, kOriginKinds> by_origin_{};
    std::vector<std::pair<std::string, uint64_t>> by_action_;
    // The file, the control thread's own.
    std::FILE* file_ = nullptr;
    std::string path_;
    uint64_t max_bytes_ = 0;
    uint64_t size_ = 0;
};

}  // namespace host

#endif  // METRONOME_HOST_JOURNAL_H
