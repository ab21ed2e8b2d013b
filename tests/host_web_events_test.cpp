// host_web_events_test.cpp - the event ring behind the web view's streams: every reader sees
// the events in order at its own pace, a reader that lags too far skips to the newest and is
// told how many it missed, and closing wakes a reader that is waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "web/web_events.h"

namespace {

using host::EventRing;
using namespace std::chrono_literals;
using What = EventRing::Next::What;

struct LagCase {
    const char* name;
    size_t capacity, max_behind;
    int published;  // before the reader (started at 0) reads
    int first;      // the event the reader gets first
    uint64_t skipped;
};

void PrintTo(const LagCase& c, std::ostream* os) {
    *os << c.name;
}

class EventRingLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(EventRingLag, ReaderSkipsToNewestOnlyPastTheBound) {
    const LagCase& c = GetParam();
    EventRing ring(c.capacity, c.max_behind);
    for (int i = 0; i < c.published; ++i) {
        ring.publish(std::to_string(i));
    }
    uint64_t cursor = 0;
    EventRing::Next n = ring.wait(cursor, 0ms);
    ASSERT_EQ(n.what, What::Event);
    EXPECT_EQ(*n.text, std::to_string(c.first));
    EXPECT_EQ(n.skipped, c.skipped);
    // From there on, each event once and in order, then nothing.
    for (int i = c.first + 1; i < c.published; ++i) {
        n = ring.wait(cursor, 0ms);
        ASSERT_EQ(n.what, What::Event);
        EXPECT_EQ(*n.text, std::to_string(i));
        EXPECT_EQ(n.skipped, 0u);
    }
    EXPECT_EQ(ring.wait(cursor, 0ms).what, What::Timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventRingLag,
                         ::testing::Values(LagCase{"one_event", 8, 4, 1, 0, 0},
                                           LagCase{"exactly_at_the_bound", 8, 4, 4, 0, 0},
                                           LagCase{"one_past_the_bound", 8, 4, 5, 4, 4},
                                           LagCase{"ring_wrapped_many_times", 8, 4, 100, 99, 99},
                                           LagCase{"bound_larger_than_ring_is_the_ring", 4, 100, 6,
                                                   5, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventRing, NewReaderStartsAtTheNewestEvent) {
    EventRing ring(8, 4);
    uint64_t cursor = ring.start_cursor();
    EXPECT_EQ(ring.wait(cursor, 0ms).what, What::Timeout) << "nothing published yet";
    ring.publish("a");
    ring.publish("b");
    cursor = ring.start_cursor();
    EventRing::Next n = ring.wait(cursor, 0ms);
    ASSERT_EQ(n.what, What::Event);
    EXPECT_EQ(*n.text, "b");
    EXPECT_EQ(n.skipped, 0u) << "starting at the newest is not a skip";
}

TEST(EventRing, ReadersKeepTheirOwnPlace) {
    EventRing ring(16, 16);
    uint64_t fast = 0, slow = 0;
    for (int i = 0; i < 5; ++i) {
        ring.publish(std::to_string(i));
        EXPECT_EQ(*ring.wait(fast, 0ms).text, std::to_string(i));
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(*ring.wait(slow, 0ms).text, std::to_string(i));
    }
    EXPECT_EQ(ring.published(), 5u);
}

// A reader blocked in wait is woken by a publish, and by close; bounds are generous.
TEST(EventRing, WaitingReaderWakesOnPublishAndOnClose) {
    EventRing ring(8, 4);
    uint64_t cursor = 0;
    std::thread publisher([&] {
        std::this_thread::sleep_for(50ms);
        ring.publish("late");
    });
    auto t0 = std::chrono::steady_clock::now();
    EventRing::Next n = ring.wait(cursor, 30s);
    publisher.join();
    ASSERT_EQ(n.what, What::Event);
    EXPECT_EQ(*n.text, "late");

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        ring.close();
    });
    n = ring.wait(cursor, 30s);
    closer.join();
    EXPECT_EQ(n.what, What::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "close did not wake the reader";
    ring.publish("after");
    EXPECT_EQ(ring.wait(cursor, 0ms).what, What::Closed) << "a closed ring stays closed";
}

}  // namespace
