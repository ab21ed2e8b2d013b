// run.cpp - `metronome run`: the control thread, the debug thread and the Python thread.
//
// The control (main) thread starts and stops the module, reads the log, schedules presses,
// reads keys and shows everything. The debug thread waits for snapshots and gives each back;
// it is also the one that changes the traced and forced set, between taking a snapshot and
// giving it back: no snapshot can be taken meanwhile, so every snapshot it receives was taken
// with the set it last registered, and the layout it splits the bytes by is always the right
// one. The Python thread answers the Python blocks' requests.
#include "run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "live_view.h"
#include "log_follow.h"
#include "module.h"
#include "python_bridge.h"
#include "rows.h"
#include "values.h"
#include "vcd.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultTrace[] = {"BUTTON", "LAMP", "GEN.RUNNING", "GEN.ON_TIMER.ET",
                                         "GEN.OFF_TIMER.ET"};
constexpr const char* kButton = "BUTTON";
constexpr auto kPressLength = std::chrono::milliseconds(300);
constexpr auto kPythonGrace = std::chrono::milliseconds(2000);
constexpr int kPollMs = 20;

std::atomic<int> g_signal{0};

void on_signal(int sig) {
    g_signal.store(sig);
}

int64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Force {
    const Row* row = nullptr;
    Bytes value;
};

// What the module is to have registered.
struct Registration {
    std::vector<const Row*> trace;
    std::vector<Force> forces;
    bool press = false;         // BUTTON forced TRUE
    std::vector<Force> writes;  // one-shot values: forced, then released at once
};

struct Snapshot {
    uint32_t tick = 0;
    int64_t stamp_ns = 0;
    std::vector<const Row*> layout;
    std::vector<Bytes> entries;
    std::vector<uint32_t> forced;
};

// The debug thread and the registration it owns once it runs.
class Debugger {
  public:
    Debugger(const Module& m, const Row* button) : m_(m), button_(button) {}

    // Before the thread starts: registers the first set (snapshots begin with it).
    void apply_now(const Registration& r) {
        std::lock_guard<std::mutex> lock(mu_);
        desired_ = r;
        apply_locked();
    }

    void start() {
        thread_ = std::thread([this] { loop(); });
    }

    // Changes made on the control thread; the debug thread registers them with its next
    // snapshot.
    void set_press(bool on) {
        std::lock_guard<std::mutex> lock(mu_);
        desired_.press = on;
        if (!on) {
            uint8_t zero = 0;
            desired_.writes.push_back({button_, Bytes{zero}});
        }
        ++desired_gen_;
    }
    void set_force(Force f) {
        std::lock_guard<std::mutex> lock(mu_);
        auto& fs = desired_.forces;
        fs.erase(
            std::remove_if(fs.begin(), fs.end(), [&](const Force& x) { return x.row == f.row; }),
            fs.end());
        fs.push_back(std::move(f));
        ++desired_gen_;
    }
    void release_all() {
        std::lock_guard<std::mutex> lock(mu_);
        desired_.forces.clear();
        if (desired_.press) {
            uint8_t zero = 0;
            desired_.writes.push_back({button_, Bytes{zero}});  // let go of the button too
        }
        desired_.press = false;
        ++desired_gen_;
    }
    bool caught_up() {
        std::lock_guard<std::mutex> lock(mu_);
        return applied_gen_ == desired_gen_;
    }

