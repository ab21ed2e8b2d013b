// align_tick_test.cpp - calibration and alignment of the cycle timer to an external sync event.
//
// The clock and the timer are replaced through the platform seam, so each event happens at a
// chosen time and the delay and period handed to the timer are read back exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "control_module.h"
#include "cycle_stamps.h"
#include "platform_seam.h"
#include "reference_checks.h"
#include "test_support.h"

using testing_support::CycleStamps;
using testing_support::FakeClock;
using testing_support::read_shared;
using testing_support::RecordingTimer;
using testing_support::SeamGuard;

namespace {

constexpr int64_t kBase = 1700000000000LL;  // ms
constexpr uint64_t kMs = 1000000ULL;

class AlignTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeClock::install(seam.calls());
        seam.calls().timer_set = RecordingTimer::set;
        common_ticktime__ = 100 * kMs;
        FakeClock::set(kBase);
    }
    // An event at time t (ms after the base); a negative ratio calibrates.
    void event_at(int64_t t_ms, int32_t ratio) {
        FakeClock::set(base_ + t_ms);
        align_tick(ratio);
    }
    // The current cycle started at t (ms after the base); its stamp as PLC_GetTime forms it,
    // the low 32 bits of the seconds.
    void cycle_started_at(int64_t t_ms) {
        __CURRENT_TIME.tv_sec = static_cast<int32_t>(static_cast<uint32_t>((base_ + t_ms) / 1000));
        __CURRENT_TIME.tv_nsec = static_cast<int32_t>((base_ + t_ms) % 1000) * 1000000;
    }
    SeamGuard seam;
    int64_t base_ = kBase;
};

TEST_F(AlignTickTest, AlignmentEventsBeforeAnyCalibrationDoNothing) {
    for (int32_t r : {0, 50, 100, 250}) {
        event_at(10 * r, r);
    }
    EXPECT_EQ(RecordingTimer::count().load(), 0);
}

TEST_F(AlignTickTest, CalibrationEventsNeverTouchTheTimer) {
    for (int i = 0; i < 5; ++i) {
        event_at(250 * i, -1);
    }
    EXPECT_EQ(RecordingTimer::count().load(), 0);
}

struct Example {
    const char* name;
    uint64_t period_ms;
    std::vector<int64_t> calibration_ms;  // times of the calibration events
    int64_t event_ms;                     // the alignment event
    int64_t cycle_start_ms;               // start of the current cycle
    int32_t ratio;
    int64_t delay_100ns;       // expected due time handed to the timer
    uint32_t timer_period_ms;  // expected period, whole ms
};

class AlignExampleTest : public AlignTickTest, public ::testing::WithParamInterface<Example> {};

