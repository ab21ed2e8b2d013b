// run.cpp - `metronome run`: the control thread's loop.
//
// The control (main) thread starts and stops the module, reads the log, schedules presses,
// reads keys and shows everything. The debug thread (debug_thread.h) collects the snapshots
// and registers what the control thread and the web view ask for; the Python thread
// (python_bridge.h) answers the Python blocks' requests; the web view (web_view.h), when asked
// for, serves a browser from threads of its own.
#include "run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "record/csv_log.h"
#include "session/cycle_figures.h"
#include "session/debug_thread.h"
#include "view/live_view.h"
#include "module/log_follow.h"
#include "modbus/modbus_server.h"
#include "module/module.h"
#include "module/python_bridge.h"
#include "state/retain_file.h"
#include "module/rows.h"
#include "cli/run_options.h"
#include "state/state_dir.h"
#include "module/values.h"
#include "record/vcd.h"
#include "web/web_view.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPressLength = std::chrono::milliseconds(300);
constexpr auto kPythonGrace = std::chrono::milliseconds(2000);
constexpr int kPollMs = 20;

std::atomic<int> g_signal{0};
std::atomic<bool> g_suspend{false};  // Ctrl-Z: give the terminal back, then stop
std::atomic<bool> g_resumed{false};  // continued: raw mode again, redraw

void on_signal(int sig) {
    g_signal.store(sig);
}

void on_suspend(int) {
    g_suspend.store(true);
}

void on_continue(int) {
    g_resumed.store(true);
}

int64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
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

// What a prompt of the live view is for.
enum class Prompt { None, Write, Force, Release, Watch, Unwatch };

const char* prompt_label(Prompt p) {
    switch (p) {
        case Prompt::Write:
            return "write NAME=VALUE";
        case Prompt::Force:
            return "force NAME=VALUE";
        case Prompt::Release:
            return "release NAME (Enter alone: all)";
        case Prompt::Watch:
            return "watch NAME or pattern";
        case Prompt::Unwatch:
            return "stop watching NAME";
        case Prompt::None:
            break;
    }
    return "";
}

// A watched row's printed line on a pipe: what was printed last and a newer value held back
// by --every.
struct Printed {
    Bytes value;
    double at = 0;
    bool pending = false;
    Bytes pending_value;
    uint32_t pending_tick = 0;
    double pending_t = 0;
};

// The Modbus server's view of the debug thread: the newest snapshot, and one-shot writes.
class DebugThreadBackend : public ModbusBackend {
  public:
    explicit DebugThreadBackend(DebugThread& d) : d_(d) {}
    bool read_latest(std::span<const Row* const> rows, std::vector<Bytes>& values,
                     int64_t& stamp_ns) override {
        std::shared_ptr<const Snapshot> s = d_.latest();
        if (!s) {
            return false;
        }
        values.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Bytes* v = s->value_of(*rows[i]);
            if (v == nullptr) {
                return false;
            }
            values[i] = *v;
        }
        stamp_ns = s->stamp_ns;
        return true;
    }
    bool write_once(const Row& row, const Bytes& value) override {
        std::string error;
        return d_.write(row, value, error);
    }

  private:
    DebugThread& d_;
};

// The control thread's side of one run.
class Session {
  public:
    explicit Session(PreparedRun& p)
        : p_(p),
          title_(fmt::format("metronome  {}  PLC_ID {}  state directory {}",
                             fs::path(p.module_path).filename().string(), p.id_text,
                             p.state_given)),
          debugger_(p.module, p.rows),
          python_(p.module, p.python_timeout),
          follower_(p.module),
          modbus_backend_(debugger_),
          modbus_(p.modbus.get()),
          view_(title_, static_cast<double>(*p.module.common_ticktime) / 1e9) {}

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
    // The watched rows in the order shown: traced as asked, then forced ones not traced.
    std::vector<const Row*> watch_order() const;
    void collect();
    void on_snapshot(const std::shared_ptr<const Snapshot>& s);
    void print_changes(const Snapshot& s, double t);
    void flush_held();
    void on_saves(uint64_t saves);
    void update_forces();
    void handle_keys(const std::string& input);
    void submit(Prompt kind, const std::string& text);
    void step_presses();
    void press(bool on);
    bool button_forced() const;
    void redraw();
    void suspend_and_resume();
    void summary(double stopped_at) const;
    void cycle_summary() const;
    // Starts the Modbus server once a snapshot holds every row it serves.
    void start_modbus(sigset_t stop_signals);

