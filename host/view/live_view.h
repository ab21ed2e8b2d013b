// live_view.h - the interactive screen of `metronome run` on a terminal.
//
// Terminal puts the terminal into raw mode on the alternate screen and reads keys; LiveView
// keeps what is shown (the latest snapshot, a strip chart of the BOOL traces, the active
// forces, the retained values as last saved, recent log messages and Python replies, the key
// prompt, the servers' addresses, the newest entries of the session's journal) and renders it
// as one block of text with ANSI escapes, redrawn whole after each snapshot. Rows that do not
// fit scroll; the servers' lines, the key line (always ending with "[q] quit") and the status
// stay at the bottom whatever else is cut.
#ifndef METRONOME_HOST_LIVE_VIEW_H
#define METRONOME_HOST_LIVE_VIEW_H

#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/debug_thread.h"
#include "module/log_follow.h"
#include "module/python_bridge.h"
#include "module/rows.h"
#include "module/values.h"

namespace host {

class Terminal {
  public:
    ~Terminal() { leave(); }
    // Raw mode (no echo, no line editing; Ctrl-C and Ctrl-Z still signal, and the run decides
    // what Ctrl-Z does) on the alternate screen.
    bool enter();
    void leave();
    bool active() const { return active_; }
    // Waits up to `timeout_ms` for input; returns the bytes read (empty on time-out).
    std::string read_input(int timeout_ms);
    void size(int& columns, int& lines) const;
    void write(const std::string& text) const;

  private:
    bool active_ = false;
    termios saved_{};
};

class LiveView {
  public:
    LiveView(std::string title, double seconds_per_sample)
        : title_(std::move(title)), seconds_per_sample_(seconds_per_sample) {}

    void on_snapshot(std::shared_ptr<const Snapshot> snapshot, double t);
    // The watched rows, in the order shown.
    void set_order(std::vector<const Row*> rows) { order_ = std::move(rows); }
    // The active forces, one "NAME = value" each (a press is not one).
    void set_forces(std::vector<std::string> forces) { forces_ = std::move(forces); }
    // The retained rows with their values in the last saved file, when it was saved (0: no
    // save seen) and how many saves this run made.
    void set_retained(std::vector<std::pair<const Row*, Bytes>> values, int64_t saved_ns,
                      uint64_t saves);
    void set_has_button(bool has) { has_button_ = has; }
    void on_log(const LogEntry& entry, double t);
    void on_python(const PythonEvent& event);
    void set_status(std::string status) { status_ = std::move(status); }
    // One line per server ("web http://127.0.0.1:8080/ token ..."), always shown.
    void set_servers(std::vector<std::string> lines) { servers_ = std::move(lines); }
    // A change from the journal, newest last; the newest few are shown.
    void on_change(std::string line);
    // The cycle monitor's figures, one line.
    void set_cycle(std::string figures) { cycle_ = std::move(figures); }
    // A prompt line: `label` then the text typed so far; null text ends the prompt.
    void set_prompt(const std::string& label, const std::string* text) {
        prompt_ = text ? label + ": " + *text : "";
    }
    void toggle_help() { help_ = !help_; }
    bool help_shown() const { return help_; }
    // Moves the window over the watched rows by `rows` (negative: up).
    void scroll(int rows) { first_row_ = std::max(0, first_row_ + rows); }

    std::string render(int columns, int lines) const;

  private:
    std::vector<std::string> help_lines() const;

    std::string title_;
    double seconds_per_sample_;
    std::shared_ptr<const Snapshot> snapshot_;
    double t_ = 0;
    std::vector<const Row*> order_;
    std::vector<std::string> forces_;
    std::vector<std::pair<const Row*, Bytes>> retained_;
    int64_t saved_ns_ = 0;
    uint64_t saves_ = 0;
    bool has_button_ = false;
    std::map<uint32_t, std::deque<uint8_t>> history_;  // BOOL rows: newest value last
    std::deque<std::string> log_;
    std::deque<std::string> python_;
    std::string status_;
    std::vector<std::string> servers_;
    std::deque<std::string> changes_;
    std::string cycle_;
    std::string prompt_;
    bool help_ = false;
    int first_row_ = 0;
};

}  // namespace host

#endif  // METRONOME_HOST_LIVE_VIEW_H
