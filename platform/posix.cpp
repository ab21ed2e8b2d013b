// posix.cpp - the platform layer on Linux: pthreads, timerfd, eventfd, clock_gettime, stdio.
//
// Provides the services of platform.h that differ between platforms, under their names in
// native.h; calls.cpp puts them in the table. Quirks absorbed here:
// - POSIX semaphores cannot be told apart from freed memory once destroyed, so a semaphore is a
//   slot of a static pool (handle_pool.h): a mutex, a condition variable and a count of at most
//   1. A wait on a closed (or closed and reused) semaphore sees a stale generation and fails at
//   once; closing wakes every waiter, and all of them fail, except one that a release reached
//   before the close. A slot is not reused while a thread is still inside a wait on it.
// - A timerfd with a zero initial value is disarmed, so a due time of zero or less is armed as
//   1 ns, which expires at once. Periods that passed while nobody waited end one wait, as an
//   auto-reset timer signals once however many passed; the read's expiry count says how many.
// - The stop request is an eventfd polled together with the timer; it stays pending until a
//   wait consumes it, so a request given while no thread waits ends the next wait. When both are
//   ready the stop wins.
// - There is no process-wide timer resolution: creating a timer gives the threads created after
//   it the smallest timer slack (1 ns), so their timer wake-ups are as punctual as the kernel
//   allows; closing it has nothing to end.
// - The wall clock is CLOCK_REALTIME with a 64-bit time_t; the steady clock CLOCK_MONOTONIC.
// - The last error code is errno of the failed call, kept per thread.
// - fopen allocates, and the retain file is opened anew for every save on the cycle thread, so
//   the common modes are served from streams created once (see Files below). Such a stream may
//   only be closed with file_close.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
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

// ---- Timer: timerfd for the expiries, eventfd for the stop request ----------------------

namespace {

constexpr unsigned kTimerSlots = 4;

struct Timer {
    int tfd = -1;
    int efd = -1;
    bool used = false;
};

Timer g_timers[kTimerSlots];
pthread_mutex_t g_timer_mu = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_fine_timer{false};

}  // namespace

Handle native::timer_create() {
    pthread_mutex_lock(&g_timer_mu);
    for (Timer& t : g_timers) {
        if (t.used) {
            continue;
        }
        int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (tfd < 0) {
            set_error(errno);
            pthread_mutex_unlock(&g_timer_mu);
            return nullptr;
        }
        int efd = eventfd(0, EFD_CLOEXEC);
        if (efd < 0) {
            set_error(errno);
            close(tfd);
            pthread_mutex_unlock(&g_timer_mu);
            return nullptr;
        }
        t.tfd = tfd;
        t.efd = efd;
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
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr || !t->used) {
        set_error(EBADF);
        return false;
    }
    itimerspec setting{};
    if (due_100ns <= 0) {
        setting.it_value.tv_nsec = 1;  // zero would disarm; 1 ns expires at once
    } else {
        setting.it_value.tv_sec = static_cast<time_t>(due_100ns / 10000000);
        setting.it_value.tv_nsec = static_cast<long>((due_100ns % 10000000) * 100);
    }
    setting.it_interval.tv_sec = static_cast<time_t>(period_ms / 1000);
    setting.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    if (timerfd_settime(t->tfd, 0, &setting, nullptr) != 0) {
        set_error(errno);
        return false;
    }
    return true;
}

TimerWait native::timer_wait(Handle h, uint64_t* periods) {
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr || !t->used) {
        set_error(EBADF);
        return TimerWait::kFailed;
    }
    for (;;) {
        pollfd fds[2] = {{t->efd, POLLIN, 0}, {t->tfd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            set_error(errno);
            return TimerWait::kFailed;
        }
        uint64_t value = 0;
        if (fds[0].revents & POLLIN) {
            if (read(t->efd, &value, sizeof value) < 0 && errno != EAGAIN) {
                set_error(errno);
            }
            return TimerWait::kStopRequested;
        }
        if (fds[1].revents & POLLIN) {
            if (read(t->tfd, &value, sizeof value) == sizeof value) {
                *periods = value;
                return TimerWait::kExpired;
            }
            if (errno == EAGAIN || errno == EINTR) {
                continue;  // re-armed between poll and read
            }
            set_error(errno);
            return TimerWait::kFailed;
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
            set_error(EBADF);
            return TimerWait::kFailed;
        }
    }
}

void native::timer_request_stop(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr || !t->used) {
        return;
    }
    uint64_t one = 1;
    if (write(t->efd, &one, sizeof one) < 0) {
        set_error(errno);
    }
}

