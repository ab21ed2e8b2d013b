// platform_test.cpp - the promises of the platform layer that the runtime relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(SemaphoreTest, CountsAtMostToOne) {
    platform::Handle s = platform::semaphore_create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(platform::semaphore_wait(s, false), 0) << "initial count 0: nothing to take";
    platform::semaphore_release(s);
    platform::semaphore_release(s);  // lost: the count is already 1
    EXPECT_EQ(platform::semaphore_wait(s, false), 0);
    EXPECT_NE(platform::semaphore_wait(s, false), 0) << "two releases count as one";
    platform::semaphore_close(s);
}

TEST(SemaphoreTest, InitialCountOneIsTakenOnce) {
    platform::Handle s = platform::semaphore_create(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(platform::semaphore_wait(s, true), 0);
    EXPECT_NE(platform::semaphore_wait(s, false), 0);
    platform::semaphore_close(s);
}

TEST(SemaphoreTest, ReleaseWakesABlockedWaiter) {
    platform::Handle s = platform::semaphore_create(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = platform::semaphore_wait(s, true); });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(result.load(), -1) << "the wait must block until a release";
    platform::semaphore_release(s);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    platform::semaphore_close(s);
}

TEST(SemaphoreTest, CloseFailsBlockedAndLaterWaitsPromptly) {
    platform::Handle s = platform::semaphore_create(0);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = platform::semaphore_wait(s, true); });
    std::this_thread::sleep_for(milliseconds(50));
    platform::semaphore_close(s);
    waiter.join();
    EXPECT_NE(result.load(), 0) << "a wait ended by close did not take the semaphore";

    auto start = Clock::now();
    EXPECT_NE(platform::semaphore_wait(s, true), 0);
    EXPECT_NE(platform::semaphore_wait(nullptr, true), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(SemaphoreTest, StaleHandleDoesNotReachAReusedSlot) {
    platform::Handle old = platform::semaphore_create(1);
    platform::semaphore_close(old);
    platform::Handle fresh[40];
    int made = 0;
    for (auto& h : fresh) {
        h = platform::semaphore_create(1);
        made += h != nullptr;
    }
    EXPECT_NE(platform::semaphore_wait(old, false), 0) << "the closed handle stays dead";
    for (auto& h : fresh) {
        if (h != nullptr) {
            EXPECT_EQ(platform::semaphore_wait(h, false), 0);
            platform::semaphore_close(h);
        }
    }
    EXPECT_GT(made, 0);
}

class TimerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        timer = platform::timer_create();
        ASSERT_NE(timer, nullptr);
    }
    void TearDown() override { platform::timer_close(timer); }
    platform::Handle timer = nullptr;
};

TEST_F(TimerTest, ZeroOrNegativeDueTimeExpiresAtOnceThenPeriodApplies) {
    for (int64_t due : {int64_t{0}, int64_t{-5}}) {
        auto start = Clock::now();
        ASSERT_TRUE(platform::timer_set(timer, due, 200));
        EXPECT_EQ(platform::timer_wait(timer), platform::TimerWait::kExpired);
        EXPECT_LT(Clock::now() - start, milliseconds(150)) << "due " << due;
        EXPECT_EQ(platform::timer_wait(timer), platform::TimerWait::kExpired);
        EXPECT_GE(Clock::now() - start, milliseconds(150)) << "the period follows";
    }
}

TEST_F(TimerTest, StopRequestEndsTheWaitWithoutAnExpiry) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));  // an hour away
    std::atomic<int> result{-1};
    std::thread cycle([&] { result = static_cast<int>(platform::timer_wait(timer)); });
    std::this_thread::sleep_for(milliseconds(50));
    platform::timer_request_stop(timer);
    cycle.join();
    EXPECT_EQ(result.load(), static_cast<int>(platform::TimerWait::kStopRequested));
}

TEST_F(TimerTest, StopRequestGivenBeforeTheWaitEndsTheNextWait) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    platform::timer_request_stop(timer);
    EXPECT_EQ(platform::timer_wait(timer), platform::TimerWait::kStopRequested);
}

TEST_F(TimerTest, RearmingWhileWaitingTakesEffectForThatWait) {
    ASSERT_TRUE(platform::timer_set(timer, 36000000000LL, 3600000));
    std::atomic<int> result{-1};
    auto start = Clock::now();
    std::thread cycle([&] { result = static_cast<int>(platform::timer_wait(timer)); });
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(platform::timer_set(timer, 500000, 100));  // 50 ms from now
    cycle.join();
    EXPECT_EQ(result.load(), static_cast<int>(platform::TimerWait::kExpired));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST(ThreadTest, RunsTheBodyAndJoins) {
    static std::atomic<int> ran{0};
    platform::Handle t = platform::thread_create([](void*) -> unsigned int {
        ran = 1;
        return 0;
    });
    ASSERT_NE(t, nullptr);
    platform::thread_join(t);
    platform::thread_close(t);
    EXPECT_EQ(ran.load(), 1);
}

TEST(ClockSampleTest, MillisecondsStayBelowOneThousand) {
    for (int i = 0; i < 1000; ++i) {
        CM_TIMEB t{};
        platform::clock_sample(&t);
        ASSERT_LT(t.millitm, 1000);
        ASSERT_GT(t.time, 1600000000);
    }
}

}  // namespace
