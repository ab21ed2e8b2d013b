// application_wave_test.cpp - the square-wave generator driven cycle by cycle: the wave's shape,
// start and stop on edges of BUTTON, forcing, and restored edge memories.
//
// White-box: each cycle sets the stamp __CURRENT_TIME by hand, exactly 100 ms after the previous
// one, and runs the task through config_run__, so the counts of cycles are deterministic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_module.h"
#include "wave_program.h"

namespace {

constexpr int kTrueCycles = 41;
constexpr int kFalseCycles = 61;
constexpr int kPeriod = kTrueCycles + kFalseCycles;

GENERATOREONDA& gen() {
    return RES0__INSTANCE0.GEN;
}

// Forces a plain cell as the debugger does: the forced value goes into the cell itself.
template <class Cell, class V>
void force(Cell& cell, V value) {
    cell.value = value;
    cell.flags |= CELL_FORCE;
}

class WaveTest : public ::testing::Test {
  protected:
    // Flags survive init by design, so start from the zero-filled instance of a fresh module.
    void SetUp() override {
        std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0);
        config_init__();
    }

    // One cycle: the stamp, then the task; BUTTON set beforehand as the debugger would force it.
    void cycle(bool button) {
        RES0__INSTANCE0.BUTTON.value = button ? 1 : 0;
        __CURRENT_TIME = now_;
        config_run__(++tick_);
        now_.tv_nsec += 100000000;
        if (now_.tv_nsec >= 1000000000) {
            now_.tv_nsec -= 1000000000;
            now_.tv_sec += 1;
        }
    }

    // n cycles with BUTTON held at one level; returns LAMP at the end of each.
    std::vector<int> cycles(int n, bool button) {
        std::vector<int> lamp;
        for (int i = 0; i < n; ++i) {
            cycle(button);
            lamp.push_back(RES0__INSTANCE0.LAMP.value);
        }
        return lamp;
    }

    // A press: BUTTON TRUE for one cycle (the edge acts in it), then FALSE again.
    void press() { cycle(true); }

    void expect_stopped(const std::string& where) {
        EXPECT_EQ(gen().RUNNING.value, 0) << where;
        EXPECT_EQ(gen().WAVE.value, 0) << where;
        EXPECT_EQ(gen().ON_TIMER.Q.value, 0) << where;
        EXPECT_EQ(gen().OFF_TIMER.Q.value, 0) << where;
        EXPECT_EQ(gen().ON_TIMER.PHASE.value, 0) << where;
        EXPECT_EQ(gen().OFF_TIMER.PHASE.value, 0) << where;
        EXPECT_EQ(gen().ON_TIMER.ET.value.tv_sec, 0) << where;
        EXPECT_EQ(gen().ON_TIMER.ET.value.tv_nsec, 0) << where;
        EXPECT_EQ(gen().OFF_TIMER.ET.value.tv_sec, 0) << where;
        EXPECT_EQ(gen().OFF_TIMER.ET.value.tv_nsec, 0) << where;
    }

    // Length of the run of equal LAMP values that starts at index from.
    static int run_length(const std::vector<int>& lamp, size_t from) {
        size_t i = from;
        while (i < lamp.size() && lamp[i] == lamp[from]) {
            ++i;
        }
        return static_cast<int>(i - from);
    }

    TimeValue now_{1000, 0};
    uint32_t tick_ = 0;
};

TEST_F(WaveTest, AfterInitStoppedAndTaskFlagSetFromFirstCycle) {
    EXPECT_EQ(CICLOACOPIAMASSIVA, 0);
    EXPECT_EQ(gen().EN.value, 1);
    EXPECT_EQ(gen().ON_TIME.value.tv_sec, 4);
    EXPECT_EQ(gen().OFF_TIME.value.tv_sec, 6);
    cycle(false);
    EXPECT_EQ(CICLOACOPIAMASSIVA, 1);
    expect_stopped("first cycle without a press");
    config_init__();
    EXPECT_EQ(CICLOACOPIAMASSIVA, 0) << "init did not clear the task flag";
    cycle(false);
    EXPECT_EQ(cycles(200, false), std::vector<int>(200, 0)) << "LAMP lit without a press";
}

TEST_F(WaveTest, RunsFortyOneTrueAndSixtyOneFalseCyclesOverAndOver) {
    std::vector<int> lamp;
    press();
    lamp.push_back(RES0__INSTANCE0.LAMP.value);
    const std::vector<int> rest = cycles(3 * kPeriod, false);
    lamp.insert(lamp.end(), rest.begin(), rest.end());
    for (int p = 0; p < 3; ++p) {
        const size_t start = static_cast<size_t>(p * kPeriod);
        ASSERT_EQ(lamp[start], 1) << "period " << p << " does not begin TRUE";
        EXPECT_EQ(run_length(lamp, start), kTrueCycles) << "TRUE phase of period " << p;
        EXPECT_EQ(run_length(lamp, start + kTrueCycles), kFalseCycles)
            << "FALSE phase of period " << p;
    }
}

