// win32.cpp - the platform layer on 32-bit Windows: kernel semaphores, a waitable timer with a
// stop event, CreateThread, critical sections, interlocked compare-exchange, _ftime64,
// QueryPerformanceCounter, stdio.
//
// Provides the services of platform.h that differ between platforms, under their names in
// native.h; calls.cpp puts them in the table. Quirks absorbed here:
// - A closed Windows handle value may be handed out again by the system for any new object, and
//   closing a handle does not end a wait that is pending on it. So the module never exports a
//   kernel handle for a semaphore: a semaphore is a slot of a static pool (handle_pool.h)
//   holding the kernel semaphore and a manual-reset "closed" event.
//   A wait on a closed (or closed and reused) semaphore sees a stale generation and fails at
//   once; closing sets the event, which ends every pending wait with a failure, and the kernel
//   objects are closed when the last waiter has left. A release that the kernel delivered
//   before the close still counts: the wait that it ended succeeds. The rest of the code may
//   rely on this and on nothing more: the semaphore handles it stores (debug_sem and the
//   others) are tokens of this file, not kernel handles, and only these calls may use them.
//   A try or a release holds the pool's slim lock for a few instructions, never for a wait.
// - ReleaseSemaphore at count 1 fails with ERROR_TOO_MANY_POSTS; that is the "release at count
//   1 is lost" of the contract, so it leaves the caller's last error as it was.
// - The timer is an UNNAMED auto-reset waitable timer. A named timer would be opened, not
//   created, by a second module loaded into the same user session, and the two modules would
//   steal each other's expiries; without a name the timer belongs to this module alone.
// - A waitable timer does not count the periods that passed while nobody waited: it signals
//   once, and timer_wait reports 0 periods, so that the runtime counts them on the monotonic
//   clock (QueryPerformanceCounter) against the schedule it armed.
// - The stop request is an auto-reset event waited for together with the timer; it stays
//   signalled until a wait consumes it, so a request given while no thread waits ends the next
//   wait. When both are signalled the stop wins.
// - SetWaitableTimer reads a due time of zero or more as an absolute date, so every due time is
//   given relative (negative); zero or less becomes -1 (100 ns from now), which expires at once.
// - A standard waitable timer expires only at the system timer's interrupts, 15.6 ms apart by
//   default, so a 1 ms period would give about 64 cycles a second. The cycle timer is therefore
//   a high-resolution waitable timer (CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, Windows 10 1803 and
//   later), which needs no system-wide setting. Where the system refuses one (older Windows
//   answers ERROR_INVALID_PARAMETER), it is a standard timer with timeBeginPeriod(1), a 1 ms
//   system timer resolution for the process (system-wide before Windows 10 2004), requested once
//   the timer exists and ended by timeEndPeriod when it is closed, so every request is paired.
// - The cycle body is a cdecl function; CreateThread wants a WINAPI (stdcall) one, so a
//   trampoline calls it. The body travels as the thread's argument. Each thread holds a
//   reference to the module while it runs, so FreeLibrary without stopPLC cannot unmap the code
//   under it (the module then stays loaded, and running, until the host stops it).
// - The last error code is GetLastError, which Windows keeps per thread.
// - rename of the C library fails when the target exists; file_rename replaces it, as on POSIX,
//   with MoveFileEx written through (MOVEFILE_WRITE_THROUGH: it returns once the rename is on
//   the disk), so there is no directory to sync. Files are always opened in binary mode ('b' is
//   added when missing), so streams stay byte-exact.
// - An output file is a file handle of CreateFile, written with WriteFile until every byte is
//   taken and synced with FlushFileBuffers. A new thread starts at normal priority; the worker
//   sets it all the same, which is what the contract promises.
#include <windows.h>
#include <mmsystem.h>
#include <sys/timeb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "handle_pool.h"
#include "native.h"
#include "platform.h"

