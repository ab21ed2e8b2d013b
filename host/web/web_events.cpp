// web_events.cpp - the event ring: one writer, any number of readers at their own pace.
//
// Events are numbered from 0; slot n % capacity holds event n. A reader's cursor is the number
// of the next event it wants; a reader more than max_behind events behind is moved to the
// newest one and told how many it passed over. Events are shared, immutable strings, so a
// reader that got one keeps it valid however far the writer goes on.
#include "web/web_events.h"

#include <algorithm>

namespace host {

EventRing::EventRing(size_t capacity, size_t max_behind)
    : max_behind_(std::max<size_t>(1, std::min(max_behind, capacity))),
      slots_(std::max<size_t>(1, capacity)) {}

void EventRing::publish(std::string text) {
    auto event = std::make_shared<const std::string>(std::move(text));
    {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[head_ % slots_.size()] = std::move(event);
        ++head_;
    }
    cv_.notify_all();
}

// A new reader starts with the newest event, so it shows the present at once.
uint64_t EventRing::start_cursor() const {
    std::lock_guard<std::mutex> lock(mu_);
    return head_ == 0 ? 0 : head_ - 1;
}

EventRing::Next EventRing::wait(uint64_t& cursor, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || head_ > cursor; });
    Next next;
    if (closed_) {
        next.what = Next::What::Closed;
        return next;
    }
    if (head_ <= cursor) {
        return next;  // Timeout
    }
    if (head_ - cursor > max_behind_) {
        next.skipped = head_ - 1 - cursor;
        cursor = head_ - 1;
    }
    next.what = Next::What::Event;
    next.text = slots_[cursor % slots_.size()];
    ++cursor;
    return next;
}

void EventRing::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

uint64_t EventRing::published() const {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
}

}  // namespace host