    PreparedRun& p_;
    std::string title_;
    DebugThread debugger_;
    PythonBridge python_;
    LogFollower follower_;
    DebugThreadBackend modbus_backend_;
    ModbusServer* modbus_;  // p_'s, or null
    bool modbus_started_ = false;
    LiveView view_;
    Terminal terminal_;
    VcdWriter vcd_;
    CsvLog csv_;
    SaveWatch saves_;
    std::unique_ptr<WebView> web_;
    bool interactive_ = false;
    bool quit_ = false;
    bool dirty_ = true;
    Clock::time_point start_;
    int64_t start_wall_ns_ = 0;
    bool have_first_ = false;
    int64_t first_stamp_ = 0;
    uint32_t first_tick_ = 0;
    uint32_t last_tick_ = 0;
    std::map<uint32_t, Printed> printed_;
    size_t next_press_ = 0;
    int pending_presses_ = 0;
    bool press_active_ = false;
    Clock::time_point press_end_;
    Prompt prompting_ = Prompt::None;
    std::string prompt_;
    std::string escape_;   // an escape sequence read so far
    CycleStats cycles_{};  // the module's cycle monitor, as last read
    // For the summary.
    uint64_t save_count_ = 0;
    uint64_t force_count_ = 0;
    uint64_t write_count_ = 0;
    uint64_t press_count_ = 0;
    uint64_t log_count_[LOG_LEVELS] = {};
};

std::vector<const Row*> Session::watch_order() const {
    std::vector<const Row*> order = debugger_.traced();
    for (const Force& f : debugger_.forces()) {
        if (std::find(order.begin(), order.end(), f.row) == order.end()) {
            order.push_back(f.row);
        }
    }
    return order;
}

bool Session::button_forced() const {
    if (p_.button == nullptr || press_active_) {
        return false;
    }
    std::vector<Force> forces = debugger_.forces();
    return std::any_of(forces.begin(), forces.end(),
                       [&](const Force& f) { return f.row == p_.button; });
}

void Session::on_snapshot(const std::shared_ptr<const Snapshot>& s) {
    if (!have_first_) {
        have_first_ = true;
        first_stamp_ = s->stamp_ns;
        first_tick_ = s->tick;
    }
    last_tick_ = s->tick;
    double t = since_start(s->stamp_ns);
    if (vcd_.is_open()) {
        vcd_.sample((s->stamp_ns - first_stamp_) / 1000000, s->layout, s->entries);
    }
    csv_.sample(t, *s);
    if (interactive_) {
        view_.on_snapshot(s, t);
        dirty_ = true;
        return;
    }
    print_changes(*s, t);
}

// One line per changed value, in the order watched; with --every a row's next line waits
// until the interval since its last one has passed, and then shows the newest value.
void Session::print_changes(const Snapshot& s, double t) {
    const double every = static_cast<double>(p_.every_ns) / 1e9;
    // Then the rows the snapshot holds for a moment only: a one-shot write, say (not the rows
    // it holds for the Modbus server).
    std::vector<const Row*> order = watch_order();
    const std::vector<const Row*> kept = modbus_ ? debugger_.kept() : std::vector<const Row*>{};
    for (const Row* row : s.layout) {
        if (std::find(order.begin(), order.end(), row) == order.end() &&
            std::find(kept.begin(), kept.end(), row) == kept.end()) {
            order.push_back(row);
        }
    }
    for (const Row* row : order) {
        const Bytes* value = s.value_of(*row);
        if (value == nullptr) {
            continue;
        }
        auto it = printed_.find(row->index);
        if (it == printed_.end()) {
            line(fmt::format("t={:.3f}s tick={} {} {}", t, s.tick, row->path,
                             format_value(*row, *value)));
            printed_.emplace(row->index, Printed{*value, t, false, {}, 0, 0});
            continue;
        }
        Printed& p = it->second;
        if (every > 0 && t - p.at < every) {
            // Held back: the newest value, if it differs from the one shown, waits.
            p.pending = *value != p.value;
            if (p.pending) {
                p.pending_value = *value;
                p.pending_tick = s.tick;
                p.pending_t = t;
            }
            continue;
        }
        // The interval has passed in snapshot time: the newest value is shown with this
        // snapshot's time, so two lines of a row are never closer than the interval.
        p.pending = false;
        if (*value == p.value) {
            continue;
        }
        line(fmt::format("t={:.3f}s tick={} {} {} -> {}", t, s.tick, row->path,
                         format_value(*row, p.value), format_value(*row, *value)));
        p.value = *value;
        p.at = t;
        p.pending = false;
    }
}