namespace platform {
namespace {

// ---- Semaphores: slots of a static pool, all guarded by one slim lock ----------------------

struct Semaphore : PooledSlot {
    HANDLE sem = nullptr;     // kernel semaphore, maximum count 1
    HANDLE closed = nullptr;  // manual-reset event, set when the semaphore is closed
    int waiters = 0;          // threads inside a wait; the kernel objects live until they have left
};

constinit HandlePool<Semaphore, kSemaphoreSlots> g_sems;
SRWLOCK g_sem_lock = SRWLOCK_INIT;

// Closes the kernel objects of a closed slot once no thread waits on them. Lock held.
void retire_if_idle(Semaphore& s) {
    if (!s.open && s.waiters == 0 && s.sem != nullptr) {
        CloseHandle(s.sem);
        CloseHandle(s.closed);
        s.sem = nullptr;
        s.closed = nullptr;
    }
}

}  // namespace

Handle native::semaphore_create(int initial) {
    AcquireSRWLockExclusive(&g_sem_lock);
    for (unsigned i = 0; i < g_sems.kSlots; ++i) {
        Semaphore& s = g_sems[i];
        if (s.open || s.sem != nullptr) {
            continue;  // in use, or closed with waiters still inside
        }
        HANDLE sem = CreateSemaphoreA(nullptr, initial > 0 ? 1 : 0, 1, nullptr);
        if (sem == nullptr) {
            ReleaseSRWLockExclusive(&g_sem_lock);
            return nullptr;  // cause in GetLastError
        }
        HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (closed == nullptr) {
            DWORD err = GetLastError();
            CloseHandle(sem);
            ReleaseSRWLockExclusive(&g_sem_lock);
            SetLastError(err);
            return nullptr;
        }
        s.sem = sem;
        s.closed = closed;
        Handle h = g_sems.open(i);
        ReleaseSRWLockExclusive(&g_sem_lock);
        return h;
    }
    ReleaseSRWLockExclusive(&g_sem_lock);
    SetLastError(ERROR_TOO_MANY_SEMAPHORES);
    return nullptr;
}

int native::semaphore_wait(Handle h, bool forever) {
    AcquireSRWLockExclusive(&g_sem_lock);
    Semaphore* s = g_sems.find_open(h);
    if (s == nullptr) {
        ReleaseSRWLockExclusive(&g_sem_lock);
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    ++s->waiters;
    HANDLE objects[2] = {s->closed, s->sem};
    ReleaseSRWLockExclusive(&g_sem_lock);

    // The closed event comes first: when the semaphore is closed, nothing is taken.
    DWORD r = WaitForMultipleObjects(2, objects, FALSE, forever ? INFINITE : 0);
    DWORD err = GetLastError();

    AcquireSRWLockExclusive(&g_sem_lock);
    --s->waiters;
    retire_if_idle(*s);
    ReleaseSRWLockExclusive(&g_sem_lock);

    switch (r) {
        case WAIT_OBJECT_0 + 1:
            return 0;
        case WAIT_TIMEOUT:
            return 1;  // not taken
        case WAIT_OBJECT_0:
            SetLastError(ERROR_INVALID_HANDLE);
            return -1;
        default:
            SetLastError(err);
            return -1;
    }
}

void native::semaphore_release(Handle h) {
    AcquireSRWLockExclusive(&g_sem_lock);
    Semaphore* s = g_sems.find_open(h);
    if (s != nullptr) {
        DWORD saved = GetLastError();
        if (!ReleaseSemaphore(s->sem, 1, nullptr) && GetLastError() == ERROR_TOO_MANY_POSTS) {
            SetLastError(saved);  // a release at count 1 is lost, not a failure
        }
    }
    ReleaseSRWLockExclusive(&g_sem_lock);
}

void native::semaphore_close(Handle h) {
    AcquireSRWLockExclusive(&g_sem_lock);
    Semaphore* s = g_sems.find_open(h);
    if (s != nullptr) {
        s->open = false;
        SetEvent(s->closed);
        retire_if_idle(*s);
    }
    ReleaseSRWLockExclusive(&g_sem_lock);
}

// ---- Timer: an unnamed waitable timer for the expiries, an event for the stop request ----

namespace {

constexpr unsigned kTimerSlots = 4;

struct Timer {
    HANDLE timer = nullptr;
    HANDLE stop = nullptr;
    bool used = false;
    bool raised_resolution = false;  // a standard timer: timeBeginPeriod(1) is in force for it
};

// Not in every SDK's headers: the flag of Windows 10 1803.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

Timer g_timers[kTimerSlots];
SRWLOCK g_timer_lock = SRWLOCK_INIT;

Timer* as_timer(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    return t != nullptr && t->used ? t : nullptr;
}

}  // namespace

Handle native::timer_create() {
    AcquireSRWLockExclusive(&g_timer_lock);
    for (Timer& t : g_timers) {
        if (t.used) {
            continue;
        }
        // Unnamed and auto-reset (no CREATE_WAITABLE_TIMER_MANUAL_RESET).
        bool high_resolution = true;
        HANDLE timer = CreateWaitableTimerExW(
            nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (timer == nullptr) {
            high_resolution = false;
            timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
        }
        if (timer == nullptr) {
            ReleaseSRWLockExclusive(&g_timer_lock);
            return nullptr;
        }
        HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (stop == nullptr) {
            DWORD err = GetLastError();
            CloseHandle(timer);
            ReleaseSRWLockExclusive(&g_timer_lock);
            SetLastError(err);
            return nullptr;
        }
        // The last step, so that no failure can leave the request without its end.
        if (!high_resolution) {
            timeBeginPeriod(1);
        }
        t.timer = timer;
        t.stop = stop;
        t.used = true;
        t.raised_resolution = !high_resolution;
        ReleaseSRWLockExclusive(&g_timer_lock);
        return &t;
    }
    ReleaseSRWLockExclusive(&g_timer_lock);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
}

bool native::timer_set(Handle h, int64_t due_100ns, uint32_t period_ms) {
    Timer* t = as_timer(h);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    LARGE_INTEGER due;
    due.QuadPart = due_100ns <= 0 ? -1 : -due_100ns;
    LONG period =
        period_ms > static_cast<uint32_t>(MAXLONG) ? MAXLONG : static_cast<LONG>(period_ms);
    return SetWaitableTimer(t->timer, &due, period, nullptr, nullptr, FALSE) != 0;
}

TimerWait native::timer_wait(Handle h, uint64_t* periods) {
    Timer* t = as_timer(h);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return TimerWait::kFailed;
    }
    HANDLE objects[2] = {t->stop, t->timer};
    switch (WaitForMultipleObjects(2, objects, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
            return TimerWait::kStopRequested;
        case WAIT_OBJECT_0 + 1:
            *periods = 0;  // not counted: the caller counts on the monotonic clock
            return TimerWait::kExpired;
        default:
            break;
    }
    // A wait the system could not make for lack of memory or resources passes; the caller waits
    // again after a 1 ms pause. Any other failure is for good.
    const DWORD err = GetLastError();
    if (err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY ||
        err == ERROR_NO_SYSTEM_RESOURCES) {
        Sleep(1);
        SetLastError(err);
        return TimerWait::kTryAgain;
    }
    return TimerWait::kFailed;
}

void native::timer_request_stop(Handle h) {
    Timer* t = as_timer(h);
    if (t != nullptr) {
        SetEvent(t->stop);
    }
}

void native::timer_close(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr) {
        return;
    }
    AcquireSRWLockExclusive(&g_timer_lock);
    if (t->used) {
        CancelWaitableTimer(t->timer);
        CloseHandle(t->timer);
        CloseHandle(t->stop);
        if (t->raised_resolution) {
            timeEndPeriod(1);
        }
        t->timer = t->stop = nullptr;
        t->used = false;
        t->raised_resolution = false;
    }
    ReleaseSRWLockExclusive(&g_timer_lock);
}

// ---- Threads ------------------------------------------------------------------------------

// Every thread holds a reference to the module that its code lives in, taken before the thread
// starts and given back as the thread ends (FreeLibraryAndExitThread). A host that frees the
// module while the cycle thread runs (without stopPLC) therefore leaves it loaded rather than
// unmapping the code under the thread; the module destructor never has a thread to wait for
// under the loader lock.
const bool kUnloadStopsCycleThread = false;

namespace {
// Set by DllMain for a detach that comes with the end of the process (reserved not null), which
// runs before the module destructor.
std::atomic<bool> g_detach_at_process_exit{false};
}  // namespace

bool unload_at_process_exit() {
    return g_detach_at_process_exit.load(std::memory_order_acquire);
}

namespace {

// The module of this file's code; the same for every thread, so one word serves them all.
HMODULE g_thread_module = nullptr;

DWORD WINAPI trampoline(LPVOID arg) {
    ThreadBody body = reinterpret_cast<ThreadBody>(arg);
    const DWORD code = static_cast<DWORD>(body(nullptr));
    FreeLibraryAndExitThread(g_thread_module, code);
}

}  // namespace

namespace {

// A thread of the module, holding its reference (above); a worker is set to normal priority
// before it runs.
Handle create_module_thread(ThreadBody body, bool worker) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&trampoline), &self)) {
        return nullptr;  // cause in GetLastError
    }
    g_thread_module = self;
    HANDLE thread = CreateThread(nullptr, 0, trampoline, reinterpret_cast<LPVOID>(body),
                                 worker ? CREATE_SUSPENDED : 0, nullptr);
    if (thread == nullptr) {
        DWORD err = GetLastError();
        FreeLibrary(self);
        SetLastError(err);
        return nullptr;
    }
    if (worker) {
        SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
        ResumeThread(thread);
    }
    return thread;
}

}  // namespace

