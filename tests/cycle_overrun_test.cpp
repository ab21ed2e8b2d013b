// cycle_overrun_test.cpp - the cycle monitor of the real module on the real timer, seen from
// outside: every period of a run is a cycle or an overrun, and a process stopped by SIGSTOP
// comes back with the periods it slept through counted and said once in the log.
//
// Black-box: the shared module and its header only. Bounds are generous so that the suite
// passes on a fully loaded machine: the cycle thread runs SCHED_FIFO where the process may
// have it (as `metronome run --rt` runs it), else SCHED_OTHER, and then loses periods of its
// own under load besides the ones a test causes.
#include "control_module.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "process_stop.h"
#endif

#include "reference_checks.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPeriod = 1000000;  // 1 ms

using testing_support::stats_now;

// Starts the module at 1 ms, its cycle thread SCHED_FIFO when the process may have it: the
// thread inherits the class of the thread that calls startPLC, which gets its own back after.
void start_module() {
    common_ticktime__ = kPeriod;
#ifndef _WIN32
    int policy = 0;
    sched_param previous{};
    pthread_getschedparam(pthread_self(), &policy, &previous);
    sched_param fifo{};
    fifo.sched_priority = 20;
    const bool raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    if (raised) {
        pthread_setschedparam(pthread_self(), policy, &previous);
    }
#else
    ASSERT_EQ(startPLC(0, nullptr), 0);
#endif
}

// Waits for a cycle that comes after this call, so that the figures read next are fresh.
CycleStats stats_after_next_cycle() {
    const uint64_t seen = stats_now().cycles;
    const auto limit = Clock::now() + std::chrono::seconds(5);
    CycleStats s = stats_now();
    while (s.cycles == seen && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        s = stats_now();
    }
    return s;
}

// Every period from the timer's first expiry on is either a cycle or an overrun, whatever the
// load: the count follows the clock, not the cycles that ran. On Windows the runtime counts
// them on the monotonic clock, on Linux the timer counts them.
TEST(CycleCountTest, CyclesAndOverrunsTogetherFollowTheClock) {
    testing_support::ScopedWorkDir dir;
    const auto before = Clock::now();
    start_module();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Read just after a cycle: a cycle thread held up for a while has then counted the
    // periods it missed.
    const CycleStats s = stats_after_next_cycle();
    const auto elapsed = Clock::now() - before;
    stopPLC();

    const auto periods = static_cast<uint64_t>(elapsed / std::chrono::nanoseconds(kPeriod));
    EXPECT_EQ(s.period_ns, kPeriod);
    // The figures are read just after a cycle, and a timer may expire a little ahead of this
    // clock (Wine's does), so the last period may be counted before the clock has it.
    EXPECT_LE(s.cycles + s.overruns, periods + 1) << "never more periods than the clock has had";
    EXPECT_GE(s.cycles + s.overruns + 60, periods)
        << "cycles " << s.cycles << ", overruns " << s.overruns << ", periods " << periods;
    EXPECT_EQ(s.measured, s.cycles);
    EXPECT_LT(s.lateness_max_ns, kPeriod) << "lateness is taken against the expiry served";
    EXPECT_LE(s.lateness_mean_ns, s.lateness_max_ns);
    EXPECT_LE(s.exec_mean_ns, s.exec_max_ns);
    EXPECT_GT(s.exec_max_ns, 0u);
    const CycleStats after = stats_now();
    EXPECT_EQ(after.cycles, after.measured + 1) << "the final cycle is counted, not measured";
    EXPECT_GT(after.cycles, s.cycles);
}

#ifndef _WIN32

// Level-1 overrun messages from number `from` on: the periods each one reports.
std::vector<uint64_t> overrun_messages(uint32_t from) {
    std::vector<uint64_t> out;
    const std::string prefix = "Cycle overrun: ";
    for (const std::string& s : reference::log_messages(1, from)) {
        if (s.rfind(prefix, 0) == 0) {
            out.push_back(std::strtoull(s.c_str() + prefix.size(), nullptr, 10));
        }
    }
    return out;
}

TEST(CycleOverrunTest, AProcessStoppedFor50MsComesBackWithItsPeriodsCountedAndSaidOnce) {
    testing_support::ScopedWorkDir dir;
    const auto started = Clock::now();
    start_module();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const CycleStats before = stats_now();
    const uint32_t messages_before = GetLogCount(1);

    const int64_t held_ns =
        testing_support::stop_process_for(getpid(), std::chrono::milliseconds(50));
    ASSERT_GT(held_ns, 0) << "the helper process did not report";
    const auto held_periods = static_cast<uint64_t>(held_ns) / kPeriod;
    const CycleStats after = stats_after_next_cycle();
    const auto read_at = Clock::now();

    // The periods slept through are counted by the first cycle after SIGCONT. Never more
    // than the clock has had since start: a period counted twice would show there, whatever
    // the load makes the cycle thread lose besides.
    const uint64_t missed = after.overruns - before.overruns;
    EXPECT_GE(missed + 3, held_periods) << "held " << held_ns << " ns";
    const auto periods_since_start =
        static_cast<uint64_t>((read_at - started) / std::chrono::nanoseconds(kPeriod));
    EXPECT_LE(after.cycles + after.overruns, periods_since_start + 1)
        << "cycles " << after.cycles << ", overruns " << after.overruns;

    // One message says them; it may wait up to a second behind a message about the module's
    // own overruns just before the stop, and then carries those too.
    std::vector<uint64_t> said;
    size_t reporting_the_stop = 0;
    const auto limit = Clock::now() + std::chrono::milliseconds(2500);
    while (reporting_the_stop == 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        said = overrun_messages(messages_before);
        reporting_the_stop = 0;
        for (uint64_t n : said) {
            reporting_the_stop += n + 3 >= held_periods ? 1 : 0;
        }
    }
    stopPLC();
    std::string all;
    for (uint64_t n : said) {
        all += " " + std::to_string(n);
    }
    EXPECT_EQ(reporting_the_stop, 1u) << "one level-1 message says the stop's periods; held "
                                      << held_periods << " periods; overrun messages:" << all;
}

#endif  // _WIN32

}  // namespace
