// log_wait_bench.cpp - how long a real-time logger waits in LogMessage while other threads log
// flat out into the same level.
//
// One thread of the class given (SCHED_FIFO 80 where the process may have it) logs one 64-byte
// message a millisecond, on absolute deadlines, and times each call on CLOCK_MONOTONIC; N
// SCHED_OTHER threads (8 by default) log the same message without pause. Two appends take turns
// in one run: LogMessage as the module does it, and the same append with its reservation made
// through the exported AtomicCompareExchange64 (the compare-exchange under Atomic64CS), which is
// how the module reserved before it used a hardware 64-bit compare-exchange. The figures are
// the spread of the logger's calls and the flooders' rate. Asserts nothing.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "control_module.h"
#include "former_log_append.h"

namespace {

constexpr uint8_t kLevel = 2;
constexpr uint32_t kLength = 64;
constexpr char kText[kLength + 1] =
    "cycle 000123: valve V12 closed, pressure 4.21 bar, flow 0.0 l/s.";

using Append = int (*)(uint8_t, const char*, uint32_t);

int module_append(uint8_t level, const char* text, uint32_t n) {
    return LogMessage(level, text, n);
}

struct Result {
    bench::Spread wait;
    double flood_rate = 0;  // messages per second of all flooders
};

// One round: the flooders start, the logger takes `samples` timed calls a millisecond apart.
Result round(Append append, unsigned flooders, uint32_t samples) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < flooders; ++i) {
        threads.emplace_back([&] {
            sched_param other{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &other);
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                append(kLevel, kText, kLength);
                ++n;
            }
            flooded += n;
        });
    }
    std::vector<int64_t> waits;
    waits.reserve(samples);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int64_t began = bench::mono_ns();
    for (uint32_t i = 0; i < samples; ++i) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const int64_t t0 = bench::mono_ns();
        append(kLevel, kText, kLength);
        waits.push_back(bench::mono_ns() - t0);
    }
    const int64_t took = bench::mono_ns() - began;
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    return Result{bench::spread(waits),
                  static_cast<double>(flooded.load()) * 1e9 / static_cast<double>(took)};
}

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    uint32_t flooders = 8;
    uint32_t samples = 3000;
    uint32_t rounds = 3;
    bench::parse_options(
        argc, argv, policy, priority,
        {{"--flooders", &flooders}, {"--samples", &samples}, {"--rounds", &rounds}});
    const std::string got = bench::use_policy(policy, priority);

    std::vector<Result> module_rounds, cs_rounds;
    for (uint32_t r = 0; r < rounds; ++r) {
        module_rounds.push_back(round(module_append, flooders, samples));
        cs_rounds.push_back(round(bench::former_log_append, flooders, samples));
    }

    bench::Json j(stdout);
    j.str("logger_policy", got);
    j.num("logger_priority", got == "fifo" ? priority : 0);
    j.num("flooders", flooders);
    j.num("samples", samples);
    auto rounds_out = [&](const char* key, const std::vector<Result>& rs) {
        j.open(key);
        for (size_t i = 0; i < rs.size(); ++i) {
            const std::string name = "round" + std::to_string(i + 1);
            j.open(name.c_str());
            j.spread("wait_ns", rs[i].wait);
            j.num("flood_rate", rs[i].flood_rate);
            j.close();
        }
        j.close();
    };
    rounds_out("log_message", module_rounds);
    rounds_out("atomic64cs", cs_rounds);
    return 0;
}
