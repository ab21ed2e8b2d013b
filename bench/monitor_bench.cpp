// monitor_bench.cpp - what the cycle monitor adds to each cycle.
//
// Calls the cycle monitor's two steps of a cycle (at the end of the wait, after the work) the
// way the cycle thread does, on the harness thread, with the module started and its timer set
// to an hour so that its own cycle thread stays in its wait. Timed in blocks of 1000 pairs with
// two CLOCK_MONOTONIC reads around each block: on time (the common case), and with one period
// missed before every cycle (the overrun count published at the wake too, and the message
// check). Beside it the cost of the two clock reads of the platform that the monitor's steps
// contain. Prints JSON; asserts nothing.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"

namespace {

constexpr int kBlock = 1000;

// ns per pair of steps, one figure per block.
std::vector<int64_t> time_steps(uint64_t periods, uint32_t blocks) {
    std::vector<int64_t> per_pair;
    for (uint32_t b = 0; b < blocks; ++b) {
        const int64_t t0 = bench::mono_ns();
        for (int i = 0; i < kBlock; ++i) {
            const CycleMark mark = cycle_monitor_wake(periods);
            cycle_monitor_done(mark);
        }
        per_pair.push_back((bench::mono_ns() - t0) / kBlock);
    }
    return per_pair;
}

std::vector<int64_t> time_clock_reads(uint32_t blocks) {
    std::vector<int64_t> per_pair;
    volatile int64_t sink = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const int64_t t0 = bench::mono_ns();
        for (int i = 0; i < kBlock; ++i) {
            sink = sink + platform::monotonic_ns() + platform::monotonic_ns();
        }
        per_pair.push_back((bench::mono_ns() - t0) / kBlock);
    }
    return per_pair;
}

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    uint32_t blocks = 200;
    bench::parse_options(argc, argv, policy, priority, {{"--blocks", &blocks}});
    const std::string got = bench::use_policy(policy, priority);
    common_ticktime__ = 3600ULL * 1000000000ULL;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "bench_monitor: startPLC failed\n");
        return 1;
    }
    // The schedule's first due time is an hour away: move it behind us so that the steps
    // measure a due cycle, as the cycle thread's do.
    PLC_SetTimer(-1000000000LL * 3600, 3600ULL * 1000000000ULL);
    const bench::Spread on_time = bench::spread(time_steps(1, blocks));
    const bench::Spread missed = bench::spread(time_steps(2, blocks));
    const bench::Spread clocks = bench::spread(time_clock_reads(blocks));
    stopPLC();

    bench::Json j(stdout);
    j.str("policy", got);
    j.spread("on_time_ns", on_time);
    j.spread("one_missed_ns", missed);
    j.spread("two_clock_reads_ns", clocks);
    return 0;
}
