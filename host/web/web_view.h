// web_view.h - the web view of a run: the web server, fed with each newer snapshot by a thread
// that follows the debug thread, and handing the server's requests to the debug thread.
//
// The control thread binds it before the module starts (so a port in use is bad input, like
// any other), starts it once the debug thread runs, passes it the log messages it reads, and
// stops it before it stops the module.
#ifndef METRONOME_HOST_WEB_VIEW_H
#define METRONOME_HOST_WEB_VIEW_H

#include <atomic>
#include <string>
#include <thread>

#include "session/debug_thread.h"
#include "module/log_follow.h"
#include "module/rows.h"
#include "web/web_server.h"

namespace host {

class WebView final : private WebControl {
  public:
    // get_cycle_stats is the module's GetCycleStats, read for /api/stats.
    WebView(DebugThread& debugger, const RowList& rows, decltype(&GetCycleStats) get_cycle_stats,
            WebSettings settings)
        : debugger_(debugger),
          get_cycle_stats_(get_cycle_stats),
          server_(rows, *this, std::move(settings)) {}
    ~WebView() { stop(); }

    bool bind(const ServedAddress& where, std::string& error) { return server_.bind(where, error); }
    // Call with the stop signals blocked: the server's threads inherit the mask.
    bool start(std::string& error);
    void on_log(const LogEntry& entry) { server_.on_log(entry); }
    void stop();

    std::string url() const { return server_.url(); }
    const std::string& token() const { return server_.token(); }

  private:
    bool write(const Row& row, Bytes value, std::string& error) override {
        return debugger_.write(row, std::move(value), error);
    }
    bool force(const Row& row, Bytes value, std::string& error) override {
        return debugger_.force(row, std::move(value), error);
    }
    bool release(const Row& row, std::string& error) override {
        return debugger_.release(row, error);
    }
    bool trace(const Row& row, bool traced, std::string& error) override {
        return traced ? debugger_.trace(row, error) : debugger_.untrace(row, error);
    }
    // The module's cycle monitor, read without waiting for a cycle.
    bool cycle_figures(CycleFigures& out) override;

    void feed();

    DebugThread& debugger_;
    decltype(&GetCycleStats) get_cycle_stats_;
    WebServer server_;
    std::thread feeder_;
    std::atomic<bool> stopping_{false};
};

}  // namespace host

#endif  // METRONOME_HOST_WEB_VIEW_H
