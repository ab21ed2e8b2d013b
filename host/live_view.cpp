// live_view.cpp - raw terminal input and the rendering of the live view.
#include "live_view.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace host {

namespace {

// Keeps the latest snapshot and short histories of BOOL values, log lines and Python exchanges,
// and draws them as one terminal screen. The on_* methods only store, each trimming its queue to
// these limits, while render() builds a complete frame as a string and changes nothing. Terminal
// supplies the other half: enter() switches the terminal to unbuffered keys and a separate screen,
// read_input() and write() move bytes, and leave() restores the saved settings.
constexpr size_t kHistory = 512;
constexpr size_t kLogLines = 6;
constexpr size_t kPythonLines = 4;

// Printable ASCII only, cut to `width` columns: keeps every line one screen line wide.
std::string fit(std::string_view text, int width) {
    std::string out;
    for (unsigned char c : text) {
        if (static_cast<int>(out.size()) >= width) {
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string clock_text(int64_t stamp_ns) {
    std::time_t secs = static_cast<std::time_t>(stamp_ns / 1000000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    // The milliseconds are the remainder within the second: a stamp of 1234000000 ns is second 1
    // and prints ".234".
    return fmt::format("{}.{:03}", buf, (stamp_ns / 1000000) % 1000);
}

}  // namespace

bool Terminal::enter() {
    // A second call returns true here before tcgetattr() runs, so the raw settings never replace
    // the saved ones that leave() restores.
    if (active_ || tcgetattr(STDIN_FILENO, &saved_) != 0) {
        return active_;
    }
    termios raw = saved_;
    // Without ICANON keys arrive without waiting for Enter. Clearing ICRNL makes Enter arrive as a
    // carriage return, and clearing IXON delivers Ctrl-S and Ctrl-Q as input. ISIG is untouched,
    // so Ctrl-C still raises its signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        return false;
    }
    active_ = true;
    write("\x1b[?1049h\x1b[?25l\x1b[2J");
    return true;
}

void Terminal::leave() {
    if (!active_) {
        return;
    }
    write("\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = false;
}

// Waits in poll(), since read() itself returns at once in this mode. The result is empty on a
// timeout or failure; input beyond 64 bytes stays queued for the next call.
std::string Terminal::read_input(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    std::string out;
    if (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0) {
        char buf[64];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            out.assign(buf, static_cast<size_t>(n));
        }
    }
    return out;
}

void Terminal::size(int& columns, int& lines) const {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        columns = ws.ws_col;
        lines = ws.ws_row;
    } else {
        columns = 80;
        lines = 24;
    }
}

void Terminal::write(const std::string& text) const {
    size_t done = 0;
    while (done < text.size()) {
        // write() may accept only part of the text, so the loop goes on from the first unsent
        // byte.
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// `entries` runs parallel to `layout`, one value per row. The row pointers are kept for render(),
// so the rows must outlive their use there.
void LiveView::on_snapshot(uint32_t tick, int64_t stamp_ns, double t,
                           const std::vector<const Row*>& layout, const std::vector<Bytes>& entries,
                           const std::vector<uint32_t>& forced_rows) {
    tick_ = tick;
    stamp_ns_ = stamp_ns;
    t_ = t;
    have_snapshot_ = true;
    layout_ = layout;
    entries_ = entries;
    forced_ = forced_rows;
    for (size_t i = 0; i < layout.size(); ++i) {
        if (kind_of(*layout[i]) != Kind::Bool || entries[i].empty()) {
            continue;
        }
        // Keyed by row index rather than position, so a row keeps its history when the layout
        // changes.
        std::deque<uint8_t>& h = history_[layout[i]->index];
        h.push_back(entries[i][0] != 0 ? 1 : 0);
        if (h.size() > kHistory) {
            h.pop_front();
        }
    }
}

void LiveView::on_log(const LogEntry& e, double t) {
    std::string line;
    if (e.lost > 0) {
        log_.push_back(fmt::format("({} {} messages overwritten before they were read)", e.lost,
                                   log_level_name(e.level)));
    }
    log_.push_back(
        fmt::format("t={:7.3f}s tick {:<6} {:<8} {}", t, e.tick, log_level_name(e.level), e.text));
    // A loop, because one entry can add two lines when messages were lost.
    while (log_.size() > kLogLines) {
        log_.pop_front();
    }
}

void LiveView::on_python(const PythonEvent& e) {
    python_.push_back(fmt::format("{:?} -> {:?}", e.request, e.reply));
    if (!e.output.empty()) {
        python_.push_back("  printed: " + e.output);
    }
    while (python_.size() > kPythonLines) {
        python_.pop_front();
    }
}

std::string LiveView::render(int columns, int lines) const {
    std::vector<std::string> out;
    auto add = [&](std::string_view text) { out.push_back(fit(text, columns)); };
    add(title_);
    if (have_snapshot_) {
        add(fmt::format("tick {:<8} cycle stamp {}   t={:.3f}s", tick_, clock_text(stamp_ns_), t_));
    } else {
        add("waiting for the first snapshot...");
    }
    add("");

    size_t name_width = 8;
    for (const Row* row : layout_) {
        name_width = std::max(name_width, row->path.size());
    }
    const int value_width = 14;
    // The 10 covers two separating spaces and the 8-wide "forced" column. With 80 columns and
    // names up to 8 wide, the label takes 34 and the chart 45.
    const int label = static_cast<int>(name_width) + 2 + value_width + 10;
    int chart = std::clamp(columns - label - 1, 0, static_cast<int>(kHistory));
    for (size_t i = 0; i < layout_.size(); ++i) {
        const Row& row = *layout_[i];
        bool forced = std::find(forced_.begin(), forced_.end(), row.index) != forced_.end();
        std::string text =
            fmt::format("  {:<{}} {:<{}} {:<8}", row.path, name_width,
                        format_value(row, entries_[i], true), value_width, forced ? "forced" : "");
        text = fit(text, columns);
        auto h = history_.find(row.index);
        if (chart > 0 && h != history_.end()) {
            // One column per snapshot, newest on the right.
            std::string bars;
            size_t n = h->second.size();
            for (int c = 0; c < chart; ++c) {
                // Aligns the newest sample with the right edge. With 3 samples and a chart of 5,
                // idx runs from -2 to 2: two blanks, then the samples.
                long idx = static_cast<long>(n) - chart + c;
                bars += idx < 0 ? " " : (h->second[static_cast<size_t>(idx)] ? "\u2587" : "\u2581");
            }
            // The min() keeps the unsigned subtraction from wrapping when the text is longer than
            // the label.
            text += std::string(static_cast<size_t>(label) - std::min<size_t>(text.size(), label),
                                ' ') +
                    bars;
        }
        // Added without fit(), which would turn each byte of the multi-byte bar characters into
        // '?'.
        out.push_back(text);
    }
    if (chart > 0 && !history_.empty()) {
        std::string axis = fmt::format("last {:.1f} s", chart * seconds_per_sample_);
        out.push_back(std::string(static_cast<size_t>(label), ' ') +
                      fit(axis +
                              std::string(static_cast<size_t>(std::max(
                                              0, chart - static_cast<int>(axis.size()) - 3)),
                                          ' ') +
                              "now",
                          chart));
    }
    add("");
    add("log");
    for (const std::string& l : log_) {
        add("  " + l);
    }
    if (!python_.empty()) {
        add("python");
        for (const std::string& l : python_) {
            add("  " + l);
        }
    }
    add("");
    add("[space] press BUTTON   [f] force NAME=VALUE   [u] release all forcing   [q] quit");
    add(prompt_.empty() ? status_ : prompt_);

    // Starts from the top left and overwrites the old frame instead of clearing it first, which
    // avoids flicker; the erase after each line removes leftovers of longer text.
    std::string screen = "\x1b[H";
    int shown = 0;
    for (const std::string& l : out) {
        if (shown == lines) {
            break;
        }
        screen += l + "\x1b[K";
        // No line break follows the last screen line, since it would scroll the display.
        if (++shown < lines) {
            screen += "\r\n";
        }
    }
    screen += "\x1b[J";
    // The prompt is the last line added, so when the frame fits, the cursor already stands behind
    // it and only needs showing.
    if (!prompt_.empty()) {
        screen += "\x1b[?25h";
    } else {
        screen += "\x1b[?25l";
    }
    return screen;
}

}  // namespace host
