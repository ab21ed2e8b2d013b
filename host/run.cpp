// run.cpp - `metronome run`: the control thread's loop and the order in which a run starts and
// stops.
//
// Start: the servers bind (a port in use is bad input), the recordings open, the module
// starts, the session registers the command line's set, the debug, Python and server threads
// start, the terminal enters raw mode. Every turn of the loop then collects what the module
// produced (log messages, snapshots, Python replies, saves) and hands it to the views, lets
// the session perform presses and writes the journal's new entries to journal.log. Stop, in
// reverse: the servers end first (no request may reach the debug thread once it stops taking
// them), the debug thread stops registering, the module stops (its final cycle saves), the
// last snapshots are collected, the recordings end at the stop time and the summary is
// printed.
//
// The views are the session's (session.h): the terminal (terminal_view.h) or, on a pipe, the
// change printer (change_printer.h), the web view (web_view.h), the Modbus server
// (modbus_view.h), the MQTT edge node (mqtt_edge.h) and the recordings (vcd.h, csv_log.h).
#include "run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/run_options.h"
#include "modbus/modbus_server.h"
#include "modbus/modbus_view.h"
#include "module/log_follow.h"
#include "module/module.h"
#include "module/python_bridge.h"
#include "module/rows.h"
#include "module/values.h"
#include "mqtt/mqtt_edge.h"
#include "record/csv_log.h"
#include "record/vcd.h"
#include "service/journal_lines.h"
#include "service/notifier.h"
#include "session/cycle_figures.h"
#include "session/debug_thread.h"
#include "session/journal.h"
#include "session/session.h"
#include "state/retain_file.h"
#include "state/state_dir.h"
#include "view/change_printer.h"
#include "view/terminal_view.h"
#include "web/web_view.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPythonGrace = std::chrono::milliseconds(2000);
constexpr int kPollMs = 20;
constexpr const char* kJournalFile = "journal.log";
constexpr uint64_t kJournalBytes = 1 << 20;  // then journal.log.1 and a new file

std::atomic<int> g_signal{0};
std::atomic<bool> g_suspend{false};  // Ctrl-Z (SIGTSTP): refused, see on_suspend_request
std::atomic<bool> g_resumed{false};  // continued after SIGSTOP: redraw

void on_signal(int sig) {
    g_signal.store(sig);
}

void on_suspend(int) {
    g_suspend.store(true);
}

void on_continue(int) {
    g_resumed.store(true);
}

// A log message's text with every byte outside printable ASCII as \xNN.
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
class Run {
  public:
    explicit Run(PreparedRun& p)
        : p_(p),
          title_(fmt::format("metronome  {}  PLC_ID {}  state directory {}",
                             fs::path(p.module_path).filename().string(), p.id_text,
                             p.state_given)),
          debugger_(p.module, p.rows),
          session_(debugger_, p.rows, journal_),
          python_(p.module, p.python_timeout),
          follower_(p.module),
          modbus_view_(session_),
          modbus_(p.modbus.get()),
          terminal_(session_, p.rows, p.button, title_,
                    static_cast<double>(*p.module.common_ticktime) / 1e9),
          printer_(p.every_ns),
          service_(p.module.get_cycle_stats) {}

    int run();

  private:
    double since_start(int64_t wall_ns) const {
        return static_cast<double>(wall_ns - start_wall_ns_) / 1e9;
    }
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    // A line of a run on a pipe (the terminal shows the same in its live view).
    void line(const std::string& text) {
        if (!interactive_) {
            fmt::print("{}\n", text);
            std::fflush(stdout);
        }
    }
    bool open_recordings(std::string& error);
    void collect();
    void on_snapshot(const std::shared_ptr<const Snapshot>& s);
    void on_saves(uint64_t saves);
    void on_journal();
    void step_presses();
    void on_suspend_request();
    void start_modbus(sigset_t stop_signals);
    void show_servers();
    void summary(double stopped_at) const;
    void cycle_summary() const;

    PreparedRun& p_;
    std::string title_;
    Journal journal_;
    DebugThread debugger_;
    Session session_;
    PythonBridge python_;
    LogFollower follower_;
    ModbusView modbus_view_;
    ModbusServer* modbus_;  // p_'s, or null
    bool modbus_started_ = false;
    TerminalView terminal_;
    ChangePrinter printer_;
    VcdWriter vcd_;
    CsvLog csv_;
    SaveWatch saves_;
    std::unique_ptr<WebView> web_;
    std::unique_ptr<MqttEdge> mqtt_;
    ServiceNotifier service_;  // the service manager's notifications, when it listens
    bool interactive_ = false;
    bool journal_failed_ = false;
    Clock::time_point start_;
    int64_t start_wall_ns_ = 0;
    bool have_first_ = false;
    int64_t first_stamp_ = 0;
    uint32_t first_tick_ = 0;
    uint32_t last_tick_ = 0;
    double last_t_ = 0;
    uint64_t journal_printed_ = 0;
    size_t next_press_ = 0;
    CycleStats cycles_{};  // the module's cycle monitor, as last read
    // For the summary.
    uint64_t save_count_ = 0;
    uint64_t log_count_[LOG_LEVELS] = {};
};

