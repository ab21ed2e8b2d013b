// web_server.h - the live web view of `metronome run`: one page and a small JSON API.
//
// The server runs on threads of its own and never touches the module: the run feeds it every
// snapshot and log message it collects (on_snapshot, on_log), and it hands each change a client
// asks for to the run through WebControl, which returns at once and has the debug thread apply
// it with its next snapshot. Clients are bounded (a bounded pool of connection threads, made as
// clients need them, which only ever take a connection whose request has arrived whole; a
// bounded waiting room for the others, web_intake.h; a bounded number of event streams) and so
// are requests (size limits, a deadline for the whole request, a write time-out). Who may ask is
// checked in web_guard.h.
//
//   GET  /                 the page (the run's token embedded)   GET /assets/...  its scripts
//   GET  /api/vars         every row: {row, path, type, retained, traced, forced, value, number}
//   GET  /api/events       Server-Sent Events, one "snapshot" event per snapshot
//   GET  /api/stats        period, tick, snapshots, clients, connection threads, the cycle
//                          monitor's figures
//   GET  /api/log?level=N&from=K   messages of level N numbered K and later
//   GET  /api/journal?from=K       the session's changes numbered above K, with their origin
//   GET  /api/history              the trend's history of the watched rows (about 10 minutes)
//   GET  /metrics          the cycle monitor, the saves and the server's own counts as
//                          Prometheus text (metrics_text.h)
//   POST /api/write|force|release  {"path": P, "value": V}    POST /api/trace {"path", "traced"}
//   POST /api/press {"path": P}    a BOOL TRUE for a moment, then FALSE (a push button)
//
// The event stream's first event is "hello" with the run's id: a page that finds another id
// than its own is talking to a new run of the host (restarted on the same port) and reloads
// for the new run's token.
#ifndef METRONOME_HOST_WEB_SERVER_H
#define METRONOME_HOST_WEB_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control_module.h"
#include "module/log_follow.h"
#include "module/rows.h"
#include "module/values.h"
#include "session/journal.h"
#include "web/web_guard.h"

namespace host {

// The cycle monitor's figures and the retain file's saves, as the module keeps them.
struct CycleFigures {
    CycleStats stats{};
    CycleHistograms histograms{};
    RetainStats saves{};
};

// What the server asks of the run. Every call returns at once: the change is applied by the
// debug thread with its next snapshot. `client` is the asking client's "ADDR:PORT", which the
// run's journal records. A false return carries a one-line reason.
class WebControl {
  public:
    // Sets a value once; the program may overwrite it in its next cycle.
    virtual bool write(const Row& row, Bytes value, const std::string& client,
                       std::string& error) = 0;
    // Holds a value until it is released.
    virtual bool force(const Row& row, Bytes value, const std::string& client,
                       std::string& error) = 0;
    virtual bool release(const Row& row, const std::string& client, std::string& error) = 0;
    // TRUE for a moment, then FALSE.
    virtual bool press(const Row& row, const std::string& client, std::string& error) = 0;
    // Adds a row to the web view's watch set, or removes it.
    virtual bool trace(const Row& row, bool traced, const std::string& client,
                       std::string& error) = 0;
    // The journal's entries numbered above `after`.
    virtual std::vector<JournalEntry> journal(uint64_t after) = 0;
    // The cycle monitor's figures; false when the module keeps none.
    virtual bool cycle_figures(CycleFigures& out) = 0;

  protected:
    ~WebControl() = default;
};

struct WebSettings {
    std::string title;              // shown in the page's heading
    int64_t period_ns = 0;          // the module's tick period
    size_t max_streams = 32;        // event streams open at once; more get 503
    size_t api_workers = 8;         // connection threads beyond those the streams may hold
    size_t max_head = 16 * 1024;    // request line and headers; more get 431
    size_t max_body = 4096;         // request body bytes; more get 413
    size_t ring_events = 64;        // events kept for the streams
    size_t max_behind = 20;         // events a stream may lag before it skips to the newest
    size_t log_keep = 500;          // messages kept per level
    int request_timeout_ms = 5000;  // a whole request (line, headers, body); then 408
    int write_timeout_ms = 10000;   // one write: a stream whose client stalls longer is closed
    int keep_alive_ms = 2000;       // an idle kept-alive connection
    size_t per_address = 64;        // connections waiting for their request, per client address
    size_t waiting = 512;           // connections waiting for their request, in all
};

class WebServer {
  public:
    // `rows` and `control` outlive the server.
    WebServer(const RowList& rows, WebControl& control, WebSettings settings);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds `where` (port 0: any free port) and makes the run's token. False with a one-line
    // reason when the address cannot be bound. Connections wait in the listen backlog until
    // serve().
    bool bind(const ServedAddress& where, std::string& error);
    // Serves from threads of its own, which inherit the caller's signal mask.
    bool serve(std::string& error);
    bool start(const ServedAddress& where, std::string& error) {
        return bind(where, error) && serve(error);
    }

    // Ends every stream and connection and joins the server's threads.
    void stop();

    // The bound address (its port filled in) and "http://ADDR:PORT/".
    const ServedAddress& served() const;
    std::string url() const;
    const std::string& token() const;
    // The run's id: random, made with the token, sent to every event stream and in the page.
    const std::string& run_id() const;

    // Fed by the run from the thread that collects snapshots and log messages.
    void on_snapshot(uint32_t tick, int64_t stamp_ns, const std::vector<const Row*>& layout,
                     const std::vector<Bytes>& entries, const std::vector<uint32_t>& forced_rows);
    void on_log(const LogEntry& entry);

    // Event streams open now.
    size_t streams() const;

    // Serves one request held in memory as the bytes of a connection (after bind; the server
    // need not serve): the answer's bytes, how many request bytes were read, whether more were
    // asked for than `request` holds, and whether the connection would be kept. For tests.
    struct Answer {
        std::string bytes;
        size_t consumed = 0;
        bool read_past_end = false;
        bool keep = false;
    };
    Answer answer(std::string_view request);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace host

#endif  // METRONOME_HOST_WEB_SERVER_H
