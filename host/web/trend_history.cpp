// trend_history.cpp - which snapshots the trend's history keeps, and its JSON.
#include "web/trend_history.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace host {

// Thins a stream of snapshots into a bounded queue and renders what is left as one JSON table. add
// turns values into numbers before it takes the lock, then weighs the new sample against the
// newest one kept; to_json reads the queue under that same lock. gap_ms reads only a constant and
// takes no lock, so to_json can call it while holding mu_.
void TrendHistory::add(int64_t stamp_ns, const std::vector<const Row*>& layout,
                       const std::vector<Bytes>& entries) {
    Sample s;
    s.stamp_ns = stamp_ns;
    // A value that is not a number is left out, so a sample may hold fewer pairs than the layout
    // has rows.
    for (size_t i = 0; i < layout.size() && i < entries.size(); ++i) {
        double number = 0;
        if (value_as_number(*layout[i], entries[i], number)) {
            s.values.emplace_back(layout[i], number);
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!samples_.empty()) {
        const Sample& last = samples_.back();
        bool keep = stamp_ns - last.stamp_ns >= kSpacingNs || stamp_ns < last.stamp_ns ||
                    last.values.size() != s.values.size();
        // Equal sizes, checked above, keep last.values[i] in range.
        for (size_t i = 0; !keep && i < s.values.size(); ++i) {
            const auto& [row, v] = s.values[i];
            keep = row != last.values[i].first ||
                   (kind_of(*row) == Kind::Bool && v != last.values[i].second);
        }
        if (!keep) {
            return;
        }
    }
    samples_.push_back(std::move(s));
    while (samples_.size() > capacity_) {
        samples_.pop_front();
    }
}

int64_t TrendHistory::gap_ms() const {
    // A 1 ms period gives 1000, a 500 ms period 1500.
    return std::max<int64_t>(1000, 3 * period_ns_ / 1000000);
}

size_t TrendHistory::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_.size();
}

std::string TrendHistory::to_json() const {
    using json = nlohmann::json;
    std::lock_guard<std::mutex> lock(mu_);
    // Every row any sample holds, in row order: one column each.
    std::vector<const Row*> rows;
    for (const Sample& s : samples_) {
        for (const auto& [row, v] : s.values) {
            if (std::find(rows.begin(), rows.end(), row) == rows.end()) {
                rows.push_back(row);
            }
        }
    }
    // Column order must match the row order inside the samples, or the single pass with k below
    // would miss values.
    std::sort(rows.begin(), rows.end(),
              [](const Row* a, const Row* b) { return a->index < b->index; });
    json paths = json::array(), types = json::array(), samples = json::array();
    for (const Row* r : rows) {
        paths.push_back(r->path);
        types.push_back(r->iec_type);
    }
    for (const Sample& s : samples_) {
        json line = json::array();
        line.push_back(static_cast<double>(s.stamp_ns) / 1e6);
        size_t k = 0;
        for (const Row* r : rows) {
            // Columns A, B, C and a sample of A and C give a, null, c.
            if (k < s.values.size() && s.values[k].first == r) {
                line.push_back(s.values[k].second);
                ++k;
            } else {
                line.push_back(nullptr);
            }
        }
        samples.push_back(std::move(line));
    }
    json out{{"gap_ms", gap_ms()}, {"paths", paths}, {"types", types}, {"samples", samples}};
    // Invalid UTF-8 in a path is replaced instead of making dump throw.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace host
