// save_cycle_bench.cpp - what a cycle that saves the retained values costs beside one that does
// not, at 1 ms cycles on the real clock and the real disk.
//
// Runs the counter module (133 retained bytes, changed in every cycle) with its own cycle thread
// idle (a period of an hour) and runs its cycles itself, one whole cycle (PLC_timer_notify) every
// millisecond to absolute deadlines, timing each with two CLOCK_MONOTONIC reads. The module saves
// on the first cycle more than a second after the previous save, so about one cycle in a thousand
// is a save cycle; a cycle is one when it changed retain_crc, which each save sets anew (COUNT,
// and with it the CRC, differs from save to save). The retain files land in the current
// directory. Prints JSON with the ordinary and the save cycles of each run; asserts nothing.
//
//   bench_save_cycle [--policy fifo|other] [--priority P] [--cycles N] [--runs R]
#include "counter_program.h"

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

char kPlcId[] = "5A7E";

struct Run {
    std::vector<int64_t> ordinary;
    std::vector<int64_t> saving;
};

Run one_run(uint32_t cycles) {
    Run r;
    common_ticktime__ = 3600ULL * 1000000000ULL;
    PLC_ID = kPlcId;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "bench_save_cycle: startPLC failed\n");
        std::exit(1);
    }
    // A stop leaves PLC_shutdown set until the new cycle thread clears it; a cycle run before
    // that would be taken for a final one.
    while (ForceSaveRetainReq() != 0) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    RES0__INSTANCE0.PY_ENABLE.value = 0;  // no Python host here: no requests queued
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint32_t crc = retain_crc;
    for (uint32_t i = 0; i < cycles; ++i) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const int64_t t0 = bench::mono_ns();
        PLC_timer_notify();
        const int64_t t1 = bench::mono_ns();
        const bool saved = retain_crc != crc;
        crc = retain_crc;
        // The first cycle after the start always saves, at a start that is not steady yet.
        if (i > 0) {
            (saved ? r.saving : r.ordinary).push_back(t1 - t0);
        }
    }
    stopPLC();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    uint32_t cycles = 20000;
    uint32_t runs = 3;
    bench::parse_options(argc, argv, policy, priority, {{"--cycles", &cycles}, {"--runs", &runs}});
    const std::string got = bench::use_policy(policy, priority);

    bench::Json js(stdout);
    js.str("policy", got);
    js.num("retain_bytes", 2 + 127 + 4);
    js.num("cycles_per_run", cycles);
    js.num("runs", runs);
    std::vector<int64_t> pair(100000);
    for (int64_t& p : pair) {
        const int64_t t0 = bench::mono_ns();
        p = bench::mono_ns() - t0;
    }
    js.spread("clock_pair_ns", bench::spread(pair));
    for (uint32_t k = 0; k < runs; ++k) {
        Run r = one_run(cycles);
        const std::string name = "run" + std::to_string(k + 1);
        js.open(name.c_str());
        js.spread("ordinary_ns", bench::spread(r.ordinary));
        js.spread("save_ns", bench::spread(r.saving));
        js.close();
    }
    return 0;
}