TEST_P(AlignExampleTest, ArmsTheTimerWithTheComputedDelayAndPeriod) {
    const Example& c = GetParam();
    common_ticktime__ = c.period_ms * kMs;
    for (int64_t t : c.calibration_ms) {
        event_at(t, -1);
    }
    __tick = 5;
    cycle_started_at(c.cycle_start_ms);
    event_at(c.event_ms, c.ratio);
    ASSERT_EQ(RecordingTimer::count().load(), 1);
    EXPECT_EQ(RecordingTimer::last().due_100ns, c.delay_100ns);
    EXPECT_EQ(RecordingTimer::last().period_ms, c.timer_period_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlignExampleTest,
    ::testing::Values(
        // Tsync 250, Nticks 2, FreqCorr 50, P 125, E -32.5, L 108.75: delay 78.75 ms.
        Example{"two_cycles_per_event", 100, {0, 250, 500}, 750, 720, 50, 787500, 108},
        // Tsync 120, Nticks 1, FreqCorr 20, P 120, L 130: delay 120 ms, period P.
        Example{"one_cycle_per_event", 100, {0}, 120, 110, 0, 1200000, 120},
        // Tsync 30, Nticks 0, FreqCorr 20: X = 100 + 20 + 40 - 15 = 145, delay 105.
        Example{"several_events_per_cycle", 100, {0, 30, 60}, 90, 50, 50, 1050000, 145},
        // T a whole multiple of Tsync: the next multiple above T, 120 ms, not 90.
        Example{"period_multiple_of_event", 90, {0, 30, 60}, 90, 90, 0, 1200000, 120},
        // r above 100 is not cut down: E = 30 - 1.5 * 125 = -157.5, L = 100 - 53.75 = 46.25.
        Example{"ratio_above_hundred", 100, {0, 250, 500}, 750, 720, 150, 162500, 46}),
    [](const ::testing::TestParamInfo<Example>& info) { return info.param.name; });

struct OutOfRange {
    const char* name;
    uint64_t period_ms;
    std::vector<int64_t> calibration_ms;
    int64_t event_ms;
    int64_t cycle_start_ms;
    int32_t ratio;
};

class AlignOutOfRangeTest : public AlignTickTest, public ::testing::WithParamInterface<OutOfRange> {
  protected:
    // The level-1 messages since the case began.
    std::vector<std::string> messages() const { return reference::log_messages(1, level1_before_); }
    uint32_t level1_before_ = GetLogCount(1);
};

// Where the arithmetic gives a period below 1 ms or above 100 event periods (a ratio far above
// 100, a cycle stamp far from the event, a product beyond 64 bits), the timer keeps its setting
// and one level-1 message says so; a second such event changes nothing and says nothing more.
// The next alignment that gives a usable period arms the timer as before.
TEST_P(AlignOutOfRangeTest, KeepsTheTimerAndSaysSoOnce) {
    const OutOfRange& c = GetParam();
    common_ticktime__ = c.period_ms * kMs;
    for (int64_t t : c.calibration_ms) {
        event_at(t, -1);
    }
    __tick = 5;
    cycle_started_at(c.cycle_start_ms);
    event_at(c.event_ms, c.ratio);
    __tick = 6;
    event_at(c.event_ms, c.ratio);
    EXPECT_EQ(RecordingTimer::count().load(), 0)
        << "armed with a period of " << RecordingTimer::last().period_ms << " ms";
    const std::string kept("Tick alignment out of range - timer kept\0", 41);
    EXPECT_EQ(messages(), std::vector<std::string>{kept});

    __tick = 7;
    cycle_started_at(c.event_ms + 1);
    event_at(c.event_ms + 2, 0);
    EXPECT_EQ(RecordingTimer::count().load(), 1) << "a usable alignment did not arm the timer";
    EXPECT_EQ(messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlignOutOfRangeTest,
    ::testing::Values(
        // The first example with r = 300: E = 30 - 375 = -345, L = 100 - 147.5 = -47.5 ms.
        OutOfRange{"ratio_300", 100, {0, 250, 500}, 750, 720, 300},
        // Tsync 30, A 40: X = 160 - 159.9 = 0.1 ms.
        OutOfRange{"period_below_1_ms", 100, {0, 30, 60}, 90, 50, 533},
        // Tsync 30, A 40: X = 160 - 180 = -20 ms.
        OutOfRange{"negative_period_of_several_events", 100, {0, 30, 60}, 90, 50, 600},
        // A stamp 60 s old: L = 100 + (60000 + 50) / 2 = 30125 ms, above 100 x 250 ms.
        OutOfRange{"period_above_100_event_periods", 100, {0, 250, 500}, 750, 750 - 60000, 0},
        // T an hour, Tsync two: r P is beyond 64 bits.
        OutOfRange{"largest_ratio", 3600000, {0, 7200000}, 14400000, 14400000 - 10, INT32_MAX}),
    [](const ::testing::TestParamInfo<OutOfRange>& info) { return info.param.name; });

// The first example of the table again, with the calibration events on either side of the wrap
// of the 32-bit seconds (2038-01-19 03:14:08) and the alignment after it: the same delay and
// period, since the intervals are differences taken modulo 2^32.
TEST_F(AlignTickTest, CalibrationAcrossThe2038WrapMeasuresTheSamePeriod) {
    base_ = 2147483648000LL - 400;
    for (int64_t t : {0, 250, 500}) {
        event_at(t, -1);
    }
    __tick = 5;
    cycle_started_at(720);
    event_at(750, 50);
    ASSERT_EQ(RecordingTimer::count().load(), 1);
    EXPECT_EQ(RecordingTimer::last().due_100ns, 787500);
    EXPECT_EQ(RecordingTimer::last().period_ms, 108u);
}

TEST_F(AlignTickTest, SecondEventInTheSameCycleChangesNothing) {
    event_at(0, -1);
    event_at(30, -1);
    event_at(60, -1);
    __tick = 9;
    cycle_started_at(50);
    event_at(90, 50);
    ASSERT_EQ(RecordingTimer::count().load(), 1);
    event_at(120, 50);
    EXPECT_EQ(RecordingTimer::count().load(), 1) << "only the first event after a new cycle acts";
    __tick = 10;
    cycle_started_at(145);
    event_at(150, 50);
    EXPECT_EQ(RecordingTimer::count().load(), 2) << "the next cycle's first event acts again";
}

TEST_F(AlignTickTest, EveryEventReArmsWhenCyclesSpanTheEventPeriod) {
    event_at(0, -1);
    event_at(250, -1);
    event_at(500, -1);
    __tick = 3;
    cycle_started_at(720);
    event_at(750, 50);
    event_at(1000, 50);
    EXPECT_EQ(RecordingTimer::count().load(), 2);
}

TEST_F(AlignTickTest, NewCalibrationKeepsThePreviousResultUntilItIsFinished) {
    event_at(0, -1);
    event_at(120, 0);  // calibrated: Tsync 120, Nticks 1
    cycle_started_at(200);
    event_at(200, -1);  // state -2 -> 0: starts again, timer untouched
    event_at(300, -1);  // 0 -> 1
    EXPECT_EQ(RecordingTimer::count().load(), 1);
    event_at(450, 0);  // Tsync (450 - 200) / 2 = 125: Nticks 1, FreqCorr 25, P 125
    cycle_started_at(450);
    ASSERT_EQ(RecordingTimer::count().load(), 2);
    EXPECT_EQ(RecordingTimer::last().period_ms, 125u);
}

TEST_F(AlignTickTest, MeasuredPeriodOfZeroOrLessLeavesTheTimerRunning) {
    for (int64_t back_ms : {0, -40}) {
        event_at(1000, -1);
        event_at(1000 + back_ms, 50);  // same millisecond, or the clock went back
        EXPECT_EQ(RecordingTimer::count().load(), 0) << "no re-arm from a meaningless period";
    }
    // The state is usable afterwards: a proper calibration still works.
    event_at(2000, -1);
    __tick = 4;
    cycle_started_at(2110);
    event_at(2120, 0);
    EXPECT_EQ(RecordingTimer::count().load(), 1);
    EXPECT_EQ(RecordingTimer::last().period_ms, 120u);
}

TEST_F(AlignTickTest, ZeroPeriodAfterAGoodCalibrationKeepsTheGoodOne) {
    event_at(0, -1);
    __tick = 1;
    cycle_started_at(110);
    event_at(120, 0);
    ASSERT_EQ(RecordingTimer::count().load(), 1);
    event_at(500, -1);
    event_at(500, 0);  // measures 0: ignored, calibration stays Tsync 120
    EXPECT_EQ(RecordingTimer::count().load(), 1);
    cycle_started_at(610);
    event_at(620, 0);  // aligns with the kept calibration
    ASSERT_EQ(RecordingTimer::count().load(), 2);
    EXPECT_EQ(RecordingTimer::last().period_ms, 120u);
}

// Real timer, real clock: events 250 ms apart at T = 100 ms; afterwards the cycles come about
// 125 ms apart (two cycles per event period), read from the gaps between the cycles' stamps.
TEST(AlignTickRealTimeTest, CyclesFollowTheCalibratedEventPeriod) {
    SeamGuard seam;
    CycleStamps stamps(seam);
    common_ticktime__ = 100 * kMs;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    for (int i = 0; i < 3; ++i) {
        align_tick(-1);
        next += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    for (int i = 0; i < 8; ++i) {
        align_tick(50);
        next += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    const int first = stamps.count();
    for (int i = 0; i < 8; ++i) {
        align_tick(50);
        next += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    const std::vector<int64_t> gaps = stamps.gaps(first, stamps.count());
    stopPLC();
    ASSERT_GE(gaps.size(), 6u) << "cycles stopped; gaps (ms): " << CycleStamps::text(gaps);
    const int64_t median = CycleStamps::median(gaps);
    EXPECT_GT(median, 105) << "gaps between cycle stamps (ms): " << CycleStamps::text(gaps);
    EXPECT_LT(median, 150) << "gaps between cycle stamps (ms): " << CycleStamps::text(gaps);
}

}  // namespace
