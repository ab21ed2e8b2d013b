// change_printer.cpp - the lines a run on a pipe prints for changed values.
#include "view/change_printer.h"

#include <fmt/format.h>

namespace host {

// Turns successive snapshots into text lines, with one record per row in printed_, keyed by the
// row's index. on_snapshot prints a row's first value, then folds later changes into its record
// and prints them through change_line once the interval allows; flush prints what is still held at
// the end.
std::string ChangePrinter::change_line(const Row& row, const Change& c, uint64_t earlier) {
    std::string line = fmt::format("t={:.3f}s tick={} {} {} -> {}", c.t, c.tick, row.path,
                                   format_value(row, c.from), format_value(row, c.to));
    if (earlier > 0) {
        line += fmt::format(" ({} earlier change{} held back)", earlier, earlier == 1 ? "" : "s");
    }
    return line;
}

void ChangePrinter::on_snapshot(const Snapshot& s, double t, const std::vector<const Row*>& order,
                                std::vector<std::string>& lines) {
    for (const Row* row : order) {
        const Bytes* value = s.value_of(*row);
        if (value == nullptr) {
            continue;
        }
        auto it = printed_.find(row->index);
        if (it == printed_.end()) {
            lines.push_back(fmt::format("t={:.3f}s tick={} {} {}", t, s.tick, row->path,
                                        format_value(*row, *value)));
            printed_.emplace(row->index, Printed{*value, t, 0, {}});
            continue;
        }
        Printed& p = it->second;
        if (*value != p.last) {
            // Replaces the change held before, so the old value shown is the one just before the
            // newest change, not the last one printed: 1 printed, then 2 and 3 within the
            // interval, gives "2 -> 3" with 1 earlier change held back.
            p.newest = Change{p.last, *value, s.tick, t};
            ++p.held;
            p.last = *value;
        }
        // The interval is counted in snapshot time from the row's last line.
        if (p.held > 0 && (every_ <= 0 || t - p.at >= every_)) {
            lines.push_back(change_line(*row, p.newest, p.held - 1));
            p.held = 0;
            p.at = t;
        }
    }
}

void ChangePrinter::flush(const RowList& rows, std::vector<std::string>& lines) {
    for (const Row& row : rows.rows) {
        auto it = printed_.find(row.index);
        if (it != printed_.end() && it->second.held > 0) {
            lines.push_back(change_line(row, it->second.newest, it->second.held - 1));
            // Cleared so that a second flush does not print the same change again.
            it->second.held = 0;
        }
    }
}

}  // namespace host
