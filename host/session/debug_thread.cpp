// debug_thread.cpp - collecting snapshots and registering the requested set with the module.
//
// Requests only change the set this class keeps, under its mutex, and return; the debug thread
// registers the whole set with the module while it holds a snapshot, which is the one moment
// no snapshot can be taken, so each snapshot is split by the layout it was taken with.
#include "session/debug_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace host {

namespace {

// Rows are compared by identity: the row list owns one Row per variable.
bool same_row(const Force& f, const Row& row) {
    return f.row == &row;
}

}  // namespace

std::vector<const Row*> snapshot_rows(const std::vector<const Row*>& traced,
                                      const std::vector<Force>& forced) {
    std::vector<const Row*> rows = traced;
    for (const Force& f : forced) {
        rows.push_back(f.row);
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row* a, const Row* b) { return a->index < b->index; });
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

const Bytes* Snapshot::value_of(const Row& row) const {
    auto it = std::lower_bound(layout.begin(), layout.end(), &row,
                               [](const Row* a, const Row* b) { return a->index < b->index; });
    if (it == layout.end() || *it != &row) {
        return nullptr;
    }
    return &entries[static_cast<size_t>(it - layout.begin())];
}

void DebugThread::keep(std::vector<const Row*> rows, uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_ = std::move(rows);
    requested_locked(ticket);
}

std::vector<const Row*> DebugThread::kept() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
}

void DebugThread::begin(std::vector<const Row*> traced, std::vector<Force> forced,
                        std::vector<Force> written) {
    std::lock_guard<std::mutex> lock(mu_);
    traced_ = std::move(traced);
    forces_ = std::move(forced);
    for (Force& w : written) {
        std::erase_if(forces_, [&](const Force& f) { return f.row == w.row; });
        writes_.push_back({std::move(w), false});
    }
    apply_locked();
}

void DebugThread::start() {
    thread_ = HostThread(kServerStack, [this] { loop(); });
}

void DebugThread::stop_changes() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    applied_cv_.notify_all();
}

void DebugThread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::shared_ptr<const Snapshot> DebugThread::latest() const {
    std::lock_guard<std::mutex> lock(mu_);
    return latest_;
}

std::shared_ptr<const Snapshot> DebugThread::wait_newer(const Snapshot* seen,
                                                        std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    auto newer = [&] { return latest_ != nullptr && latest_.get() != seen; };
    if (!latest_cv_.wait_for(lock, limit, [&] { return newer() || ended_ || waiters_released_; }) ||
        !newer() || waiters_released_) {
        return nullptr;
    }
    return latest_;
}

void DebugThread::release_waiters() {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_released_ = true;
    latest_cv_.notify_all();
}

void DebugThread::take(std::vector<std::shared_ptr<const Snapshot>>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::shared_ptr<const Snapshot>& s : queue_) {
        out.push_back(std::move(s));
    }
    queue_.clear();
}

uint64_t DebugThread::dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

uint32_t DebugThread::malformed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return malformed_;
}

std::vector<const Row*> DebugThread::traced() const {
    std::lock_guard<std::mutex> lock(mu_);
    return traced_;
}

std::vector<Force> DebugThread::forces() const {
    std::lock_guard<std::mutex> lock(mu_);
    return forces_;
}

const Row* DebugThread::find(std::string_view path, std::string& error) const {
    return rows_.lookup(path, error);
}

const Row* DebugThread::parse_request(std::string_view path, std::string_view value, Bytes& bytes,
                                      std::string& error) const {
    const Row* row = find(path, error);
    return row != nullptr && parse_value(*row, value, bytes, error) ? row : nullptr;
}

bool DebugThread::check_row(const Row& row, std::string& error) const {
    if (row.code >= TYPE_CODE_NONE) {
        error = fmt::format("variable '{}' cannot be traced", row.path);
        return false;
    }
    if (stopping_) {
        error = "the run is stopping: nothing more is registered";
        return false;
    }
    return true;
}

bool DebugThread::check_value(const Row& row, const Bytes& value, std::string& error) const {
    if (kind_of(row) == Kind::Raw) {
        error = fmt::format("cannot give a value to {} ({}): type not supported", row.path,
                            row.iec_type);
        return false;
    }
    if (value.size() != cm_type_size(row.code)) {
        error = fmt::format("a value of {} ({}) has {} bytes, not {}", row.path, row.iec_type,
                            cm_type_size(row.code), value.size());
        return false;
    }
    return check_row(row, error);
}

