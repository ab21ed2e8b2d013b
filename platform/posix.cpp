// posix.cpp - the platform layer on Linux: pthreads, clock_nanosleep on CLOCK_MONOTONIC,
// clock_gettime, stdio.
//
// Provides the services of platform.h that differ between platforms, under their names in
// native.h; calls.cpp puts them in the table. Quirks absorbed here:
// - POSIX semaphores cannot be told apart from freed memory once destroyed, so a semaphore is a
//   slot of a static pool (handle_pool.h): a mutex, a condition variable and a count of at most
//   1. A wait on a closed (or closed and reused) semaphore sees a stale generation and fails at
//   once; closing wakes every waiter, and all of them fail, except one that a release reached
//   before the close. A slot is not reused while a thread is still inside a wait on it.
// - The timer is a schedule (next due time, period) that the waiting thread sleeps to with
//   clock_nanosleep to an absolute deadline on CLOCK_MONOTONIC: a periodic timerfd read through
//   poll, and later a condition variable's timed wait, woke it later than such a sleep (see Timer
//   below). A due time of zero or less is due at once. Periods that passed while nobody waited
//   end one wait, as an auto-reset timer signals once however many passed; the wait says how
//   many came due.
// - The stop request is a flag; it stays pending until a wait consumes it, so a request given
//   while no thread waits ends the next wait. When both are due the stop wins. A stop request or
//   a new setting ends a sleep at once through a wake-up signal directed at the waiting thread
//   (see Timer below for which signal, and how the host's own signals are left alone).
// - The sleep ends early on any signal (EINTR) and sleeps again; any other failure of
//   clock_nanosleep (EFAULT, EINVAL) is for good: kFailed with its code. The sleep needs no
//   memory, so this wait never reports kTryAgain.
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
// - Every thread gets a stack of a size of its own instead of the default, which is as large as
//   the main thread's limit (8 MB on most systems): a process that locks its memory counts each
//   stack's whole size against its lock limit, and where the kernel cannot lock pages as they are
//   first touched, all of it is resident.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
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

// ---- Timer: absolute deadlines on CLOCK_MONOTONIC, slept to with clock_nanosleep ----------
//
// The waiting thread sleeps to the next due time of the schedule with clock_nanosleep
// (CLOCK_MONOTONIC, TIMER_ABSTIME), the wait that wakes closest to a due time, and takes no lock
// before or after it. The schedule keeps its phase: a wait that comes late skips the due times
// that have passed and reports how many came due.
//
// A sleep of more than 3 ms is made in two: to 1 ms before the due time, then to the due time.
// After a long sleep on a busy processor, the kernel's path that wakes the thread and the
// thread's own path to its work are out of the caches; measured under load at 100 ms, a single
// sleep woke the cycle's first statement some 10 us later than at 1 ms. The first, early wake
// brings both back into the caches while there is time, so the wake at the due time is as prompt
// as a short sleep's. The lead is long enough that a first wake that comes late (a processor
// taken away from the thread for hundreds of microseconds, as a loaded virtual machine does)
// still leaves the cycle on time: with a lead of 200 us such wakes made the worst cycles later
// than a single sleep's. Periods of 1 ms to 3 ms sleep once, as their caches stay warm.
//
// A stop request or a new setting is a flag that the host's thread sets, followed by the wake-up
// signal directed at the thread inside the wait (tgkill), which ends the sleep at once: the sleep
// returns EINTR when the signal comes during it; when it comes in the instants between the
// waiter's last look at the flags and the system call, its handler moves the deadline the waiter
// is about to hand to the kernel into the past, and the sleep returns at once. The waiter says
// that it is inside the wait before it looks at the flags, and the host's thread sets the flag
// before it looks for a waiter, both sequentially consistent: either the waiter sees the flag or
// the host's thread sees the waiter and signals it. A new setting is copied under the timer's
// mutex (priority-inheriting: the host's thread holds it for a few instructions), which the
// waiter takes only when a new one is there.
//
// The wake-up signal: at the first timer's creation, the highest real-time signal (SIGRTMAX and
// downward) whose action is still the default gets this file's handler, with SA_RESTART so that
// any other system call it reaches is restarted as before; when the last timer is closed the
// signal is ignored for an instant, which drops any instance still pending, and gets its default
// back. A process that holds two modules thus gives each its own signal, and a host that
// installed handlers of its own before the start keeps them. The signal is only ever directed at
// a thread inside timer_wait, which unblocks it for itself, so a host that blocks signals in the
// thread that starts the module (and so in the cycle thread) does not hold the wake-up back. The
// host's own signals and masks are left alone. Any other signal that interrupts the sleep ends it
// with EINTR too, and the wait sleeps again.