// The generator's state at the end of the marked cycles of one period, k = 0.
struct StateRow {
    int cycle;
    int running, wave, on_phase, on_q, off_phase, off_q;
};

TEST_F(WaveTest, StateTableOverOnePeriod) {
    const std::vector<StateRow> table = {
        {0, 1, 1, 1, 0, 0, 0},   {39, 1, 1, 1, 0, 0, 0},  {40, 1, 1, 2, 1, 1, 0},
        {41, 1, 0, 2, 1, 1, 0},  {99, 1, 0, 2, 1, 1, 0},  {100, 1, 0, 2, 1, 2, 1},
        {101, 1, 0, 0, 0, 0, 0}, {102, 1, 1, 1, 0, 0, 0},
    };
    size_t next = 0;
    for (int c = 0; c <= 102; ++c) {
        cycle(c == 0);
        if (next < table.size() && table[next].cycle == c) {
            const StateRow& r = table[next++];
            const std::string where = "cycle k+" + std::to_string(c);
            EXPECT_EQ(gen().RUNNING.value, r.running) << where;
            EXPECT_EQ(gen().WAVE.value, r.wave) << where;
            EXPECT_EQ(RES0__INSTANCE0.LAMP.value, r.wave) << where;
            EXPECT_EQ(gen().ON_TIMER.PHASE.value, r.on_phase) << where;
            EXPECT_EQ(gen().ON_TIMER.Q.value, r.on_q) << where;
            EXPECT_EQ(gen().OFF_TIMER.PHASE.value, r.off_phase) << where;
            EXPECT_EQ(gen().OFF_TIMER.Q.value, r.off_q) << where;
        }
    }
    EXPECT_EQ(next, table.size());
}

// A press s cycles after the start, in either phase and at the phase boundaries.
class StopTest : public WaveTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopTest, PressStopsAtOnceAndNextPressGivesAFullTruePhase) {
    const int s = GetParam();
    press();
    cycles(s - 1, false);
    press();
    expect_stopped("in the stopping cycle k+" + std::to_string(s));
    EXPECT_EQ(cycles(150, false), std::vector<int>(150, 0)) << "LAMP lit after the stop";
    press();
    std::vector<int> lamp{RES0__INSTANCE0.LAMP.value};
    const std::vector<int> rest = cycles(kPeriod, false);
    lamp.insert(lamp.end(), rest.begin(), rest.end());
    ASSERT_EQ(lamp[0], 1);
    EXPECT_EQ(run_length(lamp, 0), kTrueCycles) << "TRUE phase after the restart";
}

INSTANTIATE_TEST_SUITE_P(Cycles, StopTest, ::testing::Values(2, 10, 40, 41, 70, 100, 101),
                         [](const auto& info) { return "AtK" + std::to_string(info.param); });

TEST_F(WaveTest, ButtonHeldTrueTogglesOnceAndReleasingDoesNothing) {
    const std::vector<int> held = cycles(2 * kPeriod + 5, true);
    EXPECT_EQ(run_length(held, 0), kTrueCycles);
    EXPECT_EQ(run_length(held, kTrueCycles), kFalseCycles);
    EXPECT_EQ(held[kPeriod], 1) << "the wave did not go on while BUTTON was held";
    const std::vector<int> released = cycles(kPeriod, false);
    EXPECT_EQ(gen().RUNNING.value, 1) << "releasing BUTTON stopped the generator";
    EXPECT_NE(run_length(released, 0), kPeriod) << "the wave stood still after the release";
}

TEST_F(WaveTest, TickArgumentHasNoEffect) {
    press();
    cycles(150, false);
    MAINPROGRAM sequential;
    std::memcpy(&sequential, &RES0__INSTANCE0, sizeof sequential);

    config_init__();
    now_ = {1000, 0};
    const uint32_t odd_ticks[] = {0, 0xFFFFFFFFu, 7, 0, 3};
    for (int i = 0; i < 151; ++i) {
        RES0__INSTANCE0.BUTTON.value = i == 0 ? 1 : 0;
        __CURRENT_TIME = now_;
        config_run__(odd_ticks[i % 5]);
        now_.tv_nsec += 100000000;
        if (now_.tv_nsec >= 1000000000) {
            now_.tv_nsec -= 1000000000;
            now_.tv_sec += 1;
        }
    }
    EXPECT_EQ(std::memcmp(&sequential, &RES0__INSTANCE0, sizeof sequential), 0)
        << "the program's state depends on the tick argument";
}

