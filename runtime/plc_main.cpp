// plc_main.cpp - the runtime core of the control module.
//
// Lifecycle (startPLC / stopPLC), the cycle thread and its timer, the sequence of one cycle,
// the cycle's time stamp, the semaphore wrappers and compare-exchange primitives. Beside it:
// tick_align.cpp, log.cpp, retain.cpp, plc_debugger.cpp and py_ext.cpp, one mechanism each.
// The cycle thread never waits for a semaphore here: it only tries and releases, and it takes
// no lock to log (the log reserves with a hardware compare-exchange). Atomic64CS guards only
// the exported AtomicCompareExchange64, for the hosts that call it.
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>

#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"
#include "seqlock.h"

// ---- Module state ---------------------------------------------------------------------------

extern "C" {
CM_EXTERN char* PLC_ID = nullptr;
CM_EXTERN uint32_t __tick = 0;
CM_EXTERN TimeValue __CURRENT_TIME = {0, 0};
CM_EXTERN CM_HANDLE PLC_timer = nullptr;
CM_EXTERN CM_HANDLE PLC_thread = nullptr;
CM_EXTERN int32_t PLC_shutdown = 0;
CM_EXTERN uint8_t __DEBUG = 0;
CM_EXTERN CM_TIMEB timetmp = {0, 0, 0, 0};
CM_EXTERN CM_CRITICAL_SECTION Atomic64CS;
CM_EXTERN CM_HANDLE debug_sem = nullptr;
CM_EXTERN CM_HANDLE debug_wait_sem = nullptr;
CM_EXTERN CM_HANDLE python_sem = nullptr;
CM_EXTERN CM_HANDLE python_wait_sem = nullptr;
}

namespace {

int32_t init_level = 0;
uint32_t __debug_tick = 0;

// The cycle stamp's sequence count: the cycle thread writes __CURRENT_TIME under it, so that a
// reader on another thread takes seconds and nanoseconds of one stamp without making the cycle
// thread wait.
Seqlock g_current_time_lock;

// timetmp's sequence count: any thread may take a clock sample. The one that makes the count odd
// writes its sample; another that finds it odd skips the copy rather than wait, so timetmp
// always holds one whole sample. With it, the key of the sample timetmp holds (timetmp_key),
// written in the same write. Every logging thread reads the key; the pair has a cache line of
// its own, which only a new millisecond writes.
struct alignas(64) TimetmpGuard {
    Seqlock lock;
    std::atomic<uint64_t> key{0};
};
TimetmpGuard g_timetmp;

// A sample's key: its 32-bit seconds, its milliseconds, its zone offset and daylight-saving flag
// (its low five bits: it is 0 or 1) in one word, so that whether timetmp already holds a sample's
// millisecond is one load and one comparison. Zero is no key: a sample always has bit 0 set.
uint64_t timetmp_key(const platform::ClockSample& t) {
    return (uint64_t{static_cast<uint32_t>(t.seconds)} << 32) |
           (uint64_t{t.millitm & 0x3FFu} << 22) |
           (uint64_t{static_cast<uint16_t>(t.timezone)} << 6) |
           (uint64_t{static_cast<uint16_t>(t.dstflag) & 0x1Fu} << 1) | 1u;
}

// Exported handles are written by the control thread and read by host threads.
CM_HANDLE load_handle(CM_HANDLE& h) {
    return std::atomic_ref<CM_HANDLE>(h).load(std::memory_order_acquire);
}
void store_handle(CM_HANDLE& h, CM_HANDLE v) {
    std::atomic_ref<CM_HANDLE>(h).store(v, std::memory_order_release);
}

uint32_t last_error_code() {
    return platform::last_error();
}

// A wait for the timer that failed for good ends the cycles: the thread runs its final cycle
// and ends, and says why once, on the console and at level 0 of the log, with the platform's
// error code, so that a host sees why its task stopped.
void report_wait_failure() {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "Cycle timer wait failed (%d) - cycles stopped",
                                static_cast<int>(last_error_code()));
    std::printf("%s\n", text);
    std::fflush(stdout);
    LogMessage(0, text, static_cast<uint32_t>(n) + 1);  // with its NUL, as the runtime's own
}

// Waits in a row that fail for a passing cause (each after a pause of the platform's) before the
// failure counts as one for good: about a second.
constexpr int kTimerWaitRetries = 1000;

