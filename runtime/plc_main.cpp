// plc_main.cpp - the runtime core of the control module.
//
// Lifecycle (startPLC / stopPLC), the cycle thread and its timer, the sequence of one cycle,
// the cycle's time stamp, the semaphore wrappers and compare-exchange primitives, tick
// alignment to an external sync event, the message log, and the file side of retained memory.
// The cycle thread never waits for a semaphore here: it only tries and releases. The only lock
// it can wait for is Atomic64CS, held for a few instructions by a compare-exchange.
#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"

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

// Sequence counter of __CURRENT_TIME: odd while the cycle thread writes the stamp, so that a
// reader on another thread takes seconds and nanoseconds of one stamp without making the
// cycle thread wait.
std::atomic<uint32_t> g_current_time_seq{0};

// Sequence counter of timetmp: the one writer that moves it from even to odd writes the sample;
// a writer that finds it odd skips the copy rather than wait, so timetmp always holds one whole
// sample.
std::atomic<uint32_t> g_timetmp_seq{0};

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

// Prints a failure with the platform's last-error code and makes it visible at once.
void report_failure(const char* format) {
    std::printf(format, static_cast<int>(last_error_code()));
    std::fflush(stdout);
}

// Writes the cycle stamp so that readers on other threads see one whole stamp: the sequence
// is odd while the fields change, and a reader that sees a new field also sees the odd count.
void publish_current_time(const TimeValue& now) {
    uint32_t s = g_current_time_seq.load(std::memory_order_relaxed);
    g_current_time_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(__CURRENT_TIME.tv_sec).store(now.tv_sec, std::memory_order_release);
    std::atomic_ref<int32_t>(__CURRENT_TIME.tv_nsec).store(now.tv_nsec, std::memory_order_release);
    g_current_time_seq.store(s + 2, std::memory_order_release);
}

// Module constructor and destructor: the critical section lives from load to unload, so the
// message log works before startPLC and after stopPLC.
__attribute__((constructor)) void corvane_dll_init() {
    platform::cs_init(&Atomic64CS);
}
__attribute__((destructor)) void corvane_dll_destroy() {
    platform::cs_destroy(&Atomic64CS);
}

}  // namespace

TimeValue read_current_time() {
    for (;;) {
        uint32_t before = g_current_time_seq.load(std::memory_order_acquire);
        TimeValue t;
        t.tv_sec = std::atomic_ref<int32_t>(__CURRENT_TIME.tv_sec).load(std::memory_order_acquire);
        t.tv_nsec =
            std::atomic_ref<int32_t>(__CURRENT_TIME.tv_nsec).load(std::memory_order_acquire);
        uint32_t after = g_current_time_seq.load(std::memory_order_relaxed);
        if (before == after && (before & 1u) == 0) {
            return t;
        }
    }
}

uint32_t current_tick() {
    return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
}

// ---- Compare-exchange and time stamps -------------------------------------------------------