Handle native::thread_create(ThreadBody body) {
    return create_module_thread(body, false);
}

Handle native::worker_create(ThreadBody body) {
    return create_module_thread(body, true);
}

void native::thread_join(Handle h) {
    if (h != nullptr) {
        WaitForSingleObject(h, INFINITE);
    }
}

void native::thread_close(Handle h) {
    if (h != nullptr) {
        CloseHandle(h);
    }
}

// ---- Critical section, compare-exchange, error, clock -----------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CM_CRITICAL_SECTION),
              "CRITICAL_SECTION must fit CM_CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= alignof(CM_CRITICAL_SECTION),
              "CM_CRITICAL_SECTION must be aligned for CRITICAL_SECTION");

namespace {
CRITICAL_SECTION* as_cs(CM_CRITICAL_SECTION* cs) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(cs->bytes_));
}
}  // namespace

void native::cs_init(CM_CRITICAL_SECTION* cs) {
    new (cs->bytes_) CRITICAL_SECTION;
    InitializeCriticalSection(as_cs(cs));
}
void native::cs_enter(CM_CRITICAL_SECTION* cs) {
    EnterCriticalSection(as_cs(cs));
}
void native::cs_leave(CM_CRITICAL_SECTION* cs) {
    LeaveCriticalSection(as_cs(cs));
}
void native::cs_destroy(CM_CRITICAL_SECTION* cs) {
    DeleteCriticalSection(as_cs(cs));
}

