// posix.cpp - the platform layer on Linux: pthreads, condition variables on CLOCK_MONOTONIC,
// clock_gettime, stdio.
//
// Provides the services of platform.h that differ between platforms, under their names in
// native.h; calls.cpp puts them in the table. Quirks absorbed here:
// - POSIX semaphores cannot be told apart from freed memory once destroyed, so a semaphore is a
//   slot of a static pool (handle_pool.h): a mutex, a condition variable and a count of at most
//   1. A wait on a closed (or closed and reused) semaphore sees a stale generation and fails at
//   once; closing wakes every waiter, and all of them fail, except one that a release reached
//   before the close. A slot is not reused while a thread is still inside a wait on it.
// - The timer is a schedule (next due time, period) that the waiting thread sleeps to with an
//   absolute deadline on CLOCK_MONOTONIC: a periodic timerfd read through poll woke it later
//   than such a sleep (see Timer below). A due time of zero or less is due at once. Periods
//   that passed while nobody waited end one wait, as an auto-reset timer signals once however
//   many passed; the wait says how many came due.
// - The stop request is a flag under the timer's mutex; it stays pending until a wait consumes
//   it, so a request given while no thread waits ends the next wait. When both are due the stop
//   wins.
// - The sleep wakes early from interruptions and spurious wake-ups of its futex (EINTR, EAGAIN),
//   and sleeps again; any other failure of pthread_cond_timedwait (EINVAL, EOVERFLOW) is for
//   good: kFailed with its code. A condition variable never runs short of memory, so this wait
//   never reports kTryAgain.
// - There is no process-wide timer resolution: creating a timer gives the threads created after
//   it the smallest timer slack (1 ns), so their timer wake-ups are as punctual as the kernel
//   allows; closing it has nothing to end.
// - The wall clock is CLOCK_REALTIME with a 64-bit time_t; the steady clock CLOCK_MONOTONIC.
// - The last error code is errno of the failed call, kept per thread.
// - A file stream is the C library's own (fopen, fclose): only the restore reads through streams,
//   at start and on the host's thread, so their allocation costs nothing that matters.
// - An output file is a plain descriptor (its number plus one is the handle, so that no handle is
//   null), written with write(2) until every byte is taken, synced with fdatasync; a close that
//   reports an error (NFS reports failed writes there) is a failed close.
// - rename(2) replaces its target atomically; a rename that must not replace uses renameat2 with
//   RENAME_NOREPLACE, and where the file system lacks it a hard link followed by an unlink.
//   Renames are made durable by fsync of the directory (dir_sync).
// - A worker thread is created with an explicit SCHED_OTHER policy at priority 0: by default a
//   thread inherits the scheduling class of its creator, which may be a real-time one.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#include "handle_pool.h"
#include "native.h"
#include "platform.h"