extern "C" {

CM_EXTERN int32_t AtomicCompareExchange(volatile int32_t* word, int32_t expected,
                                        int32_t replacement) {
    return platform::compare_exchange32(word, expected, replacement);
}

// Atomic with respect to every other call of this function, through Atomic64CS. Plain readers
// of the word may see a half-written value; the log's readers guard against that themselves.
CM_EXTERN int64_t AtomicCompareExchange64(volatile int64_t* word, int64_t expected,
                                          int64_t replacement) {
    platform::cs_enter(&Atomic64CS);
    int64_t old = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (old == expected) {
        __atomic_store_n(word, replacement, __ATOMIC_RELAXED);
    }
    platform::cs_leave(&Atomic64CS);
    return old;
}

// One clock sample gives both fields of the result, so concurrent callers never mix samples.
CM_EXTERN void PLC_GetTime(TimeValue* now) {
    CM_TIMEB sample;
    platform::clock_sample(&sample);
    // Most calls fall in the millisecond of the sample timetmp already holds: reading it leaves
    // the shared line shared, where writing it would pull it to every logging thread in turn.
    const bool already_held =
        std::atomic_ref<int32_t>(timetmp.time).load(std::memory_order_relaxed) == sample.time &&
        std::atomic_ref<uint16_t>(timetmp.millitm).load(std::memory_order_relaxed) ==
            sample.millitm &&
        std::atomic_ref<int16_t>(timetmp.timezone).load(std::memory_order_relaxed) ==
            sample.timezone &&
        std::atomic_ref<int16_t>(timetmp.dstflag).load(std::memory_order_relaxed) == sample.dstflag;
    uint32_t seq = g_timetmp_seq.load(std::memory_order_relaxed);
    if (!already_held && (seq & 1u) == 0 &&
        g_timetmp_seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) {
        std::atomic_ref<int32_t>(timetmp.time).store(sample.time, std::memory_order_relaxed);
        std::atomic_ref<uint16_t>(timetmp.millitm).store(sample.millitm, std::memory_order_relaxed);
        std::atomic_ref<int16_t>(timetmp.timezone)
            .store(sample.timezone, std::memory_order_relaxed);
        std::atomic_ref<int16_t>(timetmp.dstflag).store(sample.dstflag, std::memory_order_relaxed);
        g_timetmp_seq.store(seq + 2, std::memory_order_release);
    }
    now->tv_sec = sample.time;
    now->tv_nsec = static_cast<int32_t>(sample.millitm) * 1000000;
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

CM_EXTERN int WaitDebugData(uint32_t* tick) {
    int res = platform::semaphore_wait(load_handle(debug_wait_sem), true);
    *tick = std::atomic_ref<uint32_t>(__debug_tick).load(std::memory_order_relaxed);
    return res == 0 ? 0 : 1;
}

CM_EXTERN int WaitPythonCommands(void) {
    return platform::semaphore_wait(load_handle(python_wait_sem), true) == 0 ? 0 : 1;
}

CM_EXTERN void UnBlockPythonCommands(void) {
    platform::semaphore_release(load_handle(python_wait_sem));
}

CM_EXTERN int TryLockPython(void) {
    return platform::semaphore_wait(load_handle(python_sem), false) == 0 ? 1 : 0;
}

CM_EXTERN void LockPython(void) {
    platform::semaphore_wait(load_handle(python_sem), true);
}

CM_EXTERN void UnLockPython(void) {
    platform::semaphore_release(load_handle(python_sem));
}

// ---- Lifecycle and cycle --------------------------------------------------------------------

// Arms the cycle timer: the delay as a signed count of 100 ns units (zero or less: at once),
// the period in whole milliseconds, at least 1. Periods beyond what the platform's signed
// 32-bit millisecond count holds are held at its largest value instead of wrapping to a short
// period.
CM_EXTERN void PLC_SetTimer(int64_t delay_ns, uint64_t period_ns) {
    int64_t due_100ns = delay_ns / 100;
    uint64_t period_ms = period_ns < 1000000 ? 1 : period_ns / 1000000;
    if (period_ms > static_cast<uint64_t>(INT32_MAX)) {
        period_ms = INT32_MAX;
    }
    if (!platform::timer_set(load_handle(PLC_timer), due_100ns, static_cast<uint32_t>(period_ms))) {
        report_failure("SetWaitableTimer failed (%d)\n");
    }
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
// follows it, run with PLC_shutdown set, is the last one.
CM_EXTERN unsigned int PlcLoop(void* unused) {
    (void)unused;
    std::atomic_ref<int32_t> shutdown(PLC_shutdown);
    shutdown.store(0, std::memory_order_release);
    CM_HANDLE timer = load_handle(PLC_timer);
    for (;;) {
        if (platform::timer_wait(timer) != platform::TimerWait::kExpired) {
            shutdown.store(1, std::memory_order_release);
        }
        PLC_timer_notify();
        if (shutdown.load(std::memory_order_acquire) != 0) {
            return 0;
        }
    }
}

// Starts the module. A failed step releases nothing that earlier steps created.
CM_EXTERN int startPLC(int argc, char** argv) {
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

    platform::timer_resolution_request();

    CM_HANDLE timer = platform::timer_create();
    if (timer == nullptr) {
        report_failure("CreateWaitableTimer failed (%d)\n");
        return 1;
    }
    store_handle(PLC_timer, timer);

    if (__init(argc, argv) != 0) {
        return 1;
    }

    PLC_SetTimer(static_cast<int64_t>(common_ticktime__), common_ticktime__);
    store_handle(PLC_thread, platform::thread_create(PlcLoop));
    return 0;
}

// Stops the module: the cycle thread runs its final cycle and ends, then the extensions are
// cleaned up while the semaphores still exist, then every handle that exists is closed.
CM_EXTERN void stopPLC(void) {
    CM_HANDLE timer = load_handle(PLC_timer);
    CM_HANDLE thread = load_handle(PLC_thread);
    if (timer != nullptr) {
        platform::timer_request_stop(timer);
    }
    if (thread != nullptr) {
        platform::thread_join(thread);
    }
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

}  // extern "C"

// ---- Tick alignment -------------------------------------------------------------------------

namespace {

int32_t calibration_count = -1;
TimeValue cal_begin = {0, 0};
int64_t Tsync = 0;
int32_t Nticks = 0;
int64_t FreqCorr = 0;
uint32_t last_tick = 0;

int64_t diff_ns(const TimeValue& a, const TimeValue& b) {
    return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * 1000000000LL +
           (static_cast<int64_t>(a.tv_nsec) - b.tv_nsec);
}

}  // namespace

extern "C" {

// Locks the cycle timer to an external periodic event: negative arguments calibrate, an
// argument r >= 0 re-arms the timer so that the event falls r percent into the reference period.
CM_EXTERN void align_tick(int32_t sync_align_ratio) {
    if (sync_align_ratio < 0) {
        if (calibration_count == -1 || calibration_count == -2) {
            PLC_GetTime(&cal_begin);
            calibration_count = 0;
        } else {
            ++calibration_count;
        }
        return;
    }
    if (calibration_count == -1) {
        return;
    }
    const uint64_t period = common_ticktime__;
    if (period == 0 || period > static_cast<uint64_t>(INT64_MAX)) {
        return;  // not started: there is no cycle period to align
    }
    const int64_t T = static_cast<int64_t>(period);
    const int64_t r = sync_align_ratio;

    if (calibration_count >= 0) {
        TimeValue now;
        PLC_GetTime(&now);
        int64_t measured = diff_ns(now, cal_begin) / (static_cast<int64_t>(calibration_count) + 1);
        if (measured <= 0) {
            // Finished within one clock step, or the clock went back: the measurement means
            // nothing. Keep the previous calibration, if any, and leave the timer as it runs.
            calibration_count = Tsync > 0 ? -2 : -1;
            return;
        }
        Tsync = measured;
        int64_t n = Tsync / T;
        Nticks = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
        FreqCorr = Nticks > 0 ? Tsync % T : Tsync - (T % Tsync);
        calibration_count = -2;
    }

    TimeValue now;
    PLC_GetTime(&now);
    const TimeValue cycle_start = read_current_time();
    const int64_t A = diff_ns(now, cycle_start);

    if (Nticks > 0) {
        const int64_t P = T + FreqCorr / Nticks;
        const int64_t E = A - (r * P) / 100;
        const int64_t L = T + (E + FreqCorr) / Nticks;
        PLC_SetTimer(L - A, static_cast<uint64_t>(Nticks == 1 ? P : L));
    } else {
        uint32_t tick = current_tick();
        if (tick <= last_tick) {
            return;
        }
        last_tick = tick;
        const int64_t X = T + FreqCorr + A - (r * Tsync) / 100;
        PLC_SetTimer(X - A, static_cast<uint64_t>(X));
    }
}

}  // extern "C"

// ---- Message log ----------------------------------------------------------------------------

// Four byte rings, one per level. A writer reserves its record with one compare-exchange of the
// level's 64-bit cursor and then copies without holding anything; readers take no lock and find
// records only by walking back from the cursor, checking each trailer's id.
namespace {

constexpr uint32_t kLogRingSize = LOG_BUFFER_SIZE;
constexpr uint32_t kLogMask = kLogRingSize - 1;
constexpr uint32_t kTrailerSize = 20;
constexpr uint32_t kTrailerIdSize = 4;
static_assert((kLogRingSize & kLogMask) == 0, "ring positions are taken with a mask");
static_assert(LOG_MAX_MESSAGE == kLogRingSize - kTrailerSize - 1,
              "a record is shorter than a ring");

// A level's cursor: count in the high 32 bits, ring offset in the low 32 bits. On 32-bit x86 a
// 64-bit word is only 4-aligned unless asked; aligned to 8 it never straddles a cache line, so
// a plain 64-bit load of it is never split.
struct alignas(8) LogCursorWord {
    int64_t word;
};
static_assert(sizeof(LogCursorWord) == 8 && alignof(LogCursorWord) == 8,
              "a cursor is one 8-aligned word, also on 32-bit x86");
static_assert(__atomic_always_lock_free(sizeof(int64_t), nullptr),
              "an aligned 64-bit load of a cursor is one instruction, not a library call");

uint8_t LogBuff[LOG_LEVELS][kLogRingSize];
LogCursorWord LogCursor[LOG_LEVELS];

// The fields of a record's trailer, decoded.
struct LogTrailer {
    uint32_t id;
    uint32_t length;
    uint32_t tick;
    uint32_t tv_sec;
    uint32_t tv_nsec;
};

void put_le32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

uint64_t load_cursor(uint8_t level) {
    return static_cast<uint64_t>(__atomic_load_n(&LogCursor[level].word, __ATOMIC_RELAXED));
}

uint32_t cursor_offset(uint64_t cursor) {
    return static_cast<uint32_t>(cursor) & kLogMask;
}
uint32_t cursor_count(uint64_t cursor) {
    return static_cast<uint32_t>(cursor >> 32);
}

int64_t make_cursor(uint32_t offset, uint32_t count) {
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | offset);
}

// Copies n bytes into a ring from position pos on, continuing at position 0 past the end.
void log_ring_copy_in(uint8_t* ring, uint32_t pos, const uint8_t* src, uint32_t n) {
    if (n == 0) {
        return;
    }
    uint32_t first = kLogRingSize - pos < n ? kLogRingSize - pos : n;
    std::memcpy(ring + pos, src, first);
    if (n > first) {
        std::memcpy(ring, src + first, n - first);
    }
}

// The one place where a reader copies ring bytes out, split at the end of the ring like the
// writer's copy. A writer may be filling the same bytes at that moment: the design accepts this
// race (the id check of the walk rejects records not yet written; a record overwritten while it
// is copied can come back damaged), so race detectors are told about it by this function's name.
__attribute__((noinline)) void log_ring_copy_out(uint8_t* dst, const uint8_t* ring, uint32_t pos,
                                                 uint32_t n) {
    if (n == 0) {
        return;
    }
    uint32_t first = kLogRingSize - pos < n ? kLogRingSize - pos : n;
    std::memcpy(dst, ring + pos, first);
    if (n > first) {
        std::memcpy(dst + first, ring, n - first);
    }
}

// Reads the trailer at ring position pos. The id is read first and written last by the writer,
// with the fences between, so an id that matches comes with the rest of its record.
LogTrailer read_trailer(const uint8_t* ring, uint32_t pos) {
    uint8_t bytes[kTrailerSize];
    log_ring_copy_out(bytes, ring, pos, kTrailerIdSize);
    std::atomic_thread_fence(std::memory_order_acquire);
    log_ring_copy_out(bytes + kTrailerIdSize, ring, (pos + kTrailerIdSize) & kLogMask,
                      kTrailerSize - kTrailerIdSize);
    return LogTrailer{get_le32(bytes), get_le32(bytes + 4), get_le32(bytes + 8),
                      get_le32(bytes + 12), get_le32(bytes + 16)};
}

}  // namespace

uint64_t log_cursor_value(uint8_t level) {
    return level < LOG_LEVELS ? load_cursor(level) : 0;
}

const uint8_t* log_ring_bytes(uint8_t level) {
    return level < LOG_LEVELS ? LogBuff[level] : nullptr;
}

extern "C" {

// Appends one record: message bytes, then the little-endian trailer (id, length, tick, stamp).
// Levels above 3 are refused, so nothing outside the four rings is ever touched.
CM_EXTERN int LogMessage(uint8_t level, const char* buf, uint32_t size) {
    if (level >= LOG_LEVELS) {
        return 0;
    }
    if (size > LOG_MAX_MESSAGE) {
        static const char kTooBig[] = "Logging error : message too big";
        static_assert(sizeof kTooBig == 32, "the overflow message is stored with its NUL");
        LogMessage(0, kTooBig, sizeof kTooBig);
        return 0;
    }

    TimeValue stamp;
    PLC_GetTime(&stamp);
    uint8_t trailer[kTrailerSize];
    put_le32(trailer + 4, size);
    put_le32(trailer + 8, current_tick());
    put_le32(trailer + 12, static_cast<uint32_t>(stamp.tv_sec));
    put_le32(trailer + 16, static_cast<uint32_t>(stamp.tv_nsec));

    // Reserve length + 20 ring bytes; a failed exchange returns the cursor's current value.
    volatile int64_t* cursor = &LogCursor[level].word;
    int64_t seen = static_cast<int64_t>(load_cursor(level));
    uint32_t offset = 0;
    for (;;) {
        offset = cursor_offset(static_cast<uint64_t>(seen));
        uint32_t count = cursor_count(static_cast<uint64_t>(seen));
        int64_t next = make_cursor((offset + size + kTrailerSize) & kLogMask, count + 1);
        int64_t previous = AtomicCompareExchange64(cursor, seen, next);
        if (previous == seen) {
            put_le32(trailer, count);
            break;
        }
        seen = previous;
    }

    uint8_t* ring = LogBuff[level];
    uint32_t trailer_pos = (offset + size) & kLogMask;
    log_ring_copy_in(ring, offset, reinterpret_cast<const uint8_t*>(buf), size);
    log_ring_copy_in(ring, (trailer_pos + kTrailerIdSize) & kLogMask, trailer + kTrailerIdSize,
                     kTrailerSize - kTrailerIdSize);
    std::atomic_thread_fence(std::memory_order_release);
    log_ring_copy_in(ring, trailer_pos, trailer, kTrailerIdSize);
    return 1;
}

CM_EXTERN uint32_t GetLogCount(uint8_t level) {
    return level < LOG_LEVELS ? cursor_count(load_cursor(level)) : 0;
}

// Walks back from the newest record of the level to the one numbered msgidx and copies it out.
// Safe for any arguments: null out-pointers (tick, seconds, nanoseconds) and a null destination
// are skipped. A record is delivered only when every id from the newest down to it is in
// sequence and all of its bytes lie within the ring's last 16384 bytes, so a record whose
// message was partly overwritten by newer ones yields 0 rather than damaged bytes.
CM_EXTERN uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char* buf, uint32_t max_size,
                                 uint32_t* tick, uint32_t* tv_sec, uint32_t* tv_nsec) {
    if (level >= LOG_LEVELS) {
        return 0;
    }
    uint64_t cursor = load_cursor(level);
    uint32_t offset = cursor_offset(cursor);
    uint32_t expected = cursor_count(cursor);
    if (offset == 0 && expected == 0) {
        return 0;
    }

    const uint8_t* ring = LogBuff[level];
    uint32_t pos = offset;
    uint32_t previous_length = 0;
    uint32_t newer_bytes = 0;  // ring bytes taken by the records newer than the current one
    LogTrailer t;
    for (;;) {
        pos = (pos - kTrailerSize - previous_length) & kLogMask;
        t = read_trailer(ring, pos);
        expected -= 1;
        if (t.id != expected) {
            return 0;
        }
        if (t.length > kLogRingSize || newer_bytes + t.length + kTrailerSize > kLogRingSize) {
            return 0;  // the record reaches back past what the ring still holds
        }
        if (t.id <= msgidx) {
            break;
        }
        newer_bytes += t.length + kTrailerSize;
        previous_length = t.length;
    }
    if (t.id != msgidx) {
        return 0;
    }

    if (tick != nullptr) {
        *tick = t.tick;
    }
    if (tv_sec != nullptr) {
        *tv_sec = t.tv_sec;
    }
    if (tv_nsec != nullptr) {
        *tv_nsec = t.tv_nsec;
    }
    uint32_t n = max_size < t.length ? max_size : t.length;
    if (buf != nullptr) {
        log_ring_copy_out(reinterpret_cast<uint8_t*>(buf), ring, (pos - t.length) & kLogMask, n);
    }
    return t.length;
}

// Restarts the numbering of every level; the ring bytes stay, the walk rejects them by id.
CM_EXTERN void ResetLogCount(void) {
    for (LogCursorWord& c : LogCursor) {
        __atomic_store_n(&c.word, int64_t{0}, __ATOMIC_RELAXED);
    }
}

}  // extern "C"

// ---- Retained memory: file side -------------------------------------------------------------

// The retain file: data_size, hash_size, the identity bytes, the retained values in row order,
// then the CRC-32 of every byte before it; numbers little-endian on any machine. Every file
// access goes through the platform's file calls, so that tests can make any of them fail.

extern "C" {
CM_EXTERN RetainInfo retain_info = {0, 0, nullptr, 0, 0};
CM_EXTERN uint32_t retain_crc = 0;
CM_EXTERN FILE* retain_buffer = nullptr;
CM_EXTERN extern const char rb_file[] = "retain_buffer_file";
CM_EXTERN extern const char rb_file_bckp[] = "retain_buffer_file.bak";
}

namespace {

// What the CRC-32 of any byte run followed by its own little-endian CRC-32 comes to.
constexpr uint32_t kCrcResidue = 0x2144DF1C;

struct Crc32Table {
    uint32_t entry[256];
};

// The standard reflected CRC-32 table (polynomial 0xEDB88320).
constexpr Crc32Table make_crc32_table() {
    Crc32Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t.entry[i] = c;
    }
    return t;
}

constexpr Crc32Table crc32_table = make_crc32_table();

// The time of the last save; zero at load, so the first cycle after load saves.
TimeValue last_save = {0, 0};

// True from a start that restored from the backup because the main file failed its checks
// (an interrupted save) until this run completes a save. Meanwhile a save does not rename the
// broken main file over the backup: the backup is the last good file, and a crash during that
// save would otherwise leave no valid file at all.
bool backup_is_last_good = false;

// True when a value of the current restore pass could not be read whole (a read error after the
// file passed its checks); reset by each file selection at start.
bool remind_failed = false;

// Continues a CRC-32 register (not complemented) over n bytes.
uint32_t crc32_register(uint32_t reg, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        reg = (reg >> 8) ^ crc32_table.entry[(reg ^ p[i]) & 0xFFu];
    }
    return reg;
}

