// platform.h - the operating-system services the runtime needs, and nothing more.
//
// The runtime includes only this header, never an OS header. Every service is listed once, in
// calls.def; from that list come the table of calls and the wrappers here, the declarations of
// the platform's functions (native.h) and the table's initialiser (calls.cpp), which sets each
// entry by name. The services that differ live in one file per platform (posix.cpp, win32.cpp),
// chosen by the build; what every platform shares lives once beside them (calls.cpp,
// handle_pool.h). The production build calls the platform's functions directly; the test build
// (CM_TEST_SEAM) calls through the table and lets tests replace single entries by name to inject
// failures or to replace the clock and the timer.
//
// What the rest of the code may rely on, on every platform:
// - A handle is a token of this layer, only ever passed back to these calls; a call that
//   creates something returns a non-null handle or null on failure (cause in last_error).
// - Semaphores count at most to 1: a release at count 1 is lost. A wait on a semaphore that has
//   been closed fails promptly; it does not hang, crash or touch freed memory, even when a new
//   semaphore has been created since. Closing wakes every thread blocked in a wait on it, and
//   those waits fail, except one that a release reached before the close.
// - The timer is auto-reset and periodic: each expiry ends exactly one wait. Re-arming while a
//   thread waits on it takes effect for that wait. A stop request ends the current wait, or the
//   next one if no thread is waiting, without an expiry; the timer stays valid until closed.
//   Periods that pass while nobody waits end only one wait: the schedule keeps its phase.
// - clock_sample takes one sample of the wall clock: seconds and milliseconds of one instant,
//   the seconds in 64 bits (no end in 2038).
// - monotonic_ns is the clock the timer runs on, in nanoseconds: it never goes back and does not
//   follow steps of the system clock.
// - A thread created here keeps the module loaded until it ends, where the platform can unload
//   a module under a running thread only that way (Windows); see kUnloadStopsCycleThread.
// - last_error is the calling thread's error code of the last failed service.
// - File streams are byte-exact (no newline translation); a stream from file_open is used and
//   closed only through the file calls, and file_rename replaces an existing target.
// - An output file (output_create) is unbuffered: output_write hands every byte to the system
//   before it returns, output_sync returns once the data is on the storage device, and each of
//   them reports a failure that the system reports, output_close included.
// - file_rename replaces its target in one step: at every instant the target name holds the old
//   file or the new one. With dir_sync after it, the rename itself survives a power cut.
// - A worker thread runs at the platform's normal priority whatever the creating thread's, so
//   the cycle's own priority never carries over to work that waits for the disk.
#ifndef METRONOME_PLATFORM_H
#define METRONOME_PLATFORM_H

#include <cstdint>
#include <cstdio>

#include "control_module.h"

namespace platform {

using Handle = void*;

// Result of timer_wait. kTryAgain: the wait failed for a cause that passes (the system lacked
// memory or resources for the moment); nothing expired and nothing was consumed, so waiting
// again may succeed. kFailed: the wait failed for good (cause in last_error).
enum class TimerWait : int { kExpired = 0, kStopRequested = 1, kFailed = 2, kTryAgain = 3 };

// One wall-clock sample: seconds since 1970-01-01 00:00 UTC in 64 bits, and the milliseconds,
// time-zone offset (minutes west of UTC) and daylight-saving flag of the same instant.
struct ClockSample {
    int64_t seconds;
    uint16_t millitm;
    int16_t timezone;
    int16_t dstflag;
};

// Body of a thread: the argument is always null.
using ThreadBody = unsigned int (*)(void*);

// The table of calls: one entry per service of calls.def, under the service's name.
struct Calls {
#define PLATFORM_CALL(name, result, parameters) result(*name) parameters;
#include "calls.def"
};

// The platform's own services, defined by the platform file.
extern const Calls native_calls;

// True where the module can be unloaded while its cycle thread runs, so that the module
// destructor must stop that thread (and wait for it) before the code goes away: dlclose on
// Linux. False on Windows, where every thread the module creates holds a reference to the
// module until it ends: the destructor then meets a started module only at process exit, when
// its threads are gone and nothing may be waited for under the loader lock.
extern const bool kUnloadStopsCycleThread;

// True while the module is unloaded because the process ends and the platform has ended every
// other thread first (Windows): none is left inside the module to wait for. False for an
// unload the host asks for, and on Linux, where exit() runs the destructors with the other
// threads still running.
bool unload_at_process_exit();

#ifdef CM_TEST_SEAM
// Test build: the table in use; tests replace entries and restore native_calls afterwards.
Calls& active_calls();
#else
inline const Calls& active_calls() {
    return native_calls;
}
#endif

// The wrappers the rest of the code calls: platform::name(...) calls the service of that name
// with its own parameter types. The test build calls the entry of the table in use, which tests
// may replace; the production build, where nothing replaces an entry, calls the platform's
// function itself: a direct call rather than a load and an indirect one, on every service the
// cycle and the log use.
#ifdef CM_TEST_SEAM
namespace detail {
template <auto Entry, typename Signature>
struct Forward;
template <auto Entry, typename R, typename... Args>
struct Forward<Entry, R (*)(Args...)> {
    static R call(Args... args) { return (active_calls().*Entry)(args...); }
};
}  // namespace detail

#define PLATFORM_CALL(name, result, parameters) \
    inline constexpr auto& name = detail::Forward<&Calls::name, decltype(Calls::name)>::call;
#include "calls.def"
#else
namespace native {
#define PLATFORM_CALL(name, result, parameters) result name parameters;
#include "calls.def"
}  // namespace native

#define PLATFORM_CALL(name, result, parameters) inline constexpr auto& name = native::name;
#include "calls.def"
#endif

}  // namespace platform

#endif  // METRONOME_PLATFORM_H
