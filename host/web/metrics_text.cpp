// metrics_text.cpp - Prometheus text of the cycle monitor, the saves and the web view's counts.
#include "web/metrics_text.h"

#include <fmt/format.h>

#include <iterator>

namespace host {

namespace {

// A number as the format writes floats: the shortest text that reads back as the same double.
std::string seconds_of(uint64_t ns) {
    // The division is done in floating point, so fractions of a second survive: 1500000 ns becomes
    // 0.0015.
    return fmt::format("{}", static_cast<double>(ns) / 1e9);
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    // These two lines must come before the samples of the same name, and once per name, so each
    // metric goes through here a single time. The help text is written unescaped and must
    // therefore contain no line break or backslash.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void counter(std::string& out, const char* name, const char* help, uint64_t value) {
    family(out, name, "counter", help);
    // Printed as an integer, so large counts keep all their digits.
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Takes the value as finished text, which lets durations from seconds_of and plain integer counts
// share one helper.
void gauge(std::string& out, const char* name, const char* help, const std::string& value) {
    family(out, name, "gauge", help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// One of the module's histograms: bucket 0 below 1 us, bucket b (1 to 30) up to 2^b us, the
// last one open. The text's buckets are cumulative.
void histogram(std::string& out, const char* name, const char* help,
               const uint64_t (&buckets)[CM_LATENESS_BUCKETS], uint64_t sum_ns) {
    family(out, name, "histogram", help);
    // Running total that turns the module's separate counts into cumulative ones: counts of 3, 2
    // and 0 come out as 3, 5 and 5.
    uint64_t below = 0;
    // Stops before the last bucket, which has no upper bound and is written as +Inf below.
    for (size_t b = 0; b + 1 < CM_LATENESS_BUCKETS; ++b) {
        below += buckets[b];
        // The bound is 2^b microseconds expressed in seconds: b = 0 gives 1e-06 and b = 10 gives
        // 0.001024.
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name,
                       static_cast<double>(uint64_t{1} << b) / 1e6, below);
    }
    // With the open bucket added, `below` is the number of all measured cycles. The format
    // requires the +Inf bucket and _count to be equal, so both print this one value.
    below += buckets[CM_LATENESS_BUCKETS - 1];
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n",
                   name, below, name, seconds_of(sum_ns), name, below);
}

}  // namespace

// Builds the whole text in one string, one family after another. With a null monitor the cycle and
// retain families are left out entirely instead of being reported as zero, while the web counts
// are written either way.
std::string metrics_text(const CycleFigures* monitor, const ServerFigures& server) {
    std::string out;
    if (monitor != nullptr) {
        const CycleStats& s = monitor->stats;
        const CycleHistograms& h = monitor->histograms;
        counter(out, "metronome_cycles_total", "Cycles run since the module started.", s.cycles);
        counter(out, "metronome_cycle_overruns_total",
                "Timer periods that came due without a cycle of their own.", s.overruns);
        gauge(out, "metronome_cycle_period_seconds", "The period the cycle timer runs with.",
              seconds_of(s.period_ns));
        // The tick is a count and not a duration, so it is formatted directly and does not pass
        // through seconds_of.
        gauge(out, "metronome_cycle_tick", "The application's tick count at the latest cycle.",
              fmt::format("{}", s.tick));
        // The histogram and its sum must describe the same quantity, because a scraper divides
        // _sum by _count to get the mean; lateness and execution time each pass their own pair.
        histogram(out, "metronome_cycle_lateness_seconds",
                  "From the due time of a measured cycle to its start.", h.lateness_histogram,
                  h.lateness_sum_ns);
        histogram(out, "metronome_cycle_execution_seconds",
                  "From the start of a measured cycle to the end of its work.", h.exec_histogram,
                  h.exec_sum_ns);
        // Maximum and latest values are gauges because they can fall, the maximum when the
        // statistics are reset.
        gauge(out, "metronome_cycle_lateness_max_seconds",
              "The largest lateness of the measured cycles.", seconds_of(s.lateness_max_ns));
        gauge(out, "metronome_cycle_lateness_last_seconds",
              "The lateness of the latest measured cycle.", seconds_of(s.lateness_last_ns));
        gauge(out, "metronome_cycle_execution_max_seconds",
              "The longest execution time of the measured cycles.", seconds_of(s.exec_max_ns));
        gauge(out, "metronome_cycle_execution_last_seconds",
              "The execution time of the latest measured cycle.", seconds_of(s.exec_last_ns));
        // The save figures come with the monitor's data, so they appear and disappear together
        // with the cycle figures.
        const RetainStats& r = monitor->saves;
        counter(out, "metronome_retain_saves_total",
                "Saves of the retained values whose file durably replaced the main file.", r.saves);
        counter(out, "metronome_retain_save_failures_total",
                "Saves of the retained values that failed at a step; the files stayed as they "
                "were.",
                r.failures);
        counter(out, "metronome_retain_saves_refused_total",
                "Images of the retained values not written because they were incomplete.",
                r.refused);
    }
    counter(out, "metronome_web_snapshots_total", "Snapshots fed to the web view.",
            server.snapshots);
    // A gauge, since the number of open streams falls again when one closes.
    gauge(out, "metronome_web_event_streams", "Event streams open now.",
          fmt::format("{}", server.streams));
    gauge(out, "metronome_web_connection_threads", "Connection threads made so far.",
          fmt::format("{}", server.threads));
    counter(out, "metronome_web_connections_accepted_total", "Connections accepted.",
            server.connections.accepted);
    counter(out, "metronome_web_connections_evicted_total",
            "Connections closed while waiting for their request, to admit a newer one.",
            server.connections.evicted);
    counter(out, "metronome_web_requests_timed_out_total",
            "Requests that did not arrive whole within their deadline.",
            server.connections.timed_out);
    counter(out, "metronome_web_requests_refused_total",
            "Requests refused before they were served (too large, no length, server busy).",
            server.connections.refused);
    return out;
}

}  // namespace host
