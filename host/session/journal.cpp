// journal.cpp - the journal's entries in memory, their counts, and journal.log.
//
// Entries are added under the mutex by whatever thread asked for the change; the file is the
// control thread's alone, so only the queue of unwritten entries is shared with it.
#include "session/journal.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace host {

// Numbers and counts changes in memory, and passes them on to a log file. add() does its work
// under mu_ and, while a file is open, also queues the entry in unwritten_. write_pending() later
// takes that queue in one swap and writes it with the lock released, so add() does not wait for
// the disk. A failed write or rotation ends in close_file(), which stops the queueing while the
// entries in memory and the counts carry on.
std::string origin_text(const Origin& origin) {
    std::string name = origin_kind_name(origin.kind);
    return origin.where.empty() ? name : name + " " + origin.where;
}

const char* origin_kind_name(OriginKind kind) {
    switch (kind) {
        case OriginKind::CommandLine:
            return "command line";
        case OriginKind::Terminal:
            return "terminal";
        case OriginKind::Web:
            return "web";
        case OriginKind::Modbus:
            return "modbus";
        case OriginKind::Mqtt:
            return "mqtt";
    }
    return "?";
}

std::string change_text(const JournalEntry& e) {
    std::string text = fmt::format("{} {} {}", origin_text(e.origin), e.action, e.path);
    // A watch or unwatch has neither value and ends after the path. With only a value after, the
    // missing one shows as "-", as in "- -> T#1s".
    if (!e.before.empty() || !e.after.empty()) {
        text += fmt::format(" {} -> {}", e.before.empty() ? "-" : e.before, e.after);
    }
    return text;
}

std::string journal_line(const JournalEntry& e) {
    std::time_t sec = static_cast<std::time_t>(e.wall_ns / 1000000000);
    std::tm utc{};
    gmtime_r(&sec, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    // The milliseconds come from the same wall_ns as the seconds: 1234567890123456789 gives second
    // 1234567890 and 1234567890123 % 1000 = 123, so the time ends in "23:31:30.123Z".
    return fmt::format("{}.{:03}Z tick={} {}", when, (e.wall_ns / 1000000) % 1000, e.tick,
                       change_text(e));
}

Journal::~Journal() {
    close_file();
}

uint64_t Journal::add(JournalEntry entry) {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbering and appending share one lock, so entries_ stays in rising seq order.
    entry.seq = ++seq_;
    ++by_origin_[static_cast<size_t>(entry.origin.kind)];
    bool counted = false;
    for (auto& [action, n] : by_action_) {
        if (action == entry.action) {
            ++n;
            counted = true;
        }
    }
    if (!counted) {
        by_action_.emplace_back(entry.action, 1);
    }
    // The copy has to be queued before the move below empties `entry`.
    if (to_file_) {
        unwritten_.push_back(entry);
    }
    entries_.push_back(std::move(entry));
    // Only the in-memory list is trimmed; the counts and unwritten_ keep what is dropped here.
    // With keep_ at 1000, entry 1001 pushes out entry 1.
    while (entries_.size() > keep_) {
        entries_.pop_front();
    }
    return seq_;
}

// Returns copies, so the caller can use them without the lock. Entries already trimmed are simply
// absent: with 1500 added and 1000 kept, since(0) starts at seq 501.
std::vector<JournalEntry> Journal::since(uint64_t after) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<JournalEntry> out;
    for (const JournalEntry& e : entries_) {
        if (e.seq > after) {
            out.push_back(e);
        }
    }
    return out;
}

uint64_t Journal::last_seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seq_;
}

std::array<uint64_t, kOriginKinds> Journal::by_origin() const {
    std::lock_guard<std::mutex> lock(mu_);
    return by_origin_;
}

uint64_t Journal::count(std::string_view action) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [a, n] : by_action_) {
        if (a == action) {
            return n;
        }
    }
    return 0;
}

bool Journal::open_file(const std::string& path, uint64_t max_bytes, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
        error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
        return false;
    }
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(path, ec);
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the same lock that refills unwritten_ from entries_, so an entry added meanwhile
    // is neither lost nor queued twice.
    to_file_ = true;
    file_ = f;
    path_ = path;
    max_bytes_ = max_bytes;
    size_ = ec ? 0 : size;
    // Entries made before the file was opened (the command line's) go into it too.
    unwritten_.assign(entries_.begin(), entries_.end());
    return true;
}

// The full file becomes journal.log.1 (the one before is dropped) and a new one is begun.
bool Journal::rotate(std::string& error) {
    std::fclose(file_);
    // Cleared at once, so that close_file() after a failed rename does not close the same handle
    // again.
    file_ = nullptr;
    std::error_code ec;
    std::filesystem::rename(path_, path_ + ".1", ec);
    if (ec) {
        error = fmt::format("cannot rotate {}: {}", path_, ec.message());
        return false;
    }
    file_ = std::fopen(path_.c_str(), "w");
    if (file_ == nullptr) {
        error = fmt::format("cannot open {}: {}", path_, std::strerror(errno));
        return false;
    }
    size_ = 0;
    return true;
}

bool Journal::write_pending(std::string& error) {
    std::vector<JournalEntry> pending;
    {
        std::lock_guard<std::mutex> lock(mu_);
        pending.swap(unwritten_);
    }
    if (file_ == nullptr || pending.empty()) {
        return true;
    }
    for (const JournalEntry& e : pending) {
        std::string line = journal_line(e) + "\n";
        // An empty file takes its first line whatever the length, so an oversized line cannot
        // cause endless rotation. With a limit of 1000, an 80-byte line still fits at size 920 but
        // rotates at 921.
        if (size_ > 0 && size_ + line.size() > max_bytes_ && !rotate(error)) {
            close_file();
            return false;
        }
        if (std::fputs(line.c_str(), file_) < 0) {
            error = fmt::format("cannot write {}: {}", path_, std::strerror(errno));
            close_file();
            return false;
        }
        size_ += line.size();
    }
    // fputs may only fill the stdio buffer, so a full disk can first show up here.
    if (std::fflush(file_) != 0) {
        error = fmt::format("cannot write {}: {}", path_, std::strerror(errno));
        close_file();
        return false;
    }
    return true;
}

// Can be called repeatedly, and the destructor relies on that. Queueing stops before the handle is
// closed, and entries still waiting are discarded.
void Journal::close_file() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        to_file_ = false;
        unwritten_.clear();
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace host