void native::timer_close(Handle h) {
    Timer* t = static_cast<Timer*>(h);
    if (t == nullptr) {
        return;
    }
    pthread_mutex_lock(&g_timer_mu);
    if (t->used) {
        close(t->tfd);
        close(t->efd);
        t->tfd = t->efd = -1;
        t->used = false;
    }
    pthread_mutex_unlock(&g_timer_mu);
}

// ---- Threads ------------------------------------------------------------------------------

namespace {

constexpr unsigned kThreadSlots = 4;

struct Thread {
    pthread_t id{};
    ThreadBody body = nullptr;
    bool used = false;
    bool joined = false;
};

Thread g_threads[kThreadSlots];
pthread_mutex_t g_thread_mu = PTHREAD_MUTEX_INITIALIZER;

void* trampoline(void* arg) {
    Thread* t = static_cast<Thread*>(arg);
    if (g_fine_timer.load()) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    t->body(nullptr);
    return nullptr;
}

}  // namespace

Handle native::thread_create(ThreadBody body) {
    pthread_mutex_lock(&g_thread_mu);
    for (Thread& t : g_threads) {
        if (t.used) {
            continue;
        }
        t.body = body;
        t.joined = false;
        int rc = pthread_create(&t.id, nullptr, trampoline, &t);
        if (rc != 0) {
            set_error(rc);
            pthread_mutex_unlock(&g_thread_mu);
            return nullptr;
        }
        t.used = true;
        pthread_mutex_unlock(&g_thread_mu);
        return &t;
    }
    pthread_mutex_unlock(&g_thread_mu);
    set_error(EAGAIN);
    return nullptr;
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
//
// The C library allocates a FILE object for every fopen, and the retain file is opened anew for
// every save, on the cycle thread. So the common modes are served from a few streams created once
// and kept open on /dev/null between uses: opening one points its descriptor at the file (dup2)
// and rewinds it, closing flushes it and points it back at /dev/null. Any other mode, or an open
// while every pooled stream is in use, takes a plain fopen.

namespace {

constexpr int kPooledStreams = 4;
FILE* g_pooled[kPooledStreams] = {};
std::atomic<bool> g_pooled_busy[kPooledStreams] = {};
int g_null_fd = -1;
pthread_once_t g_pool_once = PTHREAD_ONCE_INIT;

void create_stream_pool() {
    g_null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (g_null_fd < 0) {
        return;
    }
    for (FILE*& f : g_pooled) {
        f = std::fopen("/dev/null", "w+");
    }
}

// open(2) flags of the modes a pooled stream serves (its FILE allows reading and writing); -1
// for any other mode.
int pooled_flags(const char* mode) {
    bool plus = false;
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        if (*c == '+') {
            plus = true;
        } else if (*c != 'b') {
            return -1;
        }
    }
    if (mode[0] == 'r') {
        return (plus ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    }
    if (mode[0] == 'w') {
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC;
    }
    return -1;
}

int pooled_index(FILE* f) {
    for (int i = 0; i < kPooledStreams; ++i) {
        if (f != nullptr && g_pooled[i] == f) {
            return i;
        }
    }
    return -1;
}

}  // namespace

FILE* native::file_open(const char* name, const char* mode) {
    const int flags = pooled_flags(mode);
    if (flags >= 0) {
        pthread_once(&g_pool_once, create_stream_pool);
        for (int i = 0; i < kPooledStreams; ++i) {
            bool expected = false;
            if (g_pooled[i] == nullptr ||
                !g_pooled_busy[i].compare_exchange_strong(expected, true)) {
                continue;
            }
            const int fd = open(name, flags, 0666);
            if (fd < 0) {
                set_error(errno);
                g_pooled_busy[i].store(false);
                return nullptr;
            }
            FILE* f = g_pooled[i];
            const bool attached = dup2(fd, fileno(f)) >= 0;
            close(fd);
            if (!attached || std::fseek(f, 0, SEEK_SET) != 0) {
                set_error(errno);
                g_pooled_busy[i].store(false);
                return nullptr;
            }
            std::clearerr(f);
            return f;
        }
    }
    FILE* f = std::fopen(name, mode);
    if (f == nullptr) {
        set_error(errno);
    }
    return f;
}
int native::file_close(FILE* f) {
    const int i = pooled_index(f);
    if (i < 0) {
        return std::fclose(f);
    }
    // As fclose: flush, then let go of the file. Nothing buffered is kept for the next use.
    int result = std::fflush(f) == 0 && std::ferror(f) == 0 ? 0 : EOF;
    if (dup2(g_null_fd, fileno(f)) < 0) {
        result = EOF;
    }
    std::fseek(f, 0, SEEK_SET);
    std::clearerr(f);
    g_pooled_busy[i].store(false);
    return result;
}
int native::file_rename(const char* from, const char* to) {
    return std::rename(from, to);
}

}  // namespace platform
