// cycle_figures.cpp - the cycle monitor's figures as text, and --rt's start in SCHED_FIFO.
#include "session/cycle_figures.h"

#include <pthread.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// A duration of the cycle monitor in microseconds with one decimal.
std::string micros(uint64_t ns) {
    return fmt::format("{:.1f}", static_cast<double>(ns) / 1000.0);
}

// "last/mean/max us", the monitor's three figures of one measure side by side.
std::string triple(uint64_t last, uint64_t mean, uint64_t max) {
    return micros(last) + "/" + micros(mean) + "/" + micros(max) + " us";
}

// The period as people write it: whole milliseconds when it is one, else microseconds.
std::string period_text(uint64_t ns) {
    if (ns == 0) {
        return "-";
    }
    if (ns % 1000000 == 0) {
        return fmt::format("{} ms", ns / 1000000);
    }
    return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
}

// Bucket b's range: below 1 us, then 2^(b-1) to 2^b us, the last one open.
std::string bucket_range(size_t b) {
    if (b == 0) {
        return "< 1 us";
    }
    if (b == CM_LATENESS_BUCKETS - 1) {
        return fmt::format(">= {} us", uint64_t{1} << (b - 1));
    }
    return fmt::format("{}-{} us", uint64_t{1} << (b - 1), uint64_t{1} << b);
}

}  // namespace

std::string cycle_figures(const CycleStats& s) {
    return fmt::format(
        "period {}, {} cycles, {} overruns, lateness last/mean/max {}, exec last/mean/max {}",
        period_text(s.period_ns), s.cycles, s.overruns,
        triple(s.lateness_last_ns, s.lateness_mean_ns, s.lateness_max_ns),
        triple(s.exec_last_ns, s.exec_mean_ns, s.exec_max_ns));
}

std::vector<std::string> lateness_histogram(const CycleStats& s) {
    std::vector<std::string> out;
    out.push_back(fmt::format("lateness of {} cycles measured:", s.measured));
    for (size_t b = 0; b < CM_LATENESS_BUCKETS; ++b) {
        const uint64_t n = s.lateness_histogram[b];
        if (n == 0) {
            continue;
        }
        const double share =
            s.measured > 0 ? 100.0 * static_cast<double>(n) / static_cast<double>(s.measured) : 0.0;
        out.push_back(fmt::format("  {:>16}  {:>10}  {:5.1f} %", bucket_range(b), n, share));
    }
    return out;
}

RealtimeStart begin_realtime_start(int priority) {
    RealtimeStart rt;
    std::string refused;
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
        rt.locked = true;
    } else {
        refused = fmt::format("memory not locked ({})", std::strerror(errno));
    }
    pthread_getschedparam(pthread_self(), &rt.policy, &rt.saved);
    sched_param fifo{};
    fifo.sched_priority = priority;
    if (int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo); e == 0) {
        rt.fifo = true;
    } else {
        refused += fmt::format("{}the cycle thread runs SCHED_OTHER, not SCHED_FIFO {} ({})",
                               refused.empty() ? "" : "; ", priority, std::strerror(e));
    }
    if (!refused.empty()) {
        rt.refused = "--rt: " + refused;
    }
    return rt;
}

void end_realtime_start(const RealtimeStart& rt) {
    if (rt.fifo) {
        pthread_setschedparam(pthread_self(), rt.policy, &rt.saved);
    }
}

}  // namespace host