static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is the 32-bit word");

// InterlockedCompareExchange takes the replacement before the expected value.
int32_t native::compare_exchange32(volatile int32_t* word, int32_t expected, int32_t replacement) {
    return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(word), replacement,
                                      expected);
}

uint32_t native::last_error() {
    return GetLastError();
}

// One _ftime64 call: seconds and milliseconds of one instant. The 32-bit _ftime of msvcrt.dll
// ends in 2038; its 64-bit form counts on.
void native::clock_sample(ClockSample* out) {
    __timeb64 sample{};
    _ftime64(&sample);
    out->seconds = static_cast<int64_t>(sample.time);
    out->millitm = sample.millitm;
    out->timezone = sample.timezone;
    out->dstflag = sample.dstflag;
}

// The performance counter in nanoseconds: whole seconds and the remainder converted apart, so
// that a counter of several days at a frequency of 10 MHz or more does not overflow.
// The frequency is fixed at boot; racing first callers store the same value.
int64_t native::monotonic_ns() {
    static std::atomic<int64_t> known_frequency{0};
    int64_t frequency = known_frequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        frequency = static_cast<int64_t>(f.QuadPart);
        known_frequency.store(frequency, std::memory_order_relaxed);
    }
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const int64_t counts = static_cast<int64_t>(c.QuadPart);
    return counts / frequency * 1000000000 + counts % frequency * 1000000000 / frequency;
}

// ---- Files ----------------------------------------------------------------------------------

FILE* native::file_open(const char* name, const char* mode) {
    char binary_mode[8];
    size_t n = std::strlen(mode);
    if (n + 2 > sizeof binary_mode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::memcpy(binary_mode, mode, n + 1);
    if (std::strchr(binary_mode, 'b') == nullptr) {
        binary_mode[n] = 'b';
        binary_mode[n + 1] = '\0';
    }
    return std::fopen(name, binary_mode);
}
int native::file_close(FILE* f) {
    return std::fclose(f);
}
int native::file_rename(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
int native::file_rename_new(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}
int native::file_remove(const char* name) {
    return DeleteFileA(name) ? 0 : -1;
}
int native::dir_sync() {
    return 0;
}
bool native::error_is_missing_file(uint32_t code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// ---- Output files ---------------------------------------------------------------------------

Handle native::output_create(const char* name) {
    HANDLE h =
        CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
int native::output_write(Handle h, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr)) {
            return -1;
        }
        if (done == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return -1;
        }
        p += done;
        n -= done;
    }
    return 0;
}
int native::output_sync(Handle h) {
    return FlushFileBuffers(h) ? 0 : -1;
}
int native::output_close(Handle h) {
    return CloseHandle(h) ? 0 : -1;
}

void native::sleep_ms(uint32_t ms) {
    Sleep(ms);
}

}  // namespace platform

#ifndef CONTROL_MODULE_STATIC
// The DLL's entry point beside the C runtime's: at DLL_PROCESS_DETACH it runs before the
// module's destructor and tells it whether the process is ending (Windows has then ended every
// other thread) or the host frees the module.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        platform::g_detach_at_process_exit.store(reserved != nullptr, std::memory_order_release);
    }
    return TRUE;
}
#endif
