// st_traces_test.cpp - programs written in Structured Text (st_programs/), translated and run
// through the real module cycle by cycle: each case forces its program's inputs through the
// debugger, stamps the cycle 10 ms after the previous one on the platform's clock and runs it
// with __run,
// and reads the program's variables through the debug table. The expected values of every
// cycle were worked out by hand from the programs' text, not produced by the translator.
//
// White-box: the module translated from st_programs/*.st, its clock replaced; the cycle thread
// is kept from running cycles of its own by an hour-long tick.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_seam.h"
#include "control_module.h"
#include "platform_seam.h"

namespace {

using testing_support::FakeClock;
using testing_support::SeamGuard;

// Row index by path, from the table the module was built with.
const std::map<std::string, uint32_t>& rows() {
    static const std::map<std::string, uint32_t> m = [] {
        std::map<std::string, uint32_t> out;
        uint32_t row = 0;
#define DBG_ROW(path, iec_type, code, retained, cell) out[path] = row++;
#include "debug_rows.def"
#undef DBG_ROW
        return out;
    }();
    return m;
}

// A row's value as text: BOOL and integers in decimal, TIME in milliseconds, STRING as its
// characters, REAL with six significant digits. The value shown, or with real the value behind
// a reference cell's pointer (which forcing leaves alone).
std::string shown(uint32_t row, bool real_value = false) {
    void* real = nullptr;
    uint8_t flags = 0;
    const VarDescriptor* d = &dbgvardsc[row];
    const void* v = UnpackVar(d, &real, &flags);
    if (real_value) {
        v = real;
    }
    char buf[64];
    switch (d->type % 20) {
        case CM_TYPE_BOOL:
        case CM_TYPE_USINT:
        case CM_TYPE_BYTE:
            return std::to_string(*static_cast<const uint8_t*>(v));
        case CM_TYPE_SINT:
            return std::to_string(*static_cast<const int8_t*>(v));
        case CM_TYPE_INT:
            return std::to_string(*static_cast<const int16_t*>(v));
        case CM_TYPE_UINT:
        case CM_TYPE_WORD:
            return std::to_string(*static_cast<const uint16_t*>(v));
        case CM_TYPE_DINT:
            return std::to_string(*static_cast<const int32_t*>(v));
        case CM_TYPE_UDINT:
        case CM_TYPE_DWORD:
            return std::to_string(*static_cast<const uint32_t*>(v));
        case CM_TYPE_REAL:
            std::snprintf(buf, sizeof buf, "%.6g", *static_cast<const float*>(v));
            return buf;
        case CM_TYPE_TIME: {
            const TimeValue* t = static_cast<const TimeValue*>(v);
            return std::to_string(int64_t{t->tv_sec} * 1000 + t->tv_nsec / 1000000);
        }
        case CM_TYPE_STRING: {
            const IEC_STRING* s = static_cast<const IEC_STRING*>(v);
            return std::string(s->body, static_cast<size_t>(s->len));
        }
        default:
            return "?";
    }
}

struct Cycle {
    std::vector<std::pair<std::string, int64_t>> inputs;  // forced before the cycle
    // Values after the cycle; a path written "*PATH" is the real value behind PATH's reference.
    std::vector<std::pair<std::string, std::string>> expect;
};

struct TraceCase {
    const char* name;
    std::vector<Cycle> cycles;
};

class Trace : public ::testing::TestWithParam<TraceCase> {
  protected:
    void SetUp() override {
        FakeClock::install(seam_.calls());
        FakeClock::set(1700000000000LL);
        common_ticktime__ = 3600ULL * 1000000000ULL;
        ASSERT_EQ(startPLC(0, nullptr), 0);
    }
    void TearDown() override { stopPLC(); }

    // Forces an input the way a host does: its value through RegisterDebugVariable.
    void force(const std::string& path, int64_t value) {
        auto it = rows().find(path);
        ASSERT_NE(it, rows().end()) << "no row " << path;
        uint8_t bytes[8];
        std::memcpy(bytes, &value, sizeof bytes);  // little-endian: the low bytes first
        suspendDebug(0);
        RegisterDebugVariable(it->second, bytes);
        resumeDebug();
    }