    // No registration after this: stopPLC closes the semaphores that it uses.
    void stop_changes() {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void take(std::vector<Snapshot>& out) {
        std::lock_guard<std::mutex> lock(mu_);
        for (Snapshot& s : queue_) {
            out.push_back(std::move(s));
        }
        queue_.clear();
    }
    uint32_t malformed() {
        std::lock_guard<std::mutex> lock(mu_);
        return malformed_;
    }

  private:
    // With mu_ held: registers desired_ as a whole, from a clean slate.
    void apply_locked() {
        m_.suspend_debug(0);
        m_.reset_debug_variables();
        if (!desired_.writes.empty()) {
            // A plain cell keeps a forced value after the force is released.
            for (Force& w : desired_.writes) {
                m_.register_debug_variable(w.row->index, w.value.data());
            }
            m_.reset_debug_variables();
            desired_.writes.clear();
        }
        std::vector<const Row*> layout = desired_.trace;
        std::vector<uint32_t> forced;
        for (const Row* row : desired_.trace) {
            m_.register_debug_variable(row->index, nullptr);
        }
        for (Force& f : desired_.forces) {
            m_.register_debug_variable(f.row->index, f.value.data());
            layout.push_back(f.row);
            forced.push_back(f.row->index);
        }
        if (desired_.press && button_ != nullptr) {
            uint8_t one = 1;
            m_.register_debug_variable(button_->index, &one);
            layout.push_back(button_);
            forced.push_back(button_->index);
        }
        m_.resume_debug();
        // A forced row is traced as well; the snapshot holds every traced row once, in row order.
        std::sort(layout.begin(), layout.end(),
                  [](const Row* a, const Row* b) { return a->index < b->index; });
        layout.erase(std::unique(layout.begin(), layout.end()), layout.end());
        layout_ = std::move(layout);
        forced_ = std::move(forced);
        applied_gen_ = desired_gen_;
    }

    // The cycle stamp of the snapshot's cycle. __CURRENT_TIME is set before __tick at the
    // start of a cycle, so it belongs to the snapshot when __tick reads the snapshot's tick
    // before and after it. When the next cycle has begun already, it is estimated from the
    // last good stamp and the tick period.
    int64_t stamp_of(uint32_t tick) {
        std::atomic_ref<uint32_t> t(*m_.tick);
        uint32_t before = t.load();
        int32_t sec = std::atomic_ref<int32_t>(m_.current_time->tv_sec).load();
        int32_t nsec = std::atomic_ref<int32_t>(m_.current_time->tv_nsec).load();
        uint32_t after = t.load();
        if (before == tick && after == tick) {
            good_tick_ = tick;
            good_stamp_ = int64_t{sec} * 1000000000 + nsec;
            have_good_ = true;
            return good_stamp_;
        }
        if (!have_good_) {
            return int64_t{sec} * 1000000000 + nsec;
        }
        return good_stamp_ +
               static_cast<int64_t>(tick - good_tick_) * static_cast<int64_t>(*m_.common_ticktime);
    }

    void loop() {
        std::vector<Bytes> entries;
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
            std::span<const uint8_t> data(static_cast<const uint8_t*>(buffer), size);
            if (split_snapshot(layout_, data, entries)) {
                queue_.push_back({tick, stamp, layout_, entries, forced_});
            } else {
                ++malformed_;
            }
            if (!stopping_ && applied_gen_ != desired_gen_) {
                apply_locked();
            }
            m_.free_debug_data();
        }
    }

    const Module& m_;
    const Row* button_;
    std::thread thread_;
    std::mutex mu_;  // guards everything below
    Registration desired_;
    uint64_t desired_gen_ = 0;
    uint64_t applied_gen_ = 0;
    bool stopping_ = false;
    std::vector<const Row*> layout_;
    std::vector<uint32_t> forced_;
    std::vector<Snapshot> queue_;
    uint32_t malformed_ = 0;
    bool have_good_ = false;  // the debug thread's own
    uint32_t good_tick_ = 0;
    int64_t good_stamp_ = 0;
};

// Everything checked before the module starts, so that bad input changes nothing on disk.
struct Prepared {
    std::string module_path;
    std::string id_text;
    Module module;
    RowList rows;
    Registration registration;
    const Row* button = nullptr;
    std::vector<double> presses;
    double duration = 0;  // 0: until stopped
    std::chrono::milliseconds python_timeout{10000};
    std::string state;        // absolute
    std::string state_given;  // as the user wrote it, for the title
    std::string vcd_path;
};

bool parse_seconds(const std::string& text, double& seconds) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(v)) {
        seconds = v;
        return true;
    }
    int64_t ns = 0;
    if (parse_duration(text, ns)) {
        seconds = static_cast<double>(ns) / 1e9;
        return true;
    }
    return false;
}

bool resolve_force(const RowList& rows, const std::string& assignment, Force& force,
                   std::string& error) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = fmt::format("'{}' is not NAME=VALUE", assignment);
        return false;
    }
    std::string name = assignment.substr(0, eq);
    const Row* row = rows.find(name);
    if (row == nullptr) {
        error = fmt::format("unknown variable '{}' (metronome vars lists them)", name);
        return false;
    }
    force.row = row;
    return parse_value(*row, assignment.substr(eq + 1), force.value, error);
}

// Creates the directory if needed and proves that files can be created in it.
bool prepare_state_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
        error = fmt::format("state directory {} cannot be created: {}", dir,
                            ec ? ec.message() : "not a directory");
        return false;
    }
    fs::path probe = fs::path(dir) / ".metronome-write-test";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (f == nullptr) {
        error = fmt::format("state directory {} is not writable: {}", dir, std::strerror(errno));
        return false;
    }
    std::fclose(f);
    fs::remove(probe, ec);
    return true;
}

