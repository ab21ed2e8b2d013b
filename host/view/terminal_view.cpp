// terminal_view.cpp - keys, prompts and what the live view shows of the session.
#include "view/terminal_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace host {

namespace {

// Turns key presses into session requests and the session's state into a drawn screen. read_keys
// decodes the terminal's bytes and gives each key to on_key, which acts at once, edits the prompt
// text or hands the finished text to submit. Changes to the shown state set dirty_, and redraw
// draws only when it is set and the terminal is active. enter has to run before read_keys can
// handle anything, because it creates the key decoder. Requests carry this origin, which lets
// refresh tell the terminal's own journal entries from those of other views.
const Origin kTerminal{OriginKind::Terminal, {}};

}  // namespace

// The session and the rows are kept as references and the button as a plain pointer, so all three
// must outlive this object.
TerminalView::TerminalView(Session& session, const RowList& rows, const Row* button,
                           std::string title, double seconds_per_sample)
    : session_(session), rows_(rows), button_(button), view_(std::move(title), seconds_per_sample) {
    view_.set_has_button(button != nullptr);
}

TerminalView::~TerminalView() {
    // Terminal's destructor restores only the terminal; the decoder is a raw pointer that this
    // call frees.
    leave();
}

bool TerminalView::enter() {
    if (!terminal_.enter()) {
        return false;
    }
    if (keys_ == nullptr) {
        // An instance fed with our bytes: the terminal's mode stays ours (Terminal sets it).
        const char* term = std::getenv("TERM");
        keys_ = termkey_new_abstract(term != nullptr ? term : "xterm", TERMKEY_FLAG_NOTERMIOS);
    }
    // The alternate screen does not hold the earlier drawing, so the next redraw must draw even if
    // no data changed.
    dirty_ = true;
    return keys_ != nullptr;
}

void TerminalView::leave() {
    terminal_.leave();
    // The null check and the reset let leave run twice, as when the destructor follows an explicit
    // call, without destroying the decoder again.
    if (keys_ != nullptr) {
        termkey_destroy(keys_);
        keys_ = nullptr;
    }
}

