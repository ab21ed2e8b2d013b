// platform.h - the operating-system services the runtime needs, and nothing more.
//
// The runtime includes only this header, never an OS header. Every service is reached through
// one table of calls, filled by name in calls.cpp from the platform's functions (native.h): the
// services that differ live in one file per platform (posix.cpp, win32.cpp), chosen by the build;
// what every platform shares lives once beside them (calls.cpp, handle_pool.h). The production
// build uses the native table as it is; the test build (CM_TEST_SEAM) lets tests replace single
// entries to inject failures or to replace the clock and the timer.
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

struct Calls {
    // Counting semaphore, maximum count 1, unnamed. Null on failure (cause in last_error).
    Handle (*semaphore_create)(int initial_count);
    // wait_forever false: a try with a zero time-out. Returns 0 when the semaphore was taken,
    // any other value when it was not taken or the wait failed.
    int (*semaphore_wait)(Handle sem, bool wait_forever);
    void (*semaphore_release)(Handle sem);
    void (*semaphore_close)(Handle sem);

    // Auto-reset periodic timer reserved to this module, as punctual as the platform allows
    // for whole-millisecond periods (Windows: a high-resolution timer, else a standard one with
    // the system timer resolution raised to 1 ms until it is closed; Linux: the thread created
    // next gets the smallest timer slack). Null on failure, with nothing left raised.
    Handle (*timer_create)();
    // due_100ns: relative due time in 100 ns units; zero or negative expires at once.
    // period_ms: whole milliseconds, at least 1. Returns false when the platform refuses.
    bool (*timer_set)(Handle timer, int64_t due_100ns, uint32_t period_ms);
    // On an expiry, *periods receives the number of periods that came due since the previous
    // wait ended (1 when none was missed) where the timer counts them, and 0 where it does not;
    // the caller then counts them on monotonic_ns. Nothing is written otherwise.
    TimerWait (*timer_wait)(Handle timer, uint64_t* periods);
    void (*timer_request_stop)(Handle timer);
    // Closes the timer and ends what its creation raised.
    void (*timer_close)(Handle timer);

    // A thread that runs body at once. Null on failure.
    Handle (*thread_create)(ThreadBody body);
    // A thread that runs body at once at the normal priority of the platform, whatever the
    // creating thread's priority and scheduling class. Joined and closed as any thread.
    Handle (*worker_create)(ThreadBody body);
    // Waits without time limit until the thread has ended.
    void (*thread_join)(Handle thread);
    void (*thread_close)(Handle thread);

    void (*cs_init)(CM_CRITICAL_SECTION* cs);
    void (*cs_enter)(CM_CRITICAL_SECTION* cs);
    void (*cs_leave)(CM_CRITICAL_SECTION* cs);
    void (*cs_destroy)(CM_CRITICAL_SECTION* cs);

    // One interlocked operation; returns the value the word held before.
    int32_t (*compare_exchange32)(volatile int32_t* word, int32_t expected, int32_t replacement);

    uint32_t (*last_error)();

    // One wall-clock sample with millisecond resolution.
    void (*clock_sample)(ClockSample* out);
    // The monotonic clock, in nanoseconds from an arbitrary origin.
    int64_t (*monotonic_ns)();

    // Buffered byte-exact file streams, as the C library's, so tests can cut a save short.
    FILE* (*file_open)(const char* name, const char* mode);
    size_t (*file_write)(const void* data, size_t size, FILE* f);
    size_t (*file_read)(void* data, size_t size, FILE* f);
    int (*file_getc)(FILE* f);
    int (*file_error)(FILE* f);
    int (*file_seek)(FILE* f, long offset, int whence);
    int (*file_flush)(FILE* f);
    int (*file_close)(FILE* f);
    int (*file_rename)(const char* from, const char* to);
    // Renames only when no file of the name `to` exists: an existing file is never replaced.
    int (*file_rename_new)(const char* from, const char* to);
    // Removes a file. 0 on success.
    int (*file_remove)(const char* name);
    // Makes the creations, renames and removals of files in the current directory durable
    // (Linux: fsync of the directory; Windows renames are written through). 0 on success.
    int (*dir_sync)();
    // True when the error code of a failed file_open, file_rename or file_rename_new says that
    // the file does not exist, as opposed to a file that exists and cannot be reached.
    bool (*error_is_missing_file)(uint32_t code);

    // Output file, created anew (an existing one is truncated) for writing. Null on failure.
    Handle (*output_create)(const char* name);
    // Writes all n bytes; 0 on success, any other value when not every byte was written.
    int (*output_write)(Handle file, const void* data, size_t n);
    // Returns once the file's data is on the storage device (fdatasync, FlushFileBuffers).
    int (*output_sync)(Handle file);
    // Closes the file; 0 when the system reported no error. The handle is gone either way.
    int (*output_close)(Handle file);

