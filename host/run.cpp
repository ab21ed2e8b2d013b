// run.cpp - `metronome run`: the control thread's loop.
//
// The control (main) thread starts and stops the module, reads the log, schedules presses,
// reads keys and shows everything. The debug thread (debug_thread.h) collects the snapshots
// and registers what the control thread asks for; the Python thread (python_bridge.h)
// answers the Python blocks' requests.
#include "run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "debug_thread.h"
#include "live_view.h"
#include "log_follow.h"
#include "module.h"
#include "python_bridge.h"
#include "rows.h"
#include "run_options.h"
#include "values.h"
#include "vcd.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
    Session(PreparedRun& p)
        : p_(p),
          debugger_(p.module, p.rows),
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

    void press(bool on);

    PreparedRun& p_;
    DebugThread debugger_;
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
    std::vector<std::shared_ptr<const Snapshot>> snaps;
    debugger_.take(snaps);
    for (const std::shared_ptr<const Snapshot>& s : snaps) {
        on_snapshot(*s);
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
    }
    if (!press_active_ && pending_presses_ > 0 && debugger_.caught_up()) {
        --pending_presses_;
        press(true);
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
                if (parse_assignment(p_.rows, prompt_, f.row, f.value, error) &&
                    debugger_.force(*f.row, f.value, error)) {
                    view_.set_status(fmt::format("forced {} = {}", f.row->path,
                                                 format_value(*f.row, f.value, true)));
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
                if (press_active_) {
                    press(false);  // let go of the button too
                }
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
    for (const std::string& note : p_.notes) {
        fmt::print(stderr, "metronome: {}\n", note);
    }
    if (!p_.vcd_path.empty()) {
        if (!vcd_.open(p_.vcd_path, snapshot_rows(p_.trace, p_.forces), error)) {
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

    start_wall_ns_ = wall_clock_ns() / 1000000 * 1000000;
    start_ = Clock::now();
    if (m.start_plc(0, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        fmt::print(stderr, "metronome: startPLC failed\n");
        return 1;
    }
    debugger_.begin(p_.trace, p_.forces, p_.writes);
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
