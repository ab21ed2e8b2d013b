// live_view.h - the interactive screen of `metronome run` on a terminal.
//
// Terminal puts the terminal into raw mode on the alternate screen and reads keys; LiveView
// keeps what is shown (the latest snapshot, a strip chart of the BOOL traces, recent log
// messages and Python replies, the key prompt) and renders it as one block of text with ANSI
// escapes, redrawn whole after each snapshot.
#ifndef METRONOME_HOST_LIVE_VIEW_H
#define METRONOME_HOST_LIVE_VIEW_H

#include <termios.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "log_follow.h"
#include "python_bridge.h"
#include "rows.h"
#include "values.h"

namespace host {

class Terminal {
  public:
    ~Terminal() { leave(); }
    // Raw mode (no echo, no line editing; Ctrl-C still signals) on the alternate screen.
    bool enter();
    void leave();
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

    void on_snapshot(uint32_t tick, int64_t stamp_ns, double t,
                     const std::vector<const Row*>& layout, const std::vector<Bytes>& entries,
                     const std::vector<uint32_t>& forced_rows);
    void on_log(const LogEntry& entry, double t);
    void on_python(const PythonEvent& event);
    void set_status(std::string status) { status_ = std::move(status); }
    void set_prompt(const std::string* prompt) {
        prompt_ = prompt ? "force NAME=VALUE: " + *prompt : "";
    }

    std::string render(int columns, int lines) const;

  private:
    std::string title_;
    double seconds_per_sample_;
    uint32_t tick_ = 0;
    int64_t stamp_ns_ = 0;
    double t_ = 0;
    bool have_snapshot_ = false;
    std::vector<const Row*> layout_;
    std::vector<Bytes> entries_;
    std::vector<uint32_t> forced_;
    std::map<uint32_t, std::deque<uint8_t>> history_;  // BOOL rows: newest value last
    std::deque<std::string> log_;
    std::deque<std::string> python_;
    std::string status_;
    std::string prompt_;
};

}  // namespace host

#endif  // METRONOME_HOST_LIVE_VIEW_H
