// session.cpp - the session's requests: checked, journaled, handed to the debug thread.
#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>

namespace host {

namespace {

bool contains(const std::vector<const Row*>& rows, const Row& row) {
    return std::find(rows.begin(), rows.end(), &row) != rows.end();
}

}  // namespace

void Session::begin(const std::vector<const Row*>& traced, std::vector<Force> forces,
                    std::vector<Force> writes, std::vector<const Row*> kept) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& set : watched_) {
        set = traced;
    }
    const Origin command_line{OriginKind::CommandLine, {}};
    for (const Force& f : forces) {
        record(command_line, "force", *f.row, "", format_value(*f.row, f.value, true));
    }
    for (const Force& w : writes) {
        record(command_line, "write", *w.row, "", format_value(*w.row, w.value, true));
    }
    if (!kept.empty()) {
        debugger_.keep(std::move(kept));
    }
    debugger_.begin(traced, std::move(forces), std::move(writes));
}

// The value the views show now: the newest snapshot's, "" when it does not hold the row (the
// journal then writes "-" as the value before).
std::string Session::shown_value(const Row& row) const {
    std::shared_ptr<const Snapshot> s = debugger_.latest();
    const Bytes* v = s ? s->value_of(row) : nullptr;
    return v != nullptr ? format_value(row, *v, true) : std::string();
}

void Session::record(const Origin& origin, const char* action, const Row& row, std::string before,
                     std::string after) {
    JournalEntry e;
    e.wall_ns = wall_clock_ns();
    std::shared_ptr<const Snapshot> s = debugger_.latest();
    e.tick = s ? s->tick : 0;
    e.origin = origin;
    e.action = action;
    e.path = row.path;
    e.before = std::move(before);
    e.after = std::move(after);
    journal_.add(std::move(e));
}

// A force the user made; the press in progress is a force of the debug thread's too, but not
// one to show or to respect.
bool Session::forced_locked(const Row& row) const {
    for (const Force& f : debugger_.forces()) {
        if (f.row == &row && &row != pressing_) {
            return true;
        }
    }
    return false;
}

bool Session::in_any_view(const Row& row) const {
    return std::any_of(watched_.begin(), watched_.end(),
                       [&](const std::vector<const Row*>& set) { return contains(set, row); });
}

bool Session::write(const Row& row, Bytes value, const Origin& origin, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string before = shown_value(row);
    std::string after = format_value(row, value, true);
    if (!debugger_.write(row, std::move(value), error)) {
        return false;
    }
    if (&row == pressing_) {
        pressing_ = nullptr;  // the user's value replaces the press
    }
    record(origin, "write", row, std::move(before), std::move(after));
    return true;
}

bool Session::force(const Row& row, Bytes value, const Origin& origin, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string before = shown_value(row);
    std::string after = format_value(row, value, true);
    if (!debugger_.force(row, std::move(value), error)) {
        return false;
    }
    if (&row == pressing_) {
        pressing_ = nullptr;
    }
    record(origin, "force", row, std::move(before), std::move(after));
    return true;
}

bool Session::release(const Row& row, const Origin& origin, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string before;
    for (const Force& f : debugger_.forces()) {
        if (f.row == &row) {
            before = format_value(row, f.value, true);
        }
    }
    if (&row == pressing_) {
        error = fmt::format("{} is being pressed, not forced", row.path);
        return false;
    }
    if (!debugger_.release(row, error)) {
        return false;
    }
    record(origin, "release", row, std::move(before), "released");
    return true;
}

size_t Session::release_all(const Origin& origin) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Force> forces = debugger_.forces();
    size_t n = debugger_.release_all();
    if (n == 0 && forces.empty()) {
        return 0;
    }
    pending_.clear();
    for (const Force& f : forces) {
        if (f.row == pressing_) {
            continue;
        }
        record(origin, "release", *f.row, format_value(*f.row, f.value, true), "released");
    }
    if (pressing_ != nullptr) {
        // Let go of the pressed row too: its FALSE is written, as at a press's end.
        std::string ignored;
        debugger_.write(*pressing_, Bytes{0}, ignored);
        pressing_ = nullptr;
        n = n > 0 ? n - 1 : 0;
    }
    return n;
}

bool Session::watch(View view, const Row& row, const Origin& origin, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<const Row*>& set = watched_[static_cast<size_t>(view)];
    if (contains(set, row)) {
        error = fmt::format("{} is watched already", row.path);
        return false;
    }
    if (!in_any_view(row) && !debugger_.trace(row, error)) {
        return false;
    }
    set.push_back(&row);
    record(origin, "watch", row, "", "");
    return true;
}

bool Session::unwatch(View view, const Row& row, const Origin& origin, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<const Row*>& set = watched_[static_cast<size_t>(view)];
    if (!contains(set, row)) {
        error = fmt::format("{} is not watched", row.path);
        return false;
    }
    std::erase(set, &row);
    // The module traces the row while any view still watches it; the debug thread refuses
    // only while the run stops, and then the view keeps it.
    if (!in_any_view(row) && !debugger_.untrace(row, error)) {
        set.push_back(&row);
        return false;
    }
    record(origin, "unwatch", row, "", "");
    return true;
}

bool Session::press(const Row& row, const Origin& origin, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (row.iec_type != "BOOL") {
        error = fmt::format("only a BOOL can be pressed; {} is {}", row.path, row.iec_type);
        return false;
    }
    if (forced_locked(row)) {
        error = fmt::format("{} is forced: release it to press it", row.path);
        return false;
    }
    pending_.push_back({&row, origin});
    return true;
}

void Session::step(std::vector<std::string>& notes) {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = std::chrono::steady_clock::now();
    std::string error;
    // A press ends only once its TRUE was registered, and the next begins only once the
    // release was: each state then lasts at least one cycle, so every press is an edge.
    if (pressing_ != nullptr && now >= press_end_ && debugger_.caught_up()) {
        debugger_.write(*pressing_, Bytes{0}, error);
        notes.push_back("release " + pressing_->path);
        pressing_ = nullptr;
    }
    if (pressing_ != nullptr || pending_.empty() || !debugger_.caught_up()) {
        return;
    }
    PendingPress p = std::move(pending_.front());
    pending_.pop_front();
    if (forced_locked(*p.row)) {
        // A press would end the force; the user set it, so it stands.
        notes.push_back(fmt::format("press {} skipped: {} is forced", p.row->path, p.row->path));
        return;
    }
    std::string before = shown_value(*p.row);
    if (!debugger_.force(*p.row, Bytes{1}, error)) {
        notes.push_back(fmt::format("press {} skipped: {}", p.row->path, error));
        return;
    }
    pressing_ = p.row;
    press_end_ = now + kPressLength;
    ++presses_;
    record(p.origin, "press", *p.row, std::move(before),
           fmt::format("TRUE for {} ms", kPressLength.count()));
    notes.push_back("press " + p.row->path);
}

std::vector<const Row*> Session::shown(View view) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<const Row*> order = watched_[static_cast<size_t>(view)];
    for (const Force& f : debugger_.forces()) {
        if (!contains(order, *f.row)) {
            order.push_back(f.row);
        }
    }
    return order;
}

std::vector<Force> Session::forces() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Force> out = debugger_.forces();
    std::erase_if(out, [&](const Force& f) { return f.row == pressing_; });
    return out;
}

uint64_t Session::presses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return presses_;
}

}  // namespace host
