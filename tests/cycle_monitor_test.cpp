// cycle_monitor_test.cpp - lateness, execution time and overruns as the cycle monitor counts
// them, the record hosts read, and the overrun messages.
//
// White-box: the testable module's platform table puts a scripted timer and a scripted
// monotonic clock in place, so that each cycle wakes at a chosen instant, with the periods the
// timer reports, and takes a chosen time. Every script runs twice: with a timer that counts the
// periods it passed (Linux's) and with one that does not (Windows'), whose periods the runtime
// counts on the clock; both must give the same figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "control_module.h"
#include "platform_seam.h"
#include "reference_checks.h"
#include "test_support.h"

using testing_support::RecordingTimer;
using testing_support::SeamGuard;

namespace {

constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000000;
constexpr uint64_t kPeriod = 1000000;  // 1 ms; the timer's first expiry is 1 ms after start

// One cycle of a script: when the cycle thread is back from its wait, the periods the timer
// reports for it (where it counts them), and how long the cycle's work takes.
struct Wake {
    int64_t at_ns;
    uint64_t periods;
    int64_t exec_ns;
};

// ---- The scripted timer and clock ------------------------------------------------------------

std::vector<Wake> g_script;
std::atomic<size_t> g_next{0};      // index of the next wake
std::atomic<size_t> g_released{0};  // wakes the test lets happen
std::atomic<bool> g_stop{false};
std::atomic<bool> g_timer_counts{true};
std::atomic<int64_t> g_now{0};
std::atomic<int64_t> g_exec{0};
std::atomic<int> g_reads_since_wake{0};

// The clock stands at the wake instant for the first read after a wake and at the end of the
// cycle's work for the reads after it. Before the first wake it reads 0 (startPLC's arming).
int64_t scripted_clock() {
    return g_now.load() + (g_reads_since_wake.fetch_add(1) > 0 ? g_exec.load() : 0);
}

platform::TimerWait scripted_wait(platform::Handle, uint64_t* periods) {
    for (;;) {
        if (g_stop.load()) {
            return platform::TimerWait::kStopRequested;
        }
        const size_t i = g_next.load();
        if (i < g_released.load() && i < g_script.size()) {
            const Wake& w = g_script[i];
            g_exec = w.exec_ns;
            g_now = w.at_ns;
            g_reads_since_wake = 0;
            *periods = g_timer_counts.load() ? w.periods : 0;
            g_next = i + 1;
            return platform::TimerWait::kExpired;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void scripted_stop(platform::Handle) {
    g_stop = true;
}

using testing_support::stats_now;

// Waits until the module has counted `cycles` cycles.
CycleStats wait_for_cycles(uint64_t cycles) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    CycleStats s = stats_now();
    while (s.cycles < cycles && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        s = stats_now();
    }
    EXPECT_EQ(s.cycles, cycles) << "the cycle thread did not get through the script";
    return s;
}

// The overrun messages at level 1, in order (the level also carries other warnings).
std::vector<std::string> level1_messages() {
    std::vector<std::string> out;
    for (const std::string& stored : reference::log_messages(1)) {
        const std::string message(stored.c_str());  // the runtime stores them with their NUL
        if (message.rfind("Cycle overrun", 0) == 0) {
            out.push_back(message);
        }
    }
    return out;
}

// Runs the module on a script: startPLC with a 1 ms period, the scripted timer and clock.
class ScriptedRun {
  public:
    ScriptedRun(std::vector<Wake> script, bool timer_counts) {
        g_script = std::move(script);
        g_next = 0;
        g_released = 0;
        g_stop = false;
        g_timer_counts = timer_counts;
        g_now = 0;
        g_exec = 0;
        g_reads_since_wake = 0;
        seam_.calls().timer_set = RecordingTimer::set;
        seam_.calls().timer_wait = scripted_wait;
        seam_.calls().timer_request_stop = scripted_stop;
        seam_.calls().monotonic_ns = scripted_clock;
        common_ticktime__ = kPeriod;
        EXPECT_EQ(startPLC(0, nullptr), 0);
    }
    ~ScriptedRun() { stop(); }
    // Lets the next n wakes of the script happen and waits until they are counted.
    CycleStats release(size_t n) {
        g_released += n;
        return wait_for_cycles(g_released.load());
    }
    void stop() {
        if (!stopped_) {
            stopped_ = true;
            stopPLC();
        }
    }

  private:
    testing_support::ScopedWorkDir dir_;  // the retain files of the run
    SeamGuard seam_;
    bool stopped_ = false;
};

// ---- The figures of a script -------------------------------------------------------------------

struct Bucket {
    size_t index;
    uint64_t count;
};

struct MonitorCase {
    const char* name;
    std::vector<Wake> script;
    uint64_t overruns;
    uint64_t lateness_last_ns, lateness_mean_ns, lateness_max_ns;
    uint64_t exec_last_ns, exec_mean_ns, exec_max_ns;
    std::vector<Bucket> buckets;  // every other bucket is empty
    std::vector<std::string> messages;
};

class CycleFiguresTest : public ::testing::TestWithParam<std::tuple<MonitorCase, bool>> {};

TEST_P(CycleFiguresTest, CountsAndMeasuresEveryCycle) {
    const auto& [c, timer_counts] = GetParam();
    ScriptedRun run(c.script, timer_counts);
    const CycleStats s = run.release(c.script.size());

    EXPECT_EQ(s.cycles, c.script.size());
    EXPECT_EQ(s.overruns, c.overruns);
    EXPECT_EQ(s.period_ns, kPeriod);
    EXPECT_EQ(s.measured, c.script.size());
    EXPECT_EQ(s.tick, c.script.size()) << "the tick of the latest cycle";
    EXPECT_EQ(s.lateness_last_ns, c.lateness_last_ns);
    EXPECT_EQ(s.lateness_mean_ns, c.lateness_mean_ns);
    EXPECT_EQ(s.lateness_max_ns, c.lateness_max_ns);
    EXPECT_EQ(s.exec_last_ns, c.exec_last_ns);
    EXPECT_EQ(s.exec_mean_ns, c.exec_mean_ns);
    EXPECT_EQ(s.exec_max_ns, c.exec_max_ns);
    EXPECT_EQ(s.reserved, 0u);
    std::vector<uint64_t> expected(CM_LATENESS_BUCKETS, 0);
    for (const Bucket& b : c.buckets) {
        expected[b.index] = b.count;
    }
    EXPECT_EQ(
        std::vector<uint64_t>(s.lateness_histogram, s.lateness_histogram + CM_LATENESS_BUCKETS),
        expected);
    // The distributions are of the same cycles: the same lateness buckets, the sums behind the
    // means, and each execution time in the bucket of its microseconds' bit width.
    CycleHistograms h;
    std::memset(&h, 0xA5, sizeof h);
    ASSERT_EQ(GetCycleHistograms(&h), 0);
    EXPECT_EQ(h.measured, s.measured);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(
        std::vector<uint64_t>(h.lateness_histogram, h.lateness_histogram + CM_LATENESS_BUCKETS),
        expected);
    EXPECT_EQ(h.lateness_sum_ns / h.measured, s.lateness_mean_ns);
    std::vector<uint64_t> exec_expected(CM_LATENESS_BUCKETS, 0);
    uint64_t exec_sum = 0;
    for (const Wake& w : c.script) {
        const auto us = static_cast<uint64_t>(w.exec_ns) / 1000;
        exec_expected[std::min<size_t>(std::bit_width(us), CM_LATENESS_BUCKETS - 1)] += 1;
        exec_sum += static_cast<uint64_t>(w.exec_ns);
    }
    EXPECT_EQ(std::vector<uint64_t>(h.exec_histogram, h.exec_histogram + CM_LATENESS_BUCKETS),
              exec_expected);
    EXPECT_EQ(h.exec_sum_ns, exec_sum);
    // Every period since the timer was armed is either a cycle or an overrun.
    const Wake& last = c.script.back();
    EXPECT_EQ(s.cycles + s.overruns, static_cast<uint64_t>((last.at_ns - 1 * kMs) / kMs + 1));
    EXPECT_EQ(level1_messages(), c.messages);

    run.stop();
    const CycleStats after = stats_now();
    EXPECT_EQ(after.cycles, s.cycles + 1) << "the final cycle is counted";
    EXPECT_EQ(after.measured, s.measured) << "and not measured: no expiry is due for it";
    EXPECT_EQ(after.overruns, s.overruns);
}

const MonitorCase kCases[] = {
    {"punctual",
     {{1 * kMs + 10 * kUs, 1, 50 * kUs},
      {2 * kMs + 10 * kUs, 1, 50 * kUs},
      {3 * kMs + 10 * kUs, 1, 50 * kUs}},
     0,
     10 * kUs,
     10 * kUs,
     10 * kUs,
     50 * kUs,
     50 * kUs,
     50 * kUs,
     {{4, 3}},  // 8 to 16 us
     {}},
    // Late by most of a period, but every period has its cycle: no overrun.
    {"late_within_the_period",
     {{1 * kMs + 900 * kUs, 1, 100 * kUs}, {2 * kMs + 300 * kUs, 1, 300 * kUs}},
     0,
     300 * kUs,
     600 * kUs,
     900 * kUs,
     300 * kUs,
     200 * kUs,
     300 * kUs,
     {{10, 1}, {9, 1}},  // 512 to 1024 us, 256 to 512 us
     {}},
    // Woken in the sixth period after the second cycle: four periods had no cycle.
    {"four_periods_missed",
     {{1 * kMs + 5 * kUs, 1, 20 * kUs},
      {2 * kMs + 5 * kUs, 1, 20 * kUs},
      {7 * kMs + 20 * kUs, 5, 40 * kUs},
      {8 * kMs + 5 * kUs, 1, 20 * kUs}},
     4,
     5 * kUs,
     8750,
     20 * kUs,
     20 * kUs,
     25 * kUs,
     40 * kUs,
     {{3, 3}, {5, 1}},
     {"Cycle overrun: 4 periods missed before tick 3"}},
    {"one_period_missed",
     {{1 * kMs + 2 * kUs, 1, 1 * kUs}, {3 * kMs + 2 * kUs, 2, 3 * kUs}},
     1,
     2 * kUs,
     2 * kUs,
     2 * kUs,
     3 * kUs,
     2 * kUs,
     3 * kUs,
     {{2, 2}},
     {"Cycle overrun: 1 period missed before tick 2"}},
    // Below 1 us in bucket 0; lateness is measured against the expiry the cycle serves, so a
    // wake just before the next due time is nearly a period late, not early.
    {"bucket_edges",
     {{1 * kMs + 999, 1, 0}, {2 * kMs + 1000, 1, 0}, {3 * kMs + 999999, 1, 0}},
     0,
     999999,
     (999 + 1000 + 999999) / 3,
     999999,
     0,
     0,
     0,
     {{0, 1}, {1, 1}, {10, 1}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, CycleFiguresTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<MonitorCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_timer_counts" : "_clock_counts");
                         });

// A timer that does not count its periods may also fire a little ahead of the clock (Windows
// expires timers on the system's timer tick): an early expiry is the next period's, not a second
// cycle in the previous one, and is not late.
TEST(CycleFiguresTest, EarlyExpiriesOfATimerThatDoesNotCountAreEachAPeriodOfTheirOwn) {
    ScriptedRun run({{1 * kMs - 20 * kUs, 0, 0},
                     {2 * kMs - 30 * kUs, 0, 0},
                     {3 * kMs + 10 * kUs, 0, 0},
                     {5 * kMs + 10 * kUs, 0, 0}},
                    false);
    const CycleStats s = run.release(4);
    EXPECT_EQ(s.cycles, 4u);
    EXPECT_EQ(s.overruns, 1u) << "only the period due at 4 ms had no cycle";
    EXPECT_EQ(s.lateness_max_ns, 0u + 10 * kUs);
    EXPECT_EQ(s.lateness_mean_ns, 0u + 5 * kUs) << "the early ones count as on time";
    EXPECT_EQ(s.lateness_histogram[0], 2u);
    EXPECT_EQ(s.lateness_histogram[4], 2u);
}

// ---- Overrun messages: the first at once, then at most one a second ----------------------------

class OverrunMessageTest : public ::testing::TestWithParam<bool> {};

TEST_P(OverrunMessageTest, FirstAtOnceThenAtMostOneASecondWithThePeriodsInBetween) {
    const std::vector<Wake> script = {
        {1 * kMs + 5 * kUs, 1, 10 * kUs},
        {3 * kMs + 5 * kUs, 2, 10 * kUs},        // 1 missed: said at once
        {10 * kMs + 5 * kUs, 7, 10 * kUs},       // 6 missed, 7 ms later: held
        {500 * kMs + 5 * kUs, 490, 10 * kUs},    // 489 missed: held
        {1003 * kMs + 5 * kUs, 503, 10 * kUs},   // 502 missed, 1 s after the first: said
        {1004 * kMs + 5 * kUs, 1, 10 * kUs},     // on time: nothing to say
        {2100 * kMs + 5 * kUs, 1096, 10 * kUs},  // 1095 missed, over a second later: said
    };
    ScriptedRun run(script, GetParam());
    CycleStats s = run.release(2);
    EXPECT_EQ(level1_messages(),
              std::vector<std::string>{"Cycle overrun: 1 period missed before tick 2"});
    s = run.release(2);
    EXPECT_EQ(level1_messages().size(), 1u) << "within a second of the first message";
    EXPECT_EQ(s.overruns, 1u + 6 + 489) << "counted at once, only the message waits";
    s = run.release(3);
    EXPECT_EQ(level1_messages(), (std::vector<std::string>{
                                     "Cycle overrun: 1 period missed before tick 2",
                                     "Cycle overrun: 997 periods missed before tick 5",
                                     "Cycle overrun: 1095 periods missed before tick 7",
                                 }));
    EXPECT_EQ(s.overruns, 1u + 6 + 489 + 502 + 1095);
    EXPECT_EQ(s.cycles + s.overruns, 2100u);
}

INSTANTIATE_TEST_SUITE_P(Counting, OverrunMessageTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "timer_counts" : "clock_counts";
                         });

// The first overrun of each run is said at once, even within a second of the previous run's.
TEST(OverrunMessageTest, EachRunSaysItsFirstOverrun) {
    for (int run_number = 0; run_number < 2; ++run_number) {
        ScriptedRun run({{1 * kMs, 1, 0}, {4 * kMs, 3, 0}}, true);
        run.release(2);
        run.stop();
        EXPECT_EQ(level1_messages().size(), static_cast<size_t>(run_number + 1));
        const CycleStats s = stats_now();
        EXPECT_EQ(s.overruns, 2u) << "counted per run, from startPLC";
        EXPECT_EQ(s.cycles, 3u);
    }
}

// ---- Re-arming, reset and readers ---------------------------------------------------------------

// align_tick re-arms the timer while the cycle thread waits: lateness is then measured against
// the new schedule, and the clock counts periods from its first expiry.
TEST(CycleScheduleTest, ARearmedTimerIsMeasuredAgainstItsNewSchedule) {
    for (bool timer_counts : {true, false}) {
        ScriptedRun run({{1 * kMs + 10 * kUs, 1, 0},
                         {2 * kMs + 10 * kUs, 1, 0},
                         {5 * kMs + 300 * kUs, 1, 0},
                         {7 * kMs + 250 * kUs, 1, 0}},
                        timer_counts);
        run.release(2);
        g_reads_since_wake = 0;
        g_now = 2 * kMs + 100 * kUs;  // re-armed here: first expiry 2.2 ms on, period 2 ms
        PLC_SetTimer(2200 * kUs, 2 * kMs);
        CycleStats s = run.release(1);
        EXPECT_EQ(s.period_ns, 2u * kMs);
        EXPECT_EQ(s.lateness_last_ns, 0u + 1000 * kUs) << "due at 4.3 ms, woken at 5.3 ms";
        s = run.release(1);
        EXPECT_EQ(s.lateness_last_ns, 0u + 950 * kUs) << "due at 6.3 ms";
        EXPECT_EQ(s.overruns, 0u) << (timer_counts ? "timer counts" : "clock counts");
    }
}

TEST(CycleResetTest, ResetStartsTheMeasuredFiguresAfreshAndKeepsTheCounts) {
    ScriptedRun run({{1 * kMs + 400 * kUs, 1, 80 * kUs},
                     {3 * kMs + 100 * kUs, 2, 60 * kUs},
                     {4 * kMs + 20 * kUs, 1, 10 * kUs}},
                    true);
    CycleStats s = run.release(2);
    EXPECT_EQ(s.lateness_max_ns, 0u + 400 * kUs);
    ResetCycleStats();
    s = stats_now();
    EXPECT_EQ(s.measured, 0u) << "a reader sees the reset before the next cycle";
    EXPECT_EQ(s.lateness_max_ns, 0u);
    EXPECT_EQ(s.exec_max_ns, 0u);
    EXPECT_EQ(s.lateness_histogram[9], 0u);
    EXPECT_EQ(s.cycles, 2u);
    EXPECT_EQ(s.overruns, 1u);
    CycleHistograms h;
    ASSERT_EQ(GetCycleHistograms(&h), 0);
    EXPECT_EQ(h.measured, 0u);
    EXPECT_EQ(h.lateness_sum_ns, 0u);
    EXPECT_EQ(h.exec_sum_ns, 0u);
    EXPECT_EQ(h.exec_histogram[7], 0u) << "the 80 us cycle before the reset";

    s = run.release(1);
    EXPECT_EQ(s.measured, 1u);
    EXPECT_EQ(s.lateness_max_ns, 0u + 20 * kUs) << "only the cycle after the reset";
    EXPECT_EQ(s.lateness_mean_ns, 0u + 20 * kUs);
    EXPECT_EQ(s.exec_max_ns, 0u + 10 * kUs);
    EXPECT_EQ(s.lateness_histogram[5], 1u);
    EXPECT_EQ(s.cycles, 3u);
    EXPECT_EQ(s.overruns, 1u);
    ASSERT_EQ(GetCycleHistograms(&h), 0);
    EXPECT_EQ(h.measured, 1u);
    EXPECT_EQ(h.lateness_sum_ns, 0u + 20 * kUs);
    EXPECT_EQ(h.exec_histogram[4], 1u) << "10 us: 8 to 16 us";
}

TEST(CycleStatsTest, NullRecordIsRefusedAndFiguresReadBeforeTheFirstStart) {
    EXPECT_EQ(GetCycleStats(nullptr), 1);
    EXPECT_EQ(GetCycleHistograms(nullptr), 1);
    CycleStats s;
    std::memset(&s, 0xA5, sizeof s);
    EXPECT_EQ(GetCycleStats(&s), 0);
    EXPECT_EQ(s.cycles, 0u);
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(s.measured, 0u);
    EXPECT_EQ(s.lateness_histogram[CM_LATENESS_BUCKETS - 1], 0u);
}

// A host reads while the cycle thread writes, as fast as both can: every record it gets is one
// that a cycle left, whole. Each cycle here is 3 us late, one in five also misses a period.
// A write takes a small part of a cycle, so it takes many cycles for a reader to meet one: with
// the sequence count left out, 100000 cycles showed torn records in 4 runs of 5.
TEST(CycleStatsTest, ReadersNeverSeeAHalfWrittenRecord) {
    std::vector<Wake> script;
    int64_t at = 1 * kMs;
    uint64_t index = 0;
    for (int i = 0; i < 200000; ++i) {
        const uint64_t periods = i % 5 == 4 ? 2 : 1;
        index += i == 0 ? 0 : periods;
        at = static_cast<int64_t>(index + 1) * kMs;
        script.push_back({at + 3 * kUs, periods, 1 * kUs});
    }
    ScriptedRun run(script, true);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> bad{0};
    std::thread reader([&] {
        uint64_t previous = 0;
        while (!done.load()) {
            CycleStats s{};
            GetCycleStats(&s);
            uint64_t histogram = 0;
            for (uint64_t b : s.lateness_histogram) {
                histogram += b;
            }
            // Torn records break these: the counts move together in every cycle.
            // (A cycle's missed period is counted when the cycle starts, the cycle when it ends.)
            const bool whole = histogram == s.measured && s.measured == s.cycles &&
                               s.lateness_histogram[2] == s.cycles &&
                               (s.overruns == s.cycles / 5 || s.overruns == (s.cycles + 1) / 5) &&
                               s.tick == s.cycles && s.cycles >= previous &&
                               (s.cycles == 0 || s.lateness_last_ns == 3 * kUs);
            bad += whole ? 0 : 1;
            previous = s.cycles;
            reads += 1;
        }
    });
    g_released = script.size();
    wait_for_cycles(script.size());
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 100u);
}

}  // namespace