void Run::on_snapshot(const std::shared_ptr<const Snapshot>& s) {
    if (!have_first_) {
        have_first_ = true;
        first_stamp_ = s->stamp_ns;
        first_tick_ = s->tick;
    }
    last_tick_ = s->tick;
    double t = since_start(s->stamp_ns);
    last_t_ = std::max(last_t_, t);
    if (vcd_.is_open()) {
        vcd_.sample((s->stamp_ns - first_stamp_) / 1000000, s->layout, s->entries);
    }
    csv_.sample(t, *s);
    if (interactive_) {
        terminal_.live().on_snapshot(s, t);
        terminal_.changed();
        return;
    }
    // The terminal's rows, then the rows the snapshot holds for a moment only (a one-shot
    // write, say), not those it keeps for the recordings and the Modbus server.
    std::vector<const Row*> order = session_.shown(View::Terminal);
    const std::vector<const Row*> kept = session_.kept();
    for (const Row* row : s->layout) {
        if (std::find(order.begin(), order.end(), row) == order.end() &&
            std::find(kept.begin(), kept.end(), row) == kept.end()) {
            order.push_back(row);
        }
    }
    std::vector<std::string> lines;
    printer_.on_snapshot(*s, t, order, lines);
    for (const std::string& l : lines) {
        line(l);
    }
}

// A completed save: the live view shows what the file now holds.
void Run::on_saves(uint64_t saves) {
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
    terminal_.live().set_retained(std::move(values), wall_clock_ns(), save_count_);
    terminal_.changed();
}

// The journal's new entries: into journal.log, and on a pipe a line for each change another
// view made (the command line's and the presses are said by their own lines).
void Run::on_journal() {
    std::string error;
    if (!journal_.write_pending(error) && !journal_failed_) {
        journal_failed_ = true;
        fmt::print(stderr, "metronome: journal: {}\n", error);
    }
    for (const JournalEntry& e : journal_.since(journal_printed_)) {
        journal_printed_ = e.seq;
        if (e.origin.kind == OriginKind::Web || e.origin.kind == OriginKind::Modbus ||
            e.origin.kind == OriginKind::Mqtt) {
            line(fmt::format("t={:.3f}s tick={} {}", since_start(e.wall_ns), e.tick,
                             change_text(e)));
        }
    }
}

void Run::collect() {
    CycleStats cycles{};
    p_.module.get_cycle_stats(&cycles);
    if (cycles.cycles != cycles_.cycles || cycles.overruns != cycles_.overruns) {
        terminal_.live().set_cycle(cycle_figures(cycles));
        terminal_.changed();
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
        terminal_.live().on_log(e, t);
        if (web_) {
            web_->on_log(e);
        }
        terminal_.changed();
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
        terminal_.live().on_python(e);
        terminal_.changed();
    }
    if (mqtt_) {
        std::vector<std::string> notes;
        mqtt_->take_notes(notes);
        for (const std::string& n : notes) {
            line(fmt::format("t={:.3f}s {}", elapsed(), n));
            terminal_.status(n);
        }
    }
    on_saves(saves_.poll());
    on_journal();
    vcd_.flush_if_due();
    csv_.flush_if_due();
}

// --press at its times, then whatever press the session has to start or end.
void Run::step_presses() {
    double now_s = elapsed();
    while (next_press_ < p_.presses.size() && now_s >= p_.presses[next_press_]) {
        ++next_press_;
        std::string error;
        if (!session_.press(*p_.button, Origin{OriginKind::CommandLine, {}}, error)) {
            line(fmt::format("t={:.3f}s press BUTTON skipped: {}", now_s, error));
            terminal_.status(error);
        }
    }
    std::vector<std::string> notes;
    session_.step(notes);
    for (const std::string& n : notes) {
        line(fmt::format("t={:.3f}s {}", now_s, n));
        terminal_.status(n);
    }
}

// Ctrl-Z would stop the whole process, the module's cycle with it, and with it the plant's
// outputs: it is refused with one line, and the run goes on.
void Run::on_suspend_request() {
    if (g_suspend.exchange(false)) {
        if (interactive_) {
            terminal_.status(
                "Ctrl-Z does not suspend a run: the control cycle would stop too (q quits)");
        } else {
            fmt::print(stderr,
                       "metronome: Ctrl-Z does not suspend a run: the control cycle would stop "
                       "too (Ctrl-C stops the run)\n");
        }
    }
    if (g_resumed.exchange(false)) {
        terminal_.changed();  // continued after a SIGSTOP from elsewhere: draw it whole again
    }
}

