// application_library_test.cpp - the IEC library's file-local pieces: force-guarded stores, init
// and retain flag rules, TIME arithmetic, the standard functions, TON and R_TRIG.
//
// White-box: this unit compiles its own copy of the library's local functions (the exported
// blocks are left out) and takes the cycle stamp __CURRENT_TIME from the linked testable module.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#define IEC_LIBRARY_LOCAL_ONLY
#include "iec_library.h"

namespace {

// Nanoseconds in one millisecond. It is an int32_t because its products go straight into tv_nsec;
// a factor up to 2147 still fits, and the largest magnitude in the cases below is 1200.
constexpr int32_t kMs = 1000000;

// Compares field by field, not as a length of time: {5, 1000000000} and {6, 0} count as different.
// The arithmetic cases depend on this, since they check which unnormalised form a result is left
// in.
bool same_time(TimeValue a, TimeValue b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Prints both fields raw, so a failure message shows an unnormalised value such as 5 s 1000000000
// ns as it is stored.
std::string show(TimeValue t) {
    return std::to_string(t.tv_sec) + " s " + std::to_string(t.tv_nsec) + " ns";
}

// ---- Force-guarded stores ---------------------------------------------------------------------

TEST(ForceGuardedStore, ForcedCellKeepsItsValueUnforcedCellTakesTheNewOne) {
    // Both cells start with the same value and take the same store, so CELL_FORCE alone decides
    // the different outcome. The extra bits show that neither CELL_DEBUG nor CELL_RETAIN blocks a
    // store.
    TIME_CELL forced{{7, 7}, CELL_FORCE | CELL_DEBUG};
    TIME_CELL plain{{7, 7}, CELL_DEBUG | CELL_RETAIN};
    iec::store(forced, iec::make_time(1, 2));
    iec::store(plain, iec::make_time(1, 2));
    EXPECT_TRUE(same_time(forced.value, {7, 7})) << "forced cell became " << show(forced.value);
    EXPECT_TRUE(same_time(plain.value, {1, 2})) << "unforced cell holds " << show(plain.value);
    EXPECT_EQ(forced.flags, CELL_FORCE | CELL_DEBUG) << "a store must not touch the flags";
    EXPECT_EQ(plain.flags, CELL_DEBUG | CELL_RETAIN) << "a store must not touch the flags";
}

TEST(ForceGuardedStore, StringStoreMovesAll127Bytes) {
    IEC_STRING source;
    auto* src = reinterpret_cast<unsigned char*>(&source);
    for (size_t i = 0; i < sizeof source; ++i) {
        // The first 127 bytes hold 1 to 127. None of them equals the 0xAA (170) that fills the
        // target, so a byte the store leaves out shows up in the comparison wherever it lies.
        src[i] = static_cast<unsigned char>(i + 1);
    }
    STRING_CELL cell;
    std::memset(&cell.value, 0xAA, sizeof cell.value);
    cell.flags = 0;
    iec::store(cell, source);
    EXPECT_EQ(std::memcmp(&cell.value, &source, 127), 0) << "some of the 127 bytes were not copied";

    STRING_CELL forced;
    std::memset(&forced.value, 0xAA, sizeof forced.value);
    forced.flags = CELL_FORCE;
    iec::store(forced, source);
    for (size_t i = 0; i < 127; ++i) {
        // ASSERT rather than EXPECT, so that a store that ignored the force reports the first
        // changed byte and not all 127.
        ASSERT_EQ(reinterpret_cast<unsigned char*>(&forced.value)[i], 0xAA)
            << "forced string changed at byte " << i;
    }
}

TEST(ForceGuardedStore, ForcedTargetSkipsTheFunctionCall) {
    int calls = 0;
    UINT_CELL forced{40, CELL_FORCE};
    // store_result takes a callable instead of a finished value, so the force flag can be tested
    // before the function runs. With an ordinary argument the call would already have happened,
    // along with whatever it writes besides its result, such as ENO.
    iec::store_result(forced, [&] {
        ++calls;
        return IEC_UINT{1};
    });
    EXPECT_EQ(calls, 0) << "the function was called although its target is forced";
    EXPECT_EQ(forced.value, 40);

    UINT_CELL plain{40, 0};
    iec::store_result(plain, [&] {
        ++calls;
        return IEC_UINT{1};
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(plain.value, 1);
}

// ---- Init functions and the retain flag --------------------------------------------------------

// The flags bytes of every cell of a TON, in record order.
std::vector<uint8_t*> ton_flags(TON& t) {
    // The list is kept by hand: a cell added to TON must be added here too, or the init tests pass
    // without looking at it. EN has to stay the cell that the printed offsets are measured from.
    return {&t.EN.flags, &t.ENO.flags,   &t.IN.flags,      &t.PT.flags,  &t.Q.flags,
            &t.ET.flags, &t.PHASE.flags, &t.IN_LAST.flags, &t.NOW.flags, &t.T_START.flags};
}

TEST(InitRetain, RetainTrueMarksEveryCellFalseLeavesFlagsAsTheyWere) {
    // The braces zero the record, so after the init each flags byte must equal CELL_RETAIN
    // exactly, with no other bit left over from the stack.
    TON t{};
    TON_init__(&t, 1);
    for (uint8_t* f : ton_flags(t)) {
        // The number in the message is the distance in bytes from EN's flags to this cell's flags
        // within the record, not an index into the list.
        EXPECT_EQ(*f, CELL_RETAIN) << "cell " << (f - &t.EN.flags) << " after init with retain";
    }
    TON u{};
    for (uint8_t* f : ton_flags(u)) {
        *f = CELL_DEBUG | CELL_FORCE | CELL_RETAIN;
    }
    // Starting with all three bits set shows that a retain argument of 0 means "do not add the
    // bit", not "clear it". A debugger's force or trace mark therefore survives a new init.
    TON_init__(&u, 0);
    for (uint8_t* f : ton_flags(u)) {
        EXPECT_EQ(*f, CELL_DEBUG | CELL_FORCE | CELL_RETAIN)
            << "init with retain FALSE cleared a flag bit";
    }
}

TEST(InitRetain, ForcedCellIsReinitialisedAndStaysForced) {
    TON t{};
    TON_init__(&t, 0);
    // Three forced cells get values that differ from their initial ones. The second init must
    // overwrite them all the same, unlike iec::store, which leaves a forced cell alone; only the
    // flags carry over.
    t.PT = {{9, 5}, CELL_FORCE};
    t.EN = {0, CELL_FORCE | CELL_DEBUG};
    t.PHASE = {2, CELL_FORCE};
    TON_init__(&t, 0);
    EXPECT_TRUE(same_time(t.PT.value, {0, 0})) << "PT holds " << show(t.PT.value);
    EXPECT_EQ(t.EN.value, 1) << "EN starts TRUE even when forced";
    EXPECT_EQ(t.PHASE.value, 0);
    EXPECT_EQ(t.PT.flags, CELL_FORCE);
    EXPECT_EQ(t.EN.flags, CELL_FORCE | CELL_DEBUG);
}

TEST(InitRetain, RTrigMIsRetainedWhateverRetainSays) {
    // M must carry CELL_RETAIN on both passes, while the other four cells follow the argument.
    // Without a retained M, a CLK that stayed TRUE over a restart would be taken for a new rising
    // edge.
    for (IEC_BOOL retain : {IEC_BOOL{0}, IEC_BOOL{1}}) {
        R_TRIG r{};
        R_TRIG_init__(&r, retain);
        const uint8_t others = retain ? CELL_RETAIN : 0;
        EXPECT_EQ(r.M.flags, CELL_RETAIN) << "retain " << int(retain);
        EXPECT_EQ(r.EN.flags, others) << "retain " << int(retain);
        EXPECT_EQ(r.ENO.flags, others) << "retain " << int(retain);
        EXPECT_EQ(r.CLK.flags, others) << "retain " << int(retain);
        EXPECT_EQ(r.Q.flags, others) << "retain " << int(retain);
        EXPECT_EQ(r.EN.value, 1);
        EXPECT_EQ(r.ENO.value, 1);
    }
}

// ---- TIME arithmetic ---------------------------------------------------------------------------

struct TimeCase {
    const char* name;
    bool subtract;
    // The operands and the exact pair of fields expected. For a subtraction the result is a - b.
    TimeValue a, b, expected;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name with a
// failing parameter; without it the parameter would be dumped as raw bytes.
void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeArithmetic : public ::testing::TestWithParam<TimeCase> {};

// Each of the two steps moves at most one second between the fields. For EachStepAppliedOnlyOnce,
// 900 ms - (-1200 ms) gives 2100 ms; one carry leaves {1 s, 1100 ms}, and a loop would wrongly go
// on to {2 s, 100 ms}. The limits are exclusive: exactly 1000000000 ns, of either sign, stays in
// the nanoseconds.
TEST_P(TimeArithmetic, NormalisesInTwoSingleSteps) {
    const TimeCase& c = GetParam();
    const TimeValue got = c.subtract ? iec::time_sub(c.a, c.b) : iec::time_add(c.a, c.b);
    EXPECT_TRUE(same_time(got, c.expected))
        << show(c.a) << (c.subtract ? " - " : " + ") << show(c.b) << ": expected "
        << show(c.expected) << ", got " << show(got);
}

// The mixed-sign cases show the other step. {1, 0} - {0, 1} is first {1, -1} and borrows to {0,
// 999999999}; {0, 200 ms} - {1, 0} is first {-1, 200 ms} and folds to {0, -800 ms}. When both
// fields are negative already, as in {-1, -500 ms}, nothing moves.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeArithmetic,
    ::testing::Values(
        TimeCase{"PlainSum", false, {1, 200 * kMs}, {2, 300 * kMs}, {3, 500 * kMs}},
        TimeCase{
            "ExactlyOneSecondOfNanosStays", false, {5, 500 * kMs}, {0, 500 * kMs}, {5, 1000000000}},
        TimeCase{"CarryAboveOneSecond", false, {1, 600 * kMs}, {0, 500 * kMs}, {2, 100 * kMs}},
        TimeCase{"BorrowFromPositiveSeconds", true, {1, 0}, {0, 1}, {0, 999999999}},
        TimeCase{"NegativeResultKeepsBothFieldsNonPositive",
                 true,
                 {0, 0},
                 {1, 500 * kMs},
                 {-1, -500 * kMs}},
        TimeCase{
            "NegativeSecondsPositiveNanosFolded", true, {0, 200 * kMs}, {1, 0}, {0, -800 * kMs}},
        TimeCase{"ExactlyMinusOneSecondOfNanosStays",
                 false,
                 {0, -500 * kMs},
                 {0, -500 * kMs},
                 {0, -1000000000}},
        TimeCase{"BelowMinusOneSecondBorrows",
                 false,
                 {-1, -600 * kMs},
                 {0, -600 * kMs},
                 {-2, -200 * kMs}},
        TimeCase{
            "EachStepAppliedOnlyOnce", true, {0, 900 * kMs}, {0, -1200 * kMs}, {1, 1100 * kMs}},
        TimeCase{"ElapsedWithinOneSecond", true, {10, 100 * kMs}, {9, 900 * kMs}, {0, 200 * kMs}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Standard functions ------------------------------------------------------------------------

struct StdCase {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each wraps one call,
    // so functions with different operand lists share one table; their common arguments are EN,
    // the ENO pointer and the operand count, in that order.
    int (*call)(IEC_BOOL* eno);  // calls one function with its operands, ENO through eno
    int expected;
    IEC_BOOL expected_eno;
};
void PrintTo(const StdCase& c, std::ostream* os) {
    *os << c.name;
}

class StandardFunctions : public ::testing::TestWithParam<StdCase> {};

TEST_P(StandardFunctions, ResultAndEno) {
    const StdCase& c = GetParam();
    // 0x55 is neither 0 nor 1, so a function that forgets to write ENO fails whichever value the
    // case expects.
    IEC_BOOL eno = 0x55;
    const int got = c.call(&eno);
    EXPECT_EQ(got, c.expected) << "result";
    EXPECT_EQ(eno, c.expected_eno) << "ENO";
}

// The largest and the smallest seconds: their signed 32-bit difference wraps to -1.
constexpr int32_t kMaxSec = 2147483647;
// Written as a subtraction because 2147483648 does not fit a 32-bit int, and the minus sign would
// only be applied after the literal has its type.
constexpr int32_t kMinSec = -2147483647 - 1;

// The count's low 16 bits decide how many operands are read: 0x10002 means 2, so 4 + 5 gives 9 and
// the third operand is ignored. LE_TIME takes each operand as a seconds and nanoseconds pair and
// looks at the nanoseconds only when the seconds are equal: {5, 1000000000} is after {5,
// 999999999} yet before {6, 0}. In the wrap case kMaxSec - kMinSec is -1 in 32 bits, so kMaxSec
// counts as the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardFunctions,
    ::testing::Values(
        StdCase{"AddWrapsModulo65536",
                [](IEC_BOOL* e) -> int { return ADD__UINT__UINT(1, e, 2, 65535u, 1u); }, 0, 1},
        StdCase{"AddThreeOperands",
                [](IEC_BOOL* e) -> int { return ADD__UINT__UINT(1, e, 3, 1000u, 2000u, 30u); },
                3030, 1},
        StdCase{"AddCountOneGivesFirst",
                [](IEC_BOOL* e) -> int { return ADD__UINT__UINT(1, e, 1, 77u, 5u); }, 77, 1},
        StdCase{"AddCountUsesLow16Bits",
                [](IEC_BOOL* e) -> int { return ADD__UINT__UINT(1, e, 0x10002u, 4u, 5u, 9u); }, 9,
                1},
        StdCase{"AddEnFalse", [](IEC_BOOL* e) -> int { return ADD__UINT__UINT(0, e, 2, 4u, 5u); },
                0, 0},
        StdCase{"EqAllEqual",
                [](IEC_BOOL* e) -> int { return EQ__BOOL__UINT(1, e, 3, 9u, 9u, 9u); }, 1, 1},
        StdCase{"EqLastDiffers",
                [](IEC_BOOL* e) -> int { return EQ__BOOL__UINT(1, e, 3, 9u, 9u, 8u); }, 0, 1},
        StdCase{"EqComparesSixteenBits",
                [](IEC_BOOL* e) -> int { return EQ__BOOL__UINT(1, e, 2, 5u, 0x10005u); }, 1, 1},
        StdCase{"EqCountOneIsTrue",
                [](IEC_BOOL* e) -> int { return EQ__BOOL__UINT(1, e, 1, 3u, 4u); }, 1, 1},
        StdCase{"EqEnFalse", [](IEC_BOOL* e) -> int { return EQ__BOOL__UINT(0, e, 2, 3u, 3u); }, 0,
                0},
        StdCase{"AndAllTrue",
                [](IEC_BOOL* e) -> int { return AND__BOOL__BOOL(1, e, 3, 1u, 1u, 1u); }, 1, 1},
        StdCase{"AndNonZeroOperandCountsAsTrue",
                [](IEC_BOOL* e) -> int { return AND__BOOL__BOOL(1, e, 2, 1u, 7u); }, 1, 1},
        StdCase{"AndOneFalse",
                [](IEC_BOOL* e) -> int { return AND__BOOL__BOOL(1, e, 3, 1u, 0u, 1u); }, 0, 1},
        StdCase{"AndCountOneReturnsOperandUnchanged",
                [](IEC_BOOL* e) -> int { return AND__BOOL__BOOL(1, e, 1, 5u, 0u); }, 5, 1},
        StdCase{"AndEnFalse", [](IEC_BOOL* e) -> int { return AND__BOOL__BOOL(0, e, 2, 1u, 1u); },
                0, 0},
        StdCase{"LeEqualValues", [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, 3, 5, 3, 5); }, 1,
                1},
        StdCase{"LeSecondsDecide",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, 1, 0, 0, 999999999); }, 0, 1},
        StdCase{"LeSecondsDecideOtherWay",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, 0, 999999999, 1, 0); }, 1, 1},
        StdCase{"LeNanosDecide",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, 4, 600, 4, 599); }, 0, 1},
        StdCase{"LeUnnormalisedDeadlineNotBeforeSameSecond",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, 5, 1000000000, 5, 999999999); }, 0,
                1},
        StdCase{"LeUnnormalisedDeadlineBeforeNextSecond",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, 5, 1000000000, 6, 0); }, 1, 1},
        StdCase{"LeThreeOperandsFailInMiddle",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 3, 1, 0, 3, 0, 2, 0); }, 0, 1},
        StdCase{"LeThreeOperandsNonDecreasing",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 3, 1, 0, 2, 0, 2, 0); }, 1, 1},
        StdCase{"LeSignedDifferenceWraps",
                [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 2, kMaxSec, 0, kMinSec, 0); }, 1, 1},
        StdCase{"LeCountOneIsTrue", [](IEC_BOOL* e) -> int { return LE_TIME(1, e, 1, 9, 0, 1, 0); },
                1, 1},
        StdCase{"LeEnFalse", [](IEC_BOOL* e) -> int { return LE_TIME(0, e, 2, 1, 0, 2, 0); }, 0,
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// The null pointer is tried with EN TRUE and with EN FALSE, since ENO is written in both
// situations.
TEST(StandardFunctions, NullEnoIsAllowed) {
    EXPECT_EQ(ADD__UINT__UINT(1, nullptr, 2, 2u, 3u), 5);
    EXPECT_EQ(EQ__BOOL__UINT(0, nullptr, 2, 2u, 2u), 0);
    EXPECT_EQ(LE_TIME(1, nullptr, 2, 1, 0, 1, 0), 1);
}

// ---- TON ---------------------------------------------------------------------------------------

// A TON run the way a caller runs it: inputs stored force-guarded, the cycle stamp set by hand.
class TonTest : public ::testing::Test {
  protected:
    // Init with retain 0 leaves EN TRUE, PT zero and phase 0, so a test sets only PT and whatever
    // it wants to force.
    void SetUp() override { TON_init__(&ton, 0); }

    void run(bool in, TimeValue now) {
        // The stamp has to be in place before the body runs, because the body takes NOW from it.
        // It is a global of the linked module and keeps its last value between tests, so each
        // execution sets it anew.
        __CURRENT_TIME = now;
        iec::store(ton.IN, IEC_BOOL{in});
        TON_body__(&ton);
    }

    // Stamp of execution n, 100 ms apart from a start at 1000 s.
    static TimeValue stamp(int n) {
        // Splits n into whole seconds and tenths: n = 17 gives 1001 s 700 ms. The nanoseconds stay
        // at 900 ms or below, so time_add never has to carry here.
        return iec::time_add({1000, 0}, {n / 10, (n % 10) * 100 * kMs});
    }

    TON ton{};
};

// A zeroed IN_LAST makes a TRUE input in the very first execution count as a rise. That execution
// moves phase 0 to 1 and copies NOW into T_START.
TEST_F(TonTest, InTrueInFirstExecutionStartsTiming) {
    ton.PT.value = {4, 0};
    run(true, stamp(0));
    EXPECT_EQ(ton.PHASE.value, 1);
    EXPECT_EQ(ton.Q.value, 0);
    EXPECT_TRUE(same_time(ton.T_START.value, stamp(0))) << show(ton.T_START.value);
    EXPECT_TRUE(same_time(ton.NOW.value, stamp(0))) << show(ton.NOW.value);
    EXPECT_EQ(ton.ENO.value, 1);
}

// The rise and the deadline check belong to different executions: the first only records the
// start. Even a preset of zero therefore needs a second execution before phase 2 and Q.
TEST_F(TonTest, ZeroPresetElapsesInTheExecutionAfterTheRise) {
    ton.PT.value = {0, 0};
    run(true, stamp(0));
    EXPECT_EQ(ton.Q.value, 0) << "Q rose in the execution in which IN rose";
    run(true, stamp(1));
    EXPECT_EQ(ton.Q.value, 1) << "Q did not rise in the next execution";
    EXPECT_EQ(ton.PHASE.value, 2);
}

TEST_F(TonTest, FourSecondsAt100MsStampsElapseInThe40thExecution) {
    ton.PT.value = {4, 0};
    run(true, stamp(0));
    // Execution 39 is 3.9 s after the start and must still be timing; execution 40 is at 4.0 s
    // exactly and must elapse, so the deadline itself counts as reached.
    for (int n = 1; n < 40; ++n) {
        run(true, stamp(n));
        ASSERT_EQ(ton.Q.value, 0) << "Q rose early, in execution " << n;
        ASSERT_TRUE(same_time(ton.ET.value, iec::time_sub(stamp(n), stamp(0))))
            << "execution " << n << ": ET " << show(ton.ET.value);
    }
    run(true, stamp(40));
    EXPECT_EQ(ton.Q.value, 1) << "Q not TRUE in execution 40";
    for (int n = 40; n < 60; ++n) {
        // Execution 40 has already run above. Here only its result is checked, and from 41 on ET
        // must stay at the preset instead of growing with the stamps.
        if (n > 40) {
            run(true, stamp(n));
        }
        ASSERT_EQ(ton.Q.value, 1) << "execution " << n;
        ASSERT_TRUE(same_time(ton.ET.value, {4, 0}))
            << "execution " << n << ": ET " << show(ton.ET.value);
    }
}

// Stamps as PLC_GetTime forms them from a clock at `ms` since 1970: the low 32 bits of the
// seconds (negative to a signed reader from 2038-01-19 03:14:08 on), whole milliseconds.
TimeValue clock_stamp(int64_t ms) {
    // The detour through uint32_t keeps the low 32 bits before they are read as signed:
    // 2147483649700 ms is 2147483649 s, stored as -2147483647, with 700 ms beside it. The clock
    // must not be negative, or the remainder would be negative as well.
    return {static_cast<int32_t>(static_cast<uint32_t>(ms / 1000)),
            static_cast<int32_t>(ms % 1000) * kMs};
}

struct ClockCase {
    const char* name;
    int64_t start_ms;  // the clock at the execution that starts timing
};

// Adds only the parameter interface, because TonTest already derives from testing::Test;
// TestWithParam would bring in a second copy of that base.
class TonOnTheClock : public TonTest, public ::testing::WithParamInterface<ClockCase> {};

// The 4 s preset elapses in the 40th execution at 100 ms stamps wherever the clock stands, also
// when the 32-bit seconds wrap while the timer runs.
TEST_P(TonOnTheClock, FourSecondsElapseInThe40thExecution) {
    const int64_t start = GetParam().start_ms;
    ton.PT.value = {4, 0};
    run(true, clock_stamp(start));
    for (int n = 1; n < 40; ++n) {
        run(true, clock_stamp(start + 100 * n));
        ASSERT_EQ(ton.Q.value, 0) << "Q rose early, in execution " << n;
        ASSERT_TRUE(same_time(ton.ET.value, {n / 10, (n % 10) * 100 * kMs}))
            << "execution " << n << ": ET " << show(ton.ET.value);
    }
    run(true, clock_stamp(start + 4000));
    EXPECT_EQ(ton.Q.value, 1) << "Q not TRUE in execution 40";
    EXPECT_TRUE(same_time(ton.ET.value, {4, 0})) << show(ton.ET.value);
}

// Both wrap cases start 2.3 s before their limit, so the seconds wrap at execution 23, in the
// middle of the 4 s run. At the signed limit they jump from the largest to the smallest value, at
// the unsigned limit from -1 to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, TonOnTheClock,
    ::testing::Values(ClockCase{"In2023", 1700000000300LL},
                      ClockCase{"AcrossTheSignedWrapIn2038", 2147483645700LL},
                      ClockCase{"StartedAfter2038", 2200000000300LL},
                      ClockCase{"AcrossTheUnsignedWrapIn2106", 4294967293700LL}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

// The timer runs on the cycle stamps, which follow the system time: setting the clock back an
// hour while it runs stretches it by the hour.
TEST_F(TonTest, ClockSetBackAnHourStretchesARunningTimerByTheHour) {
    const int64_t start = 1700000000000LL;
    ton.PT.value = {4, 0};
    run(true, clock_stamp(start));
    for (int n = 1; n <= 20; ++n) {
        run(true, clock_stamp(start + 100 * n));
    }
    const int64_t stepped = start + 2000 - 3600000;  // 2 s into the run, the clock goes back
    int executions = 0;
    // The deadline stays at start + 4000 ms while the clock now stands at start - 3598000 ms. The
    // gap of 3602000 ms takes 36020 executions of 100 ms. The bound of 40000 ends the loop if Q
    // never rises.
    for (int64_t t = stepped + 100; ton.Q.value == 0 && executions < 40000; t += 100) {
        run(true, clock_stamp(t));
        ++executions;
    }
    EXPECT_EQ(executions, 36020) << "Q rose after " << executions * 100 << " ms more, expected "
                                 << "the hour and the 2 s left of the preset";
}

TEST_F(TonTest, SingleFalseExecutionResetsAndNextTrueRestartsFromItsNow) {
    ton.PT.value = {1, 0};
    run(true, stamp(0));
    run(true, stamp(5));
    run(false, stamp(6));
    EXPECT_TRUE(same_time(ton.ET.value, {0, 0})) << show(ton.ET.value);
    EXPECT_EQ(ton.Q.value, 0);
    EXPECT_EQ(ton.PHASE.value, 0);
    run(true, stamp(7));
    EXPECT_EQ(ton.PHASE.value, 1);
    EXPECT_TRUE(same_time(ton.T_START.value, stamp(7))) << show(ton.T_START.value);
    // 0.9 s after the second rise but 1.6 s after the first: a timer that had kept the old T_START
    // would already have elapsed here.
    run(true, stamp(16));
    EXPECT_EQ(ton.Q.value, 0) << "timing did not restart at the new rise";
    run(true, stamp(17));
    EXPECT_EQ(ton.Q.value, 1);
}

TEST_F(TonTest, ElapsedTimerKeepsQAndThePresetOfTheMomentOfElapsing) {
    ton.PT.value = {0, 300 * kMs};
    run(true, stamp(0));
    run(true, stamp(3));
    ASSERT_EQ(ton.Q.value, 1);
    // The preset is raised only after the timer has elapsed. In phase 2 neither the deadline nor
    // ET is worked out again, so Q stays TRUE and ET keeps the old 300 ms.
    ton.PT.value = {9, 0};
    for (int n = 4; n < 20; ++n) {
        run(true, stamp(n));
        ASSERT_EQ(ton.Q.value, 1) << "execution " << n;
        ASSERT_TRUE(same_time(ton.ET.value, {0, 300 * kMs})) << show(ton.ET.value);
    }
}

TEST_F(TonTest, EnForcedFalseHoldsStateAndElapsedTimeCountsAfterwards) {
    ton.PT.value = {1, 0};
    run(true, stamp(0));
    run(true, stamp(4));
    ton.EN = {0, CELL_FORCE};
    // The copy is taken after EN is forced, so any difference found later comes from the 25
    // executions with EN FALSE. ENO is the one cell expected to change.
    const TON before = ton;
    for (int n = 5; n < 30; ++n) {
        run(true, stamp(n));
    }
    EXPECT_EQ(ton.ENO.value, 0) << "ENO must read FALSE while EN is FALSE";
    EXPECT_EQ(ton.PHASE.value, before.PHASE.value);
    EXPECT_EQ(ton.Q.value, before.Q.value);
    EXPECT_TRUE(same_time(ton.ET.value, before.ET.value)) << show(ton.ET.value);
    EXPECT_TRUE(same_time(ton.NOW.value, before.NOW.value)) << show(ton.NOW.value);
    // Replacing the whole cell also drops the force flag. T_START still holds stamp 0, so at stamp
    // 30 the timer sees 3 s against a preset of 1 s and elapses at once.
    ton.EN = {1, 0};
    run(true, stamp(30));
    EXPECT_EQ(ton.Q.value, 1) << "the time that passed while disabled did not count";
    EXPECT_EQ(ton.ENO.value, 1);
}

TEST_F(TonTest, ForcedNowStopsTheClock) {
    ton.PT.value = {1, 0};
    ton.NOW = {stamp(3), CELL_FORCE};
    run(true, stamp(0));
    EXPECT_TRUE(same_time(ton.T_START.value, stamp(3)))
        << "timing must start from NOW, got " << show(ton.T_START.value);
    // Writing the field directly gets past the force, as iec::store would not. NOW is then 0.5 s
    // after T_START, while the cycle stamps run on to 4.9 s, far beyond the preset, without any
    // effect.
    ton.NOW.value = stamp(8);
    for (int n = 1; n < 50; ++n) {
        run(true, stamp(n));
    }
    EXPECT_EQ(ton.Q.value, 0) << "deadline compared with the cycle stamp, not the forced NOW";
    EXPECT_TRUE(same_time(ton.ET.value, {0, 500 * kMs})) << show(ton.ET.value);
    // Stamp 13 is T_START (stamp 3) plus the 1 s preset, the first value of NOW that reaches the
    // deadline.
    ton.NOW.value = stamp(13);
    run(true, stamp(50));
    EXPECT_EQ(ton.Q.value, 1) << "forced NOW at the deadline did not elapse the timer";
}

TEST_F(TonTest, UnnormalisedDeadlineComparesCorrectly) {
    ton.PT.value = {0, 500 * kMs};
    // 500 ms + 500 ms is exactly one second of nanoseconds, which time_add does not carry. This
    // only works because the comparison settles equal seconds by nanoseconds: 1000000000 is above
    // 999000000 at 5.999 s, and at 6 s the seconds alone decide.
    run(true, {5, 500 * kMs});  // deadline 5 s 1000000000 ns
    run(true, {5, 999 * kMs});
    EXPECT_EQ(ton.Q.value, 0) << "deadline of 5 s + 1e9 ns is not before 5.999 s";
    run(true, {6, 0});
    EXPECT_EQ(ton.Q.value, 1) << "deadline of 5 s + 1e9 ns is at 6 s";
}

TEST_F(TonTest, ForcedQAndPhaseZeroWithInLastTrueChangeNothing) {
    ton.PT.value = {0, 0};
    ton.Q = {0, CELL_FORCE};
    run(true, stamp(0));
    run(true, stamp(1));
    EXPECT_EQ(ton.PHASE.value, 2);
    EXPECT_EQ(ton.Q.value, 0) << "forced Q was assigned";
    // Starting needs a rise of IN and not just phase 0 with IN TRUE. IN_LAST is TRUE here, so the
    // timer stays idle and T_START keeps the first stamp.
    ton.PHASE.value = 0;  // as the debugger would set it, with IN and IN_LAST TRUE
    run(true, stamp(2));
    EXPECT_EQ(ton.PHASE.value, 0) << "phase 0 with IN_LAST TRUE must not start timing";
    EXPECT_TRUE(same_time(ton.ET.value, {0, 0})) << show(ton.ET.value);
    EXPECT_TRUE(same_time(ton.T_START.value, stamp(0))) << show(ton.T_START.value);
}

// ---- R_TRIG ------------------------------------------------------------------------------------

struct EdgeCase {
    const char* name;
    // The value M holds before the first execution, as if it had been retained from an earlier
    // run.
    bool restored_m;
    std::vector<int> clk;
    // Expected Q for each execution. It is read with the index of clk, so it must be at least as
    // long.
    std::vector<int> q;
};
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class RTrigTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RTrigTest, QIsTrueForOneExecutionPerRisingEdge) {
    const EdgeCase& c = GetParam();
    R_TRIG r{};
    R_TRIG_init__(&r, 0);
    // Set after the init, so that the init cannot overwrite it.
    r.M.value = c.restored_m ? 1 : 0;
    for (size_t i = 0; i < c.clk.size(); ++i) {
        iec::store(r.CLK, IEC_BOOL(c.clk[i]));
        R_TRIG_body__(&r);
        EXPECT_EQ(r.Q.value, c.q[i]) << "execution " << i;
        // M ends each execution equal to CLK, which makes it the previous input for the next one.
        EXPECT_EQ(r.M.value, c.clk[i] ? 1 : 0) << "execution " << i;
    }
}

// Q is CLK and not the old M. With M restored as TRUE, the inputs 1, 1, 0, 1 give 0, 0, 0, 1: the
// first TRUE is no edge, and only the fall at the third execution lets the fourth count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTrigTest,
    ::testing::Values(
        EdgeCase{"FromInit", false, {0, 1, 1, 0, 1, 0, 0, 1}, {0, 1, 0, 0, 1, 0, 0, 1}},
        EdgeCase{"ClkTrueInFirstExecution", false, {1, 1, 0, 1}, {1, 0, 0, 1}},
        EdgeCase{"RestoredMSuppressesFirstEdge", true, {1, 1, 0, 1}, {0, 0, 0, 1}},
        EdgeCase{"RestoredMWithClkFalseIsNoEdge", true, {0, 1}, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RTrig, EnFalseChangesOnlyEno) {
    R_TRIG r{};
    R_TRIG_init__(&r, 0);
    r.CLK.value = 1;
    R_TRIG_body__(&r);
    ASSERT_EQ(r.Q.value, 1);
    // EN goes FALSE in the same execution in which CLK falls. An enabled block would clear Q and M
    // here; both staying 1 shows that the body stops after writing ENO.
    r.EN.value = 0;
    r.CLK.value = 0;
    R_TRIG_body__(&r);
    EXPECT_EQ(r.ENO.value, 0);
    EXPECT_EQ(r.Q.value, 1) << "Q changed with EN FALSE";
    EXPECT_EQ(r.M.value, 1) << "M changed with EN FALSE";
}

}  // namespace