    // Sleeps for at least ms milliseconds. Never called on the cycle thread.
    void (*sleep_ms)(uint32_t ms);
};

// The platform's own services, defined by the platform file.
extern const Calls native_calls;

// True where the module can be unloaded while its cycle thread runs, so that the module
// destructor must stop that thread (and wait for it) before the code goes away: dlclose on
// Linux. False on Windows, where every thread the module creates holds a reference to the
// module until it ends: the destructor then meets a started module only at process exit, when
// its threads are gone and nothing may be waited for under the loader lock.
extern const bool kUnloadStopsCycleThread;

#ifdef CM_TEST_SEAM
// Test build: the table in use; tests replace entries and restore native_calls afterwards.
Calls& active_calls();
#else
inline const Calls& active_calls() {
    return native_calls;
}
#endif

inline Handle semaphore_create(int initial) {
    return active_calls().semaphore_create(initial);
}
inline int semaphore_wait(Handle s, bool forever) {
    return active_calls().semaphore_wait(s, forever);
}
inline void semaphore_release(Handle s) {
    active_calls().semaphore_release(s);
}
inline void semaphore_close(Handle s) {
    active_calls().semaphore_close(s);
}
inline Handle timer_create() {
    return active_calls().timer_create();
}
inline bool timer_set(Handle t, int64_t due_100ns, uint32_t period_ms) {
    return active_calls().timer_set(t, due_100ns, period_ms);
}
inline TimerWait timer_wait(Handle t, uint64_t* periods) {
    return active_calls().timer_wait(t, periods);
}
inline void timer_request_stop(Handle t) {
    active_calls().timer_request_stop(t);
}
inline void timer_close(Handle t) {
    active_calls().timer_close(t);
}
inline Handle thread_create(ThreadBody body) {
    return active_calls().thread_create(body);
}
inline Handle worker_create(ThreadBody body) {
    return active_calls().worker_create(body);
}
inline void thread_join(Handle t) {
    active_calls().thread_join(t);
}
inline void thread_close(Handle t) {
    active_calls().thread_close(t);
}
inline void cs_init(CM_CRITICAL_SECTION* cs) {
    active_calls().cs_init(cs);
}
inline void cs_enter(CM_CRITICAL_SECTION* cs) {
    active_calls().cs_enter(cs);
}
inline void cs_leave(CM_CRITICAL_SECTION* cs) {
    active_calls().cs_leave(cs);
}
inline void cs_destroy(CM_CRITICAL_SECTION* cs) {
    active_calls().cs_destroy(cs);
}
inline int32_t compare_exchange32(volatile int32_t* w, int32_t expected, int32_t replacement) {
    return active_calls().compare_exchange32(w, expected, replacement);
}
inline uint32_t last_error() {
    return active_calls().last_error();
}
inline void clock_sample(ClockSample* out) {
    active_calls().clock_sample(out);
}
inline int64_t monotonic_ns() {
    return active_calls().monotonic_ns();
}
inline FILE* file_open(const char* name, const char* mode) {
    return active_calls().file_open(name, mode);
}
inline size_t file_write(const void* d, size_t n, FILE* f) {
    return active_calls().file_write(d, n, f);
}
inline size_t file_read(void* d, size_t n, FILE* f) {
    return active_calls().file_read(d, n, f);
}
inline int file_getc(FILE* f) {
    return active_calls().file_getc(f);
}
inline int file_error(FILE* f) {
    return active_calls().file_error(f);
}
inline int file_seek(FILE* f, long off, int whence) {
    return active_calls().file_seek(f, off, whence);
}
inline int file_flush(FILE* f) {
    return active_calls().file_flush(f);
}
inline int file_close(FILE* f) {
    return active_calls().file_close(f);
}
inline int file_rename(const char* from, const char* to) {
    return active_calls().file_rename(from, to);
}
inline int file_rename_new(const char* from, const char* to) {
    return active_calls().file_rename_new(from, to);
}
inline int file_remove(const char* name) {
    return active_calls().file_remove(name);
}
inline int dir_sync() {
    return active_calls().dir_sync();
}
inline bool error_is_missing_file(uint32_t code) {
    return active_calls().error_is_missing_file(code);
}
inline Handle output_create(const char* name) {
    return active_calls().output_create(name);
}
inline int output_write(Handle f, const void* d, size_t n) {
    return active_calls().output_write(f, d, n);
}
inline int output_sync(Handle f) {
    return active_calls().output_sync(f);
}
inline int output_close(Handle f) {
    return active_calls().output_close(f);
}
inline void sleep_ms(uint32_t ms) {
    active_calls().sleep_ms(ms);
}

}  // namespace platform

#endif  // METRONOME_PLATFORM_H