// The timer's period for a period in nanoseconds: whole milliseconds, at least 1, and at most
// what the platform's signed 32-bit millisecond count holds (held there instead of wrapping to
// a short period).
uint64_t timer_period_ms(uint64_t period_ns) {
    const uint64_t ms = period_ns < 1000000 ? 1 : period_ns / 1000000;
    return ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : ms;
}

// Set by the cycle thread once its stack is touched and it is about to wait for the timer.
std::atomic<bool> g_cycle_thread_ready{false};

// The stack the cycles run on, touched before the timer is armed: the first cycles then take no
// page fault for it, and where the process locks its memory the pages are locked already
// rather than faulted in and locked while the first periods pass. Far more than a cycle uses.
constexpr size_t kCycleStackPrefault = 64 * 1024;

[[gnu::noinline]] uint8_t prefault_cycle_stack() {
    volatile uint8_t stack[kCycleStackPrefault];
    for (size_t i = 0; i < kCycleStackPrefault; i += 512) {
        stack[i] = 0;
    }
    return stack[0];
}

// How long startPLC gives a new cycle thread to get ready before it arms the timer anyway.
constexpr int kCycleThreadReadyWaitMs = 2000;

// Prints a failure with the platform's last-error code and makes it visible at once.
void report_failure(const char* format) {
    std::printf(format, static_cast<int>(last_error_code()));
    std::fflush(stdout);
}

// Writes the cycle stamp so that readers on other threads see one whole stamp.
void publish_current_time(const TimeValue& now) {
    g_current_time_lock.write(__CURRENT_TIME, now);
}

// Start and stop hold this lock while they run, so that a second start, or stops from several
// threads at once, find the module in one state or the other. The cycle thread never takes it.
CM_CRITICAL_SECTION g_lifecycle_cs;
// True from a startPLC (whether it succeeded or not) until the stopPLC that closes what it
// created. Guarded by g_lifecycle_cs.
bool g_started = false;

void stop_started_module();

// How long unloading waits for host threads to leave the module's blocking calls. The stop has
// woken each of them by then, so they are out within microseconds; only a thread that cannot
// run (stopped by a signal or a debugger) takes longer, and no wait would help it.
constexpr uint32_t kUnloadWaitMs = 2000;

// Waits, a bounded time, until no host thread is inside a blocking call; says so once when one
// still is when the time is up. A thread counts itself out in the last instructions it runs
// here, before its return; one more pause after the last has left lets a thread that was
// preempted right there run those few instructions before the code goes.
void wait_for_blocking_callers() {
    bool waited_for_one = false;
    for (uint32_t waited = 0;; ++waited) {
        const int32_t inside = g_threads_in_blocking_calls.load(std::memory_order_seq_cst);
        if (inside <= 0) {
            break;
        }
        if (waited == kUnloadWaitMs) {
            std::printf("Unload: %d host thread(s) still inside the module\n",
                        static_cast<int>(inside));
            std::fflush(stdout);
            return;
        }
        waited_for_one = true;
        platform::sleep_ms(1);
    }
    if (waited_for_one) {
        platform::sleep_ms(1);
    }
}

// Module constructor and destructor: the critical sections live from load to unload, so the
// message log works before startPLC and after stopPLC. Where the platform lets the module be
// unloaded with its cycle thread running (dlclose), the destructor first stops the module as
// stopPLC would, final save included, so that the thread does not run on in code that is gone.
// Then it waits for the host threads that the stop (this one or the host's own) woke in a
// blocking call to leave it, except when the process ends and the platform has ended them.
__attribute__((constructor)) void corvane_dll_init() {
    platform::cs_init(&Atomic64CS);
    platform::cs_init(&g_lifecycle_cs);
}
__attribute__((destructor)) void corvane_dll_destroy() {
    if (platform::kUnloadStopsCycleThread) {
        stop_started_module();
    }
    if (!platform::unload_at_process_exit()) {
        wait_for_blocking_callers();
    }
    platform::cs_destroy(&g_lifecycle_cs);
    platform::cs_destroy(&Atomic64CS);
}

}  // namespace

std::atomic<int32_t> g_threads_in_blocking_calls{0};

TimeValue read_current_time() {
    return g_current_time_lock.read(__CURRENT_TIME);
}

// ---- Compare-exchange and time stamps -------------------------------------------------------