bool prepare(const RunOptions& o, Prepared& p, std::string& error) {
    std::error_code ec;
    p.module_path = fs::absolute(o.module.empty() ? default_module_path() : o.module, ec).string();
    Bytes id;
    if (!parse_plc_id(o.id, id, error)) {
        return false;
    }
    p.id_text = o.id;
    if (!o.duration.empty()) {
        int64_t ns = 0;
        if (!parse_duration(o.duration, ns) || ns <= 0) {
            error = fmt::format("--for '{}' is not a duration like 12s or 500ms", o.duration);
            return false;
        }
        p.duration = static_cast<double>(ns) / 1e9;
    }
    int64_t limit_ns = 0;
    if (!parse_duration(o.python_timeout, limit_ns) || limit_ns <= 0) {
        error = fmt::format("--python-timeout '{}' is not a duration like 10s", o.python_timeout);
        return false;
    }
    p.python_timeout = std::chrono::milliseconds(std::max<int64_t>(1, limit_ns / 1000000));
    for (const std::string& t : o.press) {
        double s = 0;
        if (!parse_seconds(t, s) || s < 0) {
            error = fmt::format("--press '{}' is not a time in seconds from start", t);
            return false;
        }
        p.presses.push_back(s);
    }
    std::sort(p.presses.begin(), p.presses.end());

    if (!load_module(p.module_path, p.module, error)) {
        return false;
    }
    if (!read_rows(rows_path_for(p.module_path), p.rows, error)) {
        return false;
    }
    p.button = p.rows.find(kButton);

    std::vector<std::string> names = o.trace;
    if (!o.trace_given) {
        // The default set, as far as this module has it; a module without any of it shows all.
        for (const char* n : kDefaultTrace) {
            if (p.rows.find(n) != nullptr) {
                names.push_back(n);
            }
        }
        if (names.empty()) {
            for (const Row& row : p.rows.rows) {
                names.push_back(row.path);
            }
        }
    }
    for (const std::string& n : names) {
        const Row* row = p.rows.find(n);
        if (row == nullptr) {
            error = fmt::format("unknown variable '{}' (metronome vars lists them)", n);
            return false;
        }
        if (row->code >= TYPE_CODE_NONE) {
            error = fmt::format("variable '{}' cannot be traced", n);
            return false;
        }
        if (std::find(p.registration.trace.begin(), p.registration.trace.end(), row) ==
            p.registration.trace.end()) {
            p.registration.trace.push_back(row);
        }
    }
    std::sort(p.registration.trace.begin(), p.registration.trace.end(),
              [](const Row* a, const Row* b) { return a->index < b->index; });
    for (const std::string& assignment : o.force) {
        Force f;
        if (!resolve_force(p.rows, assignment, f, error)) {
            return false;
        }
        p.registration.forces.push_back(std::move(f));
    }
    if (!p.presses.empty() && p.button == nullptr) {
        error = "--press needs a BUTTON variable, which this module does not have";
        return false;
    }
    if (!prepare_state_dir(o.state, error)) {
        return false;
    }
    p.state = fs::absolute(o.state, ec).string();
    p.state_given = o.state;
    if (!o.vcd.empty()) {
        p.vcd_path = fs::absolute(o.vcd, ec).string();
    }
    return true;
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    return out;
}

// The control thread's side of one run.
class Session {
  public:
    Session(Prepared& p)
        : p_(p),
          debugger_(p.module, p.button),
          python_(p.module, p.python_timeout),
          follower_(p.module),
          view_(fmt::format("metronome  {}  PLC_ID {}  state directory {}",
                            fs::path(p.module_path).filename().string(), p.id_text, p.state_given),
                static_cast<double>(*p.module.common_ticktime) / 1e9) {}

    int run();

  private:
    double since_start(int64_t wall_ns) const {
        return static_cast<double>(wall_ns - start_wall_ns_) / 1e9;
    }
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void line(const std::string& text) {
        if (!interactive_) {
            fmt::print("{}\n", text);
            std::fflush(stdout);
        }
    }
    void collect();
    void on_snapshot(const Snapshot& s);
    void handle_keys(const std::string& input);
    void step_presses();
    void redraw();