TEST_F(WaveTest, ForcingEnFalseFreezesTheGenerator) {
    press();
    cycles(20, false);
    force(gen().EN, IEC_BOOL{0});
    GENERATOREONDA expected;
    std::memcpy(&expected, &gen(), sizeof expected);
    const int lamp = RES0__INSTANCE0.LAMP.value;
    ASSERT_EQ(lamp, 1);
    for (int i = 0; i < 300; ++i) {
        cycle(i % 7 == 3);
    }
    cycle(true);
    expected.ENO.value = 0;
    expected.START_STOP.value = 1;
    EXPECT_EQ(std::memcmp(&expected, &gen(), sizeof expected), 0)
        << "a cell of GEN other than ENO and START_STOP changed while EN was forced FALSE";
    EXPECT_EQ(RES0__INSTANCE0.LAMP.value, lamp) << "LAMP did not keep the last WAVE";
}

TEST_F(WaveTest, ForcedWaveDrivesLampAndForcedLampStays) {
    press();
    cycles(50, false);  // in the FALSE phase
    force(gen().WAVE, IEC_BOOL{1});
    cycle(false);
    EXPECT_EQ(RES0__INSTANCE0.LAMP.value, 1) << "LAMP does not follow the forced WAVE";
    gen().WAVE.flags = 0;
    cycles(60, false);  // into the next TRUE phase
    ASSERT_EQ(gen().WAVE.value, 1);

    force(RES0__INSTANCE0.LAMP, IEC_BOOL{0});
    std::vector<int> wave;
    for (int i = 0; i < kPeriod; ++i) {
        cycle(false);
        wave.push_back(gen().WAVE.value);
        ASSERT_EQ(RES0__INSTANCE0.LAMP.value, 0) << "forced LAMP was assigned in cycle " << i;
    }
    EXPECT_NE(run_length(wave, 0), kPeriod) << "WAVE stopped changing while LAMP was forced";
}

// Forcing a preset while its phase runs: the phase ends by the new preset from the next cycle.
struct PresetCase {
    const char* name;
    bool on_phase;  // ON_TIME during the TRUE phase, else OFF_TIME during the FALSE phase
    int force_at;   // cycles after the phase began
    TimeValue preset;
    int phase_cycles;  // cycles with the phase's LAMP value
};
void PrintTo(const PresetCase& c, std::ostream* os) {
    *os << c.name;
}

class PresetTest : public WaveTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(PresetTest, ForcedPresetActsOnTheRunningPhase) {
    const PresetCase& c = GetParam();
    press();
    std::vector<int> lamp{RES0__INSTANCE0.LAMP.value};
    const int phase_start = c.on_phase ? 0 : kTrueCycles;
    for (int i = 1; i < phase_start + c.force_at; ++i) {
        cycle(false);
        lamp.push_back(RES0__INSTANCE0.LAMP.value);
    }
    force(c.on_phase ? gen().ON_TIME : gen().OFF_TIME, c.preset);
    const std::vector<int> rest = cycles(2 * kPeriod, false);
    lamp.insert(lamp.end(), rest.begin(), rest.end());
    ASSERT_EQ(lamp[phase_start], c.on_phase ? 1 : 0);
    EXPECT_EQ(run_length(lamp, phase_start), c.phase_cycles);
}

INSTANTIATE_TEST_SUITE_P(Cases, PresetTest,
                         ::testing::Values(PresetCase{"OnTimeShortened", true, 10, {2, 0}, 21},
                                           PresetCase{"OnTimeBelowElapsed", true, 15, {1, 0}, 16},
                                           PresetCase{"OnTimeLengthened", true, 10, {5, 0}, 51},
                                           PresetCase{"OffTimeShortened", false, 10, {3, 0}, 31},
                                           PresetCase{"OffTimeLengthened", false, 30, {8, 0}, 81}),
                         [](const auto& info) { return std::string(info.param.name); });

// Edge memories restored as a retain file would restore them, before the first cycle.
struct RestoreCase {
    const char* name;
    bool m_restored;
    bool button_first;  // BUTTON in the first cycle
    bool starts_in_first;
};
void PrintTo(const RestoreCase& c, std::ostream* os) {
    *os << c.name;
}

class RestoredEdgeTest : public WaveTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoredEdgeTest, RestoredMSuppressesOnlyAnEdgeInTheFirstCycle) {
    const RestoreCase& c = GetParam();
    gen().STOP_EDGE.M.value = c.m_restored ? 1 : 0;
    gen().START_EDGE.M.value = c.m_restored ? 1 : 0;
    cycle(c.button_first);
    EXPECT_EQ(gen().RUNNING.value, c.starts_in_first ? 1 : 0) << "first cycle";
    cycle(false);
    press();
    EXPECT_EQ(gen().RUNNING.value, c.starts_in_first ? 0 : 1)
        << "a later press did not toggle the generator";
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoredEdgeTest,
                         ::testing::Values(RestoreCase{"TrueMWithButtonHeld", true, true, false},
                                           RestoreCase{"TrueMWithButtonReleased", true, false,
                                                       false},
                                           RestoreCase{"FalseMWithButtonHeld", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
