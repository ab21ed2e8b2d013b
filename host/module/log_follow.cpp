// log_follow.cpp - per-level cursors over GetLogCount / GetLogMessage.
//
// The module's log is a ring per level that never waits for a reader; the follower reads what
// is there without locking anything of the module's, and tells lost and restarted numbering
// apart from what it reads back.
#include "module/log_follow.h"

namespace host {

namespace {

// Nanoseconds are below 10^9 in every record, so this preset shows that nothing was written.
constexpr uint32_t kUnwritten = 0xFFFFFFFF;

}  // namespace

const char* log_level_name(uint8_t level) {
    static const char* const kNames[LOG_LEVELS] = {"CRITICAL", "WARNING", "INFO", "DEBUG"};
    return level < LOG_LEVELS ? kNames[level] : "?";
}

// One message by its number, its text without the trailing NULs the module pads with.
LogFollower::Record LogFollower::read(uint8_t level, uint32_t id, std::string* text) {
    Record r;
    r.tv_nsec = kUnwritten;
    r.length =
        module_.get_log_message(level, id, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                &r.tick, &r.tv_sec, &r.tv_nsec);
    // A length of 0 is also a stored empty message; only the out-pointers tell the two apart.
    r.available = r.tv_nsec != kUnwritten;
    if (r.available && text != nullptr) {
        size_t n = std::min<size_t>(r.length, buffer_.size());
        while (n > 0 && buffer_[n - 1] == '\0') {
            --n;
        }
        text->assign(buffer_.data(), n);
    }
    return r;
}

// The level's messages from the next unread number to the count, as far as the ring still
// holds them (those overwritten are counted as lost); a count below the next number, or a
// changed last message, is a restarted numbering.
void LogFollower::poll_level(uint8_t level, std::vector<LogEntry>& out) {
    uint32_t count = module_.get_log_count(level);
    uint32_t& next = next_[level];
    Record& last = last_[level];
    if (count < next) {
        next = 0;  // numbering restarted
    } else if (next > 0 && last.available) {
        // Same count or more, yet the last message read is not what it was: restarted as well.
        // One that is gone was overwritten, which says nothing about a restart.
        Record again = read(level, next - 1, nullptr);
        if (again.available && (again.length != last.length || again.tick != last.tick ||
                                again.tv_sec != last.tv_sec || again.tv_nsec != last.tv_nsec)) {
            next = 0;
        }
    }
    uint32_t lost = 0;
    while (next < count) {
        LogEntry e;
        Record r = read(level, next, &e.text);
        if (!r.available) {
            // Gone because newer messages overwrote it, or the newest is still being written
            // (then nothing is readable yet): only in the first case skip ahead.
            if (!read(level, count - 1, nullptr).available) {
                break;
            }
            ++lost;
            ++next;
            continue;
        }
        e.level = level;
        e.id = next;
        e.tick = r.tick;
        e.tv_sec = r.tv_sec;
        e.tv_nsec = r.tv_nsec;
        e.lost = lost;
        lost = 0;
        out.push_back(std::move(e));
        last = r;
        ++next;
    }
}

void LogFollower::poll(std::vector<LogEntry>& out) {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        poll_level(level, out);
    }
}

}  // namespace host