const char* TerminalView::prompt_label(Prompt p) {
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

// Compares the session's state with copies of what was last handed to the live view, so an
// unchanged session causes no redraw. Forces are compared as formatted text, which makes a new
// value on an already forced row count as a change too.
void TerminalView::refresh() {
    std::vector<std::string> forces;
    for (const Force& f : session_.forces()) {
        forces.push_back(f.row->path + " = " + format_value(*f.row, f.value, true));
    }
    if (forces != forces_shown_) {
        // The copy must come before the move below, which leaves `forces` without a dependable
        // content.
        forces_shown_ = forces;
        view_.set_forces(std::move(forces));
        dirty_ = true;
    }
    std::vector<const Row*> shown = session_.shown(View::Terminal);
    if (shown != rows_shown_) {
        rows_shown_ = shown;
        view_.set_order(std::move(shown));
        dirty_ = true;
    }
    // Changes from the other views (and the command line's) on the terminal's lines; the
    // terminal's own are answered on the status line already.
    for (const JournalEntry& e : session_.journal().since(journal_seen_)) {
        // Remembers the newest entry taken, so that the next refresh starts from there and does
        // not list old entries again.
        journal_seen_ = e.seq;
        view_.on_change(
            fmt::format("{} tick={} {}", clock_text(e.wall_ns), e.tick, change_text(e)));
        // If several foreign changes arrive together, each overwrites the status line and the last
        // one stays; all of them still go to on_change.
        if (e.origin.kind != OriginKind::Terminal && e.origin.kind != OriginKind::CommandLine) {
            view_.set_status(change_text(e));
        }
        dirty_ = true;
    }
}

void TerminalView::redraw() {
    if (!terminal_.active() || !dirty_) {
        return;
    }
    int columns = 80, lines = 24;
    terminal_.size(columns, lines);
    terminal_.write(view_.render(columns, lines));
    dirty_ = false;
}

void TerminalView::read_keys(int timeout_ms) {
    std::string input = terminal_.read_input(timeout_ms);
    if (input.empty() || keys_ == nullptr) {
        return;
    }
    // One read can hold several keys or only part of one, hence the loop over the decoder instead
    // of one key per read.
    termkey_push_bytes(keys_, input.data(), input.size());
    TermKeyKey key;
    TermKeyResult r;
    while ((r = termkey_getkey(keys_, &key)) == TERMKEY_RES_KEY) {
        on_key(key);
    }
    // A sequence begun but not finished in this read: a lone Esc, as it was typed.
    if (r == TERMKEY_RES_AGAIN && termkey_getkey_force(keys_, &key) == TERMKEY_RES_KEY) {
        on_key(key);
    }
}

void TerminalView::open_prompt(Prompt p) {
    prompting_ = p;
    prompt_.clear();
    // prompt_ was emptied first, so text from an earlier prompt, submitted or abandoned, does not
    // reappear.
    view_.set_prompt(prompt_label(p), &prompt_);
}

void TerminalView::on_key(const TermKeyKey& key) {
    dirty_ = true;
    if (key.type == TERMKEY_TYPE_UNICODE && key.modifiers == TERMKEY_KEYMOD_ALT) {
        // Esc and a key typed at once arrive as one Alt-key; no key here is an Alt binding, so
        // they are what was typed: Esc, then the key.
        TermKeyKey escape{};
        escape.type = TERMKEY_TYPE_KEYSYM;
        escape.code.sym = TERMKEY_SYM_ESCAPE;
        // The recursion ends after one level: this key is a keysym and the second has no
        // modifiers, so neither matches the Alt test. Esc and q typed at once in an open prompt
        // thus close the prompt and then quit.
        on_key(escape);
        TermKeyKey plain = key;
        plain.modifiers = 0;
        on_key(plain);
        return;
    }
    const bool sym = key.type == TERMKEY_TYPE_KEYSYM;
    const bool plain = key.type == TERMKEY_TYPE_UNICODE &&
                       (key.modifiers & (TERMKEY_KEYMOD_CTRL | TERMKEY_KEYMOD_ALT)) == 0;
    const bool ctrl = key.type == TERMKEY_TYPE_UNICODE && key.modifiers == TERMKEY_KEYMOD_CTRL;
    // Ctrl-J and Ctrl-M are the line feed and carriage return characters, so they count as Enter
    // as well.
    const bool enter = (sym && key.code.sym == TERMKEY_SYM_ENTER) ||
                       (ctrl && (key.code.codepoint == 'j' || key.code.codepoint == 'm'));
    if (sym && key.code.sym == TERMKEY_SYM_ESCAPE) {
        // An open prompt takes Esc before the help does; with both showing, the first Esc cancels
        // the prompt and a second closes the help.
        if (prompting_ != Prompt::None) {
            prompting_ = Prompt::None;
            view_.set_prompt("", nullptr);
            view_.set_status("");
        } else if (view_.help_shown()) {
            view_.toggle_help();
        }
        return;
    }
    // While a prompt is open, keys are text and not commands: q adds a letter instead of quitting,
    // and arrows do nothing.
    if (prompting_ != Prompt::None) {
        if (enter) {
            // The kind is saved because prompting_ is cleared before submit runs; prompt_ keeps
            // its text, which submit reads by reference.
            Prompt kind = prompting_;
            prompting_ = Prompt::None;
            view_.set_prompt("", nullptr);
            submit(kind, prompt_);
        } else if (sym &&
                   (key.code.sym == TERMKEY_SYM_BACKSPACE || key.code.sym == TERMKEY_SYM_DEL)) {
            // pop_back on an empty string is undefined, so Backspace at the start of the prompt is
            // ignored.
            if (!prompt_.empty()) {
                prompt_.pop_back();
            }
            view_.set_prompt(prompt_label(prompting_), &prompt_);
        } else if (plain && key.code.codepoint >= 0x20 && key.code.codepoint < 0x7f) {
            // Only printable ASCII gets here, so the cast loses nothing and each character is one
            // byte, which is what lets Backspace remove just one.
            prompt_ += static_cast<char>(key.code.codepoint);
            view_.set_prompt(prompt_label(prompting_), &prompt_);
        }
        return;
    }
    if (sym) {
        switch (key.code.sym) {
            case TERMKEY_SYM_UP:
                // scroll stops at row 0 going up but sets no limit going down.
                view_.scroll(-1);
                break;
            case TERMKEY_SYM_DOWN:
                view_.scroll(1);
                break;
            case TERMKEY_SYM_PAGEUP:
                view_.scroll(-10);
                break;
            case TERMKEY_SYM_PAGEDOWN:
                view_.scroll(10);
                break;
            default:
                break;
        }
        return;
    }
    // Drops Ctrl combinations, so Ctrl-W does not open the write prompt.
    if (!plain) {
        return;
    }
    std::string error;
    const std::vector<Force> forces = session_.forces();
    switch (key.code.codepoint) {
        case ' ':
            // The null test has to come first, since press is given the dereferenced button. A
            // forced BUTTON is turned down here before the session is asked.
            if (button_ == nullptr) {
                view_.set_status("this module has no BUTTON");
            } else if (std::any_of(forces.begin(), forces.end(),
                                   [&](const Force& f) { return f.row == button_; })) {
                view_.set_status("BUTTON is forced: release it (u) to press it");
            } else if (!session_.press(*button_, kTerminal, error)) {
                view_.set_status(error);
            }
            break;
        case 'w':
        case 'W':
            open_prompt(Prompt::Write);
            break;
        case 'f':
        case 'F':
            open_prompt(Prompt::Force);
            break;
        case 'u':
        case 'U':
            open_prompt(Prompt::Release);
            break;
        case '+':
            open_prompt(Prompt::Watch);
            break;
        case '-':
            open_prompt(Prompt::Unwatch);
            break;
        case '?':
            view_.toggle_help();
            break;
        case 'q':
        case 'Q':
            // Only raises a flag, which the caller reads through quit_requested.
            quit_ = true;
            break;
        default:
            break;
    }
}

// Carries out a finished prompt and puts the answer on the status line. A failed write, force or
// watch selection returns early; the other outcomes reach the refresh at the end.
void TerminalView::submit(Prompt kind, const std::string& text) {
    std::string error;
    const Row* row = nullptr;
    Bytes value;
    switch (kind) {
        case Prompt::Write:
        case Prompt::Force: {
            bool write = kind == Prompt::Write;
            if (!parse_assignment(rows_, text, row, value, error)) {
                view_.set_status((write ? "not written: " : "not forced: ") + error);
                return;
            }
            // Looked up before the write, because afterwards the force table may no longer show
            // that the row had been forced.
            bool was_forced = false;
            for (const Force& f : session_.forces()) {
                was_forced = was_forced || f.row == row;
            }
            // Formatted now because the value is moved into the session on the next statement.
            std::string shown = format_value(*row, value, true);
            bool ok = write ? session_.write(*row, std::move(value), kTerminal, error)
                            : session_.force(*row, std::move(value), kTerminal, error);
            if (!ok) {
                view_.set_status((write ? "not written: " : "not forced: ") + error);
                return;
            }
            if (write) {
                view_.set_status(
                    fmt::format("wrote {} = {} (forced for one cycle, then released){}", row->path,
                                shown, was_forced ? "; its force is released" : ""));
            } else {
                view_.set_status(fmt::format("forced {} = {}", row->path, shown));
            }
            break;
        }
        case Prompt::Release: {
            std::string_view name = trim(text);
            // Enter alone, "all" and "ALL" release everything; another spelling such as "All" is
            // looked up as a row name.
            if (name.empty() || name == "all" || name == "ALL") {
                size_t n = session_.release_all(kTerminal);
                view_.set_status(n == 0 ? "nothing was forced"
                                        : fmt::format("released {} force{}", n, n == 1 ? "" : "s"));
                break;
            }
            row = rows_.lookup(name, error);
            // If the lookup fails, release is not called and `error` still holds the lookup's
            // reason for the message below.
            if (row != nullptr && session_.release(*row, kTerminal, error)) {
                view_.set_status(fmt::format("released {}", row->path));
            } else {
                view_.set_status("not released: " + error);
            }
            break;
        }
        case Prompt::Watch: {
            std::vector<const Row*> rows;
            if (!rows_.select({text}, rows, error)) {
                view_.set_status("not watched: " + error);
                return;
            }
            size_t added = 0;
            for (const Row* r : rows) {
                std::string ignored;
                // A pattern may match rows that are already watched; they add 0. With five matches
                // of which two were watched, the status says "watching 3 more".
                added += session_.watch(View::Terminal, *r, kTerminal, ignored) ? 1 : 0;
            }
            view_.set_status(added == 0 ? "already watched"
                                        : fmt::format("watching {} more", added));
            break;
        }
        case Prompt::Unwatch:
            row = rows_.lookup(trim(text), error);
            if (row != nullptr && session_.unwatch(View::Terminal, *row, kTerminal, error)) {
                view_.set_status(fmt::format("stopped watching {}", row->path));
            } else {
                view_.set_status("still watched: " + error);
            }
            break;
        case Prompt::None:
            break;
    }
    // Shows the result without waiting for the next snapshot. The status set above survives, since
    // refresh does not replace it for entries of terminal origin.
    refresh();
}

}  // namespace host