extern "C" {

// A null word stores nothing; the result then differs from expected, so the exchange reads as
// failed to a caller that compares them.
CM_EXTERN int32_t AtomicCompareExchange(volatile int32_t* word, int32_t expected,
                                        int32_t replacement) {
    if (word == nullptr) {
        return ~expected;
    }
    return platform::compare_exchange32(word, expected, replacement);
}

// Atomic with respect to every other call of this function, through Atomic64CS. Plain readers
// of the word may see a half-written value; the log's readers guard against that themselves.
CM_EXTERN int64_t AtomicCompareExchange64(volatile int64_t* word, int64_t expected,
                                          int64_t replacement) {
    if (word == nullptr) {
        return ~expected;
    }
    platform::cs_enter(&Atomic64CS);
    int64_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (old == expected) {
        __atomic_store_n(word, replacement, __ATOMIC_RELAXED);
    }
    platform::cs_leave(&Atomic64CS);
    return old;
}

// One clock sample gives both fields of the result, so concurrent callers never mix samples.
// The 32-bit seconds of the stamp and of timetmp are the low 32 bits of the 64-bit sample: read
// as unsigned they are the seconds since 1970 until 2106, and past 2038 they only look negative
// to a signed reader. A null now has nowhere to take the stamp: nothing is done.
CM_EXTERN void PLC_GetTime(TimeValue* now) {
    if (now == nullptr) {
        return;
    }
    platform::ClockSample wide;
    platform::clock_sample(&wide);
    // Most calls fall in the millisecond of the sample timetmp already holds: reading its key
    // leaves the shared line shared, where writing timetmp would pull it to every logging thread
    // in turn. (Comparing the record itself, copied out under the count, cost as much as the
    // clock read: its narrow fields defeat store-to-load forwarding.)
    const uint64_t key = timetmp_key(wide);
    if (g_timetmp.key.load(std::memory_order_relaxed) != key) {
        const CM_TIMEB sample = {static_cast<int32_t>(static_cast<uint32_t>(wide.seconds)),
                                 wide.millitm, wide.timezone, wide.dstflag};
        g_timetmp.lock.try_write(timetmp, sample, g_timetmp.key, key);
    }
    now->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(wide.seconds));
    now->tv_nsec = static_cast<int32_t>(wide.millitm) * 1000000;
}

CM_EXTERN int ForceSaveRetainReq(void) {
    return std::atomic_ref<int32_t>(PLC_shutdown).load(std::memory_order_acquire);
}

// ---- Semaphore wrappers ---------------------------------------------------------------------

// Takes the debug section without waiting; keeps it only while snapshots are on.
CM_EXTERN int TryEnterDebugSection(void) {
    CM_HANDLE sem = load_handle(debug_sem);
    if (platform::semaphore_wait(sem, false) == 0) {
        if (std::atomic_ref<uint8_t>(__DEBUG).load(std::memory_order_relaxed) != 0) {
            return 1;
        }
        platform::semaphore_release(sem);
    }
    return 0;
}

CM_EXTERN void LeaveDebugSection(void) {
    platform::semaphore_release(load_handle(debug_sem));
}

// disable 0: snapshots on and the section kept until resumeDebug; else snapshots off.
CM_EXTERN int suspendDebug(int disable) {
    const InsideBlockingCall inside;
    CM_HANDLE sem = load_handle(debug_sem);
    platform::semaphore_wait(sem, true);
    std::atomic_ref<uint8_t>(__DEBUG).store(disable ? 0 : 1, std::memory_order_relaxed);
    if (disable) {
        platform::semaphore_release(sem);
    }
    return 0;
}

CM_EXTERN void resumeDebug(void) {
    std::atomic_ref<uint8_t>(__DEBUG).store(1, std::memory_order_relaxed);
    platform::semaphore_release(load_handle(debug_sem));
}

// The semaphore orders the tick copy before the waiter's read of it.
CM_EXTERN void InitiateDebugTransfer(void) {
    std::atomic_ref<uint32_t>(__debug_tick).store(current_tick(), std::memory_order_relaxed);
    platform::semaphore_release(load_handle(debug_wait_sem));
}

// Waits for a snapshot notice; a null tick waits all the same and only stores nothing.
CM_EXTERN int WaitDebugData(uint32_t* tick) {
    const InsideBlockingCall inside;
    int res = platform::semaphore_wait(load_handle(debug_wait_sem), true);
    if (tick != nullptr) {
        *tick = std::atomic_ref<uint32_t>(__debug_tick).load(std::memory_order_relaxed);
    }
    return res == 0 ? 0 : 1;
}

CM_EXTERN int WaitPythonCommands(void) {
    const InsideBlockingCall inside;
    return platform::semaphore_wait(load_handle(python_wait_sem), true) == 0 ? 0 : 1;
}

