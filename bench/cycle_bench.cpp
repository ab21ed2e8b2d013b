// cycle_bench.cpp - how punctually the module's cycles come, beside a reference loop.
//
// For each period T asked for, runs the bench module (its program stamps CLOCK_MONOTONIC at the
// start of every cycle) for N cycles and, on a thread of the same scheduling class, a reference
// loop that sleeps to absolute deadlines (clock_nanosleep, TIMER_ABSTIME) at the same period,
// in alternating blocks (default 10 per period), together with bare loops of other ways to wait
// (the platform's former ones among them, and the two-stage sleep it makes now) without the
// module. All are judged against their ideal schedule,
// origin + k*T: lateness (p50, p99, p99.9, max), expiries that got no cycle, and the mean period
// against T. Prints the figures as JSON on standard output; asserts nothing.
//
//   bench_cycle [--policy fifo|other] [--priority P] [--loops NAME,...]
//               [--run PERIOD_MS:CYCLES[:BLOCKS]]... [--show-late US]
// --loops runs only the loops named (module, reference, timerfd_loop, condvar_loop, ppoll_loop,
// two_stage_loop), which keeps a run under load short; the report needs module and reference.
// --show-late lists on standard error every cycle later than US microseconds: its loop, block,
// place in the block and time since the program started, to tell a burst of late cycles (the
// machine taken away for a while) from late cycles spread over the run.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_program.h"
#include "bench_support.h"

namespace {

struct Judged {
    std::vector<int64_t> late;  // ns after the expiry each cycle belongs to
    int64_t skipped = 0;        // expiries up to the last one that got no cycle
    int64_t extra = 0;          // cycles beyond one per expiry (or before the first one)
    double slope_sum = 0;       // sum over blocks of (fitted period x cycles of the block)
    size_t slope_weight = 0;
};

// A cycle stamped at s belongs to the latest expiry at or before s, origin + k*T with k >= 1:
// a cycle later than a whole period shows up as a skipped expiry, not as a huge lateness,
// which is also how the timer itself coalesces expiries that nobody waited for. The period is
// the least-squares slope of the stamps over k, which the jitter of the first and the last
// cycle hardly moves.
void judge(Judged& j, const std::vector<int64_t>& stamps, int64_t origin, int64_t T) {
    int64_t last_k = 0;
    int64_t distinct = 0;
    double sk = 0, ss = 0, skk = 0, sks = 0, n = 0;
    for (int64_t s : stamps) {
        int64_t k = s > origin ? (s - origin) / T : 0;
        if (k == 0) {
            ++j.extra;
            continue;
        }
        j.late.push_back(s - origin - k * T);
        if (k == last_k) {
            ++j.extra;
        } else {
            ++distinct;
        }
        last_k = k;
        const double x = static_cast<double>(k);
        const double y = static_cast<double>(s - origin);
        sk += x;
        ss += y;
        skk += x * x;
        sks += x * y;
        n += 1;
    }
    j.skipped += last_k - distinct;
    const double var = n * skk - sk * sk;
    if (n > 2 && var > 0) {
        j.slope_sum += (n * sks - sk * ss) / var * n;
        j.slope_weight += static_cast<size_t>(n);
    }
}

// Scheduling policy and priority of the thread `tid` of this process, read from /proc: the
// module's cycle thread (the bench program records which thread runs its cycles) or a reference
// loop's thread, whatever other threads the process has then.
std::string thread_policy(long tid) {
    if (tid <= 0) {
        return "unknown";
    }
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return "gone";
    }
    char buf[1024] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis start at field 3 (state); the real-time
    // priority is field 40 and the policy field 41.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) {
        return "unknown";
    }
    std::vector<long> fields;
    for (char* tok = std::strtok(const_cast<char*>(p + 2), " "); tok != nullptr;
         tok = std::strtok(nullptr, " ")) {
        fields.push_back(std::atol(tok));
    }
    if (fields.size() <= 38) {
        return "unknown";
    }
    return std::string(bench::policy_name(static_cast<int>(fields[38]))) + ":" +
           std::to_string(fields[37]);
}

struct Run {
    std::vector<int64_t> stamps;
    int64_t origin = 0;
    int64_t arm_bracket = 0;  // ns within which the timer was armed (module only)
    std::string thread_policy;
    bool ok = true;
};