namespace platform {
namespace {

thread_local uint32_t t_last_error = 0;

void set_error(int e) {
    t_last_error = static_cast<uint32_t>(e);
}

// ---- Semaphores: slots of a static pool, each guarded by its own mutex -------------------

struct Semaphore : PooledSlot {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    int count = 0;
    int waiters = 0;
};

constinit HandlePool<Semaphore, kSemaphoreSlots> g_sems;
pthread_mutex_t g_pool_mu = PTHREAD_MUTEX_INITIALIZER;

// The semaphore a handle names, with its mutex locked, if it is open under the handle's
// generation; null (nothing locked) otherwise.
Semaphore* lock_open(Handle h) {
    uint32_t gen = 0;
    Semaphore* s = g_sems.slot_of(h, &gen);
    if (s == nullptr) {
        return nullptr;
    }
    pthread_mutex_lock(&s->mu);
    if (!g_sems.current(*s, gen)) {
        pthread_mutex_unlock(&s->mu);
        return nullptr;
    }
    return s;
}

}  // namespace

Handle native::semaphore_create(int initial) {
    pthread_mutex_lock(&g_pool_mu);
    for (unsigned i = 0; i < g_sems.kSlots; ++i) {
        Semaphore& s = g_sems[i];
        pthread_mutex_lock(&s.mu);
        bool free_slot = !s.open && s.waiters == 0;
        if (free_slot) {
            s.count = initial > 0 ? 1 : 0;
            Handle h = g_sems.open(i);
            pthread_mutex_unlock(&s.mu);
            pthread_mutex_unlock(&g_pool_mu);
            return h;
        }
        pthread_mutex_unlock(&s.mu);
    }
    pthread_mutex_unlock(&g_pool_mu);
    set_error(ENOSPC);
    return nullptr;
}

int native::semaphore_wait(Handle h, bool forever) {
    Semaphore* s = lock_open(h);
    if (s == nullptr) {
        set_error(EINVAL);
        return -1;
    }
    const uint32_t gen = s->generation;
    auto valid = [&] { return g_sems.current(*s, gen); };
    if (s->count == 0 && !forever) {
        pthread_mutex_unlock(&s->mu);
        return 1;  // not taken
    }
    ++s->waiters;
    while (valid() && s->count == 0) {
        pthread_cond_wait(&s->cv, &s->mu);
    }
    --s->waiters;
    // A release that reached this wait before the close still counts: the slot cannot be
    // reused while it has waiters, so its count is this semaphore's.
    if (s->count == 0) {
        pthread_mutex_unlock(&s->mu);
        set_error(EINVAL);
        return -1;
    }
    s->count = 0;
    pthread_mutex_unlock(&s->mu);
    return 0;
}

void native::semaphore_release(Handle h) {
    if (Semaphore* s = lock_open(h)) {
        s->count = 1;  // a release at count 1 is lost
        pthread_cond_signal(&s->cv);
        pthread_mutex_unlock(&s->mu);
    }
}

void native::semaphore_close(Handle h) {
    if (Semaphore* s = lock_open(h)) {
        s->open = false;
        pthread_cond_broadcast(&s->cv);
        pthread_mutex_unlock(&s->mu);
    }
}

// ---- Timer: absolute deadlines on CLOCK_MONOTONIC, waited for on a condition variable ----
//
// The cycle thread sleeps until the next due time of the schedule (pthread_cond_timedwait on
// CLOCK_MONOTONIC, an absolute deadline), which wakes it as promptly as clock_nanosleep does;
// a stop request or a new setting is a flag and a signal under the timer's mutex, so either
// ends the wait at once. The schedule keeps its phase: a wait that comes late skips the due
// times that have passed and reports how many came due. The mutex inherits priority, so a host
// thread preempted while it arms the timer or asks for the stop cannot hold a real-time cycle
// thread up for more than those few instructions.

namespace {

constexpr unsigned kTimerSlots = 4;

struct Timer {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    bool ready = false;  // mu and cv initialised (once, at first use of the slot)
    bool used = false;   // guarded by g_timer_mu
    bool armed = false;  // the fields below guarded by mu
    bool stop_pending = false;
    int64_t next_due_ns = 0;  // the next due time of the schedule
    int64_t period_ns = 0;
};

Timer g_timers[kTimerSlots];
pthread_mutex_t g_timer_mu = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_fine_timer{false};

int64_t monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

bool init_timer_slot(Timer& t) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT);
    int e = pthread_mutex_init(&t.mu, &ma);
    pthread_mutexattr_destroy(&ma);
    if (e != 0) {
        set_error(e);
        return false;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    e = pthread_cond_init(&t.cv, &ca);
    pthread_condattr_destroy(&ca);
    if (e != 0) {
        pthread_mutex_destroy(&t.mu);
        set_error(e);
        return false;
    }
    t.ready = true;
    return true;
}

Timer* as_timer(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    return t != nullptr && t->used ? t : nullptr;
}

}  // namespace

Handle native::timer_create() {
    pthread_mutex_lock(&g_timer_mu);
    for (Timer& t : g_timers) {
        if (t.used) {
            continue;
        }
        if (!t.ready && !init_timer_slot(t)) {
            pthread_mutex_unlock(&g_timer_mu);
            return nullptr;
        }
        pthread_mutex_lock(&t.mu);
        t.armed = false;
        t.stop_pending = false;
        pthread_mutex_unlock(&t.mu);
        t.used = true;
        g_fine_timer.store(true);
        pthread_mutex_unlock(&g_timer_mu);
        return &t;
    }
    pthread_mutex_unlock(&g_timer_mu);
    set_error(EMFILE);
    return nullptr;
}