// The header's first 8 bytes as they are written to the file.
void encode_header_sizes(uint8_t out[8]) {
    put_le32(out, retain_info.data_size);
    put_le32(out + 4, retain_info.hash_size);
}

// One identity byte from two characters of PLC_ID, converted as "%02X" does; 0 when the pair
// does not convert. The pair is copied out first, so the conversion never reads further.
uint8_t identity_byte(const char* pair) {
    char text[3] = {pair[0], pair[1], '\0'};
    unsigned int value = 0;
    if (std::sscanf(text, "%02X", &value) != 1) {
        value = 0;
    }
    return static_cast<uint8_t>(value & 0xFFu);
}

}  // namespace

bool retain_restore_failed() {
    return remind_failed;
}

void close_retain_buffer() {
    if (retain_buffer != nullptr) {
        platform::file_close(retain_buffer);
        retain_buffer = nullptr;
    }
}

extern "C" {

CM_EXTERN uint32_t GenerateCRC32Sum(const void* buf, uint32_t len, uint32_t init) {
    return ~crc32_register(~init, static_cast<const uint8_t*>(buf), len);
}

// Fills retain_info from the table and PLC_ID. The retained size is counted from zero at each
// start, so a second start within one load of the module does not count it twice.
CM_EXTERN void InitRetain(void) {
    std::free(retain_info.hash);
    retain_info.hash = nullptr;
    retain_info.hash_size = 0;
    retain_size = 0;
    retain_info.data_size = GetRetainSize();

    const char* id = PLC_ID;
    if (id != nullptr) {
        uint32_t count = static_cast<uint32_t>(std::strlen(id) / 2);
        if (count > 0) {
            retain_info.hash = static_cast<uint8_t*>(std::malloc(count));
        }
        if (retain_info.hash != nullptr) {
            retain_info.hash_size = count;
            for (uint32_t i = 0; i < count; ++i) {
                retain_info.hash[i] = identity_byte(id + 2 * i);
            }
        }
    }
    retain_info.header_size = retain_info.hash_size + 8;

    uint8_t sizes[8];
    encode_header_sizes(sizes);
    uint32_t reg = crc32_register(0xFFFFFFFFu, sizes, sizeof sizes);
    reg = crc32_register(reg, retain_info.hash, retain_info.hash_size);
    retain_info.header_crc = ~reg;
}

// Frees the identity bytes; the record is cleared with them, so nothing uses a stale header.
CM_EXTERN void CleanupRetain(void) {
    std::free(retain_info.hash);
    retain_info = RetainInfo{0, 0, nullptr, 0, 0};
}

// 1 when nothing is retained or when the main file, else the backup, is valid and now open.
CM_EXTERN int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    remind_failed = false;
    if (retain_info.data_size == 0) {
        return 1;
    }
    backup_is_last_good = false;
    if (CheckRetainFile(rb_file)) {
        return 1;
    }
    backup_is_last_good = CheckRetainFile(rb_file_bckp) != 0;
    return backup_is_last_good ? 1 : 0;
}

