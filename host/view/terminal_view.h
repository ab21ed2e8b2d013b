// terminal_view.h - the terminal as a view of the session: keys in, the live view out.
//
// Keys are decoded by libtermkey (arrows, page keys, Enter, Backspace, a lone Esc), fed with
// the bytes the terminal gives, so no escape sequence is parsed here. The single keys open a
// prompt (w write, f force, u release, + watch, - stop watching) or act at once (space presses
// BUTTON, ? help, q quit); what a prompt asks for goes to the session with the terminal as its
// origin, and the answer is the status line. What the view shows it reads from the session on
// every refresh: the force table and the terminal's watch set whoever changed them, and the
// journal's newest entries, so a force made from the page shows here within one snapshot.
#ifndef METRONOME_HOST_TERMINAL_VIEW_H
#define METRONOME_HOST_TERMINAL_VIEW_H

#include <termkey.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/rows.h"
#include "session/session.h"
#include "view/live_view.h"

namespace host {

class TerminalView {
  public:
    // `button` is the module's BUTTON row, or null when it has none.
    TerminalView(Session& session, const RowList& rows, const Row* button, std::string title,
                 double seconds_per_sample);
    ~TerminalView();
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    // Raw mode and the alternate screen; false when the terminal cannot be put in raw mode.
    bool enter();
    void leave();
    bool active() const { return terminal_.active(); }

    LiveView& live() { return view_; }
    void changed() { dirty_ = true; }
    void status(std::string text) {
        view_.set_status(std::move(text));
        dirty_ = true;
    }

    // Reads the session's forces, watch set and new journal entries into the live view.
    void refresh();
    // Redraws when something changed since the last draw.
    void redraw();
    // Waits up to `timeout_ms` for keys and handles them.
    void read_keys(int timeout_ms);
    bool quit_requested() const { return quit_; }

  private:
    enum class Prompt { None, Write, Force, Release, Watch, Unwatch };
    static const char* prompt_label(Prompt p);
    void on_key(const TermKeyKey& key);
    void open_prompt(Prompt p);
    void submit(Prompt kind, const std::string& text);

    Session& session_;
    const RowList& rows_;
    const Row* button_;
    LiveView view_;
    Terminal terminal_;
    TermKey* keys_ = nullptr;
    bool dirty_ = true;
    bool quit_ = false;
    Prompt prompting_ = Prompt::None;
    std::string prompt_;
    uint64_t journal_seen_ = 0;
    std::vector<std::string> forces_shown_;
    std::vector<const Row*> rows_shown_;
};

}  // namespace host

#endif  // METRONOME_HOST_TERMINAL_VIEW_H