    Prepared& p_;
    Debugger debugger_;
    PythonBridge python_;
    LogFollower follower_;
    LiveView view_;
    Terminal terminal_;
    VcdWriter vcd_;
    bool interactive_ = false;
    bool quit_ = false;
    bool dirty_ = true;
    Clock::time_point start_;
    int64_t start_wall_ns_ = 0;
    bool have_first_ = false;
    int64_t first_stamp_ = 0;
    uint32_t last_tick_ = 0;
    std::map<uint32_t, Bytes> last_values_;
    size_t next_press_ = 0;
    int pending_presses_ = 0;
    bool press_active_ = false;
    Clock::time_point press_end_;
    bool prompting_ = false;
    std::string prompt_;
};

void Session::on_snapshot(const Snapshot& s) {
    if (!have_first_) {
        have_first_ = true;
        first_stamp_ = s.stamp_ns;
    }
    last_tick_ = s.tick;
    double t = since_start(s.stamp_ns);
    if (vcd_.is_open()) {
        vcd_.sample((s.stamp_ns - first_stamp_) / 1000000, s.layout, s.entries);
    }
    if (interactive_) {
        view_.on_snapshot(s.tick, s.stamp_ns, t, s.layout, s.entries, s.forced);
        dirty_ = true;
        return;
    }
    for (size_t i = 0; i < s.layout.size(); ++i) {
        const Row& row = *s.layout[i];
        auto it = last_values_.find(row.index);
        if (it == last_values_.end()) {
            line(fmt::format("t={:.3f}s tick={} {} {}", t, s.tick, row.path,
                             format_value(row, s.entries[i])));
            last_values_.emplace(row.index, s.entries[i]);
        } else if (it->second != s.entries[i]) {
            line(fmt::format("t={:.3f}s tick={} {} {} -> {}", t, s.tick, row.path,
                             format_value(row, it->second), format_value(row, s.entries[i])));
            it->second = s.entries[i];
        }
    }
}

void Session::collect() {
    std::vector<LogEntry> logs;
    follower_.poll(logs);
    for (const LogEntry& e : logs) {
        double t = since_start(int64_t{e.tv_sec} * 1000000000 + e.tv_nsec);
        if (e.lost > 0) {
            line(fmt::format("log {}: {} messages overwritten before they were read",
                             log_level_name(e.level), e.lost));
        }
        line(fmt::format("t={:.3f}s tick={} log {} #{}: {}", t, e.tick, log_level_name(e.level),
                         e.id, printable(e.text)));
        view_.on_log(e, t);
        dirty_ = true;
    }
    std::vector<Snapshot> snaps;
    debugger_.take(snaps);
    for (const Snapshot& s : snaps) {
        on_snapshot(s);
    }
    std::vector<PythonEvent> events;
    python_.take_events(events);
    for (const PythonEvent& e : events) {
        line(fmt::format("t={:.3f}s python {:?} -> {:?}", elapsed(), e.request, e.reply));
        if (!e.output.empty()) {
            line(fmt::format("t={:.3f}s python printed {:?}", elapsed(), e.output));
        }
        view_.on_python(e);
        dirty_ = true;
    }
}

void Session::step_presses() {
    double now_s = elapsed();
    while (next_press_ < p_.presses.size() && now_s >= p_.presses[next_press_]) {
        ++pending_presses_;
        ++next_press_;
    }
    Clock::time_point now = Clock::now();
    // A press ends only once its TRUE was registered, and the next begins only once the
    // release was: each state then lasts at least one cycle, so every press is an edge.
    if (press_active_ && now >= press_end_ && debugger_.caught_up()) {
        debugger_.set_press(false);
        press_active_ = false;
        line(fmt::format("t={:.3f}s release BUTTON", now_s));
    }
    if (!press_active_ && pending_presses_ > 0 && debugger_.caught_up()) {
        --pending_presses_;
        debugger_.set_press(true);
        press_active_ = true;
        press_end_ = now + kPressLength;
        line(fmt::format("t={:.3f}s press BUTTON", now_s));
        view_.set_status("BUTTON pressed");
        dirty_ = true;
    }
}

