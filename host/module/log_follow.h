// log_follow.h - reading the module's message log as it grows, level by level.
//
// Messages are numbered per level; the follower keeps the next number to read for each level,
// so every message is delivered once while the ring still holds it. A count that goes back,
// or a last-read message that changed, means the numbering was restarted (ResetLogCount), and
// reading starts again from 0. Messages overwritten before they were read are counted as lost.
#ifndef METRONOME_HOST_LOG_FOLLOW_H
#define METRONOME_HOST_LOG_FOLLOW_H

#include <cstdint>
#include <string>
#include <vector>

#include "module/module.h"

namespace host {

struct LogEntry {
    uint8_t level = 0;
    uint32_t id = 0;
    uint32_t tick = 0;
    uint32_t tv_sec = 0;
    uint32_t tv_nsec = 0;
    std::string text;   // the message bytes, a trailing NUL removed
    uint32_t lost = 0;  // messages of this level overwritten just before this one
};

// The name shown for a level: CRITICAL, WARNING, INFO, DEBUG.
const char* log_level_name(uint8_t level);

class LogFollower {
  public:
    explicit LogFollower(const Module& module) : module_(module) {}

    // Appends the messages that arrived since the last call, oldest first within a level.
    void poll(std::vector<LogEntry>& out);

  private:
    struct Record {
        bool available = false;
        uint32_t length = 0, tick = 0, tv_sec = 0, tv_nsec = 0;
    };
    Record read(uint8_t level, uint32_t id, std::string* text);
    void poll_level(uint8_t level, std::vector<LogEntry>& out);

    const Module& module_;
    uint32_t next_[LOG_LEVELS] = {};
    Record last_[LOG_LEVELS] = {};
    std::vector<char> buffer_ = std::vector<char>(LOG_MAX_MESSAGE + 1);
};

}  // namespace host

#endif  // METRONOME_HOST_LOG_FOLLOW_H
