// trend_history.h - the trend's history that a page gets when it loads: the watched rows'
// numbers over the last ten minutes or more, in a bounded ring.
//
// Not every snapshot is kept: a sample is kept when 100 ms have passed since the last one
// kept, when the rows it holds differ from that one's, or when a BOOL row changed (so a pulse
// shorter than 100 ms is still drawn). At most kCapacity samples are kept: ten minutes and
// more unless BOOLs change more than about 20 times a second for all of that time. The page
// draws a gap, not a line, where two samples are further apart than gap_ms (no snapshot for 3
// periods or 1 s, whichever is longer: the host or its feed was held up).
#ifndef METRONOME_HOST_TREND_HISTORY_H
#define METRONOME_HOST_TREND_HISTORY_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "module/rows.h"
#include "module/values.h"

namespace host {

class TrendHistory {
  public:
    static constexpr size_t kCapacity = 20000;
    static constexpr int64_t kSpacingNs = 100000000;

    explicit TrendHistory(int64_t period_ns, size_t capacity = kCapacity)
        : period_ns_(period_ns), capacity_(capacity) {}

    // Offers one snapshot (its cycle stamp, rows and values); kept as said above.
    void add(int64_t stamp_ns, const std::vector<const Row*>& layout,
             const std::vector<Bytes>& entries);
    // {"gap_ms": G, "paths": [P...], "types": [T...], "samples": [[ms, v...]...]}, oldest
    // first; a value is null where its sample did not hold the row.
    std::string to_json() const;
    size_t size() const;
    // Gap threshold: 3 periods or 1 s, whichever is longer.
    int64_t gap_ms() const;

  private:
    struct Sample {
        int64_t stamp_ns = 0;
        std::vector<std::pair<const Row*, double>> values;  // charted rows, in row order
    };
    const int64_t period_ns_;
    const size_t capacity_;
    mutable std::mutex mu_;
    std::deque<Sample> samples_;
};

}  // namespace host

#endif  // METRONOME_HOST_TREND_HISTORY_H
