// publish_bench.cpp - cost of the per-cycle debug publication, call by call.
//
// Calls __publish_debug of the carried module directly on the harness thread, the cycle thread
// being started with a period of an hour so that it never runs meanwhile. Cases: debugger off;
// on with no row traced; on with every row traced. Built against the testable library
// (bench_publish), whose platform table lets the harness steer the wall clock, it also times
// cycles that save the retain file (the clock moved 2 s on before each call), debugger off and
// all rows traced; built against the shared module (bench_publish_module) it times the first
// three cases as production code runs them, the clock left alone (a save once a second then
// falls into one sample in about a million). Each call is timed with two
// CLOCK_MONOTONIC reads; the cost of such a pair is reported beside. Prints JSON; asserts
// nothing.
//
//   bench_publish [--policy fifo|other] [--priority P] [--samples N] [--save-samples N]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "control_module.h"
#ifdef CM_TEST_SEAM
#include "platform.h"
#endif

namespace {

#ifdef CM_TEST_SEAM
constexpr bool kCanSteerClock = true;
#else
constexpr bool kCanSteerClock = false;
#endif

// Whether the clock moves 2 s on per sample, so that each publication finds a retain save due.
std::atomic<bool> g_advance{false};

#ifdef CM_TEST_SEAM
// The wall clock as the module sees it: frozen, or moved on while g_advance is set.
std::atomic<int32_t> g_seconds{1700000000};

void steered_clock(platform::ClockSample* out) {
    out->seconds =
        g_advance.load(std::memory_order_relaxed) ? g_seconds.fetch_add(2) + 2 : g_seconds.load();
    out->millitm = 0;
    out->timezone = 0;
    out->dstflag = 0;
}

// The steady clock that paces the retain saves, steered alike: 2 s per reading while g_advance
// is set, so that every publication saves.
std::atomic<int64_t> g_steady_ms{1000000};
int64_t steered_monotonic() {
    return g_advance.load(std::memory_order_relaxed) ? g_steady_ms.fetch_add(2000) + 2000
                                                     : g_steady_ms.load();
}
#endif

uint32_t g_rows = 0;

void trace(bool on, bool all_rows) {
    suspendDebug(on ? 0 : 1);
    if (on) {
        ResetDebugVariables();
        for (uint32_t row = 0; all_rows && row < g_rows; ++row) {
            RegisterDebugVariable(row, nullptr);
        }
        resumeDebug();
    }
}

// Times n calls; the snapshot is given back between calls, outside the timed span, so that
// every call with the debugger on takes one.
std::vector<int64_t> time_calls(uint32_t n) {
    std::vector<int64_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t t0 = bench::mono_ns();
        __publish_debug();
        const int64_t t1 = bench::mono_ns();
        v[i] = t1 - t0;
        FreeDebugData();
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    uint32_t samples = 200000;
    uint32_t save_samples = 2000;
    bench::parse_options(argc, argv, policy, priority,
                         {{"--samples", &samples}, {"--save-samples", &save_samples}});
    const std::string got = bench::use_policy(policy, priority);
#ifdef CM_TEST_SEAM
    platform::active_calls().clock_sample = steered_clock;
    platform::active_calls().monotonic_ns = [] { return steered_monotonic() * 1000000; };
#endif

    common_ticktime__ = 3600ULL * 1000000000ULL;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "bench_publish: startPLC failed\n");
        return 1;
    }
    __for_each_variable_do([](const VarDescriptor*) { ++g_rows; });
    __publish_debug();  // the first publication after load saves; no other falls due for 1 s

    std::vector<int64_t> pair(samples);
    for (uint32_t i = 0; i < samples; ++i) {
        const int64_t t0 = bench::mono_ns();
        const int64_t t1 = bench::mono_ns();
        pair[i] = t1 - t0;
    }

    struct Case {
        const char* name;
        bool on;
        bool all_rows;
        bool save;
    };
    const Case cases[] = {
        {"debugger_off", false, false, false},      {"no_row_traced", true, false, false},
        {"all_rows_traced", true, true, false},     {"save_debugger_off", false, false, true},
        {"save_all_rows_traced", true, true, true},
    };
    bench::Json js(stdout);
    js.str("policy", got);
    js.num("rows", g_rows);
    js.num("retain_bytes", retain_size);
    js.spread("clock_pair_ns", bench::spread(pair));
    js.str("build", kCanSteerClock ? "testable" : "module");
    // The cases take turns in five rounds, so that a change of the machine's load weighs on
    // all of them alike; the first round is preceded by an untimed warm-up of each case.
    constexpr int kRounds = 5;
    std::vector<std::vector<int64_t>> results(std::size(cases));
    for (int round = -1; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            if (c.save && !kCanSteerClock) {
                continue;
            }
            trace(c.on, c.all_rows);
            g_advance.store(c.save);
            const uint32_t n = (c.save ? save_samples : samples) / kRounds;
            std::vector<int64_t> v = time_calls(round < 0 ? n / 10 + 1 : n);
            g_advance.store(false);
            if (round >= 0) {
                results[i].insert(results[i].end(), v.begin(), v.end());
            }
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!results[i].empty()) {
            js.spread(cases[i].name, bench::spread(results[i]));
        }
    }
    trace(false, false);
    stopPLC();
#ifdef CM_TEST_SEAM
    platform::active_calls() = platform::native_calls;
#endif
    return 0;
}