namespace {

constexpr unsigned kTimerSlots = 4;
// A deadline no wait reaches: the sleep of an unarmed timer, ended only by a signal.
constexpr int64_t kNeverNs = INT64_MAX / 2;
// A sleep longer than kWarmUpAboveNs first ends kWarmUpLeadNs before the due time and then
// sleeps the rest (see above).
constexpr int64_t kWarmUpAboveNs = 3000000;
constexpr int64_t kWarmUpLeadNs = 1000000;
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kSanitizerSliceNs = 10000000;
#endif

struct Timer {
    pthread_mutex_t mu;  // guards the setting_* fields; see above
    bool ready = false;  // mu initialised (once, at first use of the slot)
    bool used = false;   // guarded by g_timer_mu
    bool setting_armed = false;
    int64_t setting_due_ns = 0;
    int64_t setting_period_ns = 0;
    std::atomic<uint64_t> settings{0};  // counts the settings (and resets) given under mu
    std::atomic<bool> stop_pending{false};
    std::atomic<pid_t> sleeper{0};  // the thread inside timer_wait, 0 when none
    // The waiting thread's own: the schedule it follows and the deadline its sleep is given
    // (which the wake-up handler may zero).
    uint64_t settings_seen = 0;
    bool armed = false;
    int64_t next_due_ns = 0;
    int64_t period_ns = 0;
    timespec deadline{};
};

Timer g_timers[kTimerSlots];
pthread_mutex_t g_timer_mu = PTHREAD_MUTEX_INITIALIZER;
unsigned g_timers_used = 0;           // guarded by g_timer_mu
struct sigaction g_wake_previous {};  // guarded by g_timer_mu
std::atomic<int> g_wake_signal{0};    // 0 while no timer exists
std::atomic<bool> g_fine_timer{false};
thread_local int t_wake_unblocked = 0;  // the wake-up signal this thread has unblocked
thread_local pid_t t_thread_id = 0;

int64_t monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void set_deadline(Timer& t, int64_t ns) {
    std::atomic_ref<time_t>(t.deadline.tv_sec)
        .store(static_cast<time_t>(ns / 1000000000), std::memory_order_relaxed);
    std::atomic_ref<long>(t.deadline.tv_nsec)
        .store(static_cast<long>(ns % 1000000000), std::memory_order_relaxed);
}

// Runs on the thread the signal reached: a deadline it is about to sleep to becomes the past.
void on_wake_signal(int) {
    const int saved = errno;
    const auto self = static_cast<pid_t>(syscall(SYS_gettid));
    for (Timer& t : g_timers) {
        if (t.sleeper.load(std::memory_order_relaxed) == self) {
            set_deadline(t, 0);
        }
    }
    errno = saved;
}

// Takes the highest real-time signal that still has its default action. False when none has.
bool install_wake_signal() {
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction ours {};
        ours.sa_handler = on_wake_signal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_RESTART;
        if (sigaction(sig, &ours, &g_wake_previous) == 0) {
            g_wake_signal.store(sig, std::memory_order_relaxed);
            return true;
        }
    }
    set_error(EBUSY);
    return false;
}

void remove_wake_signal() {
    const int sig = g_wake_signal.exchange(0, std::memory_order_relaxed);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(sig, &ignore, nullptr);
    sigaction(sig, &g_wake_previous, nullptr);
}

// Called with the timer's mutex held, after the flag or the setting was given.
void wake_sleeper(Timer& t) {
    const pid_t sleeper = t.sleeper.load(std::memory_order_seq_cst);
    if (sleeper != 0) {
        syscall(SYS_tgkill, getpid(), sleeper, g_wake_signal.load(std::memory_order_relaxed));
    }
}

// The waiting thread takes in the setting the host gave last, if it has not yet.
void take_in_setting(Timer& t) {
    if (t.settings.load(std::memory_order_acquire) == t.settings_seen) {
        return;
    }
    pthread_mutex_lock(&t.mu);
    t.settings_seen = t.settings.load(std::memory_order_relaxed);
    t.armed = t.setting_armed;
    t.next_due_ns = t.setting_due_ns;
    t.period_ns = t.setting_period_ns;
    pthread_mutex_unlock(&t.mu);
}

// Disarms the timer and drops a stop request; with t.mu held.
void reset_setting(Timer& t) {
    t.setting_armed = false;
    t.stop_pending.store(false);
    t.settings.fetch_add(1);
}