// 1 when the file's checksum and identity are right; the file is then left open for reading.
CM_EXTERN int CheckRetainFile(const char* file) {
    FILE* f = platform::file_open(file, "rb");
    if (f == nullptr) {
        return 0;
    }
    retain_buffer = f;
    if (CheckFileCRC(f) && CheckFilehash()) {
        return 1;
    }
    close_retain_buffer();
    return 0;
}

// 1 when the CRC-32 over the whole file, stored CRC included, gives the residue. A read error
// fails the file rather than being taken for its end.
CM_EXTERN int CheckFileCRC(FILE* file_buffer) {
    if (file_buffer == nullptr || platform::file_seek(file_buffer, 0, SEEK_SET) != 0) {
        return 0;
    }
    uint32_t reg = 0xFFFFFFFFu;
    for (int c = platform::file_getc(file_buffer); c != EOF; c = platform::file_getc(file_buffer)) {
        uint8_t byte = static_cast<uint8_t>(c);
        reg = crc32_register(reg, &byte, 1);
    }
    if (platform::file_error(file_buffer) != 0) {
        return 0;
    }
    return ~reg == kCrcResidue ? 1 : 0;
}

// 1 when the open file was written by this program for this table: its hash_size and identity
// bytes equal the module's, its data_size equals the module's, and it is exactly
// 12 + hash_size + data_size bytes long. The sizes in the file are compared, never used to
// allocate or to read ahead.
CM_EXTERN int CheckFilehash(void) {
    FILE* f = retain_buffer;
    if (f == nullptr || platform::file_seek(f, 0, SEEK_SET) != 0) {
        return 0;
    }
    uint8_t sizes[8];
    if (platform::file_read(sizes, sizeof sizes, f) != sizeof sizes) {
        return 0;
    }
    if (get_le32(sizes + 4) != retain_info.hash_size) {
        return 0;
    }
    for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
        int c = platform::file_getc(f);
        if (c == EOF || static_cast<uint8_t>(c) != retain_info.hash[i]) {
            return 0;
        }
    }
    if (get_le32(sizes) != retain_info.data_size) {
        return 0;
    }
    // The stored CRC must be the file's last 4 bytes.
    long crc_pos =
        static_cast<long>(retain_info.header_size) + static_cast<long>(retain_info.data_size);
    uint8_t crc[4];
    if (platform::file_seek(f, crc_pos, SEEK_SET) != 0 ||
        platform::file_read(crc, sizeof crc, f) != sizeof crc || platform::file_getc(f) != EOF) {
        return 0;
    }
    return 1;
}