// At the end of a run: prints the changes still held back by --every.
void Session::flush_held() {
    for (const Row& r : p_.rows.rows) {
        const Row* row = &r;
        auto it = printed_.find(row->index);
        if (it == printed_.end() || !it->second.pending) {
            continue;
        }
        Printed& p = it->second;
        line(fmt::format("t={:.3f}s tick={} {} {} -> {}", p.pending_t, p.pending_tick, row->path,
                         format_value(*row, p.value), format_value(*row, p.pending_value)));
        p.value = p.pending_value;
        p.at = p.pending_t;
        p.pending = false;
    }
}

// A completed save: the live view shows what the file now holds.
void Session::on_saves(uint64_t saves) {
    if (saves == 0) {
        return;
    }
    save_count_ += saves;
    if (!interactive_) {
        return;
    }
    Bytes file;
    std::string error;
    std::vector<std::pair<const Row*, Bytes>> values;
    if (read_retain_file(kRetainFile, p_.rows, file, error)) {
        values = retained_values(file, p_.rows);
    }
    view_.set_retained(std::move(values), wall_clock_ns(), save_count_);
    dirty_ = true;
}

void Session::update_forces() {
    std::vector<std::string> shown;
    for (const Force& f : debugger_.forces()) {
        if (press_active_ && f.row == p_.button) {
            continue;  // a press, not a force
        }
        shown.push_back(f.row->path + " = " + format_value(*f.row, f.value, true));
    }
    view_.set_forces(std::move(shown));
    view_.set_order(watch_order());
}

void Session::collect() {
    CycleStats cycles{};
    p_.module.get_cycle_stats(&cycles);
    if (cycles.cycles != cycles_.cycles || cycles.overruns != cycles_.overruns) {
        view_.set_cycle(cycle_figures(cycles));
        dirty_ = true;
    }
    cycles_ = cycles;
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
        if (e.level < LOG_LEVELS) {
            ++log_count_[e.level];
        }
        view_.on_log(e, t);
        if (web_) {
            web_->on_log(e);
        }
        dirty_ = true;
    }
    std::vector<std::shared_ptr<const Snapshot>> snaps;
    debugger_.take(snaps);
    for (const std::shared_ptr<const Snapshot>& s : snaps) {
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
    on_saves(saves_.poll());
    vcd_.flush_if_due();
    csv_.flush_if_due();
}

// A press forces BUTTON TRUE; its end writes FALSE, which the cell keeps once released.
void Session::press(bool on) {
    std::string error;
    if (on) {
        debugger_.force(*p_.button, Bytes{1}, error);
    } else {
        debugger_.write(*p_.button, Bytes{0}, error);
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
        press(false);
        press_active_ = false;
        line(fmt::format("t={:.3f}s release BUTTON", now_s));
        update_forces();
    }
    if (!press_active_ && pending_presses_ > 0 && debugger_.caught_up()) {
        --pending_presses_;
        if (button_forced()) {
            // A press would end the force; the user set it, so it stands.
            line(fmt::format("t={:.3f}s press BUTTON skipped: BUTTON is forced", now_s));
            view_.set_status("BUTTON is forced: release it (u) to press it");
            dirty_ = true;
            return;
        }
        press(true);
        press_active_ = true;
        ++press_count_;
        press_end_ = now + kPressLength;
        line(fmt::format("t={:.3f}s press BUTTON", now_s));
        view_.set_status("BUTTON pressed");
        update_forces();
        dirty_ = true;
    }
}