// The module: common_ticktime__ = T before startPLC. Right after the start the harness arms the
// timer once more with the same delay and period (arming replaces the earlier setting), timing
// that call, so that the origin of the ideal schedule is known within a microsecond or so.
Run run_module(int64_t T, uint32_t N) {
    Run r;
    common_ticktime__ = static_cast<uint64_t>(T);
    std::atomic_ref<uint32_t> count(bench_stamp_count);
    count.store(0, std::memory_order_relaxed);
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "bench_cycle: startPLC failed\n");
        r.ok = false;
        return r;
    }
    // An arming that took long (the harness was interrupted) leaves the origin uncertain; it is
    // simply done again, at most a few times.
    int64_t t0 = 0, t1 = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        t0 = bench::mono_ns();
        PLC_SetTimer(T, static_cast<uint64_t>(T));
        t1 = bench::mono_ns();
        if (t1 - t0 < 5000) {
            break;
        }
    }
    r.origin = t0 + (t1 - t0) / 2;
    r.arm_bracket = t1 - t0;

    const int64_t deadline = t1 + 2 * T * static_cast<int64_t>(N) + 2000000000LL;
    const timespec nap{0, 20000000};
    while (count.load(std::memory_order_acquire) < N && bench::mono_ns() < deadline) {
        nanosleep(&nap, nullptr);
    }
    // Read while the cycle thread still runs: the thread that ran the cycles.
    r.thread_policy = thread_policy(std::atomic_ref<int32_t>(bench_cycle_thread).load());
    stopPLC();
    uint32_t n = std::min<uint32_t>(count.load(std::memory_order_acquire), N);
    r.ok = n == N;
    // Stamps from before the re-arming belong to the first setting; there should be none.
    for (uint32_t i = 0; i < n; ++i) {
        if (bench_stamps[i] >= t1) {
            r.stamps.push_back(bench_stamps[i]);
        }
    }
    return r;
}

struct RefArgs {
    int64_t T;
    uint32_t N;
    Run* run;
    void* (*loop)(void*);
    std::atomic<long> tid{0};  // the reference thread's, once it runs
};

// Every reference thread: records its id, then runs its loop.
void* reference_thread(void* p) {
    RefArgs* a = static_cast<RefArgs*>(p);
    a->tid.store(syscall(SYS_gettid));
    return a->loop(p);
}

