// web_view.h - the web view of a run: the web server, fed with each newer snapshot by a thread
// that follows the debug thread, and handing the server's requests to the session, which
// journals each with the client's address as its origin.
//
// A snapshot is fed with the rows the web view watches and the forced rows only: the page
// shows its own watch list, and every force whoever made it.
//
// The control thread binds it before the module starts (so a port in use is bad input, like
// any other), starts it once the debug thread runs, passes it the log messages it reads, and
// stops it before it stops the module.
#ifndef METRONOME_HOST_WEB_VIEW_H
#define METRONOME_HOST_WEB_VIEW_H

#include <atomic>
#include <string>

#include "module/log_follow.h"
#include "module/module.h"
#include "module/rows.h"
#include "session/session.h"
#include "thread/host_thread.h"
#include "web/web_server.h"

namespace host {

class WebView final : private WebControl {
  public:
    // The module's cycle monitor and retain saves are read for /api/stats and /metrics.
    WebView(Session& session, const RowList& rows, const Module& module, WebSettings settings)
        : session_(session), module_(module), server_(rows, *this, std::move(settings)) {}
    ~WebView() { stop(); }

    bool bind(const ServedAddress& where, std::string& error) { return server_.bind(where, error); }
    // Call with the stop signals blocked: the server's threads inherit the mask.
    bool start(std::string& error);
    void on_log(const LogEntry& entry) { server_.on_log(entry); }
    void stop();

    std::string url() const { return server_.url(); }
    const std::string& token() const { return server_.token(); }

  private:
    static Origin origin(const std::string& client) { return {OriginKind::Web, client}; }
    bool write(const Row& row, Bytes value, const std::string& client,
               std::string& error) override {
        return session_.write(row, std::move(value), origin(client), error);
    }
    bool force(const Row& row, Bytes value, const std::string& client,
               std::string& error) override {
        return session_.force(row, std::move(value), origin(client), error);
    }
    bool release(const Row& row, const std::string& client, std::string& error) override {
        return session_.release(row, origin(client), error);
    }
    bool press(const Row& row, const std::string& client, std::string& error) override {
        return session_.press(row, origin(client), error);
    }
    bool trace(const Row& row, bool traced, const std::string& client,
               std::string& error) override {
        return traced ? session_.watch(View::Web, row, origin(client), error)
                      : session_.unwatch(View::Web, row, origin(client), error);
    }
    std::vector<JournalEntry> journal(uint64_t after) override {
        return session_.journal().since(after);
    }
    // The module's cycle monitor, read without waiting for a cycle.
    bool cycle_figures(CycleFigures& out) override;

    void feed();

    Session& session_;
    const Module& module_;
    WebServer server_;
    HostThread feeder_;
    std::atomic<bool> stopping_{false};
};

}  // namespace host

#endif  // METRONOME_HOST_WEB_VIEW_H