void Session::submit(Prompt kind, const std::string& text) {
    std::string error;
    const Row* row = nullptr;
    Bytes value;
    switch (kind) {
        case Prompt::Write:
        case Prompt::Force: {
            bool write = kind == Prompt::Write;
            if (!parse_assignment(p_.rows, text, row, value, error)) {
                view_.set_status((write ? "not written: " : "not forced: ") + error);
                return;
            }
            bool was_forced = false;
            for (const Force& f : debugger_.forces()) {
                was_forced = was_forced || f.row == row;
            }
            bool ok =
                write ? debugger_.write(*row, value, error) : debugger_.force(*row, value, error);
            if (!ok) {
                view_.set_status((write ? "not written: " : "not forced: ") + error);
                return;
            }
            if (row == p_.button && press_active_) {
                press_active_ = false;  // the user's value replaces the press
            }
            std::string shown = format_value(*row, value, true);
            if (write) {
                ++write_count_;
                view_.set_status(
                    fmt::format("wrote {} = {} (forced for one cycle, then released){}", row->path,
                                shown, was_forced ? "; its force is released" : ""));
            } else {
                ++force_count_;
                view_.set_status(fmt::format("forced {} = {}", row->path, shown));
            }
            break;
        }
        case Prompt::Release: {
            std::string_view name = trim(text);
            if (name.empty() || name == "all" || name == "ALL") {
                size_t n = debugger_.release_all();
                if (press_active_) {
                    press(false);  // let go of the button too
                    press_active_ = false;
                    n = n > 0 ? n - 1 : 0;
                }
                pending_presses_ = 0;
                view_.set_status(n == 0 ? "nothing was forced"
                                        : fmt::format("released {} force{}", n, n == 1 ? "" : "s"));
            } else if (debugger_.release(name, error)) {
                view_.set_status(fmt::format("released {}", p_.rows.find(name)->path));
            } else {
                view_.set_status("not released: " + error);
            }
            break;
        }
        case Prompt::Watch: {
            std::vector<const Row*> rows;
            if (!p_.rows.select({text}, rows, error)) {
                view_.set_status("not watched: " + error);
                return;
            }
            size_t added = 0;
            for (const Row* r : rows) {
                std::string ignored;
                added += debugger_.trace(*r, ignored) ? 1 : 0;
            }
            view_.set_status(added == 0 ? "already watched"
                                        : fmt::format("watching {} more", added));
            break;
        }
        case Prompt::Unwatch:
            if (debugger_.untrace(trim(text), error)) {
                view_.set_status(
                    fmt::format("stopped watching {}", p_.rows.find(trim(text))->path));
            } else {
                view_.set_status("still watched: " + error);
            }
            break;
        case Prompt::None:
            break;
    }
    update_forces();
}

