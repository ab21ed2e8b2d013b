// metrics_text.h - the figures of a run as Prometheus text (exposition format 0.0.4), for
// GET /metrics: what a fleet's scraper reads from every host alike.
//
// Every name starts with metronome_, counters end in _total, durations are in seconds. The
// cycle monitor's lateness and execution times are histograms: the module's buckets are powers
// of two of microseconds, so the bounds (le) run from 1 us to 2^30 us and then +Inf, each
// bucket counting the cycles measured below its bound (one exactly on a bound, to the
// nanosecond, counts in the next). Counts of the module start at zero with each startPLC; the
// measured cycles (histograms, maxima) also when a host resets them (ResetCycleStats), which a
// scraper takes as a counter reset.
#ifndef METRONOME_HOST_METRICS_TEXT_H
#define METRONOME_HOST_METRICS_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/web_intake.h"
#include "web/web_server.h"

namespace host {

// The web view's own counts.
struct ServerFigures {
    uint64_t snapshots = 0;  // fed to the server
    size_t streams = 0;      // event streams open now
    size_t threads = 0;      // connection threads made
    IntakeStats connections;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The text; the module's figures only when `monitor` is given.
std::string metrics_text(const CycleFigures* monitor, const ServerFigures& server);

}  // namespace host

#endif  // METRONOME_HOST_METRICS_TEXT_H