CM_EXTERN void UnBlockPythonCommands(void) {
    platform::semaphore_release(load_handle(python_wait_sem));
}

CM_EXTERN int TryLockPython(void) {
    return platform::semaphore_wait(load_handle(python_sem), false) == 0 ? 1 : 0;
}

CM_EXTERN void LockPython(void) {
    const InsideBlockingCall inside;
    platform::semaphore_wait(load_handle(python_sem), true);
}

CM_EXTERN void UnLockPython(void) {
    platform::semaphore_release(load_handle(python_sem));
}

// ---- Lifecycle and cycle --------------------------------------------------------------------

// Arms the cycle timer: the delay as a signed count of 100 ns units (zero or less: at once),
// the period in whole milliseconds, at least 1. Periods beyond what the platform's signed
// 32-bit millisecond count holds are held at its largest value instead of wrapping to a short
// period. The cycle monitor learns the schedule the timer follows from the clock read just
// before it is armed.
CM_EXTERN void PLC_SetTimer(int64_t delay_ns, uint64_t period_ns) {
    int64_t due_100ns = delay_ns / 100;
    const uint64_t period_ms = timer_period_ms(period_ns);
    const int64_t armed_ns = platform::monotonic_ns();
    if (!platform::timer_set(load_handle(PLC_timer), due_100ns, static_cast<uint32_t>(period_ms))) {
        report_failure("SetWaitableTimer failed (%d)\n");
        return;
    }
    cycle_monitor_schedule(armed_ns + (due_100ns > 0 ? due_100ns * 100 : 0), period_ms * 1000000);
}

CM_EXTERN int __init(int argc, char** argv) {
    init_level = 0;
    if (common_ticktime__ == 0) {
        common_ticktime__ = 1000000;
    }
    config_init__();
    __init_debug();
    init_level = 1;
    return __init_py_ext(argc, argv);
}

// One cycle's work after its stamp: count, Python exchange, task, debug and retain, wake-up.
CM_EXTERN void __run(void) {
    uint32_t tick = current_tick() + 1;
    if (greatest_tick_count__ != 0) {
        tick %= greatest_tick_count__;
    }
    std::atomic_ref<uint32_t>(__tick).store(tick, std::memory_order_relaxed);
    __retrieve_py_ext();
    config_run__(tick);
    __publish_debug();
    __publish_py_ext();
}

CM_EXTERN void __cleanup(void) {
    if (init_level > 0) {
        __cleanup_py_ext();
    }
    __cleanup_debug();
}

CM_EXTERN void PLC_timer_notify(void) {
    TimeValue now;
    PLC_GetTime(&now);
    publish_current_time(now);
    __run();
}

// The cycle thread: one cycle per expiry; the stop request ends the wait and the cycle that
// follows it, run with PLC_shutdown set, is the last one. A wait that failed for a passing cause
// is made again (up to kTimerWaitRetries in a row); one that failed for good ends the thread the
// same way, after its message. The cycle monitor measures each
// cycle from the end of its wait to the end of its work.
CM_EXTERN unsigned int PlcLoop(void* unused) {
    (void)unused;
    std::atomic_ref<int32_t> shutdown(PLC_shutdown);
    shutdown.store(0, std::memory_order_release);
    (void)prefault_cycle_stack();
    g_cycle_thread_ready.store(true, std::memory_order_release);
    CM_HANDLE timer = load_handle(PLC_timer);
    int failures_in_a_row = 0;
    for (;;) {
        uint64_t periods = 0;
        CycleMark mark{};
        const platform::TimerWait wait = platform::timer_wait(timer, &periods);
        if (wait == platform::TimerWait::kTryAgain && ++failures_in_a_row < kTimerWaitRetries) {
            continue;
        }
        if (wait == platform::TimerWait::kExpired) {
            failures_in_a_row = 0;
            mark = cycle_monitor_wake(periods);
        } else {
            if (wait != platform::TimerWait::kStopRequested) {
                report_wait_failure();
            }
            shutdown.store(1, std::memory_order_release);
        }
        PLC_timer_notify();
        cycle_monitor_done(mark);
        if (shutdown.load(std::memory_order_acquire) != 0) {
            return 0;
        }
    }
}

}  // extern "C"