// The servers' lines stay at the bottom of the live view, whatever the status line says.
void Run::show_servers() {
    std::vector<std::string> lines;
    if (web_) {
        lines.push_back(fmt::format("web view {} token {}", web_->url(), web_->token()));
    }
    if (modbus_ != nullptr) {
        lines.push_back(fmt::format("modbus {} ({}){}", modbus_->where(),
                                    p_.modbus_options.write ? "writes allowed" : "read-only",
                                    modbus_started_ ? "" : ", starting"));
    }
    if (mqtt_) {
        lines.push_back(fmt::format("mqtt {}", mqtt_->where()));
    }
    terminal_.live().set_servers(std::move(lines));
    terminal_.changed();
}

// The cycle monitor's figures of the whole run, and with --stats the lateness histogram.
void Run::cycle_summary() const {
    fmt::print("cycles: {}\n", cycle_figures(cycles_));
    if (p_.stats) {
        for (const std::string& l : lateness_histogram(cycles_)) {
            fmt::print("{}\n", l);
        }
    }
    std::fflush(stdout);
}

void Run::summary(double stopped_at) const {
    uint64_t logs = 0;
    std::string by_level;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        logs += log_count_[level];
        if (log_count_[level] > 0) {
            by_level += fmt::format("{}{} {}", by_level.empty() ? "" : ", ", log_count_[level],
                                    log_level_name(level));
        }
    }
    // The changes by origin, then the summary as the last line.
    std::string origins;
    const auto counts = journal_.by_origin();
    for (size_t k = 0; k < kOriginKinds; ++k) {
        if (counts[k] > 0) {
            origins += fmt::format("{}{} {}", origins.empty() ? "" : ", ", counts[k],
                                   origin_kind_name(static_cast<OriginKind>(k)));
        }
    }
    fmt::print("changes: {} ({} in {})\n", origins.empty() ? "none" : origins, journal_.last_seq(),
               kJournalFile);
    uint32_t ticks = have_first_ ? last_tick_ - first_tick_ + 1 : 0;
    fmt::print(
        "summary: {:.3f} s, {} ticks, {} retain saves, {} forces, {} writes, {} presses, "
        "{} log messages{}\n",
        stopped_at, ticks, save_count_, journal_.count("force"), journal_.count("write"),
        session_.presses(), logs, by_level.empty() ? "" : " (" + by_level + ")");
    std::fflush(stdout);
}

void Run::start_modbus(sigset_t stop_signals) {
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
    modbus_->start(modbus_view_);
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
    show_servers();
}

bool Run::open_recordings(std::string& error) {
    // A recording's rows are fixed here: the traced and forced rows of the command line.
    if (!p_.vcd_path.empty() &&
        !vcd_.open(p_.vcd_path, snapshot_rows(p_.trace, p_.forces), error)) {
        return false;
    }
    if (!p_.csv_path.empty()) {
        std::vector<const Row*> columns = p_.trace;
        for (const Force& f : p_.forces) {
            if (std::find(columns.begin(), columns.end(), f.row) == columns.end()) {
                columns.push_back(f.row);
            }
        }
        if (!csv_.open(p_.csv_path, columns, error)) {
            return false;
        }
    }
    return true;
}