    SeamGuard seam_;
};

TEST_P(Trace, RunsCycleByCycleAsWorkedOutByHand) {
    const TraceCase& c = GetParam();
    int n = 0;
    for (const Cycle& cycle : c.cycles) {
        ++n;
        for (const auto& [path, value] : cycle.inputs) {
            force(path, value);
        }
        // As the cycle thread does: the stamp from the clock, then the cycle's work.
        FakeClock::advance(10);
        PLC_GetTime(&__CURRENT_TIME);
        __run();
        for (const auto& [path, want] : cycle.expect) {
            const bool real = path[0] == '*';
            auto it = rows().find(real ? path.substr(1) : path);
            ASSERT_NE(it, rows().end()) << "no row " << path;
            EXPECT_EQ(shown(it->second, real), want) << path << " after cycle " << n;
        }
    }
}

using In = std::vector<std::pair<std::string, int64_t>>;
using Out = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Table, Trace,
    ::testing::Values(
        // CTU counts rising edges of PULSE up to PV 3 and RESET clears it; CASE bands the count.
        TraceCase{
            "CounterAndCase",
            {{In{{"STEPPER1.PULSE", 1}}, Out{{"STEPPER1.COUNT", "1"}, {"STEPPER1.BAND", "1"}}},
             {In{}, Out{{"STEPPER1.COUNT", "1"}, {"STEPPER1.DONE", "0"}}},
             {In{{"STEPPER1.PULSE", 0}}, Out{{"STEPPER1.COUNT", "1"}}},
             {In{{"STEPPER1.PULSE", 1}}, Out{{"STEPPER1.COUNT", "2"}, {"STEPPER1.BAND", "1"}}},
             {In{{"STEPPER1.PULSE", 0}}, Out{{"STEPPER1.COUNT", "2"}}},
             {In{{"STEPPER1.PULSE", 1}},
              Out{{"STEPPER1.COUNT", "3"}, {"STEPPER1.BAND", "2"}, {"STEPPER1.DONE", "1"}}},
             {In{{"STEPPER1.RESET", 1}},
              Out{{"STEPPER1.COUNT", "0"}, {"STEPPER1.BAND", "0"}, {"STEPPER1.DONE", "0"}}}}},
        // N 3: 1+2+3; squares plus 3 are 4 7 12 19, the first above 5 the 2nd; DOWN stops at
        // 2 (2*2 >= 3); 10 down to 1 by -2 runs 5 times; CONTINUE skips the even K of 1..9,
        // leaving 1+3+5+7+9, and K ends at 9, the last value the last loop gave it; COPY is
        // SQUARES copied whole.
        TraceCase{"LoopsWithThree",
                  {{In{{"LOOPS1.N", 3}}, Out{{"LOOPS1.TOTAL", "6"},
                                             {"LOOPS1.SQUARES[1]", "4"},
                                             {"LOOPS1.SQUARES[2]", "7"},
                                             {"LOOPS1.SQUARES[3]", "12"},
                                             {"LOOPS1.SQUARES[4]", "19"},
                                             {"LOOPS1.FIRST_BIG", "2"},
                                             {"LOOPS1.DOWN", "2"},
                                             {"LOOPS1.EVENS", "5"},
                                             {"LOOPS1.ODDS", "25"},
                                             {"LOOPS1.COPY[2]", "7"},
                                             {"LOOPS1.COPY[4]", "19"},
                                             {"LOOPS1.K", "9"}}}}},
        // N 0: FOR 1 TO 0 does not run; squares 1 4 9 16, the 3rd above 5; REPEAT runs once;
        // N 10: 55; squares 11 14 19 26, the 1st; DOWN 5.
        TraceCase{"LoopsWithZeroThenTen",
                  {{In{{"LOOPS1.N", 0}}, Out{{"LOOPS1.TOTAL", "0"},
                                             {"LOOPS1.SQUARES[1]", "1"},
                                             {"LOOPS1.SQUARES[4]", "16"},
                                             {"LOOPS1.FIRST_BIG", "3"},
                                             {"LOOPS1.DOWN", "1"}}},
                   {In{{"LOOPS1.N", 10}}, Out{{"LOOPS1.TOTAL", "55"},
                                              {"LOOPS1.SQUARES[1]", "11"},
                                              {"LOOPS1.FIRST_BIG", "1"},
                                              {"LOOPS1.DOWN", "5"}}}}},
        // GO TRUE for two cycles from t0: TP gives a 30 ms pulse (3 cycles) whatever GO does;
        // TOF holds Q for 20 ms after GO fell (two more cycles); F_TRIG sees the fall once and
        // sets the latch, which GO resets; LEFT_MS is 30 ms less the pulse's ET.
        TraceCase{
            "TimersEdgesAndLatch",
            {{In{{"TIMING1.GO", 1}}, Out{{"TIMING1.PULSE", "1"},
                                         {"TIMING1.HOLD", "1"},
                                         {"TIMING1.FELL", "0"},
                                         {"TIMING1.LATCH", "0"},
                                         {"TIMING1.LEFT_MS", "30"}}},
             {In{}, Out{{"TIMING1.PULSE", "1"}, {"TIMING1.HOLD", "1"}, {"TIMING1.LEFT_MS", "20"}}},
             {In{{"TIMING1.GO", 0}}, Out{{"TIMING1.PULSE", "1"},
                                         {"TIMING1.HOLD", "1"},
                                         {"TIMING1.FELL", "1"},
                                         {"TIMING1.LATCH", "1"},
                                         {"TIMING1.LEFT_MS", "10"},
                                         {"TIMING1.H.ET", "0"}}},
             {In{}, Out{{"TIMING1.PULSE", "0"},
                        {"TIMING1.HOLD", "1"},
                        {"TIMING1.FELL", "0"},
                        {"TIMING1.LATCH", "1"},
                        {"TIMING1.LEFT_MS", "30"},
                        {"TIMING1.H.ET", "10"}}},
             {In{}, Out{{"TIMING1.PULSE", "0"},
                        {"TIMING1.HOLD", "0"},
                        {"TIMING1.H.ET", "20"},
                        {"TIMING1.LATCH", "1"}}},
             {In{{"TIMING1.GO", 1}}, Out{{"TIMING1.PULSE", "1"},
                                         {"TIMING1.HOLD", "1"},
                                         {"TIMING1.LATCH", "0"},
                                         {"TIMING1.FELL", "0"}}}}},
        // Strings, shifts, MUX (its selector held inside 0..2) and LIMIT for N 2, -1 and 7.
        // GROWN: '<xy' doubled to '<xy<xy', cut to 2; cut to nothing at -1; for 7 grown to
        // '<xyxyxy', doubled, cut back to 7.
        TraceCase{"StringsBitsAndSelection",
                  {{In{{"TEXTS1.N", 2}}, Out{{"TEXTS1.S", "N=2;ab"},
                                             {"TEXTS1.L", "6"},
                                             {"TEXTS1.W", "47"},
                                             {"TEXTS1.PICK", "30"},
                                             {"TEXTS1.LIM", "14"},
                                             {"TEXTS1.PART", "bc"},
                                             {"TEXTS1.FOUND", "4"},
                                             {"TEXTS1.G", "<x"}}},
                   {In{{"TEXTS1.N", -1}}, Out{{"TEXTS1.S", "N=-1;"},
                                              {"TEXTS1.L", "5"},
                                              {"TEXTS1.W", "65535"},
                                              {"TEXTS1.PICK", "10"},
                                              {"TEXTS1.LIM", "0"},
                                              {"TEXTS1.PART", ""},
                                              {"TEXTS1.FOUND", "5"},
                                              {"TEXTS1.G", ""}}},
                   {In{{"TEXTS1.N", 7}}, Out{{"TEXTS1.S", "N=7;abcdef"},
                                             {"TEXTS1.L", "10"},
                                             {"TEXTS1.W", "127"},
                                             {"TEXTS1.PICK", "30"},
                                             {"TEXTS1.LIM", "20"},
                                             {"TEXTS1.PART", ""},
                                             {"TEXTS1.G", "<xyxyxy"}}}}},
        // SHAPES runs on the 20 ms task, in ticks 1, 3, 5: RUNS counts those. For K 7 the
        // distance from (3, 1.5) to (7, 3) is sqrt(18.25) = 4.272, rounded x10 to 43; the span
        // is 7 x 1.5 s - 250 ms; R is P copied whole. K 0 in tick 3: sqrt(11.25) = 3.354 -> 34,
        // -250 ms.
        TraceCase{"StructuresRealsTimeAndTheSlowTask",
                  {{In{{"SHAPES1.K", 7}}, Out{{"RUNS", "1"},
                                              {"SHAPES1.ROUNDED", "43"},
                                              {"SHAPES1.SPAN_MS", "10250"},
                                              {"SHAPES1.P.X", "3"},
                                              {"SHAPES1.Q.Y", "3"},
                                              {"SHAPES1.R.X", "3"},
                                              {"SHAPES1.R.Y", "1.5"}}},
                   {In{{"SHAPES1.K", 0}}, Out{{"RUNS", "1"}, {"SHAPES1.ROUNDED", "43"}}},
                   {In{}, Out{{"RUNS", "2"},
                              {"SHAPES1.ROUNDED", "34"},
                              {"SHAPES1.SPAN_MS", "-250"},
                              {"SHAPES1.SPAN", "-250"}}},
                   {In{}, Out{{"RUNS", "2"}}},
                   {In{}, Out{{"RUNS", "3"}}}}},
        // In-outs are the caller's variables. Cycle 1, STEP 3: ACC finds X 10 and leaves 13,
        // SW swaps X and Y to 20 and 13; SC doubles VALUES to 2 4 6 and adds each into SUM
        // through its own in-out (0 -> 2 -> 6 -> 12, the last seen 6); KEPT 0 -> 1, LEVEL
        // 0 -> 100; the temporary 5 -> 8; the global SHARED_TOTAL 40 -> 41.
        // Cycle 2, KEPT forced to 7 and LEVEL to 55: ACC finds 20 and leaves 23, swapped to
        // 13 and 23; VALUES 4 8 12, SUM 12 -> 16 -> 24 -> 36; the forced KEPT is read (7) but
        // not written, and LEVEL's forced value is read (55) while the storage behind it keeps
        // 100; the temporary starts again at 5.
        // Cycle 3, STEP -4: ACC finds 13 and leaves 9, swapped to 23 and 9; VALUES 8 16 24,
        // SUM 36 -> 44 -> 60 -> 84; the temporary 5 -> 1.
        TraceCase{
            "InOutsAreTheCallersVariables",
            {{In{{"INOUTS1.STEP", 3}}, Out{{"INOUTS1.ACC.SEEN", "10"},
                                           {"INOUTS1.X", "20"},
                                           {"INOUTS1.Y", "13"},
                                           {"INOUTS1.VALUES[1]", "2"},
                                           {"INOUTS1.VALUES[2]", "4"},
                                           {"INOUTS1.VALUES[3]", "6"},
                                           {"INOUTS1.SUM", "12"},
                                           {"INOUTS1.SC.ADD.SEEN", "6"},
                                           {"INOUTS1.KEPT", "1"},
                                           {"INOUTS1.ON_LEVEL.SEEN", "0"},
                                           {"INOUTS1.LEVEL", "100"},
                                           {"INOUTS1.ON_TEMP.SEEN", "5"},
                                           {"INOUTS1.FROM_TEMP", "8"},
                                           {"SHARED_TOTAL", "41"}}},
             {In{{"INOUTS1.KEPT", 7}, {"INOUTS1.LEVEL", 55}}, Out{{"INOUTS1.ACC.SEEN", "20"},
                                                                  {"INOUTS1.X", "13"},
                                                                  {"INOUTS1.Y", "23"},
                                                                  {"INOUTS1.VALUES[3]", "12"},
                                                                  {"INOUTS1.SUM", "36"},
                                                                  {"INOUTS1.SC.ADD.SEEN", "24"},
                                                                  {"INOUTS1.ON_KEPT.SEEN", "7"},
                                                                  {"INOUTS1.KEPT", "7"},
                                                                  {"INOUTS1.ON_LEVEL.SEEN", "55"},
                                                                  {"INOUTS1.LEVEL", "55"},
                                                                  {"*INOUTS1.LEVEL", "100"},
                                                                  {"INOUTS1.FROM_TEMP", "8"},
                                                                  {"SHARED_TOTAL", "42"}}},
             {In{{"INOUTS1.STEP", -4}}, Out{{"INOUTS1.ACC.SEEN", "13"},
                                            {"INOUTS1.X", "23"},
                                            {"INOUTS1.Y", "9"},
                                            {"INOUTS1.VALUES[1]", "8"},
                                            {"INOUTS1.VALUES[2]", "16"},
                                            {"INOUTS1.VALUES[3]", "24"},
                                            {"INOUTS1.SUM", "84"},
                                            {"INOUTS1.SC.ADD.SEEN", "60"},
                                            {"INOUTS1.KEPT", "7"},
                                            {"*INOUTS1.LEVEL", "100"},
                                            {"INOUTS1.ON_TEMP.SEEN", "5"},
                                            {"INOUTS1.FROM_TEMP", "1"},
                                            {"SHARED_TOTAL", "43"}}}}}),
    [](const ::testing::TestParamInfo<TraceCase>& i) { return std::string(i.param.name); });

