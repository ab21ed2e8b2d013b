// lifecycle_hostile_test.cpp - what a host and the platform can hand the lifecycle of the counter
// module: stopPLC after a start that failed at each step, a second start while it runs, stops
// from several threads at once, a timer wait that fails, and real signals to the cycle thread.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using namespace counter_test;
using testing_support::CountingTimer;
using testing_support::eventually;
using testing_support::FailingSemaphores;
using testing_support::FakeClock;
using testing_support::read_shared;
#ifndef _WIN32
using testing_support::task_ids;
#endif
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

// ---- stopPLC after a start that failed ---------------------------------------------------

enum class Failure { kSemaphore, kTimer, kThread, kWriter, kNeverStarted, kStoppedTwice };

struct StartCase {
    const char* name;
    Failure failure;
    int semaphore;  // for kSemaphore: which one (0 debug_sem ... 3 python_wait_sem)
    int start_result;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class StopAfterFailedStart : public ::testing::TestWithParam<StartCase> {};

// Whatever a start left behind, stopPLC returns, closes every handle that exists, and leaves a
// module that starts and runs again; until that stop, a further start returns 1 at once. A start
// whose thread could not be created still reports success (the thread is not examined), but no
// cycle runs and the stop does not wait for one. A start whose retain writer could not be
// created says so and runs its cycles; no file is written, and the log says once that the saves
// fail.
TEST_P(StopAfterFailedStart, StopReturnsAndTheNextStartRuns) {
    const StartCase& c = GetParam();
    ScopedWorkDir dir;
    {
        SeamGuard seam;
        FailingSemaphores::failing() = c.semaphore;
        seam.calls().semaphore_create = FailingSemaphores::create;
        if (c.failure == Failure::kTimer) {
            seam.calls().timer_create = testing_support::no_timer;
        }
        if (c.failure == Failure::kThread) {
            seam.calls().thread_create = testing_support::no_thread;
        }
        if (c.failure == Failure::kWriter) {
            seam.calls().worker_create = testing_support::no_thread;
        }
        const uint32_t warnings = GetLogCount(1);
        ::testing::internal::CaptureStdout();
        if (c.failure == Failure::kStoppedTwice) {
            ASSERT_EQ(startPLC(0, nullptr), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopPLC();
        } else if (c.failure != Failure::kNeverStarted) {
            EXPECT_EQ(startPLC(0, nullptr), c.start_result);
        }
        if (c.failure != Failure::kNeverStarted && c.failure != Failure::kStoppedTwice) {
            // The start is in effect until the stop: another start refuses and creates nothing.
            const int made = FailingSemaphores::made().load();
            EXPECT_EQ(startPLC(0, nullptr), 1) << "a second start before the stop";
            EXPECT_EQ(FailingSemaphores::made().load(), made)
                << "the second start created semaphores";
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        const uint32_t tick = read_shared(__tick);
        if (c.failure == Failure::kThread) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(__tick, tick) << "no cycle without a thread";
        }
        if (c.failure == Failure::kWriter) {
            EXPECT_EQ(out.rfind("startPLC CreateThread retain writer error: ", 0), 0u) << out;
            EXPECT_TRUE(eventually([&] { return read_shared(__tick) > 5; })) << "the cycles run";
            stopPLC();
            EXPECT_FALSE(std::filesystem::exists(rb_file)) << "nothing saved without a writer";
            // Level 1 also carries the cycle monitor's overrun notes on a loaded machine.
            const std::vector<std::string> logged = reference::log_messages(1, warnings);
            EXPECT_EQ(std::count(logged.begin(), logged.end(),
                                 std::string("RETAIN save failed - previous values kept") + '\0'),
                      1)
                << "the saves failing, said once";
        } else {
            stopPLC();
            EXPECT_EQ(__tick, tick) << "a stop without a cycle thread runs no cycle";
        }
    }
    for (CM_HANDLE h :
         {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
        EXPECT_EQ(h, nullptr) << "a handle is left after the stop";
    }

    ASSERT_EQ(startPLC(0, nullptr), 0);
    const uint32_t from = read_shared(__tick);
    const bool runs = eventually([&] { return read_shared(__tick) > from + 5; });
    stopPLC();
    EXPECT_TRUE(runs) << "no cycles after the restart";
    EXPECT_TRUE(whole_retain_file(saved_file(rb_file), {}, kValueArea)) << "the final cycle saved";
}

INSTANTIATE_TEST_SUITE_P(Table, StopAfterFailedStart,
                         ::testing::Values(StartCase{"DebugSem", Failure::kSemaphore, 0, 1},
                                           StartCase{"DebugWaitSem", Failure::kSemaphore, 1, 1},
                                           StartCase{"PythonSem", Failure::kSemaphore, 2, 1},
                                           StartCase{"PythonWaitSem", Failure::kSemaphore, 3, 1},
                                           StartCase{"Timer", Failure::kTimer, -1, 1},
                                           StartCase{"ThreadNotCreated", Failure::kThread, -1, 0},
                                           StartCase{"WriterNotCreated", Failure::kWriter, -1, 0},
                                           StartCase{"NeverStarted", Failure::kNeverStarted, -1, 0},
                                           StartCase{"StoppedTwice", Failure::kStoppedTwice, -1,
                                                     0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lifecycle: a second start, concurrent and repeated stops -----------------------------------

// A start while the module runs returns 1 and touches nothing: no second cycle thread, timer or
// semaphore, no new init of the program or the retain state, nothing printed. The stop then runs
// exactly one final cycle, after which no cycle runs.
TEST_F(HandDriven, SecondStartWhileRunningReturnsOneAndTouchesNothing) {
    start();
    cycle(1500);
    const ModuleBytes before = ModuleBytes::take();
    const CM_HANDLE handles[] = {debug_sem,       debug_wait_sem, python_sem,
                                 python_wait_sem, PLC_timer,      PLC_thread};
    const uint32_t tick = __tick;
    seam_.calls().timer_set = CountingTimer::set;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(CountingTimer::count().load(), 0) << "the timer was armed again";
    EXPECT_TRUE(ModuleBytes::take() == before) << "the second start changed the module";
    const CM_HANDLE after[] = {debug_sem,       debug_wait_sem, python_sem,
                               python_wait_sem, PLC_timer,      PLC_thread};
    EXPECT_TRUE(std::equal(std::begin(handles), std::end(handles), std::begin(after)))
        << "a handle was replaced";

    stop();
    EXPECT_EQ(__tick, tick + 1) << "one final cycle, of one cycle thread";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(__tick, tick + 1) << "a cycle ran after stopPLC returned";
    EXPECT_TRUE(whole_retain_file(saved_file(rb_file), {}, kValueArea));
    EXPECT_TRUE(whole_retain_file(saved_file(rb_file_bckp), {}, kValueArea));
}

struct StopsCase {
    const char* name;
    int threads;  // calling stopPLC at once
    int rounds;   // starts, each ended so
};

void PrintTo(const StopsCase& c, std::ostream* os) {
    *os << c.name;
}

class ConcurrentStops : public ::testing::TestWithParam<StopsCase> {};

// Several threads call stopPLC at once on a running module: one performs the stop, the others
// return once it is done, and none hangs. Each call returns with the stop complete: every handle
// closed, the final cycle run and its save whole. A further stop returns at once, and the module
// starts again.
TEST_P(ConcurrentStops, OneStopsTheOthersReturnWhenItIsDone) {
    const StopsCase& c = GetParam();
    ScopedWorkDir dir;
    common_ticktime__ = 5000000;
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        const uint32_t from = read_shared(__tick);
        ASSERT_TRUE(eventually([&] { return read_shared(__tick) >= from + 2; }));

        std::atomic<int> ready{0};
        std::atomic<int> returned{0};
        std::atomic<int> returned_early{0};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < c.threads; ++i) {
            stoppers.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < c.threads) {
                    std::this_thread::yield();
                }
                stopPLC();
                const bool done = std::atomic_ref<CM_HANDLE>(PLC_thread).load() == nullptr &&
                                  std::atomic_ref<CM_HANDLE>(PLC_timer).load() == nullptr &&
                                  ForceSaveRetainReq() == 1;
                returned_early.fetch_add(done ? 0 : 1);
                returned.fetch_add(1);
            });
        }
        if (!eventually([&] { return returned.load() == c.threads; })) {
            // The stops hang; joining them, or the exit that would stop the module, would too.
            ADD_FAILURE() << returned.load() << " of " << c.threads
                          << " stopPLC calls returned in 10 s";
            std::fflush(stdout);
            std::_Exit(1);
        }
        for (std::thread& t : stoppers) {
            t.join();
        }
        EXPECT_EQ(returned_early.load(), 0) << "stopPLC returned before the stop was done";
        for (CM_HANDLE h :
             {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
            EXPECT_EQ(h, nullptr) << "a handle is left after the stops";
        }
        const uint32_t tick = __tick;
        EXPECT_TRUE(whole_retain_file(saved_file(rb_file), {}, kValueArea));
        stopPLC();
        EXPECT_EQ(__tick, tick) << "a repeated stop ran a cycle";
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrentStops,
                         ::testing::Values(StopsCase{"TwoThreadsTwentyTimes", 2, 20},
                                           StopsCase{"EightThreadsThreeTimes", 8, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lifecycle: a wait for the timer that fails ----------------------------------------------

constexpr char kWaitFailedPrefix[] = "Cycle timer wait failed (";

std::string wait_failed(uint32_t code) {
    return std::string(kWaitFailedPrefix) + std::to_string(code) + ") - cycles stopped";
}

// Waits up to 10 s until __tick has not moved for 100 ms; false if it kept moving.
bool ticks_settle() {
    uint32_t seen = read_shared(__tick);
    for (int still = 0, i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint32_t now = read_shared(__tick);
        still = now == seen ? still + 1 : 0;
        seen = now;
        if (still >= 10) {
            return true;
        }
    }
    return false;
}

// A timer wait that plays a script of results, each failure with the error code that
// last_error then gives; past the script's end, the real wait on the real timer (or the last
// step over and over). The first wait holds until the test lets it go, so that the start has
// seen the thread begin.
struct WaitStep {
    platform::TimerWait result;
    uint32_t error;
};
std::vector<WaitStep> g_wait_script;
bool g_wait_repeat_last = false;
std::atomic<bool> g_wait_go{false};
std::atomic<size_t> g_waits{0};
// As the platform's, the error code is the calling thread's: the retain writer's file calls on
// their own thread see their own errors.
thread_local uint32_t t_wait_error = 0;

platform::TimerWait play_wait_script(platform::Handle timer, uint64_t* periods) {
    while (!g_wait_go.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t i = g_waits.fetch_add(1);
    if (i >= g_wait_script.size()) {
        if (!g_wait_repeat_last) {
            return platform::native_calls.timer_wait(timer, periods);
        }
        i = g_wait_script.size() - 1;
    }
    const WaitStep& step = g_wait_script[i];
    if (step.result == platform::TimerWait::kExpired) {
        *periods = 1;
    } else {
        t_wait_error = step.error;
    }
    return step.result;
}
uint32_t script_last_error() {
    return t_wait_error != 0 ? t_wait_error : platform::native_calls.last_error();
}

struct WaitFailureCase {
    const char* name;
    std::vector<WaitStep> script;
    bool repeat_last;
    uint32_t cycles;   // cycles the cycle thread runs before the stop, a final one included
    uint32_t failure;  // error code of the one message; 0: no message, the cycles go on
};

void PrintTo(const WaitFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerWaitFailure : public HandDriven,
                         public ::testing::WithParamInterface<WaitFailureCase> {};

constexpr WaitStep kExpiry{platform::TimerWait::kExpired, 0};
constexpr WaitStep try_again(uint32_t e) {
    return WaitStep{platform::TimerWait::kTryAgain, e};
}
constexpr WaitStep failed(uint32_t e) {
    return WaitStep{platform::TimerWait::kFailed, e};
}

// A wait that fails for a passing cause is made again, and the cycles go on without a word; one
// that fails for good, or keeps failing for a passing cause for about a second (1000 waits in a
// row), ends the cycle thread as a stop does, final cycle and save included, and says so once:
// one line on the console and one level-0 message, each with the platform's error code. The
// later stopPLC runs no further cycle and says nothing more.
TEST_P(TimerWaitFailure, IsRetriedOrEndsTheCyclesWithOneMessage) {
    const WaitFailureCase& c = GetParam();
    g_wait_script = c.script;
    g_wait_repeat_last = c.repeat_last;
    seam_.calls().timer_wait = play_wait_script;
    seam_.calls().last_error = script_last_error;
    const uint32_t level0 = GetLogCount(0);
    ::testing::internal::CaptureStdout();
    start();
    // Read as the cycle thread writes it (atomically) until the thread has ended.
    const auto tick_now = [] { return read_shared(__tick); };
    const uint32_t from = tick_now();
    g_wait_go.store(true);
    ASSERT_TRUE(eventually([&] { return tick_now() >= from + c.cycles; }))
        << "only " << tick_now() - from << " cycles";
    ASSERT_TRUE(ticks_settle());
    const uint32_t ran = tick_now() - from;
    const bool ended = ForceSaveRetainReq() == 1;
    const std::vector<std::string> logged = reference::log_messages(0, level0);
    stop();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(ran, c.cycles);
    if (c.failure == 0) {
        EXPECT_FALSE(ended) << "the cycle thread ended";
        EXPECT_EQ(out, "");
        EXPECT_TRUE(logged.empty()) << logged.front();
        EXPECT_EQ(__tick - from, c.cycles + 1) << "the stop's final cycle";
        return;
    }
    EXPECT_TRUE(ended) << "the cycle thread goes on after a failure for good";
    EXPECT_EQ(out, wait_failed(c.failure) + "\n");
    EXPECT_EQ(logged, std::vector<std::string>{wait_failed(c.failure) + '\0'});
    EXPECT_EQ(__tick - from, c.cycles) << "stopPLC ran a cycle after the thread had ended";
    EXPECT_TRUE(whole_retain_file(saved_file(rb_file), {}, kValueArea)) << "the final cycle's save";
    if (c.repeat_last) {
        EXPECT_EQ(g_waits.load(), c.script.size() - 1 + 1000)
            << "waits made before the failure counted for good";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerWaitFailure,
    ::testing::Values(
        WaitFailureCase{"FailsForGood", {kExpiry, kExpiry, kExpiry, failed(5)}, false, 4, 5},
        WaitFailureCase{"FailsForGoodAtOnce", {failed(9)}, false, 1, 9},
        WaitFailureCase{"PassingFailuresAreWaitedThrough",
                        {try_again(12), try_again(11), kExpiry, try_again(12), kExpiry},
                        false,
                        2,
                        0},
        WaitFailureCase{"PassingFailureThatLasts", {kExpiry, try_again(12)}, true, 2, 12}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// ---- Real interruptions of the cycle thread's sleep --------------------------------------------

long voluntary_switches_of(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string status(std::istreambuf_iterator<char>(in), {});
    const size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 24);
}

// The cycle thread: of the threads that are not among `before`, the one that wakes most often
// (once per cycle) over 200 ms. 0 when no new thread exists.
int cycle_thread_id(const std::vector<int>& before) {
    std::vector<std::pair<int, long>> fresh;
    for (int tid : task_ids()) {
        if (std::find(before.begin(), before.end(), tid) == before.end()) {
            fresh.emplace_back(tid, voluntary_switches_of(tid));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int best = 0;
    long most = -1;
    for (const auto& [tid, then] : fresh) {
        const long woken = voluntary_switches_of(tid) - then;
        if (then >= 0 && woken > most) {
            best = tid;
            most = woken;
        }
    }
    return best;
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) {
    g_interruptions.fetch_add(1);
}

// Signals that a host's own handler catches, without SA_RESTART, sent to the cycle thread while
// it sleeps to its next due time (every one interrupts the sleep, EINTR): a passing failure of
// the wait, slept through; the cycles go on at their pace and nothing is said. (strace fails a
// system call for every thread of the process alike, and the host's and the retain writer's
// sleeps make the same call, so the failures for good are shown through the seam.)
TEST(TimerWaitInterrupted, BySignalsToTheCycleThreadGoesOnWithoutAWord) {
    ScopedWorkDir dir;
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    common_ticktime__ = 2000000;
    const uint32_t level0 = GetLogCount(0);
    const std::vector<int> before = task_ids();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const int tid = cycle_thread_id(before);
    const uint32_t from = read_shared(__tick);
    for (int i = 0; tid != 0 && i < 300; ++i) {
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    const bool going_on = eventually([&] { return read_shared(__tick) >= from + 150; });
    const bool still_cycling = ForceSaveRetainReq() == 0;
    stopPLC();
    const std::string out = ::testing::internal::GetCapturedStdout();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_NE(tid, 0) << "the cycle thread was not found";
    EXPECT_GE(g_interruptions.load(), 100) << "the signals did not reach the cycle thread";
    EXPECT_TRUE(going_on) << "the cycles stopped";
    EXPECT_TRUE(still_cycling) << "the cycle thread ended";
    EXPECT_EQ(out.find(kWaitFailedPrefix), std::string::npos) << out;
    EXPECT_TRUE(reference::log_messages(0, level0).empty());
}
#endif  // _WIN32

}  // namespace
