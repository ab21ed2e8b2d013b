// align_tick_hostile_test.cpp - calibrations that measure a period of 0 or less, handed to
// align_tick of the counter module while its real cycle thread runs.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace counter_test;
using testing_support::CountingTimer;
using testing_support::eventually;
using testing_support::FakeClock;
using testing_support::read_shared;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

struct AlignEvent {
    int64_t at_ms;  // clock time of the event, from the start of the case
    int32_t ratio;  // negative: calibration
};

struct CalibrationCase {
    const char* name;
    std::vector<AlignEvent> events;
};

void PrintTo(const CalibrationCase& c, std::ostream* os) {
    *os << c.name;
}

class ZeroPeriodCalibration : public ::testing::TestWithParam<CalibrationCase> {};

// A calibration finished in the millisecond it started, or with the clock set back, measures
// nothing: align_tick must not fault (no division by a zero period) and must leave the running
// timer as it is; the cycles go on at their period.
TEST_P(ZeroPeriodCalibration, DoesNotFaultAndLeavesTheTimerRunning) {
    const CalibrationCase& c = GetParam();
    ScopedWorkDir dir;
    SeamGuard seam;
    FakeClock::install(seam.calls());
    seam.calls().timer_set = CountingTimer::set;
    FakeClock::set(1700000000000LL);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_EQ(CountingTimer::count().load(), 1) << "startPLC arms the timer once";
    ASSERT_TRUE(eventually([] { return read_shared(__tick) >= 3; }));
    for (const AlignEvent& e : c.events) {
        FakeClock::set(1700000000000LL + 5000 + e.at_ms);
        align_tick(e.ratio);
    }
    EXPECT_EQ(CountingTimer::count().load(), 1)
        << "the timer was re-armed from a meaningless period";
    const uint32_t tick = read_shared(__tick);
    const bool going_on = eventually([&] { return read_shared(__tick) >= tick + 20; });
    stopPLC();
    EXPECT_TRUE(going_on) << "the cycles stopped after the calibration";
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroPeriodCalibration,
                         ::testing::Values(CalibrationCase{"SameMillisecond", {{0, -1}, {0, 0}}},
                                           CalibrationCase{"ManyEventsInOneMillisecond",
                                                           {{0, -1}, {0, -1}, {0, -1}, {0, 50}}},
                                           CalibrationCase{"ClockSetBack", {{0, -1}, {-40, 30}}},
                                           CalibrationCase{
                                               "RecalibrationInOneMillisecond",
                                               {{0, -1}, {0, 100}, {10, -1}, {10, 100}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