// An in-out holds no value of its own, so it has no row: what it names has one (the caller's
// variable, the global) or is a temporary. The blocks' other cells keep theirs.
TEST(TraceInOuts, HaveNoRowsOfTheirOwn) {
    for (const char* path : {"INOUTS1.SHARED", "INOUTS1.ACC.TOTAL", "INOUTS1.SW.A",
                             "INOUTS1.SC.TABLE[1]", "INOUTS1.SC.SUM", "INOUTS1.SC.ADD.TOTAL"}) {
        EXPECT_EQ(rows().count(path), 0u) << path;
    }
    for (const char* path : {"INOUTS1.ACC.STEP", "INOUTS1.ACC.SEEN", "INOUTS1.SW.KEEP",
                             "INOUTS1.SC.ADD.SEEN", "SHARED_TOTAL"}) {
        EXPECT_EQ(rows().count(path), 1u) << path;
    }
}

// The tick and the tasks: 10 ms is the greatest common divisor of the two intervals, and the
// tick count wraps at a multiple of both tasks' periods.
TEST(TraceConfiguration, TickIsTheCommonDivisorOfTheIntervals) {
    EXPECT_EQ(common_ticktime__, 10000000ULL);
    EXPECT_EQ(greatest_tick_count__ % 2, 0u);
    EXPECT_GT(greatest_tick_count__, 0u);
}

}  // namespace
