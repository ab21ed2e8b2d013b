// live_view.cpp - raw terminal input and the rendering of the live view.
#include "view/live_view.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace host {

namespace {

// Switches the terminal to raw mode and draws the whole screen from the state handed to the view.
// Terminal does the mode switch, the key input and the output; LiveView's on_ methods keep the
// newest snapshot and short, bounded histories, and render turns them into one string without
// writing it. render builds the lines below the watched rows first, gives the rows the height that
// remains, then trims so that the key line and the prompt or status are kept longest.
constexpr size_t kHistory = 512;
constexpr size_t kLogLines = 6;
constexpr size_t kPythonLines = 4;
constexpr size_t kChangeLines = 3;
constexpr size_t kRetainedLines = 4;
constexpr int kMinRows = 3;  // watched rows shown however small the terminal

// Printable ASCII only, cut to `width` columns: keeps every line one screen line wide.
std::string fit(std::string_view text, int width) {
    std::string out;
    for (unsigned char c : text) {
        // The signed comparison makes a zero or negative width give an empty string; render passes
        // a negative one when the banner is wider than the terminal.
        if (static_cast<int>(out.size()) >= width) {
            break;
        }
        // Works byte by byte: a two-byte UTF-8 character becomes two question marks, so the size
        // of the string is also its width in columns.
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// Highlighted text (reverse video) that still takes only its own columns.
std::string highlighted(std::string_view text) {
    return "\x1b[7m" + std::string(text) + "\x1b[0m";
}

}  // namespace

// No echo and no line editing, so each key arrives at once; ISIG stays on, so Ctrl-C stops the
// run cleanly through its signal handler. VMIN/VTIME 0: reads never wait (poll does).
bool Terminal::enter() {
    // A second call returns true without saving again; otherwise saved_ would take the raw
    // settings and leave could not bring back the original ones. When stdin is not a terminal,
    // tcgetattr fails and the result is false.
    if (active_ || tcgetattr(STDIN_FILENO, &saved_) != 0) {
        return active_;
    }
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Without ICRNL, Enter arrives as a carriage return, not a newline; without IXON, Ctrl-S and
    // Ctrl-Q arrive as keys instead of pausing the output.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        return false;
    }
    active_ = true;
    // Draws on the alternate screen with the cursor hidden, so what was on the normal screen is
    // back once leave switches over.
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

std::string Terminal::read_input(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    std::string out;
    // An empty result covers a timeout, a poll interrupted by a signal and the end of input alike.
    // One call takes at most 64 bytes, so a long paste arrives in pieces.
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
        // One write may take only part of the text, so the loop goes on from `done`; an error
        // drops the rest.
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Each BOOL row's strip chart gets one column per snapshot, so the chart's width is time at the
// module's period; at most kHistory columns are kept.
void LiveView::on_snapshot(std::shared_ptr<const Snapshot> snapshot, double t) {
    t_ = t;
    for (size_t i = 0; i < snapshot->layout.size(); ++i) {
        const Row& row = *snapshot->layout[i];
        const Bytes& value = snapshot->entries[i];
        // An empty entry adds no column, so a row's chart covers only the snapshots that held its
        // value.
        if (kind_of(row) != Kind::Bool || value.empty()) {
            continue;
        }
        std::deque<uint8_t>& h = history_[row.index];
        h.push_back(value[0] != 0 ? 1 : 0);
        if (h.size() > kHistory) {
            h.pop_front();
        }
    }
    // Moved last, because the loop above still reads through the pointer.
    snapshot_ = std::move(snapshot);
}

void LiveView::set_retained(std::vector<std::pair<const Row*, Bytes>> values, int64_t saved_ns,
                            uint64_t saves) {
    // The row pointers are kept and read by later draws, so the rows must stay valid as long as
    // these values are held.
    retained_ = std::move(values);
    saved_ns_ = saved_ns;
    saves_ = saves;
}

void LiveView::on_log(const LogEntry& e, double t) {
    if (e.lost > 0) {
        log_.push_back(fmt::format("({} {} messages overwritten before they were read)", e.lost,
                                   log_level_name(e.level)));
    }
    // Widened before the multiplication, since nanoseconds need 64 bits: 3 seconds are already
    // 3000000000, above the signed 32-bit limit of 2147483647.
    int64_t stamp = int64_t{e.tv_sec} * 1000000000 + e.tv_nsec;
    log_.push_back(fmt::format("{} t={:7.3f}s tick {:<6} {:<8} {}", clock_text(stamp), t, e.tick,
                               log_level_name(e.level), e.text));
    while (log_.size() > kLogLines) {
        log_.pop_front();
    }
}

void LiveView::on_change(std::string line) {
    changes_.push_back(std::move(line));
    while (changes_.size() > kChangeLines) {
        changes_.pop_front();
    }
}

void LiveView::on_python(const PythonEvent& e) {
    // The debug format quotes and escapes both strings, so a newline in a reply shows as \n
    // instead of the question mark that fit would make of it.
    python_.push_back(fmt::format("{:?} -> {:?}", e.request, e.reply));
    if (!e.output.empty()) {
        python_.push_back("  printed: " + e.output);
    }
    // An event with output takes two lines, so the four lines may hold only two events.
    while (python_.size() > kPythonLines) {
        python_.pop_front();
    }
}

std::vector<std::string> LiveView::help_lines() const {
    std::vector<std::string> h = {"keys"};
    if (has_button_) {
        h.push_back("  space    press BUTTON (TRUE for 300 ms, then FALSE)");
    }
    h.insert(h.end(),
             {"  w        write NAME=VALUE once: forced for one cycle, then released; the value",
              "           stays until the program changes it",
              "  f        force NAME=VALUE until released",
              "  u        release the force of one variable (Enter alone: all)",
              "  +        watch a variable (a name, a pattern such as GEN.* or all)",
              "  -        stop watching a variable",
              "  up/down, page up/down   scroll the watched variables",
              "  ?        show or hide this help",
              "  q        quit (the module saves its retained values)", "",
              "names ignore case; Esc leaves a prompt"});
    return h;
}

// The screen is drawn whole each time, from the top-left, each line cleared to its end: no
// diff of what was there, which keeps a resized or scrolled terminal right at the next draw.
std::string LiveView::render(int columns, int lines) const {
    // The parts below the watched rows, built first: the rows get what room is left.
    std::vector<std::string> tail;
    auto add_tail = [&](std::string_view text) { tail.push_back(fit(text, columns)); };
    if (!forces_.empty()) {
        std::string list;
        for (const std::string& f : forces_) {
            list += (list.empty() ? "" : ", ") + f;
        }
        add_tail("forces: " + list);
    }
    if (!retained_.empty()) {
        add_tail(saved_ns_ == 0 ? std::string("retained (no save seen yet)")
                                : fmt::format("retained, as saved at {} ({} saves this run)",
                                              clock_text(saved_ns_), saves_));
        for (size_t i = 0; i < retained_.size() && i < kRetainedLines; ++i) {
            const auto& [row, value] = retained_[i];
            add_tail(fmt::format("  {:<24} {}", row->path,
                                 value.empty() ? "-" : format_value(*row, value, true)));
        }
        if (retained_.size() > kRetainedLines) {
            add_tail(fmt::format("  ... and {} more", retained_.size() - kRetainedLines));
        }
    }
    if (!changes_.empty()) {
        add_tail("");
        add_tail("changes");
        for (const std::string& l : changes_) {
            add_tail("  " + l);
        }
    }
    add_tail("");
    add_tail("log");
    for (const std::string& l : log_) {
        add_tail("  " + l);
    }
    if (!python_.empty()) {
        add_tail("python");
        for (const std::string& l : python_) {
            add_tail("  " + l);
        }
    }
    add_tail("");
    // The keys, as many as fit, always ending in help and quit.
    std::vector<std::string> keys;
    if (has_button_) {
        keys.push_back("[space] press BUTTON");
    }
    keys.insert(keys.end(), {"[w] write", "[f] force", "[u] release", "[+/-] watch"});
    std::string key_line;
    const std::string always = "[?] help  [q] quit";
    for (const std::string& k : keys) {
        // Room for `always` is held back before each key is added; the 2 is the gap after the key.
        // Without a button, 28 columns leave out even "[w] write", since 0 + 9 + 2 + 18 = 29.
        if (static_cast<int>(key_line.size() + k.size() + 2 + always.size()) > columns) {
            break;
        }
        key_line += k + "  ";
    }
    // The lines added from here on (servers, keys, prompt or status) are the ones the trimming at
    // the end may not remove from the tail.
    const size_t fixed_from = tail.size();
    for (const std::string& l : servers_) {
        add_tail(l);
    }
    add_tail(key_line + always);
    add_tail(prompt_.empty() ? status_ : prompt_);
    const size_t fixed = tail.size() - fixed_from;

    std::vector<std::string> out;
    auto add = [&](std::string_view text) { out.push_back(fit(text, columns)); };
    std::string title = title_;
    if (!forces_.empty()) {
        std::string banner = fmt::format(" FORCED: {} ", forces_.size());
        // The banner bypasses `add`, because fit would replace its escape bytes; the title gets
        // the columns left after the banner and one space.
        out.push_back(highlighted(banner) + " " +
                      fit(title, columns - static_cast<int>(banner.size()) - 1));
    } else {
        add(title);
    }
    if (snapshot_) {
        add(fmt::format("tick {:<8} cycle stamp {}   t={:.3f}s", snapshot_->tick,
                        clock_text(snapshot_->stamp_ns), t_));
    } else {
        add("waiting for the first snapshot...");
    }
    if (!cycle_.empty()) {
        add("cycle " + cycle_);
    }
    add("");

    if (help_) {
        for (const std::string& l : help_lines()) {
            add(l);
        }
    } else {
        size_t name_width = 8;
        for (const Row* row : order_) {
            name_width = std::max(name_width, row->path.size());
        }
        const int value_width = 14;
        // Width of the text left of the chart, matching the row format below: two spaces, name,
        // space, value, space and 8 for the forced mark. With names of 8 it is 34, so 80 columns
        // leave a chart of 80 - 34 - 1 = 45.
        const int label = static_cast<int>(name_width) + 2 + value_width + 10;
        int chart = std::clamp(columns - label - 1, 0, static_cast<int>(kHistory));
        bool any_chart = false;
        for (const Row* row : order_) {
            any_chart = any_chart || history_.count(row->index) > 0;
        }
        // Takes off the head, the tail, the time axis if there is one, and a line for the scroll
        // note: 24 lines with 4 of head, 10 of tail and a chart leave 8.
        int room = lines - static_cast<int>(out.size() + tail.size()) - (any_chart ? 1 : 0) - 1;
        int total = static_cast<int>(order_.size());
        // `room` can be negative on a small terminal; three rows, or all if there are fewer, are
        // still laid out and the trimming below makes up for it.
        int shown = std::clamp(room, std::min(kMinRows, total), total);
        // Clamped for this draw only, first_row_ itself is unchanged: with 20 rows and 8 shown,
        // the first is at most row 12, counted from 0.
        int first = std::clamp(first_row_, 0, std::max(0, total - shown));
        for (int i = first; i < first + shown; ++i) {
            const Row& row = *order_[static_cast<size_t>(i)];
            const Bytes* value = snapshot_ ? snapshot_->value_of(row) : nullptr;
            bool forced = snapshot_ && std::find(snapshot_->forced.begin(), snapshot_->forced.end(),
                                                 row.index) != snapshot_->forced.end();
            std::string text = fmt::format("  {:<{}} {:<{}} {:<8}", row.path, name_width,
                                           value ? format_value(row, *value, true) : "-",
                                           value_width, forced ? "forced" : "");
            // Cut before the chart is added, because the bars are multi-byte characters that fit
            // would turn into question marks.
            text = fit(text, columns);
            auto h = history_.find(row.index);
            if (chart > 0 && h != history_.end()) {
                // One column per snapshot, newest on the right.
                std::string bars;
                size_t n = h->second.size();
                for (int c = 0; c < chart; ++c) {
                    // Negative while the history is shorter than the chart: with 10 samples and 45
                    // columns, columns 0 to 34 stay blank and column 35 shows sample 0.
                    long idx = static_cast<long>(n) - chart + c;
                    bars +=
                        idx < 0 ? " " : (h->second[static_cast<size_t>(idx)] ? "\u2587" : "\u2581");
                }
                text +=
                    std::string(static_cast<size_t>(label) - std::min<size_t>(text.size(), label),
                                ' ') +
                    bars;
            }
            out.push_back(text);
        }
        if (shown < total) {
            add(fmt::format("  rows {}-{} of {} (up/down to scroll)", first + 1, first + shown,
                            total));
        }
        if (chart > 0 && any_chart) {
            std::string axis = fmt::format("last {:.1f} s", chart * seconds_per_sample_);
            // The 3 is the width of "now", which lands under the newest column: "last 4.5 s" takes
            // 10 of 45 columns, so 32 spaces go between.
            out.push_back(std::string(static_cast<size_t>(label), ' ') +
                          fit(axis +
                                  std::string(static_cast<size_t>(std::max(
                                                  0, chart - static_cast<int>(axis.size()) - 3)),
                                              ' ') +
                                  "now",
                              chart));
        }
    }
    // The key line and the status stay at the bottom whatever gets cut above them.
    while (static_cast<int>(out.size() + tail.size()) > lines && tail.size() > fixed) {
        // Lines go from the top of the tail, so the list of forces is lost first and the newest
        // log lines outlast the older ones.
        tail.erase(tail.begin());
    }
    int head_room = std::max(0, lines - static_cast<int>(tail.size()));
    if (static_cast<int>(out.size()) > head_room) {
        // Reached when trimming the tail was not enough; this cuts from the bottom of the upper
        // part, so the title is the last to go.
        out.resize(static_cast<size_t>(head_room));
    }
    out.insert(out.end(), tail.begin(), tail.end());

    std::string screen = "\x1b[H";
    for (size_t i = 0; i < out.size(); ++i) {
        screen += out[i] + "\x1b[K";
        // No line break after the last line: on a full screen it would scroll everything up by
        // one.
        if (i + 1 < out.size()) {
            screen += "\r\n";
        }
    }
    screen += "\x1b[J";
    // The last line drawn is the prompt when one is open, so the cursor shown here stands right
    // after its text.
    screen += prompt_.empty() ? "\x1b[?25l" : "\x1b[?25h";
    return screen;
}

}  // namespace host