void Session::handle_keys(const std::string& input) {
    for (char c : input) {
        dirty_ = true;
        if (!escape_.empty() || c == 0x1b) {
            // An escape sequence: arrows and page keys scroll; Esc alone leaves a prompt.
            escape_ += c;
            if (escape_.size() == 1) {
                continue;
            }
            if (escape_.size() == 2 && c != '[' && c != 'O') {
                escape_.clear();
                continue;
            }
            if (escape_.size() > 2 && (std::isalpha(static_cast<unsigned char>(c)) || c == '~')) {
                if (prompting_ == Prompt::None) {
                    if (escape_ == "\x1b[A" || escape_ == "\x1bOA") {
                        view_.scroll(-1);
                    } else if (escape_ == "\x1b[B" || escape_ == "\x1bOB") {
                        view_.scroll(1);
                    } else if (escape_ == "\x1b[5~") {
                        view_.scroll(-10);
                    } else if (escape_ == "\x1b[6~") {
                        view_.scroll(10);
                    }
                }
                escape_.clear();
            } else if (escape_.size() > 8) {
                escape_.clear();
            }
            continue;
        }
        if (prompting_ != Prompt::None) {
            if (c == '\r' || c == '\n') {
                Prompt kind = prompting_;
                prompting_ = Prompt::None;
                view_.set_prompt("", nullptr);
                submit(kind, prompt_);
            } else if (c == 0x7f || c == 0x08) {
                if (!prompt_.empty()) {
                    prompt_.pop_back();
                }
                view_.set_prompt(prompt_label(prompting_), &prompt_);
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                prompt_ += c;
                view_.set_prompt(prompt_label(prompting_), &prompt_);
            }
            continue;
        }
        Prompt next = Prompt::None;
        switch (c) {
            case ' ':
                if (p_.button == nullptr) {
                    view_.set_status("this module has no BUTTON");
                } else if (button_forced()) {
                    view_.set_status("BUTTON is forced: release it (u) to press it");
                } else {
                    ++pending_presses_;
                }
                break;
            case 'w':
            case 'W':
                next = Prompt::Write;
                break;
            case 'f':
            case 'F':
                next = Prompt::Force;
                break;
            case 'u':
            case 'U':
                next = Prompt::Release;
                break;
            case '+':
                next = Prompt::Watch;
                break;
            case '-':
                next = Prompt::Unwatch;
                break;
            case '?':
                view_.toggle_help();
                break;
            case 'q':
            case 'Q':
                quit_ = true;
                break;
            default:
                break;
        }
        if (next != Prompt::None) {
            prompting_ = next;
            prompt_.clear();
            view_.set_prompt(prompt_label(next), &prompt_);
        }
    }
    if (escape_ == "\x1b" && prompting_ != Prompt::None) {
        // Esc alone (no sequence followed in the same read): leave the prompt.
        prompting_ = Prompt::None;
        escape_.clear();
        view_.set_prompt("", nullptr);
        view_.set_status("");
    } else if (escape_ == "\x1b" && view_.help_shown()) {
        escape_.clear();
        view_.toggle_help();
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

// Ctrl-Z: the terminal gets its own mode back before the process stops; when it continues
// (fg, or SIGCONT from anywhere) raw mode and the screen come back, so keys work at once.
void Session::suspend_and_resume() {
    if (g_suspend.exchange(false)) {
        terminal_.leave();
        signal(SIGTSTP, SIG_DFL);
        raise(SIGTSTP);
        // Stopped here until continued.
        struct sigaction sa {};
        sa.sa_handler = on_suspend;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTSTP, &sa, nullptr);
        g_resumed.store(true);
    }
    if (g_resumed.exchange(false)) {
        terminal_.leave();
        interactive_ = terminal_.enter();
        dirty_ = true;
    }
}

// The cycle monitor's figures of the whole run, and with --stats the lateness histogram.
void Session::cycle_summary() const {
    fmt::print("cycles: {}\n", cycle_figures(cycles_));
    if (p_.stats) {
        for (const std::string& l : lateness_histogram(cycles_)) {
            fmt::print("{}\n", l);
        }
    }
    std::fflush(stdout);
}

void Session::summary(double stopped_at) const {
    uint64_t logs = 0;
    std::string by_level;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        logs += log_count_[level];
        if (log_count_[level] > 0) {
            by_level += fmt::format("{}{} {}", by_level.empty() ? "" : ", ", log_count_[level],
                                    log_level_name(level));
        }
    }
    uint32_t ticks = have_first_ ? last_tick_ - first_tick_ + 1 : 0;
    fmt::print(
        "summary: {:.3f} s, {} ticks, {} retain saves, {} forces, {} writes, {} presses, "
        "{} log messages{}\n",
        stopped_at, ticks, save_count_, force_count_, write_count_, press_count_, logs,
        by_level.empty() ? "" : " (" + by_level + ")");
    std::fflush(stdout);
}

void Session::start_modbus(sigset_t stop_signals) {
    if (modbus_ == nullptr || modbus_started_) {
        return;
    }
    std::shared_ptr<const Snapshot> s = debugger_.latest();
    for (const Row* row : p_.modbus_map.rows()) {
        if (!s || s->value_of(*row) == nullptr) {
            return;  // connections made meanwhile wait in the listening socket's queue
        }
    }
    // The server thread, like the others, leaves the stop signals to this thread.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    modbus_->start(modbus_backend_);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    modbus_started_ = true;
    uint32_t registers = 0;
    for (const ModbusEntry& e : p_.modbus_map.holding) {
        registers += e.count;
    }
    std::string serving = fmt::format("modbus: serving {} ({} coils, {} holding registers, {})",
                                      modbus_->where(), p_.modbus_map.coils.size(), registers,
                                      p_.modbus_options.write ? "writes allowed" : "read-only");
    line(fmt::format("t={:.3f}s {}", elapsed(), serving));
    view_.set_status(serving);
    dirty_ = true;
}