void Session::handle_keys(const std::string& input) {
    for (size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        dirty_ = true;
        if (prompting_) {
            if (c == '\r' || c == '\n') {
                prompting_ = false;
                Force f;
                std::string error;
                if (resolve_force(p_.rows, prompt_, f, error)) {
                    view_.set_status(fmt::format("forced {} = {}", f.row->path,
                                                 format_value(*f.row, f.value, true)));
                    debugger_.set_force(std::move(f));
                } else {
                    view_.set_status("not forced: " + error);
                }
            } else if (c == 0x1b) {
                prompting_ = false;
                view_.set_status("");
                i = input.size();  // the rest of an escape sequence
            } else if (c == 0x7f || c == 0x08) {
                if (!prompt_.empty()) {
                    prompt_.pop_back();
                }
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                prompt_ += c;
            }
            view_.set_prompt(prompting_ ? &prompt_ : nullptr);
            continue;
        }
        switch (c) {
            case ' ':
                if (p_.button == nullptr) {
                    view_.set_status("this module has no BUTTON");
                } else {
                    ++pending_presses_;
                }
                break;
            case 'f':
            case 'F':
                prompting_ = true;
                prompt_.clear();
                view_.set_prompt(&prompt_);
                break;
            case 'u':
            case 'U':
                debugger_.release_all();
                press_active_ = false;
                pending_presses_ = 0;
                view_.set_status("all forcing released");
                break;
            case 'q':
            case 'Q':
                quit_ = true;
                break;
            case 0x1b:
                i = input.size();  // arrows and other sequences are not keys of ours
                break;
            default:
                break;
        }
    }
}

void Session::redraw() {
    if (!interactive_ || !dirty_) {
        return;
    }
    int columns = 80, lines = 24;
    terminal_.size(columns, lines);
    terminal_.write(view_.render(columns, lines));
    dirty_ = false;
}

int Session::run() {
    const Module& m = p_.module;
    std::string error;
    if (!p_.vcd_path.empty()) {
        std::vector<const Row*> vars = p_.registration.trace;
        for (const Force& f : p_.registration.forces) {
            vars.push_back(f.row);
        }
        std::sort(vars.begin(), vars.end(),
                  [](const Row* a, const Row* b) { return a->index < b->index; });
        vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
        if (!vcd_.open(p_.vcd_path, vars, error)) {
            fmt::print(stderr, "metronome: {}\n", error);
            return 2;
        }
    }
    // The retain files are named relative to the current directory.
    if (chdir(p_.state.c_str()) != 0) {
        fmt::print(stderr, "metronome: cannot enter state directory {}: {}\n", p_.state,
                   std::strerror(errno));
        return 2;
    }
    *m.plc_id = p_.id_text.data();

    // The module's cycle thread and our threads inherit a mask without SIGINT and SIGTERM, so
    // both reach the control thread, which stops everything in order.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    start_wall_ns_ = wall_clock_ns() / 1000000 * 1000000;
    start_ = Clock::now();
    if (m.start_plc(0, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        fmt::print(stderr, "metronome: startPLC failed\n");
        return 1;
    }
    debugger_.apply_now(p_.registration);
    debugger_.start();
    python_.start();
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    interactive_ = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && terminal_.enter();
    while (!quit_) {
        if (g_signal.load() != 0) {
            break;
        }
        if (p_.duration > 0 && elapsed() >= p_.duration) {
            break;
        }
        collect();
        step_presses();
        python_.enforce_time_limit();
        if (interactive_) {
            redraw();
            handle_keys(terminal_.read_input(kPollMs));
        } else {
            poll(nullptr, 0, kPollMs);
        }
    }

    double stopped_at = elapsed();
    debugger_.stop_changes();
    m.stop_plc();  // the final cycle saves the retained values
    debugger_.join();
    bool python_ended = python_.finish(kPythonGrace);
    collect();
    terminal_.leave();
    interactive_ = false;
    int status = 0;
    if (!vcd_.close(error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        status = 1;
    }
    if (uint32_t bad = debugger_.malformed(); bad > 0) {
        fmt::print(stderr, "metronome: {} snapshots did not match the traced variables\n", bad);
    }
    line(fmt::format("t={:.3f}s stopped at tick {}", stopped_at, last_tick_));
    if (!python_ended) {
        // Its thread is still inside the interpreter: leave without unloading anything.
        fmt::print(stderr, "metronome: a Python evaluation did not end; leaving it behind\n");
        std::fflush(stdout);
        _exit(status);
    }
    unload_module(p_.module);
    return status;
}

}  // namespace

std::string default_module_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "libcontrol_module.so";
    }
    return (exe.parent_path() / "libcontrol_module.so").string();
}

int run_command(const RunOptions& options) {
    Prepared p;
    std::string error;
    if (!prepare(options, p, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    Session session(p);
    return session.run();
}

}  // namespace host
