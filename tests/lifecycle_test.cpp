// lifecycle_test.cpp - start, stop, the cycle sequence and the failure table of the runtime core.
//
// White-box: links the testable module, whose platform table lets a test make a semaphore or the
// timer fail, stand in for the timer's waits, or watch the cycle thread's clock samples.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "control_module.h"
#include "cycle_stamps.h"
#include "platform_seam.h"
#include "test_support.h"

using testing_support::CycleStamps;
using testing_support::FailingSemaphores;
using testing_support::read_shared;
using testing_support::RecordingTimer;
using testing_support::SeamGuard;

namespace {

// ---- Failure table of startPLC --------------------------------------------------------------

uint32_t fixed_error() {
    // The same number appears in each message the table below expects, so the printed text can be
    // compared whole, whatever error the platform last recorded.
    return 1450;
}

// One row makes one creation step of startPLC fail. The message is the complete console output
// expected, so an extra line from a later step would fail the test too.
struct StartFailure {
    const char* name;
    int fail_semaphore;  // index of the semaphore that fails, -1 for none
    bool fail_timer;
    const char* message;
    int created_before;  // semaphores that exist after the failure
};

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

// The failing call is chosen through the seam before the start. The test then checks the outcome,
// the output and the handles, and ends with a stop, which has to cope with a partly created set of
// handles.
TEST_P(StartFailureTest, PrintsMessageReturnsOneAndKeepsWhatWasCreated) {
    const StartFailure& c = GetParam();
    SeamGuard seam;
    // The timer row passes -1 here, which matches no semaphore, so all four are created and the
    // start gets as far as the timer.
    FailingSemaphores::failing() = c.fail_semaphore;
    seam.calls().semaphore_create = FailingSemaphores::create;
    seam.calls().last_error = fixed_error;
    if (c.fail_timer) {
        seam.calls().timer_create = testing_support::no_timer;
    }

    ::testing::internal::CaptureStdout();
    int result = startPLC(0, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, c.message);
    // The order is that of the table's fail_semaphore index, so a position can be compared with
    // created_before. When python_sem (2) fails, positions 0 and 1 must hold handles, and 2 and 3
    // must be null.
    CM_HANDLE sems[] = {debug_sem, debug_wait_sem, python_sem, python_wait_sem};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sems[i] != nullptr, i < c.created_before) << "semaphore " << i;
    }
    EXPECT_EQ(PLC_thread, nullptr) << "no cycle thread after a failed start";
    // A start does not reset __tick, as the restart test below shows, so this zero relies on the
    // tick being zero when the test begins.
    EXPECT_EQ(__tick, 0u);
    stopPLC();  // closes whatever exists; must not hang or crash
    EXPECT_EQ(debug_sem, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureTest,
    ::testing::Values(StartFailure{"debug_sem", 0, false,
                                   "startPLC CreateSemaphore debug_sem error: 1450\n", 0},
                      StartFailure{"debug_wait_sem", 1, false,
                                   "startPLC CreateSemaphore debug_wait_sem error: 1450\n", 1},
                      StartFailure{"python_sem", 2, false,
                                   "startPLC CreateSemaphore python_sem error: 1450\n", 2},
                      StartFailure{"python_wait_sem", 3, false,
                                   "startPLC CreateSemaphore python_wait_sem error: 1450\n", 3},
                      StartFailure{"timer", -1, true, "CreateWaitableTimer failed (1450)\n", 4}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// Refuses every setting, so the timer exists but its arming is reported as failed.
bool refusing_timer_set(platform::Handle, int64_t, uint32_t) {
    return false;
}

// Unlike a timer that cannot be created, one that cannot be armed is not fatal: the start prints
// the error, still returns 0 and leaves a cycle thread, which the stop then has to end.
TEST(StartTest, RefusedTimerSettingIsReportedAndTheThreadStillStarts) {
    SeamGuard seam;
    seam.calls().timer_set = refusing_timer_set;
    seam.calls().last_error = fixed_error;
    ::testing::internal::CaptureStdout();
    int result = startPLC(0, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "SetWaitableTimer failed (1450)\n");
    EXPECT_NE(PLC_thread, nullptr);
    stopPLC();
}

// ---- Timer settings -------------------------------------------------------------------------

struct TimerCase {
    const char* name;
    int64_t delay_ns;
    uint64_t period_ns;
    // The delay divided by 100, cut towards zero: 199 ns gives 1, and -5000 ns gives -50. The sign
    // is kept.
    int64_t due_100ns;
    // The period in whole milliseconds, cut rather than rounded, and held between 1 and
    // 2147483647.
    uint32_t period_ms;
};

class SetTimerTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(SetTimerTest, ConvertsDelayAndPeriod) {
    const TimerCase& c = GetParam();
    SeamGuard seam;
    seam.calls().timer_set = RecordingTimer::set;
    PLC_SetTimer(c.delay_ns, c.period_ns);
    EXPECT_EQ(RecordingTimer::last().due_100ns, c.due_100ns);
    EXPECT_EQ(RecordingTimer::last().period_ms, c.period_ms);
}

// A period of 999999 ns would cut to 0 ms and is raised to 1, while 1999999 ns also gives 1 and
// 108750000 ns gives 108. The huge period is 1000000000000 ms before the limit is applied; a plain
// cut to 32 bits would give an unrelated, shorter period.
INSTANTIATE_TEST_SUITE_P(
    Table, SetTimerTest,
    ::testing::Values(TimerCase{"zero", 0, 0, 0, 1}, TimerCase{"negative", -5000, 999999, -50, 1},
                      TimerCase{"negative_ms", -1000000, 1000000, -10000, 1},
                      TimerCase{"below_100ns_and_2ms", 199, 1999999, 1, 1},
                      TimerCase{"hundred_ms", 100000000, 100000000, 1000000, 100},
                      TimerCase{"fractional_ms", 78750000, 108750000, 787500, 108},
                      // A period longer than the platform's millisecond count holds stays long.
                      TimerCase{"huge_period", 0, 1000000000000000000ULL, 0, 2147483647u}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// The zero is replaced in common_ticktime__ itself, not just in the timer setting. The recorded
// due time of 10000 units of 100 ns is also 1 ms, so the first expiry comes one period after
// arming.
TEST(InitTest, ZeroTickTimeBecomesOneMillisecondAndArmsAOneMillisecondTimer) {
    SeamGuard seam;
    seam.calls().timer_set = RecordingTimer::set;
    common_ticktime__ = 0;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    EXPECT_EQ(common_ticktime__, 1000000u);
    EXPECT_EQ(RecordingTimer::last().period_ms, 1u);
    EXPECT_EQ(RecordingTimer::last().due_100ns, 10000);
    stopPLC();
}

// ---- Tick wrapping --------------------------------------------------------------------------

struct TickCase {
    const char* name;
    // Loaded into greatest_tick_count__; 0 means no modulus, so the tick runs through the full
    // 32-bit range.
    uint32_t modulus;
    uint32_t start;
    // The expected __tick after each __run. Its length also sets how many cycles the test runs.
    std::vector<uint32_t> seen;
};

class TickTest : public ::testing::TestWithParam<TickCase> {};

// Cycles are run by direct calls on the test's own thread. No start is made, so __tick can be read
// and written plainly here.
TEST_P(TickTest, WrapsByTheModulus) {
    const TickCase& c = GetParam();
    greatest_tick_count__ = c.modulus;
    __tick = c.start;
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < c.seen.size(); ++i) {
        __run();
        seen.push_back(__tick);
    }
    EXPECT_EQ(seen, c.seen);
}

// With modulus 3 the tick goes 1, 2, 0 and does not reach 3; with modulus 1 it stays 0. Without a
// modulus, 0xFFFFFFFF is followed by 0 through ordinary unsigned overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, TickTest,
    ::testing::Values(TickCase{"modulus_3", 3, 0, {1, 2, 0, 1, 2, 0}},
                      TickCase{"no_modulus", 0, 0, {1, 2, 3, 4}},
                      TickCase{"modulus_1", 1, 0, {0, 0, 0}},
                      TickCase{"wraps_at_2_32", 0, 0xFFFFFFFEu, {0xFFFFFFFFu, 0, 1}}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return info.param.name; });

// ---- The cycle thread: waits, the final cycle, shutdown flag --------------------------------

// A timer that expires a fixed number of times, then reports the stop request; each cycle's
// clock sample records the shutdown flag that the cycle runs with.
std::atomic<int> g_expiries_left{0};
// Has no lock: watching_clock appends to it away from the control thread, and the test reads it
// after stopPLC has returned.
std::vector<int32_t> g_shutdown_seen;
// Raised by each wait and cleared by the first sample that follows it off the control thread, so
// one cycle records one entry however many samples it takes.
std::atomic<bool> g_next_sample_is_stamp{false};
// The thread that calls startPLC and stopPLC. Its own clock samples must not use up the mark meant
// for the cycle thread, so this is set before the start.
std::thread::id g_control_thread;

// Replaces the timer wait with a countdown. Starting at 5, fetch_sub returns 5, 4, 3, 2 and 1,
// which gives five expiries; the sixth call sees 0 and goes on to hold the thread.
platform::TimerWait counted_wait(platform::Handle, uint64_t* periods) {
    // Set before the outcome is known, so that the cycle following a stop request is recorded like
    // the others.
    g_next_sample_is_stamp = true;
    if (g_expiries_left.fetch_sub(1) > 0) {
        *periods = 1;
        return platform::TimerWait::kExpired;
    }
    // Hold the cycle thread until stopPLC has asked, as a real timer would.
    while (g_expiries_left.load() > -1000) {
        // The spent countdown stands just below zero, well above the -1000 limit, so the loop
        // lasts until stop_counted drops it far beneath.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return platform::TimerWait::kStopRequested;
}

// The large negative value does two jobs: it releases a wait that is holding, and it makes a later
// wait report the stop even if expiries were left.
void stop_counted(platform::Handle) {
    g_expiries_left.store(-100000);
}

// Passes every sample on to the real clock and just observes on the way. The thread check stands
// before the exchange, so a sample on the control thread leaves the mark untouched.
void watching_clock(platform::ClockSample* out) {
    // The first sample after a wait is the cycle's stamp; later ones (log, retain) are not.
    if (std::this_thread::get_id() != g_control_thread && g_next_sample_is_stamp.exchange(false)) {
        // ForceSaveRetainReq is read here as a view of the shutdown flag at the moment the cycle
        // takes its stamp.
        g_shutdown_seen.push_back(ForceSaveRetainReq());
    }
    platform::native_calls.clock_sample(out);
}

// Five scripted expiries and one stop must give six cycles. Sampling the flag inside each of them
// shows which cycle ran with it set, which a look after the stop could not tell.
TEST(CycleThreadTest, StopRunsExactlyOneFinalCycleWithShutdownSet) {
    SeamGuard seam;
    g_control_thread = std::this_thread::get_id();
    g_expiries_left = 5;
    seam.calls().timer_wait = counted_wait;
    seam.calls().timer_request_stop = stop_counted;
    seam.calls().clock_sample = watching_clock;

    ASSERT_EQ(startPLC(0, nullptr), 0);
    // Waits up to about 2 s for the cycles. The sixth wait holds the thread, so the tick cannot
    // run past 5 before the stop and the exact comparison below is stable.
    for (int i = 0; i < 2000 && read_shared(__tick) < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(read_shared(__tick), 5u) << "five expiries give five cycles";
    stopPLC();

    std::vector<int32_t> expected = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(g_shutdown_seen, expected) << "one final cycle, the only one with PLC_shutdown 1";
    EXPECT_EQ(read_shared(__tick), 6u);
    EXPECT_EQ(ForceSaveRetainReq(), 1) << "stays 1 after the final cycle";
    EXPECT_EQ(PLC_thread, nullptr);
    EXPECT_EQ(PLC_timer, nullptr);
}

// Each run adds three cycles and a final one. Round 1 waits for tick 3 and ends at 4; round 2
// waits for 7 and ends at 8, which it could not reach if a start reset the tick.
TEST(CycleThreadTest, TickGoesOnAcrossARestartAndShutdownReturnsToZero) {
    SeamGuard seam;
    g_control_thread = std::this_thread::get_id();
    seam.calls().timer_wait = counted_wait;
    seam.calls().timer_request_stop = stop_counted;
    for (uint32_t round = 1; round <= 2; ++round) {
        // Must be set again before each start: the previous stop left the countdown far below
        // zero, and the first wait would report a stop at once.
        g_expiries_left = 3;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        for (int i = 0; i < 2000 && read_shared(__tick) < round * 4 - 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // This carries weight in round 2, because the first stop left the flag at 1.
        EXPECT_EQ(ForceSaveRetainReq(), 0) << "a new cycle thread clears PLC_shutdown";
        stopPLC();
        EXPECT_EQ(read_shared(__tick), round * 4) << "three cycles and the final one per run";
    }
}

TEST(CycleThreadTest, FirstCycleComesOnePeriodAfterStart) {
    common_ticktime__ = 200000000;  // 200 ms
    // Taken before the start, so the time measured includes the start itself and cannot come out
    // shorter than the real wait.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    while (read_shared(__tick) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto first = std::chrono::steady_clock::now() - start;
    stopPLC();
    // The lower limit leaves 50 ms of the 200 ms period for timer and clock tolerance; the upper
    // one merely allows for a busy machine.
    EXPECT_GE(first, std::chrono::milliseconds(150)) << "the first cycle must not come at once";
    EXPECT_LT(first, std::chrono::seconds(3));
    EXPECT_NE(__CURRENT_TIME.tv_sec, 0) << "each cycle stamps __CURRENT_TIME";
}

// Making a thread can take milliseconds: with the process's memory locked its whole stack is
// faulted in then. The start makes the cycle thread before it arms the timer, so that this time
// passes before the first period rather than in it. Here making the thread takes 500 ms and a
// period is 200 ms; arming first would leave the first cycle two periods missed.
platform::Handle slow_thread_create(platform::ThreadBody body) {
    // The delay comes before the real creation, so startPLC is held up for the whole time and no
    // cycle thread exists meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return platform::native_calls.thread_create(body);
}

TEST(CycleThreadTest, ASlowThreadStartMissesNoPeriodBeforeTheFirstCycle) {
    SeamGuard seam;
    seam.calls().thread_create = slow_thread_create;
    common_ticktime__ = 200000000;  // 200 ms
    ASSERT_EQ(startPLC(0, nullptr), 0);
    CycleStats s{};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops at the first statistics that show a cycle, so overruns are judged as near the start as
    // possible. A nonzero return from GetCycleStats also ends the loop, and the check on the cycle
    // count then fails.
    while (GetCycleStats(&s) == 0 && s.cycles == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopPLC();
    ASSERT_GE(s.cycles, 1u) << "no cycle within 10 s";
    EXPECT_EQ(s.overruns, 0u) << "periods missed before the first cycle";
}

// The gaps between the cycles' stamps over a second: typically the 20 ms period, in a clock
// that may tick in steps of 15.6 ms (Windows), and whatever single gaps a loaded machine makes.
TEST(CycleThreadTest, CyclesComeOncePerPeriod) {
    SeamGuard seam;
    // Hooks in through the seam, so it has to exist before the start for the first stamps to be
    // caught.
    CycleStamps stamps(seam);
    common_ticktime__ = 20000000;  // 20 ms
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Taken before the stop, because the final cycle runs when the stop is asked for and not on a
    // period; its gap would not belong here.
    const std::vector<int64_t> gaps = stamps.gaps(0, stamps.count());
    stopPLC();
    // A second holds about 50 periods of 20 ms. Ten is a low floor that still gives a meaningful
    // median on a slow machine.
    ASSERT_GE(gaps.size(), 10u) << "cycles stopped; gaps (ms): " << CycleStamps::text(gaps);
    const int64_t median = CycleStamps::median(gaps);
    // With a clock stepping by 15.6 ms, a 20 ms period shows up as gaps of about 15 or 31 ms. The
    // limits of 10 and 35 admit both but reject cycles at half or double the period.
    EXPECT_GT(median, 10) << "gaps between cycle stamps (ms): " << CycleStamps::text(gaps);
    EXPECT_LT(median, 35) << "gaps between cycle stamps (ms): " << CycleStamps::text(gaps);
}

// ---- Semaphore wrappers ---------------------------------------------------------------------

class StartedModule : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ULL factors keep the product in 64 bits; 3600000000000 does not fit in 32.
        common_ticktime__ = 3600ULL * 1000000000ULL;  // no cycle comes by itself
        ASSERT_EQ(startPLC(0, nullptr), 0);
    }
    void TearDown() override { stopPLC(); }
};

// Entry depends on two things, the __DEBUG flag and the free semaphore. The steps vary one at a
// time, to show that each alone is enough to refuse.
TEST_F(StartedModule, DebugSectionIsEnteredOnlyWithSnapshotsOn) {
    __DEBUG = 0;
    EXPECT_EQ(TryEnterDebugSection(), 0);
    // A direct try on the semaphore, where 0 means it was obtained. This proves that the refused
    // entry above did not keep it, and LeaveDebugSection then gives it back.
    EXPECT_EQ(platform::semaphore_wait(debug_sem, false), 0) << "left free when snapshots off";
    LeaveDebugSection();

    // With argument 0 the flag goes on and the host holds the section until resumeDebug. The
    // refusal that follows therefore comes from the semaphore, not from the flag.
    suspendDebug(0);
    EXPECT_EQ(__DEBUG, 1);
    EXPECT_EQ(TryEnterDebugSection(), 0) << "held by the host: the try fails without waiting";
    resumeDebug();
    EXPECT_EQ(TryEnterDebugSection(), 1);
    LeaveDebugSection();

    // With argument 1 the flag goes off, so this time the try is refused by the flag.
    suspendDebug(1);
    EXPECT_EQ(__DEBUG, 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
}

// Notices do not add up: two transfers before a wait leave a single one. A host that falls behind
// gets one wake-up, not a backlog.
TEST_F(StartedModule, TwoTransfersGiveOneNoticeAndTheNextWaitBlocks) {
    // Written plainly, which works because the fixture's one-hour period keeps the cycle thread
    // from changing it meanwhile.
    __tick = 7;
    InitiateDebugTransfer();
    InitiateDebugTransfer();
    uint32_t tick = 0;
    EXPECT_EQ(WaitDebugData(&tick), 0);
    EXPECT_EQ(tick, 7u);

    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        uint32_t t = 0;
        WaitDebugData(&t);
        returned = true;
    });
    // Gives the waiter time to start and to return if it wrongly could; without the pause the
    // check might pass before the thread had even called the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << "the second notice was lost; the wait must block";
    // Supplies the notice that the waiter is blocked on. Without it the join below would hang.
    InitiateDebugTransfer();
    waiter.join();
    EXPECT_TRUE(returned.load());
}

// The lock is not recursive: a second try from the thread that holds it gives 0. LockPython is
// called after the unlock, since here it would otherwise wait for its own thread.
TEST_F(StartedModule, PythonLockIsTriedAndWaited) {
    EXPECT_EQ(TryLockPython(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    LockPython();
    EXPECT_EQ(TryLockPython(), 0);
    UnLockPython();
    // Commands are released twice before anyone waits, and the wait that follows must return 0
    // without blocking.
    UnBlockPythonCommands();
    UnBlockPythonCommands();
    EXPECT_EQ(WaitPythonCommands(), 0);
}

// After a stop, the waiting calls return 1 instead of blocking, and the try calls return 0 as if
// the lock were taken. A host thread that calls late therefore gets an answer and does not hang.
TEST(StoppedModuleTest, WaitsAfterStopFailPromptly) {
    common_ticktime__ = 3600ULL * 1000000000ULL;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    stopPLC();
    uint32_t tick = 99;
    __tick = 3;
    EXPECT_EQ(WaitDebugData(&tick), 1);
    EXPECT_EQ(WaitPythonCommands(), 1);
    EXPECT_EQ(TryLockPython(), 0);
    EXPECT_EQ(TryEnterDebugSection(), 0);
}

// Covers a host already blocked in the wait when the stop comes. It must get a normal result of 0
// with a tick, unlike a wait begun after the stop, which gives 1.
TEST(StoppedModuleTest, WaiterIsReleasedByStopWithTheCurrentTick) {
    common_ticktime__ = 3600ULL * 1000000000ULL;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    uint32_t tick = 99;
    int result = -1;
    std::thread waiter([&] { result = WaitDebugData(&tick); });
    // Lets the waiter reach its wait before the stop; arriving afterwards, it would get the result
    // of a stopped module.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopPLC();
    // The join also makes result and tick, plain variables written by the waiter, fit to read
    // here.
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tick, __tick) << "the final notice carries the tick of the final cycle";
}

// ---- Compare-exchange and the clock ---------------------------------------------------------

TEST(CompareExchangeTest, ThirtyTwoBitSwapsOnlyOnMatchAndReturnsOld) {
    volatile int32_t word = 5;
    // The expected value 4 does not match, so the word stays 5. Both this call and the successful
    // one return 5: a caller detects success by comparing the returned value with the one it
    // expected.
    EXPECT_EQ(AtomicCompareExchange(&word, 4, 9), 5);
    EXPECT_EQ(word, 5);
    EXPECT_EQ(AtomicCompareExchange(&word, 5, 9), 5);
    EXPECT_EQ(word, 9);
}

TEST(CompareExchangeTest, SixtyFourBitComparesBothHalves) {
    volatile int64_t word = (int64_t{7} << 32) | 3;
    // Differs from the word in the upper 32 bits alone, so a comparison of just the lower half
    // would wrongly swap.
    int64_t other_high = (int64_t{8} << 32) | 3;
    EXPECT_EQ(AtomicCompareExchange64(&word, other_high, 1), (int64_t{7} << 32) | 3);
    EXPECT_EQ(word, (int64_t{7} << 32) | 3) << "a differing high half stores nothing";
    EXPECT_EQ(AtomicCompareExchange64(&word, (int64_t{7} << 32) | 3, 42), (int64_t{7} << 32) | 3);
    EXPECT_EQ(word, 42);
}

// Four threads each add 1 to both halves 20000 times through a retry loop. Both halves must end at
// 80000; a torn read or a lost update would leave a different total.
TEST(CompareExchangeTest, SixtyFourBitIsAtomicAgainstItself) {
    // Some 32-bit platforms align a 64-bit integer to 4 bytes only, hence the explicit 8. Being
    // static, it can be used in the threads' lambda without a capture.
    alignas(8) static volatile int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                int64_t old;
                do {
                    // Exchanging 0 for 0 changes nothing whatever the counter holds, so this
                    // serves as an atomic 64-bit read. If another thread gets in before the next
                    // exchange, that one returns a different value and the loop reads again.
                    old = AtomicCompareExchange64(&counter, 0, 0);
                } while (AtomicCompareExchange64(&counter, old, old + (int64_t{1} << 32) + 1) !=
                         old);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, (int64_t{80000} << 32) + 80000);
}

void clock_at_999(platform::ClockSample* out) {
    out->seconds = 1234567;
    out->millitm = 999;
    out->timezone = 0;
    out->dstflag = 0;
}

// The largest millisecond value, 999, becomes 999000000 ns, still below one second. The module's
// timetmp must show the same sample as the returned time.
TEST(ClockTest, MillisecondsBecomeNanosecondsOfOneSample) {
    SeamGuard seam;
    seam.calls().clock_sample = clock_at_999;
    TimeValue now{};
    PLC_GetTime(&now);
    EXPECT_EQ(now.tv_sec, 1234567);
    EXPECT_EQ(now.tv_nsec, 999000000);
    EXPECT_EQ(timetmp.time, 1234567);
    EXPECT_EQ(timetmp.millitm, 999);
}

// Set by the test before each PLC_GetTime call, which then receives exactly this sample.
platform::ClockSample g_fed_sample{};
void clock_fed(platform::ClockSample* out) {
    *out = g_fed_sample;
}

// PLC_GetTime leaves timetmp alone while a sample matches the one it holds: timetmp must still
// follow every sample that differs in any field, within one millisecond too (a new zone or
// daylight-saving flag), and after the clock was set back.
TEST(ClockTest, TimetmpFollowsEverySampleThatDiffersInAnyField) {
    SeamGuard seam;
    seam.calls().clock_sample = clock_fed;
    // The second entry repeats the first, and the next four each change one field: daylight
    // saving, zone, milliseconds, seconds. After that come a double change, a clock set back, a
    // time before 1970, and zero.
    const platform::ClockSample steps[] = {
        {1000, 5, 0, 0},   {1000, 5, 0, 0},  {1000, 5, 0, 1}, {1000, 5, -60, 1}, {1000, 6, -60, 1},
        {1001, 6, -60, 1}, {1001, 6, 60, 0}, {1000, 5, 0, 0}, {-1, 999, 0, 0},   {0, 0, 0, 0},
    };
    for (const platform::ClockSample& step : steps) {
        g_fed_sample = step;
        TimeValue now{};
        PLC_GetTime(&now);
        EXPECT_EQ(timetmp.time, static_cast<int32_t>(step.seconds)) << "at " << step.seconds;
        EXPECT_EQ(timetmp.millitm, step.millitm) << "at " << step.seconds;
        EXPECT_EQ(timetmp.timezone, step.timezone) << "at " << step.seconds;
        EXPECT_EQ(timetmp.dstflag, step.dstflag) << "at " << step.seconds;
        // The milliseconds are widened to 32 bits before the multiplication; the largest product,
        // 999000000, fits.
        EXPECT_EQ(now.tv_nsec, int32_t{step.millitm} * 1000000);
    }
}

// One 64-bit clock value and the two numbers expected from it: 2147570048500 ms gives 2147570048 s
// and, from the remaining 500 ms, 500000000 ns.
struct WideClockCase {
    const char* name;
    int64_t clock_ms;  // the platform's 64-bit wall clock
    uint32_t seconds;  // the stamp's seconds, read as unsigned
    int32_t nanoseconds;
};

class WideClockTest : public ::testing::TestWithParam<WideClockCase> {};

// The stamp, timetmp and a log record carry the low 32 bits of the 64-bit seconds: read as
// unsigned they are the time until 2106, across 2038-01-19 03:14:08 where a signed reader sees
// them turn negative.
TEST_P(WideClockTest, StampSecondsAreTheLow32BitsOfTheClock) {
    const WideClockCase& c = GetParam();
    SeamGuard seam;
    testing_support::FakeClock::install(seam.calls());
    testing_support::FakeClock::set(c.clock_ms);
    TimeValue now{};
    PLC_GetTime(&now);
    EXPECT_EQ(static_cast<uint32_t>(now.tv_sec), c.seconds);
    EXPECT_EQ(now.tv_nsec, c.nanoseconds);
    EXPECT_EQ(static_cast<uint32_t>(timetmp.time), c.seconds);

    // The count before the message is written is the index its record will get, so that very
    // record can be read back below.
    const uint32_t index = GetLogCount(2);
    ASSERT_EQ(LogMessage(2, "stamped", 7), 1);
    uint32_t tick = 0, sec = 0, nsec = 0;
    // A null buffer of size 0 asks for no text: the call still returns the message length, 7, and
    // fills in the tick and the time.
    ASSERT_EQ(GetLogMessage(2, index, nullptr, 0, &tick, &sec, &nsec), 7u);
    EXPECT_EQ(sec, c.seconds) << "the log record's seconds";
    EXPECT_EQ(nsec, static_cast<uint32_t>(c.nanoseconds));
}

// The rows stand on both sides of 2147483648, where the signed field turns negative, and end at
// 4294967295, the last second that 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, WideClockTest,
    ::testing::Values(
        WideClockCase{"LastSecondOfTheSignedRange", 2147483647999LL, 2147483647u, 999000000},
        WideClockCase{"FirstSecondPastIt", 2147483648000LL, 2147483648u, 0},
        WideClockCase{"ADayPastIt", 2147570048500LL, 2147570048u, 500000000},
        WideClockCase{"LastSecondOfTheUnsignedRange", 4294967295001LL, 4294967295u, 1000000}),
    [](const ::testing::TestParamInfo<WideClockCase>& info) { return info.param.name; });

// Runs without a seam, so the real platform clock is compared with the C++ library's. The two are
// read one after the other and both give whole seconds, hence the tolerance of 2 s.
TEST(ClockTest, RealClockIsNearTheSystemTime) {
    TimeValue now{};
    PLC_GetTime(&now);
    auto system = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_NEAR(static_cast<double>(now.tv_sec), static_cast<double>(system), 2.0);
    EXPECT_EQ(now.tv_nsec % 1000000, 0) << "millisecond resolution";
    EXPECT_LT(now.tv_nsec, 1000000000);
}

}  // namespace