bool init_timer_slot(Timer& t) {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT);
    const int e = pthread_mutex_init(&t.mu, &ma);
    pthread_mutexattr_destroy(&ma);
    if (e != 0) {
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
        if ((!t.ready && !init_timer_slot(t)) || (g_timers_used == 0 && !install_wake_signal())) {
            pthread_mutex_unlock(&g_timer_mu);
            return nullptr;
        }
        pthread_mutex_lock(&t.mu);
        reset_setting(t);
        pthread_mutex_unlock(&t.mu);
        t.used = true;
        ++g_timers_used;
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
    t->setting_due_ns = now + (due_100ns > 0 ? due_100ns * 100 : 0);
    t->setting_period_ns = int64_t{period_ms} * 1000000;
    t->setting_armed = true;
    t->settings.fetch_add(1, std::memory_order_seq_cst);
    wake_sleeper(*t);  // a waiting thread takes the new deadline
    pthread_mutex_unlock(&t->mu);
    return true;
}

TimerWait native::timer_wait(Handle h, uint64_t* periods) {
    Timer* t = as_timer(h);
    if (t == nullptr) {
        set_error(EBADF);
        return TimerWait::kFailed;
    }
    const int wake_signal = g_wake_signal.load(std::memory_order_relaxed);
    if (t_wake_unblocked != wake_signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, wake_signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        t_wake_unblocked = wake_signal;
    }
    if (t_thread_id == 0) {
        t_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    }
    TimerWait result = TimerWait::kExpired;
    for (;;) {
        if (t->stop_pending.load(std::memory_order_relaxed) && t->stop_pending.exchange(false)) {
            result = TimerWait::kStopRequested;
            break;
        }
        take_in_setting(*t);
        int64_t deadline = kNeverNs;
        if (t->armed) {
            const int64_t now = monotonic_now();
            if (now >= t->next_due_ns) {
                const uint64_t due =
                    1 + static_cast<uint64_t>((now - t->next_due_ns) / t->period_ns);
                t->next_due_ns += static_cast<int64_t>(due) * t->period_ns;
                *periods = due;
                break;
            }
            const bool long_sleep = t->next_due_ns - now > kWarmUpAboveNs;
            deadline = long_sleep ? t->next_due_ns - kWarmUpLeadNs : t->next_due_ns;
        }
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer runs a signal's handler at the thread's next intercepted call, not when
        // the signal comes, so it cannot move a deadline that is about to be slept to; a request
        // in those instants would wait for the deadline. Its builds sleep 10 ms at most.
        deadline = std::min(deadline, monotonic_now() + kSanitizerSliceNs);
#endif
        set_deadline(*t, deadline);
        t->sleeper.store(t_thread_id, std::memory_order_seq_cst);
        if (t->stop_pending.load(std::memory_order_seq_cst) ||
            t->settings.load(std::memory_order_seq_cst) != t->settings_seen) {
            continue;
        }
        if (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &t->deadline, nullptr) !=
                0 &&
            errno != EINTR) {
            set_error(errno);
            result = TimerWait::kFailed;
            break;
        }
    }
    t->sleeper.store(0, std::memory_order_relaxed);
    return result;
}

void native::timer_request_stop(Handle h) {
    Timer* t = as_timer(h);
    if (t == nullptr) {
        return;
    }
    pthread_mutex_lock(&t->mu);
    t->stop_pending.store(true, std::memory_order_seq_cst);
    wake_sleeper(*t);
    pthread_mutex_unlock(&t->mu);
}

// The slot's mutex stays for its next use. Nothing waits on a closed timer: stopPLC closes it
// after the cycle thread has ended.
void native::timer_close(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr) {
        return;
    }
    pthread_mutex_lock(&g_timer_mu);
    if (t->used) {
        pthread_mutex_lock(&t->mu);
        reset_setting(*t);
        pthread_mutex_unlock(&t->mu);
        t->used = false;
        if (--g_timers_used == 0) {
            remove_wake_signal();
        }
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;  // frames with red zones and the sanitizers' own calls
#else
constexpr size_t kStackScale = 1;
#endif
// The cycle thread runs the application, whose functions keep their locals on this stack; the
// language has no recursion, so its deepest chain of calls is fixed and far below this.
constexpr size_t kCycleStack = size_t{2} * 1024 * 1024 * kStackScale;
// A worker writes files and formats messages.
constexpr size_t kWorkerStack = size_t{256} * 1024 * kStackScale;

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
    pthread_attr_setstacksize(&attr, worker ? kWorkerStack : kCycleStack);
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