void DebugThread::requested_locked(uint64_t* ticket) {
    ++requested_;
    if (ticket != nullptr) {
        *ticket = requested_;
    }
}

bool DebugThread::write(std::string_view path, std::string_view value, std::string& error,
                        uint64_t* ticket) {
    Bytes bytes;
    const Row* row = parse_request(path, value, bytes, error);
    return row != nullptr && write(*row, std::move(bytes), error, ticket);
}

bool DebugThread::write(const Row& row, Bytes value, std::string& error, uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!check_value(row, value, error)) {
        return false;
    }
    std::erase_if(forces_, [&](const Force& f) { return same_row(f, row); });
    std::erase_if(writes_, [&](const Write& w) { return same_row(w.force, row); });
    writes_.push_back({{&row, std::move(value)}, false});
    requested_locked(ticket);
    return true;
}

bool DebugThread::force(std::string_view path, std::string_view value, std::string& error,
                        uint64_t* ticket) {
    Bytes bytes;
    const Row* row = parse_request(path, value, bytes, error);
    return row != nullptr && force(*row, std::move(bytes), error, ticket);
}

bool DebugThread::force(const Row& row, Bytes value, std::string& error, uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!check_value(row, value, error)) {
        return false;
    }
    std::erase_if(writes_, [&](const Write& w) { return same_row(w.force, row); });
    auto it = std::find_if(forces_.begin(), forces_.end(),
                           [&](const Force& f) { return same_row(f, row); });
    if (it != forces_.end()) {
        it->value = std::move(value);
    } else {
        forces_.push_back({&row, std::move(value)});
    }
    requested_locked(ticket);
    return true;
}

bool DebugThread::release(std::string_view path, std::string& error, uint64_t* ticket) {
    const Row* row = find(path, error);
    return row != nullptr && release(*row, error, ticket);
}

bool DebugThread::release(const Row& row, std::string& error, uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!check_row(row, error)) {
        return false;
    }
    if (std::erase_if(forces_, [&](const Force& f) { return same_row(f, row); }) == 0) {
        error = fmt::format("{} is not forced", row.path);
        return false;
    }
    requested_locked(ticket);
    return true;
}

size_t DebugThread::release_all(uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = forces_.size();
    if (stopping_) {
        return 0;
    }
    forces_.clear();
    requested_locked(ticket);
    return n;
}

bool DebugThread::trace(std::string_view path, std::string& error, uint64_t* ticket) {
    const Row* row = find(path, error);
    return row != nullptr && trace(*row, error, ticket);
}

bool DebugThread::trace(const Row& row, std::string& error, uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!check_row(row, error)) {
        return false;
    }
    if (std::find(traced_.begin(), traced_.end(), &row) != traced_.end()) {
        error = fmt::format("{} is traced already", row.path);
        return false;
    }
    traced_.push_back(&row);
    requested_locked(ticket);
    return true;
}

bool DebugThread::untrace(std::string_view path, std::string& error, uint64_t* ticket) {
    const Row* row = find(path, error);
    return row != nullptr && untrace(*row, error, ticket);
}

bool DebugThread::untrace(const Row& row, std::string& error, uint64_t* ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!check_row(row, error)) {
        return false;
    }
    if (std::erase(traced_, &row) == 0) {
        error = fmt::format("{} is not traced", row.path);
        return false;
    }
    requested_locked(ticket);
    return true;
}

bool DebugThread::applied(uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_ >= ticket;
}

bool DebugThread::wait_applied(uint64_t ticket, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mu_);
    return applied_cv_.wait_for(lock, limit, [&] { return applied_ >= ticket || stopping_; }) &&
           applied_ >= ticket;
}

bool DebugThread::caught_up() const {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_ == requested_;
}