namespace {

// The steps of a start, in order. A failed step releases nothing that earlier steps created.
int start_module(int argc, char** argv) {
    std::setlocale(LC_NUMERIC, "C");

    struct Step {
        CM_HANDLE* handle;
        int initial;
        const char* failure;
    };
    const Step semaphores[] = {
        {&debug_sem, 1, "startPLC CreateSemaphore debug_sem error: %d\n"},
        {&debug_wait_sem, 0, "startPLC CreateSemaphore debug_wait_sem error: %d\n"},
        {&python_sem, 1, "startPLC CreateSemaphore python_sem error: %d\n"},
        {&python_wait_sem, 0, "startPLC CreateSemaphore python_wait_sem error: %d\n"},
    };
    for (const Step& step : semaphores) {
        CM_HANDLE sem = platform::semaphore_create(step.initial);
        if (sem == nullptr) {
            report_failure(step.failure);
            return 1;
        }
        store_handle(*step.handle, sem);
    }

    // The timer brings the finest resolution the platform has for it (a 1 ms system timer
    // resolution where Windows has no high-resolution timer), and ends it when closed.
    CM_HANDLE timer = platform::timer_create();
    if (timer == nullptr) {
        report_failure("CreateWaitableTimer failed (%d)\n");
        return 1;
    }
    store_handle(PLC_timer, timer);

    if (__init(argc, argv) != 0) {
        return 1;
    }

    // The cycle thread is made, and has touched its stack, before the timer is armed: making a
    // thread can take milliseconds (a process that locks its memory has the whole stack faulted
    // in and locked then), which would otherwise pass as periods missed before the first cycle.
    // Until the timer is armed the thread waits; the first cycle still comes one period after it.
    start_retain_writer();
    cycle_monitor_start(timer_period_ms(common_ticktime__) * 1000000);
    g_cycle_thread_ready.store(false, std::memory_order_relaxed);
    CM_HANDLE thread = platform::thread_create(PlcLoop);
    store_handle(PLC_thread, thread);
    for (int waited = 0; thread != nullptr && waited < kCycleThreadReadyWaitMs &&
                         !g_cycle_thread_ready.load(std::memory_order_acquire);
         ++waited) {
        platform::sleep_ms(1);
    }
    PLC_SetTimer(static_cast<int64_t>(common_ticktime__), common_ticktime__);
    return 0;
}

// The steps of a stop: the cycle thread runs its final cycle and ends, the retain writer writes
// its image and ends, then the extensions are cleaned up while the semaphores still exist, then
// every handle that exists is closed.
void stop_module() {
    CM_HANDLE timer = load_handle(PLC_timer);
    CM_HANDLE thread = load_handle(PLC_thread);
    if (timer != nullptr) {
        platform::timer_request_stop(timer);
    }
    if (thread != nullptr) {
        platform::thread_join(thread);
    }
    // The final cycle's image is on disk before the retain identity goes with the cleanup.
    stop_retain_writer();
    __cleanup();

    if (timer != nullptr) {
        store_handle(PLC_timer, nullptr);
        platform::timer_close(timer);
    }
    CM_HANDLE* const semaphores[] = {&debug_wait_sem, &debug_sem, &python_wait_sem, &python_sem};
    for (CM_HANDLE* h : semaphores) {
        CM_HANDLE sem = load_handle(*h);
        if (sem != nullptr) {
            store_handle(*h, nullptr);
            platform::semaphore_close(sem);
        }
    }
    if (thread != nullptr) {
        store_handle(PLC_thread, nullptr);
        platform::thread_close(thread);
    }
}

// A stop of a module that a start left started; nothing when none did. A caller that comes while
// another thread stops the module waits for that stop and then finds nothing to do.
void stop_started_module() {
    platform::cs_enter(&g_lifecycle_cs);
    if (g_started) {
        stop_module();
        g_started = false;
    }
    platform::cs_leave(&g_lifecycle_cs);
}

}  // namespace

extern "C" {

// Starts the module; 1 when it fails, and at once, touching nothing, while a start is in effect:
// from an earlier startPLC, successful or not, until the stopPLC after it.
CM_EXTERN int startPLC(int argc, char** argv) {
    platform::cs_enter(&g_lifecycle_cs);
    if (g_started) {
        platform::cs_leave(&g_lifecycle_cs);
        return 1;
    }
    g_started = true;
    const int result = start_module(argc, argv);
    platform::cs_leave(&g_lifecycle_cs);
    return result;
}

// Stops the module. Safe to call again, before any start and from several threads at once: one
// call performs the stop, the others return once it is done.
CM_EXTERN void stopPLC(void) {
    stop_started_module();
}

}  // extern "C"
