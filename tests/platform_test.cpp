// platform_test.cpp - the promises of the platform layer that the runtime relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "test_support.h"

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

// ---- Files: the retain file's streams, opened and closed again for every save ----------------

std::string read_whole(const char* name) {
    FILE* f = platform::file_open(name, "rb");
    if (f == nullptr) {
        return "<cannot open>";
    }
    std::string out;
    for (int c = platform::file_getc(f); c != EOF; c = platform::file_getc(f)) {
        out.push_back(static_cast<char>(c));
    }
    platform::file_close(f);
    return out;
}

bool write_whole(const char* name, const char* mode, const std::string& text) {
    FILE* f = platform::file_open(name, mode);
    if (f == nullptr) {
        return false;
    }
    const bool written = platform::file_write(text.data(), text.size(), f) == text.size();
    return platform::file_close(f) == 0 && written;
}

// A stream used many times over must start each use afresh: truncated, at offset 0, without the
// previous file's bytes, end-of-file state or pending output.
TEST(FileTest, StreamsOpenedAgainAndAgainStartAfresh) {
    testing_support::ScopedWorkDir dir;
    for (int round = 0; round < 50; ++round) {
        const std::string text = std::string(static_cast<size_t>(200 - round), 'a' + round % 26);
        ASSERT_TRUE(write_whole("f", "wb+", text)) << "round " << round;
        ASSERT_EQ(read_whole("f"), text) << "round " << round;
    }
    FILE* f = platform::file_open("f", "rb");
    ASSERT_NE(f, nullptr);
    char c = 0;
    EXPECT_EQ(platform::file_read(&c, 1, f), 1u);
    EXPECT_EQ(platform::file_seek(f, 0, SEEK_END), 0);
    EXPECT_EQ(platform::file_getc(f), EOF);
    platform::file_close(f);
    EXPECT_EQ(read_whole("f").size(), 151u) << "the last round's bytes, read from the start";
}

// "wb+" writes, seeks back and reads what it wrote, as the save's CRC pass does.
TEST(FileTest, ReadWriteStreamReadsBackWhatItWrote) {
    testing_support::ScopedWorkDir dir;
    FILE* f = platform::file_open("g", "wb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(platform::file_write("header+values", 13, f), 13u);
    ASSERT_EQ(platform::file_seek(f, 7, SEEK_SET), 0);
    char back[6] = {};
    ASSERT_EQ(platform::file_read(back, 6, f), 6u);
    EXPECT_EQ(std::string(back, 6), "values");
    ASSERT_EQ(platform::file_seek(f, 0, SEEK_END), 0);
    ASSERT_EQ(platform::file_write("CRC", 3, f), 3u);
    EXPECT_EQ(platform::file_close(f), 0);
    EXPECT_EQ(read_whole("g"), "header+valuesCRC");
}

// A failed open returns null and spoils nothing; more streams at once than the layer keeps
// ready still all work, each on its own file.
TEST(FileTest, FailedOpensAndManyOpenStreamsKeepEveryStreamApart) {
    testing_support::ScopedWorkDir dir;
    EXPECT_EQ(platform::file_open("missing", "rb"), nullptr);
    EXPECT_EQ(platform::file_open("no/such/dir/file", "wb+"), nullptr);
    std::vector<FILE*> open;
    for (int i = 0; i < 10; ++i) {
        const std::string name = 'm' + std::to_string(i);
        FILE* f = platform::file_open(name.c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        open.push_back(f);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string text = "file " + std::to_string(i);
        ASSERT_EQ(platform::file_write(text.data(), text.size(), open[i]), text.size());
    }
    for (FILE* f : open) {
        EXPECT_EQ(platform::file_close(f), 0);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string name = 'm' + std::to_string(i);
        EXPECT_EQ(read_whole(name.c_str()), "file " + std::to_string(i));
    }
    EXPECT_EQ(platform::file_open("missing", "rb"), nullptr) << "still refused afterwards";
}

}  // namespace
