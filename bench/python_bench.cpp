// python_bench.cpp - the Python round trip through the bench module, with a host that answers
// at once.
//
// Starts the bench module at 1 ms (cycle thread in the scheduling class asked for), forces its
// PY_ENABLE row TRUE through the debugger (so that its PYTHON_EVAL block sends a request again as
// soon as each reply is collected) and runs a host Python thread that answers every request with
// the same text, evaluating nothing. The program counts each round trip in executions, from the one
// that queued the request to the one that collected its reply. The host side times each
// PythonIterator call in CPU time of its thread (CLOCK_THREAD_CPUTIME_ID): the cost of one
// exchange, handing back the previous result and taking the next request, without the time it
// spends blocked. Prints JSON; asserts nothing.
//
//   bench_python [--policy fifo|other] [--priority P] [--cycles N]
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_program.h"
#include "bench_support.h"

namespace {

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long voluntary_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

struct HostFigures {
    std::vector<int64_t> cpu;  // CPU time per exchange
    long switches = 0;         // times the thread blocked, over all timed exchanges
};

// The host's Python thread: every call hands back "42" for the previous request at once. It is
// an ordinary thread (SCHED_OTHER), as a host's Python thread would be beside a real-time cycle.
void python_host(HostFigures* out) {
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    const char* result = nullptr;
    for (;;) {
        void* id = nullptr;
        const long s0 = voluntary_switches();
        const int64_t c0 = thread_cpu_ns();
        const char* command = PythonIterator(result, &id);
        const int64_t c1 = thread_cpu_ns();
        const long s1 = voluntary_switches();
        if (command == nullptr) {
            return;
        }
        if (result != nullptr) {  // the first call only waits; it hands nothing back
            out->cpu.push_back(c1 - c0);
            out->switches += s1 - s0;
        }
        result = "42";
    }
}

// The reference: what one blocking wait costs the waiting thread here, with nothing else in the
// call. An ordinary thread waits on a condition variable (the platform layer's semaphores are
// built on them) that a thread of the cycle's class signals once a millisecond; the waiter
// times each wait in its CPU time, as the host's calls are timed.
struct WaitReference {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    bool signalled = false;
    bool done = false;
};

std::vector<int64_t> wait_reference(uint32_t n) {
    WaitReference w;
    std::vector<int64_t> cpu;
    cpu.reserve(n);
    std::thread waiter([&] {
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        for (;;) {
            const int64_t c0 = thread_cpu_ns();
            pthread_mutex_lock(&w.mu);
            while (!w.signalled && !w.done) {
                pthread_cond_wait(&w.cv, &w.mu);
            }
            const bool done = w.done;
            w.signalled = false;
            pthread_mutex_unlock(&w.mu);
            const int64_t c1 = thread_cpu_ns();
            if (done) {
                return;
            }
            cpu.push_back(c1 - c0);
        }
    });
    int64_t due = bench::mono_ns();
    for (uint32_t i = 0; i < n; ++i) {
        due += 1000000;
        timespec ts{static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        pthread_mutex_lock(&w.mu);
        w.signalled = true;
        pthread_cond_signal(&w.cv);
        pthread_mutex_unlock(&w.mu);
    }
    pthread_mutex_lock(&w.mu);
    w.done = true;
    pthread_cond_signal(&w.cv);
    pthread_mutex_unlock(&w.mu);
    waiter.join();
    return cpu;
}

uint32_t g_py_enable_row = UINT32_MAX;
uint32_t g_rows_seen = 0;

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    uint32_t cycles = 6000;
    bench::parse_options(argc, argv, policy, priority, {{"--cycles", &cycles}});
    const std::string got = bench::use_policy(policy, priority);

    // The overhead of one pair of thread CPU clock reads, included in every figure below.
    std::vector<int64_t> pair(10000);
    for (int64_t& p : pair) {
        const int64_t c0 = thread_cpu_ns();
        p = thread_cpu_ns() - c0;
    }

    __for_each_variable_do([](const VarDescriptor* row) {
        if (row->ptr == &RES0__INSTANCE0.PY_ENABLE) {
            g_py_enable_row = g_rows_seen;
        }
        ++g_rows_seen;
    });

    HostFigures figures;
    figures.cpu.reserve(cycles);
    common_ticktime__ = 1000000;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "bench_python: startPLC failed\n");
        return 1;
    }
    std::thread host(python_host, &figures);
    IEC_BOOL on = 1;
    suspendDebug(0);
    RegisterDebugVariable(g_py_enable_row, &on);
    resumeDebug();
    suspendDebug(1);  // snapshots off again; the row stays forced

    const uint32_t first = std::atomic_ref<uint32_t>(__tick).load();
    const timespec nap{0, 10000000};
    const int64_t deadline = bench::mono_ns() + 3LL * cycles * 1000000LL + 2000000000LL;
    while (std::atomic_ref<uint32_t>(__tick).load() - first < cycles &&
           bench::mono_ns() < deadline) {
        nanosleep(&nap, nullptr);
    }
    const uint32_t ran = std::atomic_ref<uint32_t>(__tick).load() - first;
    stopPLC();  // PythonIterator returns null, the host thread ends
    host.join();
    const std::vector<int64_t> reference = wait_reference(2000);

    bench::Json js(stdout);
    js.str("policy", got);
    js.num("cycles", ran);
    js.num("py_enable_row", g_py_enable_row);
    uint64_t trips = 0, total = 0;
    js.open("round_trip_cycles");
    for (uint32_t n = 0; n < BENCH_PY_BUCKETS; ++n) {
        if (bench_py_round_trips[n] != 0) {
            js.num(std::to_string(n).c_str(), bench_py_round_trips[n]);
        }
        trips += bench_py_round_trips[n];
        total += static_cast<uint64_t>(n) * bench_py_round_trips[n];
    }
    js.close();
    js.num("round_trips", static_cast<double>(trips));
    js.num("mean_round_trip_cycles", trips ? static_cast<double>(total) / trips : 0.0);
    js.spread("cpu_pair_ns", bench::spread(pair));
    js.spread("iterator_cpu_ns", bench::spread(figures.cpu));
    js.spread("reference_wait_cpu_ns", bench::spread(reference));
    js.num("blocks_per_exchange",
           figures.cpu.empty() ? 0.0 : static_cast<double>(figures.switches) / figures.cpu.size());
    return 0;
}