// Reads count bytes of the value area at offset into p; nothing when no file is open. A value
// that cannot be read whole is remembered, so that the start does not keep a partial restore.
CM_EXTERN void Remind(uint32_t offset, uint32_t count, void* p) {
    if (retain_buffer == nullptr || p == nullptr) {
        return;
    }
    long pos = static_cast<long>(retain_info.header_size) + static_cast<long>(offset);
    if (platform::file_seek(retain_buffer, pos, SEEK_SET) != 0 ||
        platform::file_read(p, count, retain_buffer) != count) {
        remind_failed = true;
    }
}

// 1 when a save is due: more than one second since the last one (strictly), or the final
// cycle. Records the time of the save it grants.
CM_EXTERN int RetainSaveNeeded(void) {
    if (retain_info.data_size == 0) {
        return 0;
    }
    TimeValue now;
    PLC_GetTime(&now);
    int32_t ds = now.tv_sec - last_save.tv_sec;
    int32_t dn = now.tv_nsec - last_save.tv_nsec;
    if (dn < -1000000000 || (ds > 0 && dn < 0)) {
        ds -= 1;
        dn += 1000000000;
    }
    if (dn > 1000000000 || (ds < 0 && dn > 0)) {
        ds += 1;
        dn -= 1000000000;
    }
    if (static_cast<double>(ds) + static_cast<double>(dn) * 1e-9 > 1.0 || ForceSaveRetainReq()) {
        last_save = now;
        return 1;
    }
    return 0;
}