int Session::run() {
    const Module& m = p_.module;
    std::string error;
    if (p_.http) {
        WebSettings settings;
        settings.title = title_;
        settings.period_ns = static_cast<int64_t>(*m.common_ticktime);
        web_ = std::make_unique<WebView>(debugger_, p_.rows, m.get_cycle_stats, settings);
        if (!web_->bind(p_.http_address, error)) {
            fmt::print(stderr, "metronome: {}\n", error);
            return 2;
        }
    }
    for (const std::string& note : p_.notes) {
        fmt::print(stderr, "metronome: {}\n", note);
    }
    force_count_ = p_.forces.size();
    write_count_ = p_.writes.size();
    if (!p_.vcd_path.empty() &&
        !vcd_.open(p_.vcd_path, snapshot_rows(p_.trace, p_.forces), error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    if (!p_.csv_path.empty()) {
        std::vector<const Row*> columns = p_.trace;
        for (const Force& f : p_.forces) {
            if (std::find(columns.begin(), columns.end(), f.row) == columns.end()) {
                columns.push_back(f.row);
            }
        }
        if (!csv_.open(p_.csv_path, columns, error)) {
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
    saves_.start(".");
    *m.plc_id = p_.id_text.data();

    // The module's cycle thread and our threads inherit a mask without the stop signals, so
    // they reach the control thread, which stops everything in order and saves. A closed
    // terminal (SIGHUP) stops the run the same way as Ctrl-C and SIGTERM.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
        sigaddset(&stop_signals, sig);
    }
    signal(SIGPIPE, SIG_IGN);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // --rt: the cycle thread takes the class of the thread that creates it, so this thread is
    // SCHED_FIFO for the start only; every thread made after it is SCHED_OTHER again. Memory is
    // locked first, which can take a while, so that the run's time starts with the module.
    RealtimeStart rt;
    if (p_.rt_priority > 0) {
        rt = begin_realtime_start(p_.rt_priority);
    }
    start_wall_ns_ = wall_clock_ns() / 1000000 * 1000000;
    start_ = Clock::now();
    const int started = m.start_plc(0, nullptr);
    end_realtime_start(rt);
    if (!rt.refused.empty()) {
        fmt::print(stderr, "metronome: {}\n", rt.refused);
    }
    if (started != 0) {
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        fmt::print(stderr, "metronome: startPLC failed\n");
        return 1;
    }
    if (modbus_) {
        debugger_.keep(p_.modbus_map.rows());  // every snapshot holds the values served
    }
    debugger_.begin(p_.trace, p_.forces, p_.writes);
    debugger_.start();
    python_.start();
    if (web_ && !web_->start(error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        web_.reset();
    }
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    interactive_ = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && terminal_.enter();
    if (interactive_) {
        struct sigaction job {};
        sigemptyset(&job.sa_mask);
        job.sa_handler = on_suspend;
        sigaction(SIGTSTP, &job, nullptr);
        job.sa_handler = on_continue;
        sigaction(SIGCONT, &job, nullptr);
        view_.set_has_button(p_.button != nullptr);
        std::vector<std::pair<const Row*, Bytes>> none;
        for (const Row* row : retained_rows(p_.rows)) {
            none.emplace_back(row, Bytes{});
        }
        view_.set_retained(std::move(none), 0, 0);
        update_forces();
    }
    if (web_) {
        std::string where = fmt::format("web view {} token {}", web_->url(), web_->token());
        line(where);
        view_.set_status(where);
    }
    while (!quit_) {
        if (g_signal.load() != 0) {
            break;
        }
        if (p_.duration > 0 && elapsed() >= p_.duration) {
            break;
        }
        collect();
        start_modbus(stop_signals);
        step_presses();
        python_.enforce_time_limit();
        if (interactive_) {
            suspend_and_resume();
            redraw();
            handle_keys(terminal_.read_input(kPollMs));
        } else {
            poll(nullptr, 0, kPollMs);
        }
    }

    double stopped_at = elapsed();
    if (web_) {
        web_->stop();  // no request may reach the debug thread once it stops taking them
    }
    if (modbus_) {
        modbus_->stop();  // before the debug thread refuses its writes
    }
    debugger_.stop_changes();
    m.stop_plc();  // the final cycle saves the retained values
    debugger_.join();
    bool python_ended = python_.finish(kPythonGrace);
    collect();
    flush_held();
    terminal_.leave();
    interactive_ = false;
    int status = 0;
    if (!vcd_.close(error) || !csv_.close(error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        status = 1;
    }
    if (uint32_t bad = debugger_.malformed(); bad > 0) {
        fmt::print(stderr, "metronome: {} snapshots did not match the traced variables\n", bad);
    }
    if (uint64_t dropped = debugger_.dropped(); dropped > 0) {
        fmt::print(stderr, "metronome: {} snapshots were dropped while this program was held up\n",
                   dropped);
    }
    if (modbus_) {
        line(fmt::format("t={:.3f}s {}", stopped_at, modbus_->stats().summary()));
    }
    line(fmt::format("t={:.3f}s stopped at tick {}", stopped_at, last_tick_));
    cycle_summary();
    summary(stopped_at);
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

int run_command(const RunOptions& options) {
    PreparedRun p;
    std::string error;
    if (!prepare_run(options, p, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    Session session(p);
    return session.run();
}

}  // namespace host