int Run::run() {
    const Module& m = p_.module;
    std::string error;
    if (p_.http) {
        WebSettings settings;
        settings.title = title_;
        settings.period_ns = static_cast<int64_t>(*m.common_ticktime);
        web_ = std::make_unique<WebView>(session_, p_.rows, m, settings);
        if (!web_->bind(p_.http_address, error)) {
            fmt::print(stderr, "metronome: {}\n", error);
            return 2;
        }
    }
    for (const std::string& note : p_.notes) {
        fmt::print(stderr, "metronome: {}\n", note);
    }
    if (!open_recordings(error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    // The retain files are named relative to the current directory.
    if (chdir(p_.state.c_str()) != 0) {
        fmt::print(stderr, "metronome: cannot enter state directory {}: {}\n", p_.state,
                   std::strerror(errno));
        return 2;
    }
    if (!journal_.open_file(kJournalFile, kJournalBytes, error)) {
        fmt::print(stderr, "metronome: journal: {}\n", error);
        return 2;
    }
    saves_.start(".");
    *m.plc_id = p_.id_text.data();

    // The module's cycle thread and our threads inherit a mask without the stop signals, so
    // they reach the control thread, which stops everything in order and saves. A closed
    // terminal (SIGHUP) stops the run the same way as Ctrl-C and SIGTERM. Ctrl-Z is caught
    // before anything starts, so that it never stops the cycle.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
        sigaddset(&stop_signals, sig);
    }
    struct sigaction job {};
    sigemptyset(&job.sa_mask);
    job.sa_handler = on_suspend;
    sigaction(SIGTSTP, &job, nullptr);
    job.sa_handler = on_continue;
    sigaction(SIGCONT, &job, nullptr);
    signal(SIGPIPE, SIG_IGN);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // --rt: the cycle thread takes the class of the thread that creates it, so this thread is
    // SCHED_FIFO for the start only; every thread made after it is SCHED_OTHER again. Memory is
    // locked first, which can take a while, so that the run's time starts with the module.
    RealtimeStart rt;
    if (p_.rt_priority > 0) {
        rt = begin_realtime_start(p_.rt_priority, reinterpret_cast<const void*>(m.start_plc));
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
    // Every snapshot holds the recordings' rows and the values the Modbus server serves.
    std::vector<const Row*> kept;
    if (vcd_.is_open() || csv_.is_open()) {
        kept = snapshot_rows(p_.trace, p_.forces);
    }
    if (modbus_) {
        const std::vector<const Row*> served = p_.modbus_map.rows();
        kept.insert(kept.end(), served.begin(), served.end());
    }
    if (p_.mqtt) {
        mqtt_ = std::make_unique<MqttEdge>(session_, p_.rows, m.get_cycle_stats, p_.mqtt_settings);
        kept.insert(kept.end(), mqtt_->served().begin(), mqtt_->served().end());
    }
    kept = snapshot_rows(kept, {});  // each row once, in row order
    session_.begin(p_.trace, p_.forces, p_.writes, std::move(kept));
    debugger_.start();
    python_.start();
    if (web_ && !web_->start(error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        web_.reset();
    }
    if (mqtt_ && !mqtt_->start(error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        mqtt_.reset();
    }
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    interactive_ =
        !p_.service && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && terminal_.enter();
    if (interactive_) {
        std::vector<std::pair<const Row*, Bytes>> none;
        for (const Row* row : retained_rows(p_.rows)) {
            none.emplace_back(row, Bytes{});
        }
        terminal_.live().set_retained(std::move(none), 0, 0);
        terminal_.refresh();
    }
    if (web_) {
        line(fmt::format("web view {} token {}", web_->url(), web_->token()));
    }
    if (mqtt_) {
        line(fmt::format("mqtt: edge node {}", mqtt_->where()));
    }
    show_servers();
    while (!terminal_.quit_requested()) {
        if (g_signal.load() != 0) {
            break;
        }
        if (p_.duration > 0 && elapsed() >= p_.duration) {
            break;
        }
        collect();
        service_.poll(Clock::now());
        start_modbus(stop_signals);
        step_presses();
        python_.enforce_time_limit();
        on_suspend_request();
        if (interactive_) {
            terminal_.refresh();
            terminal_.redraw();
            terminal_.read_keys(kPollMs);
        } else {
            poll(nullptr, 0, kPollMs);
        }
    }

    if (mqtt_) {
        mqtt_->stop();  // its NDEATH while the module still runs; before the web view's stop
                        // releases the snapshot waits it shares
    }
    if (web_) {
        web_->stop();  // no request may reach the debug thread once it stops taking them
    }
    if (modbus_) {
        modbus_->stop();  // before the debug thread refuses its writes
    }
    debugger_.stop_changes();
    service_.stopping();
    m.stop_plc();  // the final cycle saves the retained values
    service_.stopped();
    debugger_.join();
    bool python_ended = python_.finish(kPythonGrace);
    collect();
    // The run stopped when the module did; never before its last snapshot.
    const double stopped_at = std::max(elapsed(), last_t_);
    std::vector<std::string> held;
    printer_.flush(p_.rows, held);
    for (const std::string& l : held) {
        line(l);
    }
    terminal_.leave();
    interactive_ = false;
    journal_.close_file();
    int status = 0;
    const int64_t end_ms =
        have_first_
            ? (start_wall_ns_ + static_cast<int64_t>(stopped_at * 1e9) - first_stamp_) / 1000000
            : static_cast<int64_t>(stopped_at * 1000);
    if (!vcd_.close(end_ms, error) || !csv_.close(error)) {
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
    if (mqtt_) {
        line(fmt::format("t={:.3f}s {}", stopped_at, mqtt_->summary()));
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
    // Under a service manager, or asked to act as a service: lines with priorities for the
    // journal, and no live view.
    RunOptions o = options;
    o.service = o.service || journal_attached();
    if (o.service && !use_journal_lines()) {
        fmt::print(stderr, "metronome: cannot prefix the output lines for the journal\n");
    }
    PreparedRun p;
    std::string error;
    if (!prepare_run(o, p, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    Run run(p);
    return run.run();
}

}  // namespace host