bool native::timer_set(Handle h, int64_t due_100ns, uint32_t period_ms) {
    Timer* t = as_timer(h);
    if (t == nullptr || period_ms == 0) {
        set_error(t == nullptr ? EBADF : EINVAL);
        return false;
    }
    const int64_t now = monotonic_now();
    pthread_mutex_lock(&t->mu);
    t->next_due_ns = now + (due_100ns > 0 ? due_100ns * 100 : 0);
    t->period_ns = int64_t{period_ms} * 1000000;
    t->armed = true;
    pthread_cond_signal(&t->cv);  // a waiting cycle thread takes the new deadline
    pthread_mutex_unlock(&t->mu);
    return true;
}

TimerWait native::timer_wait(Handle h, uint64_t* periods) {
    Timer* t = as_timer(h);
    if (t == nullptr) {
        set_error(EBADF);
        return TimerWait::kFailed;
    }
    pthread_mutex_lock(&t->mu);
    for (;;) {
        if (t->stop_pending) {
            t->stop_pending = false;
            pthread_mutex_unlock(&t->mu);
            return TimerWait::kStopRequested;
        }
        int e = 0;
        if (t->armed) {
            const int64_t now = monotonic_now();
            if (now >= t->next_due_ns) {
                const uint64_t due =
                    1 + static_cast<uint64_t>((now - t->next_due_ns) / t->period_ns);
                t->next_due_ns += static_cast<int64_t>(due) * t->period_ns;
                pthread_mutex_unlock(&t->mu);
                *periods = due;
                return TimerWait::kExpired;
            }
            const timespec deadline{static_cast<time_t>(t->next_due_ns / 1000000000),
                                    static_cast<long>(t->next_due_ns % 1000000000)};
            e = pthread_cond_timedwait(&t->cv, &t->mu, &deadline);
        } else {
            e = pthread_cond_wait(&t->cv, &t->mu);
        }
        if (e != 0 && e != ETIMEDOUT && e != EINTR) {
            pthread_mutex_unlock(&t->mu);
            set_error(e);
            return TimerWait::kFailed;
        }
    }
}

void native::timer_request_stop(Handle h) {
    Timer* t = as_timer(h);
    if (t == nullptr) {
        return;
    }
    pthread_mutex_lock(&t->mu);
    t->stop_pending = true;
    pthread_cond_signal(&t->cv);
    pthread_mutex_unlock(&t->mu);
}

// The slot's mutex and condition variable stay for its next use: nothing waits on a closed
// timer (stopPLC closes it after the cycle thread has ended).
void native::timer_close(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr) {
        return;
    }
    pthread_mutex_lock(&g_timer_mu);
    if (t->used) {
        pthread_mutex_lock(&t->mu);
        t->armed = false;
        t->stop_pending = false;
        pthread_mutex_unlock(&t->mu);
        t->used = false;
    }
    pthread_mutex_unlock(&g_timer_mu);
}

// ---- Threads ------------------------------------------------------------------------------

// dlclose unmaps the module's code whatever threads still run in it, so the module destructor
// stops the cycle thread first.
const bool kUnloadStopsCycleThread = true;

bool unload_at_process_exit() {
    return false;
}

namespace {

constexpr unsigned kThreadSlots = 4;

struct Thread {
    pthread_t id{};
    ThreadBody body = nullptr;
    bool used = false;
    bool joined = false;
    bool worker = false;
};

Thread g_threads[kThreadSlots];
pthread_mutex_t g_thread_mu = PTHREAD_MUTEX_INITIALIZER;

void* trampoline(void* arg) {
    Thread* t = static_cast<Thread*>(arg);
    if (g_fine_timer.load() && !t->worker) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    t->body(nullptr);
    return nullptr;
}

// A thread in a free slot; a worker at the normal scheduling class and priority.
Handle create_in_slot(ThreadBody body, bool worker) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (worker) {
        sched_param normal{};
        normal.sched_priority = 0;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
        pthread_attr_setschedparam(&attr, &normal);
    }
    Handle created = nullptr;
    int rc = EAGAIN;
    pthread_mutex_lock(&g_thread_mu);
    for (Thread& t : g_threads) {
        if (t.used) {
            continue;
        }
        t.body = body;
        t.joined = false;
        t.worker = worker;
        rc = pthread_create(&t.id, &attr, trampoline, &t);
        if (rc == 0) {
            t.used = true;
            created = &t;
        }
        break;
    }
    pthread_mutex_unlock(&g_thread_mu);
    pthread_attr_destroy(&attr);
    if (created == nullptr) {
        set_error(rc);
    }
    return created;
}

}  // namespace