void DebugThread::apply_locked() {
    // A write that has been in place for a cycle is done; the cell keeps its value.
    std::erase_if(writes_, [](const Write& w) { return w.registered; });
    std::vector<Force> forced = forces_;
    for (Write& w : writes_) {
        forced.push_back(w.force);
        w.registered = true;
    }
    m_.suspend_debug(0);
    m_.reset_debug_variables();
    std::vector<const Row*> traced = traced_;
    traced.insert(traced.end(), kept_.begin(), kept_.end());
    traced = snapshot_rows(traced, {});  // each row once
    for (const Row* row : traced) {
        m_.register_debug_variable(row->index, nullptr);
    }
    for (Force& f : forced) {
        m_.register_debug_variable(f.row->index, f.value.data());
    }
    m_.resume_debug();
    layout_ = snapshot_rows(traced, forced);
    forced_rows_.clear();
    for (const Force& f : forces_) {
        forced_rows_.push_back(f.row->index);
    }
    applied_ = requested_;
    applied_cv_.notify_all();
}

// The cycle stamp of the snapshot's cycle. __CURRENT_TIME is set before __tick at the start of
// a cycle, so it belongs to the snapshot when __tick reads the snapshot's tick before and
// after it. When the next cycle has begun already, it is counted on from the last good stamp
// in the module's own periods (cycles and overruns, GetCycleStats), so that periods without a
// cycle move it too; only periods lost after the snapshot's cycle and before this read (a
// stop that caught a snapshot unread) are put before it instead of after it.
int64_t DebugThread::stamp_of(uint32_t tick) {
    std::atomic_ref<uint32_t> t(*m_.tick);
    uint32_t before = t.load();
    // The stamp's seconds are the low 32 bits of the clock's: unsigned, right until 2106.
    uint32_t sec = static_cast<uint32_t>(std::atomic_ref<int32_t>(m_.current_time->tv_sec).load());
    int32_t nsec = std::atomic_ref<int32_t>(m_.current_time->tv_nsec).load();
    uint32_t after = t.load();
    CycleStats cycles{};
    m_.get_cycle_stats(&cycles);
    // Periods due up to the snapshot's cycle, periods without a cycle included. The cycle
    // monitor counts a cycle when it ends and the periods missed before it when it starts:
    // the snapshot's cycle is either still running (one tick ahead of the count) or counted,
    // with `later` cycles after it.
    const auto later = static_cast<int32_t>(cycles.tick - tick);
    const uint64_t periods =
        cycles.cycles + cycles.overruns + 1 - (later >= 0 ? static_cast<uint64_t>(later) + 1 : 0);
    if (before == tick && after == tick) {
        good_periods_ = periods;
        good_stamp_ = int64_t{sec} * 1000000000 + nsec;
        have_good_ = true;
        return good_stamp_;
    }
    if (!have_good_) {
        return int64_t{sec} * 1000000000 + nsec;
    }
    return good_stamp_ +
           static_cast<int64_t>(periods - good_periods_) * static_cast<int64_t>(cycles.period_ns);
}

// The thread's life: take a snapshot (GetDebugData waits for the next cycle's), split it by the
// layout it was taken with, publish it, register the set again if a request came or a write is
// done, and give the snapshot back. Registering only while a snapshot is held is what keeps
// every snapshot's layout known.
void DebugThread::loop() {
    while (true) {
        uint32_t tick = 0, size = 0;
        void* buffer = nullptr;
        if (m_.get_debug_data(&tick, &size, &buffer) != 0) {
            break;  // the semaphore is closed: stopPLC has finished
        }
        int64_t stamp = stamp_of(tick);
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ && size == 0) {
            // The wake-up of the module's cleanup, not a snapshot.
            m_.free_debug_data();
            continue;
        }
        auto snapshot = std::make_shared<Snapshot>();
        snapshot->tick = tick;
        snapshot->stamp_ns = stamp;
        std::span<const uint8_t> data(static_cast<const uint8_t*>(buffer), size);
        if (split_snapshot(layout_, data, snapshot->entries)) {
            snapshot->layout = layout_;
            snapshot->forced = forced_rows_;
            latest_ = snapshot;
            latest_cv_.notify_all();
            if (queue_.size() >= kQueueLimit) {
                queue_.pop_front();
                ++dropped_;
            }
            queue_.push_back(std::move(snapshot));
        } else {
            ++malformed_;
        }
        bool write_done = std::any_of(writes_.begin(), writes_.end(),
                                      [](const Write& w) { return w.registered; });
        if (!stopping_ && (applied_ != requested_ || write_done)) {
            apply_locked();
        }
        m_.free_debug_data();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    latest_cv_.notify_all();
}

}  // namespace host