// Starts a save when one is due: the main file becomes the backup (unless the backup is the
// last good file and the main file a broken one), a new main file is created and its header
// written. A file that cannot be created is reported and this cycle saves nothing; the rename
// came first, so the last good file is then the backup.
CM_EXTERN void InValidateRetainBuffer(void) {
    if (!RetainSaveNeeded()) {
        return;
    }
    if (!backup_is_last_good) {
        platform::file_rename(rb_file, rb_file_bckp);
    }
    retain_crc = retain_info.header_crc;
    FILE* f = platform::file_open(rb_file, "wb+");
    if (f == nullptr) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    // The stream buffers into static memory rather than a block the C library would allocate
    // for every save; one save at a time is ever open.
    static char save_stream_buffer[4096];
    std::setvbuf(f, save_stream_buffer, _IOFBF, sizeof save_stream_buffer);
    retain_buffer = f;
    uint8_t sizes[8];
    encode_header_sizes(sizes);
    platform::file_write(sizes, sizeof sizes, f);
    if (retain_info.hash_size > 0) {
        platform::file_write(retain_info.hash, retain_info.hash_size, f);
    }
}

// Writes count bytes of a value at offset in the value area and continues the file's CRC.
CM_EXTERN void Retain(uint32_t offset, uint32_t count, void* p) {
    if (retain_buffer == nullptr || p == nullptr) {
        return;
    }
    retain_crc = ~crc32_register(~retain_crc, static_cast<const uint8_t*>(p), count);
    long pos = static_cast<long>(retain_info.header_size) + static_cast<long>(offset);
    platform::file_seek(retain_buffer, pos, SEEK_SET);
    platform::file_write(p, count, retain_buffer);
}

// Finishes a save: the CRC goes last, then the file is flushed and closed.
CM_EXTERN void ValidateRetainBuffer(void) {
    if (retain_buffer == nullptr) {
        return;
    }
    uint8_t crc[4];
    put_le32(crc, retain_crc);
    platform::file_seek(retain_buffer, 0, SEEK_END);
    platform::file_write(crc, sizeof crc, retain_buffer);
    platform::file_flush(retain_buffer);
    close_retain_buffer();
    backup_is_last_good = false;
}

}  // extern "C"