Handle native::thread_create(ThreadBody body) {
    return create_in_slot(body, false);
}

Handle native::worker_create(ThreadBody body) {
    return create_in_slot(body, true);
}

void native::thread_join(Handle h) {
    Thread* t = static_cast<Thread*>(h);
    if (t == nullptr || !t->used || t->joined) {
        return;
    }
    pthread_join(t->id, nullptr);
    t->joined = true;
}

void native::thread_close(Handle h) {
    Thread* t = static_cast<Thread*>(h);
    if (t == nullptr) {
        return;
    }
    pthread_mutex_lock(&g_thread_mu);
    if (t->used) {
        if (!t->joined) {
            pthread_detach(t->id);
        }
        t->used = false;
    }
    pthread_mutex_unlock(&g_thread_mu);
}

// ---- Critical section, compare-exchange, error, clock -----------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(CM_CRITICAL_SECTION), "mutex must fit");

namespace {
pthread_mutex_t* as_mutex(CM_CRITICAL_SECTION* cs) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(cs->bytes_));
}
}  // namespace

void native::cs_init(CM_CRITICAL_SECTION* cs) {
    new (cs->bytes_) pthread_mutex_t;
    pthread_mutex_init(as_mutex(cs), nullptr);
}
void native::cs_enter(CM_CRITICAL_SECTION* cs) {
    pthread_mutex_lock(as_mutex(cs));
}
void native::cs_leave(CM_CRITICAL_SECTION* cs) {
    pthread_mutex_unlock(as_mutex(cs));
}
void native::cs_destroy(CM_CRITICAL_SECTION* cs) {
    pthread_mutex_destroy(as_mutex(cs));
}

int32_t native::compare_exchange32(volatile int32_t* word, int32_t expected, int32_t replacement) {
    return __sync_val_compare_and_swap(word, expected, replacement);
}

uint32_t native::last_error() {
    return t_last_error;
}

static_assert(sizeof(time_t) == 8, "the wall clock needs a 64-bit time_t");

void native::clock_sample(ClockSample* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    out->seconds = static_cast<int64_t>(ts.tv_sec);
    out->millitm = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    out->timezone = 0;
    out->dstflag = 0;
}

int64_t native::monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// ---- Files ----------------------------------------------------------------------------------

FILE* native::file_open(const char* name, const char* mode) {
    FILE* f = std::fopen(name, mode);
    if (f == nullptr) {
        set_error(errno);
    }
    return f;
}

int native::file_close(FILE* f) {
    return std::fclose(f);
}

int native::file_rename(const char* from, const char* to) {
    if (std::rename(from, to) != 0) {
        set_error(errno);
        return -1;
    }
    return 0;
}

int native::file_rename_new(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        set_error(errno);
        return -1;
    }
    // No RENAME_NOREPLACE here: link refuses an existing name just the same.
    if (link(from, to) != 0 || unlink(from) != 0) {
        set_error(errno);
        return -1;
    }
    return 0;
}

int native::file_remove(const char* name) {
    if (unlink(name) != 0) {
        set_error(errno);
        return -1;
    }
    return 0;
}

int native::dir_sync() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        set_error(errno);
        return -1;
    }
    int result = 0;
    if (fsync(fd) != 0) {
        set_error(errno);
        result = -1;
    }
    if (close(fd) != 0 && result == 0) {
        set_error(errno);
        result = -1;
    }
    return result;
}

bool native::error_is_missing_file(uint32_t code) {
    return code == ENOENT;
}

// ---- Output files: descriptors, every write and the close checked --------------------------

namespace {
int output_fd(Handle h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h)) - 1;
}
}  // namespace

Handle native::output_create(const char* name) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_error(errno);
        return nullptr;
    }
    return reinterpret_cast<Handle>(static_cast<intptr_t>(fd) + 1);
}

int native::output_write(Handle h, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = write(output_fd(h), p, n);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            set_error(done < 0 ? errno : EIO);
            return -1;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

int native::output_sync(Handle h) {
    if (fdatasync(output_fd(h)) != 0) {
        set_error(errno);
        return -1;
    }
    return 0;
}

int native::output_close(Handle h) {
    // Linux releases the descriptor even when close fails, so a failed close is never retried.
    if (close(output_fd(h)) != 0) {
        set_error(errno);
        return -1;
    }
    return 0;
}

void native::sleep_ms(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