// A second reference, for telling the wake-up mechanism from the module's own work: the wait
// the platform layer once did (a periodic timerfd polled together with an eventfd, then read),
// with nothing of the module around it.
void* timerfd_loop(void* p) {
    RefArgs* a = static_cast<RefArgs*>(p);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Run& r = *a->run;
    r.stamps.assign(a->N, 0);
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int efd = eventfd(0, EFD_CLOEXEC);
    itimerspec period{};
    period.it_value.tv_sec = static_cast<time_t>(a->T / 1000000000LL);
    period.it_value.tv_nsec = static_cast<long>(a->T % 1000000000LL);
    period.it_interval = period.it_value;
    const int64_t t0 = bench::mono_ns();
    timerfd_settime(tfd, 0, &period, nullptr);
    const int64_t t1 = bench::mono_ns();
    r.origin = t0 + (t1 - t0) / 2;
    r.arm_bracket = t1 - t0;
    for (uint32_t i = 0; i < a->N; ++i) {
        pollfd fds[2] = {{efd, POLLIN, 0}, {tfd, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        uint64_t expiries = 0;
        if (read(tfd, &expiries, sizeof expiries) != sizeof expiries) {
            --i;
            continue;
        }
        r.stamps[i] = bench::mono_ns();
    }
    close(tfd);
    close(efd);
    return nullptr;
}

// The reference: the same wait as the cycle thread (same class, the same 1 ns timer slack that
// the platform asks for), to absolute deadlines. After a late wake it goes on with the expiry
// that has passed most recently, as the periodic timer does.
void* reference_loop(void* p) {
    RefArgs* a = static_cast<RefArgs*>(p);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Run& r = *a->run;
    r.stamps.assign(a->N, 0);
    r.origin = bench::mono_ns();
    int64_t k = 1;
    for (uint32_t i = 0; i < a->N; ++i) {
        const int64_t due = r.origin + k * a->T;
        timespec ts{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        const int64_t s = bench::mono_ns();
        r.stamps[i] = s;
        k = std::max(k + 1, (s - r.origin) / a->T);
    }
    return nullptr;
}

// Waits on absolute deadlines that a stop request can end at once, as a cycle thread's wait
// must: a condition variable on CLOCK_MONOTONIC (the platform's wait before the present one; the
// stop would be a flag and a signal under its mutex, a priority-inheriting one), and ppoll on an
// eventfd (the stop would be a write to it) with the time left to the deadline. Both go on with the
// most recent due time after a late wake, as the reference does; nobody asks them to stop here.
struct CondWait {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    bool stop = false;
    CondWait() {
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mu, &ma);
        pthread_mutexattr_destroy(&ma);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        pthread_cond_init(&cv, &ca);
        pthread_condattr_destroy(&ca);
    }
    ~CondWait() {
        pthread_cond_destroy(&cv);
        pthread_mutex_destroy(&mu);
    }
};

timespec as_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

void* condvar_loop(void* p) {
    RefArgs* a = static_cast<RefArgs*>(p);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Run& r = *a->run;
    r.stamps.assign(a->N, 0);
    CondWait w;
    r.origin = bench::mono_ns();
    int64_t k = 1;
    for (uint32_t i = 0; i < a->N; ++i) {
        const timespec due = as_timespec(r.origin + k * a->T);
        pthread_mutex_lock(&w.mu);
        while (!w.stop && pthread_cond_timedwait(&w.cv, &w.mu, &due) != ETIMEDOUT) {
        }
        pthread_mutex_unlock(&w.mu);
        const int64_t s = bench::mono_ns();
        r.stamps[i] = s;
        k = std::max(k + 1, (s - r.origin) / a->T);
    }
    return nullptr;
}

void* ppoll_loop(void* p) {
    RefArgs* a = static_cast<RefArgs*>(p);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Run& r = *a->run;
    r.stamps.assign(a->N, 0);
    const int efd = eventfd(0, EFD_CLOEXEC);
    r.origin = bench::mono_ns();
    int64_t k = 1;
    for (uint32_t i = 0; i < a->N; ++i) {
        const int64_t due = r.origin + k * a->T;
        for (int64_t now = bench::mono_ns(); now < due; now = bench::mono_ns()) {
            const timespec left = as_timespec(due - now);
            pollfd fd{efd, POLLIN, 0};
            if (ppoll(&fd, 1, &left, nullptr) > 0) {
                break;  // a stop request
            }
        }
        const int64_t s = bench::mono_ns();
        r.stamps[i] = s;
        k = std::max(k + 1, (s - r.origin) / a->T);
    }
    close(efd);
    return nullptr;
}

// The platform's wait without the module: the reference's clock_nanosleep, made in two when the
// due time is more than 3 ms away (to 1 ms before it, then to it), as the platform layer's
// timer_wait sleeps.
void* two_stage_loop(void* p) {
    RefArgs* a = static_cast<RefArgs*>(p);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Run& r = *a->run;
    r.stamps.assign(a->N, 0);
    r.origin = bench::mono_ns();
    int64_t k = 1;
    for (uint32_t i = 0; i < a->N; ++i) {
        const int64_t due = r.origin + k * a->T;
        for (int64_t now = bench::mono_ns(); now < due; now = bench::mono_ns()) {
            const timespec ts = as_timespec(due - now > 3000000 ? due - 1000000 : due);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
        const int64_t s = bench::mono_ns();
        r.stamps[i] = s;
        k = std::max(k + 1, (s - r.origin) / a->T);
    }
    return nullptr;
}

Run run_reference(void* (*loop)(void*), int64_t T, uint32_t N) {
    Run r;
    RefArgs args{T, N, &r, loop};
    pthread_t t;
    if (pthread_create(&t, nullptr, reference_thread, &args) != 0) {
        r.ok = false;
        return r;
    }
    const timespec settle{0, 50000000};
    nanosleep(&settle, nullptr);
    r.thread_policy = thread_policy(args.tid.load());
    pthread_join(t, nullptr);
    return r;
}

void emit(bench::Json& js, const char* key, const Judged& j, const std::vector<Run>& runs,
          int64_t T) {
    size_t cycles = 0;
    bool complete = true;
    int64_t bracket = 0;
    for (const Run& r : runs) {
        cycles += r.stamps.size();
        complete = complete && r.ok;
        bracket = std::max(bracket, r.arm_bracket);
    }
    const double period =
        j.slope_weight > 0 ? j.slope_sum / static_cast<double>(j.slope_weight) : 0.0;
    js.open(key);
    js.num("complete", complete ? 1 : 0);
    js.num("blocks", static_cast<double>(runs.size()));
    js.num("cycles", static_cast<double>(cycles));
    js.spread("lateness_ns", bench::spread(j.late));
    js.num("skipped", static_cast<double>(j.skipped));
    js.num("extra", static_cast<double>(j.extra));
    js.num("mean_period_ns", period);
    js.num("drift_ppm", (period - static_cast<double>(T)) / static_cast<double>(T) * 1e6);
    js.str("thread_policy", runs.empty() ? "none" : runs.front().thread_policy);
    js.num("arm_bracket_max_ns", static_cast<double>(bracket));
    js.close();
}

// The cycles of one block later than limit_ns after their expiry, one line each.
void show_late(const char* loop, uint32_t block, const Run& r, int64_t T, int64_t limit_ns,
               int64_t started) {
    for (size_t i = 0; i < r.stamps.size(); ++i) {
        const int64_t since_origin = r.stamps[i] - r.origin;
        const int64_t late = since_origin - since_origin / T * T;
        if (since_origin > 0 && late > limit_ns) {
            std::fprintf(stderr, "late: %s block %u cycle %zu %.1f us, at %.3f s\n", loop, block, i,
                         static_cast<double>(late) / 1e3,
                         static_cast<double>(r.stamps[i] - started) / 1e9);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    std::string loops = ",module,reference,timerfd_loop,condvar_loop,ppoll_loop,two_stage_loop,";
    const uint32_t default_blocks = 10;
    struct RunPlan {
        int64_t T;
        uint32_t N;
        uint32_t blocks;
    };
    std::vector<RunPlan> runs;
    int64_t show_late_ns = 0;
    const int64_t started = bench::mono_ns();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--policy" && i + 1 < argc) {
            policy = argv[++i];
        } else if (a == "--priority" && i + 1 < argc) {
            priority = std::atoi(argv[++i]);
        } else if (a == "--loops" && i + 1 < argc) {
            loops = std::string(",") + argv[++i] + ",";
        } else if (a == "--show-late" && i + 1 < argc) {
            show_late_ns = std::atoll(argv[++i]) * 1000;
        } else if (a == "--run" && i + 1 < argc) {
            const char* plan = argv[++i];
            const char* colon = std::strchr(plan, ':');
            if (colon == nullptr) {
                std::fprintf(stderr, "bench_cycle: --run PERIOD_MS:CYCLES[:BLOCKS]\n");
                return 2;
            }
            const char* colon2 = std::strchr(colon + 1, ':');
            runs.push_back(
                {std::atoll(plan) * 1000000LL, static_cast<uint32_t>(std::atol(colon + 1)),
                 colon2 ? static_cast<uint32_t>(std::atol(colon2 + 1)) : default_blocks});
        } else {
            std::fprintf(stderr,
                         "usage: bench_cycle [--policy fifo|other] [--priority P] "
                         "[--loops NAME,...] [--run PERIOD_MS:CYCLES[:BLOCKS]]... "
                         "[--show-late US]\n");
            return 2;
        }
    }
    if (runs.empty()) {
        runs = {{1000000LL, 10000, 10}, {100000000LL, 100, 2}};
    }
    for (RunPlan& r : runs) {
        r.N = std::min<uint32_t>(r.N, BENCH_STAMP_CAPACITY - 1);
    }

    const std::string got = bench::use_policy(policy, priority);
    bench::Json js(stdout);
    js.str("policy", got);
    js.num("priority", got == "fifo" ? priority : 0);
    js.open("runs");
    for (const auto [T, N, blocks_of_run] : runs) {
        // Blocks of module and reference cycles alternate, so that a change of the machine's
        // load during the run weighs on all alike.
        const uint32_t B = std::max<uint32_t>(1, std::min(blocks_of_run, N));
        std::fprintf(stderr,
                     "bench_cycle: %u cycles of %lld ms in %u blocks, module and "
                     "references alternating\n",
                     N, static_cast<long long>(T / 1000000), B);
        struct Loop {
            const char* name;
            void* (*body)(void*);  // null: the module
            Judged judged;
            std::vector<Run> runs;
        };
        Loop all[] = {{"module", nullptr, {}, {}},
                      {"reference", reference_loop, {}, {}},
                      {"timerfd_loop", timerfd_loop, {}, {}},
                      {"condvar_loop", condvar_loop, {}, {}},
                      {"ppoll_loop", ppoll_loop, {}, {}},
                      {"two_stage_loop", two_stage_loop, {}, {}}};
        for (uint32_t b = 0; b < B; ++b) {
            const uint32_t n = N / B + (b < N % B ? 1 : 0);
            for (Loop& l : all) {
                if (loops.find(std::string(",") + l.name + ",") == std::string::npos) {
                    continue;
                }
                l.runs.push_back(l.body == nullptr ? run_module(T, n)
                                                   : run_reference(l.body, T, n));
                judge(l.judged, l.runs.back().stamps, l.runs.back().origin, T);
                if (show_late_ns > 0) {
                    show_late(l.name, b, l.runs.back(), T, show_late_ns, started);
                }
            }
        }
        std::string key = std::to_string(T / 1000000) + "ms";
        js.open(key.c_str());
        js.num("period_ns", static_cast<double>(T));
        for (const Loop& l : all) {
            if (!l.runs.empty()) {
                emit(js, l.name, l.judged, l.runs, T);
            }
        }
        js.close();
    }
    js.close();
    return 0;
}
