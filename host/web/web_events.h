// web_events.h - one stream of events sent to many readers, none of whom can hold it up.
//
// The publisher stores each event once, in a ring of fixed size, and never waits for a reader.
// Every reader keeps its own position. A reader that has fallen more than `max_behind` events
// behind (a slow client, or one whose socket stopped draining) skips to the newest event and
// is told how many it missed, so memory stays bounded and the view it shows stays current.
#ifndef METRONOME_HOST_WEB_EVENTS_H
#define METRONOME_HOST_WEB_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host {

class EventRing {
  public:
    // `max_behind` is at most `capacity`.
    EventRing(size_t capacity, size_t max_behind);

    // Stores an event and wakes the readers.
    void publish(std::string text);

    struct Next {
        enum class What { Event, Timeout, Closed };
        What what = What::Timeout;
        std::shared_ptr<const std::string> text;
        uint64_t skipped = 0;  // events passed over just before this one
    };

    // Where a new reader starts: at the newest event, so that it has something at once.
    uint64_t start_cursor() const;

    // The event at `cursor` (the number of the next event the reader wants), waiting up to
    // `timeout` for it to be published; advances `cursor` past what it returns.
    Next wait(uint64_t& cursor, std::chrono::milliseconds timeout);

    // Wakes every reader; from then on wait returns Closed.
    void close();

    uint64_t published() const;

  private:
    const size_t max_behind_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<const std::string>> slots_;
    uint64_t head_ = 0;  // number of the next event to be published
    bool closed_ = false;
};

}  // namespace host

#endif  // METRONOME_HOST_WEB_EVENTS_H
