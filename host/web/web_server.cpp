// web_server.cpp - the web view's HTTP server: routes, checks, event streams and JSON.
//
// Built on cpp-httplib, which parses each request and writes each answer; the connections are
// ours. The library's accept loop hands every connection to the intake (web_intake.h), which
// holds it on one thread until its whole request has arrived within the request deadline; only
// then does one of a bounded number of connection threads serve it, one request at a time, after
// which a kept-alive connection goes back to the intake for its next request. So no thread ever
// waits for a slow client's request. Every JSON text is made with invalid UTF-8 replaced
// (STRING values and log messages are bytes), so making one can never fail.
#include "web/web_server.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "thread/host_thread.h"
#include "web/metrics_text.h"
#include "web/trend_history.h"
#include "web/web_assets.h"
#include "web/web_events.h"
#include "web/web_intake.h"

namespace host {

namespace {

using json = nlohmann::json;

constexpr const char* kTokenHeader = "X-Metronome-Token";
constexpr auto kStreamWait = std::chrono::milliseconds(1000);  // then a keep-alive comment
constexpr int kBacklog = 512;  // connections accepted by the kernel, not yet by the server
constexpr size_t kFirstConnectionThreads = 2;  // the pool's threads before any client came

std::string text_of(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(text_of(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    reply(res, status, json{{"error", message}});
}

// Who sent a request, as the journal records it: "ADDR:PORT", "[ADDR]:PORT" for IPv6.
std::string client_of(const httplib::Request& req) {
    if (req.remote_addr.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", req.remote_addr, req.remote_port);
    }
    return fmt::format("{}:{}", req.remote_addr, req.remote_port);
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

// The library's accept loop runs each accepted connection's task at once: the task only hands
// the socket to the intake.
class InlineQueue final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// The connection threads, taking connections whose request is whole: a few from the start, and
// one more whenever a connection finds none idle, up to the bound. A process that locks its
// memory then holds the stacks of the threads its clients needed at once, not of every thread
// it may ever need. A thread that cannot be made leaves the connection queued for one that
// finishes.
class ConnectionPool {
  public:
    using Serve = std::function<void(std::unique_ptr<WebConnection>)>;
    ConnectionPool(size_t initial, size_t limit, Serve serve)
        : serve_(std::move(serve)), limit_(std::max<size_t>(limit, 1)) {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t i = 0; i < std::min(initial, limit_); ++i) {
            grow();
        }
    }
    ~ConnectionPool() { stop(); }
    void post(std::unique_ptr<WebConnection> c) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            return;
        }
        jobs_.push_back(std::move(c));
        if (jobs_.size() > idle_ && threads_.size() < limit_) {
            grow();
        }
        work_.notify_one();
    }
    // Lets the threads finish what they serve, closes what is queued and joins them.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            jobs_.clear();
        }
        work_.notify_all();
        // No thread is added once stopped_ is set.
        for (HostThread& t : threads_) {
            t.join();
        }
    }
    // Threads made so far.
    size_t threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_.size();
    }

  private:
    // With mu_ held.
    void grow() {
        HostThread t;
        if (t.launch(kServerStack, [this] { work(); })) {
            threads_.push_back(std::move(t));
        }
    }

    void work() {
        pthread_setname_np(pthread_self(), "web-connection");
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            ++idle_;
            work_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
            --idle_;
            if (stopped_) {
                return;
            }
            std::unique_ptr<WebConnection> c = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            serve_(std::move(c));
            lock.lock();
        }
    }

    Serve serve_;
    const size_t limit_;
    std::mutex mu_;
    std::condition_variable work_;
    std::deque<std::unique_ptr<WebConnection>> jobs_;
    std::vector<HostThread> threads_;
    size_t idle_ = 0;  // threads waiting for a connection
    bool stopped_ = false;
};

// Set while a connection thread serves a request: the logger, which sees every answer, notes
// there that the answer closes the connection.
thread_local bool* g_answer_closes = nullptr;

// The library's server with the connections handed to the intake and served one request at a
// time through a stream of ours.
class GuardedServer final : public httplib::Server {
  public:
    std::function<void(int)> on_accept;

    // One request on `strm`. False when the connection is not to be kept: an error, or the
    // request or answer closes it.
    bool serve_request(httplib::Stream& strm, bool last) {
        bool closes = false;
        bool connection_closed = false;
        g_answer_closes = &closes;
        bool ok = process_request(strm, last, connection_closed, nullptr);
        g_answer_closes = nullptr;
        return ok && !last && !connection_closed && !closes;
    }

    // The library listens with a backlog of 5: a burst of connections while the accept loop
    // waits for a processor would lose SYNs (a second each to retry). Listening again on the
    // bound socket sets a larger one.
    bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

  private:
    bool process_and_close_socket(socket_t sock) override {
        on_accept(sock);
        return true;
    }
};

// A request held in memory as its connection's bytes, and the answer written back.
class MemoryStream final : public httplib::Stream {
  public:
    explicit MemoryStream(std::string_view in) : in_(in) {}
    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ >= in_.size()) {
            read_past_end = true;
            return 0;
        }
        size_t n = std::min(size, in_.size() - pos_);
        std::memcpy(ptr, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    size_t consumed() const { return pos_; }

    std::string out;
    bool read_past_end = false;

  private:
    std::string_view in_;
    size_t pos_ = 0;
};

// The value of a row as the API shows it: the command line's text, and a number for charts.
void put_value(json& out, const Row& row, std::span<const uint8_t> value) {
    out["value"] = format_value(row, value, true);
    double number = 0;
    if (value_as_number(row, value, number)) {
        out["number"] = number;
    } else {
        out["number"] = nullptr;
    }
}

}  // namespace

struct WebServer::Impl {
    Impl(const RowList& r, WebControl& c, WebSettings s)
        : rows(r),
          control(c),
          settings(std::move(s)),
          ring(settings.ring_events, settings.max_behind),
          history(settings.period_ns) {}

    const RowList& rows;
    WebControl& control;
    const WebSettings settings;
    ServedAddress served;
    std::string token;
    std::string run_id;
    std::string page;  // index.html with the token and title in place
    GuardedServer server;
    std::unique_ptr<Intake> intake;
    std::unique_ptr<ConnectionPool> pool;
    HostThread thread;
    std::atomic<bool> listen_ended{false};
    EventRing ring;
    std::atomic<size_t> streams{0};

    // The latest snapshot, for /api/vars and /api/stats.
    std::mutex state_mu;
    uint32_t tick = 0;
    uint64_t snapshots = 0;
    std::map<uint32_t, Bytes> values;  // traced rows by index
    std::vector<uint32_t> forced;
    TrendHistory history;

    // Recent log messages, per level, oldest first.
    std::mutex log_mu;
    std::deque<LogEntry> log[LOG_LEVELS];

    void routes();
    IntakeLimits intake_limits() const;
    void serve_connection(std::unique_ptr<WebConnection> c);
    bool admit(const httplib::Request& req, httplib::Response& res);
    const Row* find_row(const json& body, httplib::Response& res);
    bool read_body(const httplib::Request& req, httplib::Response& res, json& body);
    bool read_value(const Row& row, const json& body, httplib::Response& res, Bytes& value);
    void vars(httplib::Response& res);
    void stats(httplib::Response& res);
    void metrics(httplib::Response& res);
    void log_query(const httplib::Request& req, httplib::Response& res);
    void events(httplib::Response& res);
    void journal(const httplib::Request& req, httplib::Response& res);
};

// Every request: a Host naming us, an Origin (when sent) that is ours, and on every change
// the run's token. Refused requests get 403 and the connection is closed, body unread.
bool WebServer::Impl::admit(const httplib::Request& req, httplib::Response& res) {
    std::string why;
    if (req.get_header_value_count("Host") != 1 ||
        !host_allowed(req.get_header_value("Host"), served)) {
        why = fmt::format("Host must be {}", served.authority());
    } else if (req.get_header_value_count("Origin") > 1 ||
               (req.has_header("Origin") &&
                !origin_allowed(req.get_header_value("Origin"), served))) {
        why = "requests from other origins are refused";
    } else if (req.method != "GET" && req.method != "HEAD" &&
               !token_matches(req.get_header_value(kTokenHeader), token)) {
        why = fmt::format("a change needs the run's token in the {} header", kTokenHeader);
    }
    if (why.empty()) {
        return true;
    }
    res.set_header("Connection", "close");
    refuse(res, 403, why);
    return false;
}

bool WebServer::Impl::read_body(const httplib::Request& req, httplib::Response& res, json& body) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "the body must be a JSON object");
        return false;
    }
    return true;
}

const Row* WebServer::Impl::find_row(const json& body, httplib::Response& res) {
    auto it = body.find("path");
    if (it == body.end() || !it->is_string()) {
        refuse(res, 400, "\"path\" must be a variable's name");
        return nullptr;
    }
    const std::string& path = it->get_ref<const std::string&>();
    const Row* row = rows.find(path);
    if (row == nullptr) {
        refuse(res, 400, fmt::format("unknown variable '{}' (metronome vars lists them)", path));
    }
    return row;
}

// "value" as a string in the command line's grammar, or as a JSON boolean or number.
bool WebServer::Impl::read_value(const Row& row, const json& body, httplib::Response& res,
                                 Bytes& value) {
    auto it = body.find("value");
    std::string text;
    if (it == body.end()) {
        refuse(res, 400, "\"value\" is missing");
        return false;
    }
    if (it->is_string()) {
        text = it->get_ref<const std::string&>();
    } else if (it->is_boolean()) {
        text = it->get<bool>() ? "TRUE" : "FALSE";
    } else if (it->is_number()) {
        text = text_of(*it);
    } else {
        refuse(res, 400, "\"value\" must be a string, a number or a boolean");
        return false;
    }
    std::string error;
    if (!parse_value(row, text, value, error)) {
        refuse(res, 400, error);
        return false;
    }
    return true;
}

void WebServer::Impl::vars(httplib::Response& res) {
    json out = json::array();
    std::lock_guard<std::mutex> lock(state_mu);
    for (const Row& row : rows.rows) {
        json r{{"row", row.index},
               {"path", row.path},
               {"type", row.iec_type},
               {"retained", row.retained}};
        auto it = values.find(row.index);
        r["traced"] = it != values.end();
        r["forced"] = std::find(forced.begin(), forced.end(), row.index) != forced.end();
        if (it != values.end()) {
            put_value(r, row, it->second);
        } else {
            r["value"] = nullptr;
            r["number"] = nullptr;
        }
        out.push_back(std::move(r));
    }
    reply(res, 200, out);
}

void WebServer::Impl::stats(httplib::Response& res) {
    json out{{"period_ns", settings.period_ns}, {"streams", streams.load()}};
    if (intake) {
        IntakeStats in = intake->stats();
        out["connections"] =
            json{{"accepted", in.accepted}, {"waiting", in.waiting},
                 {"evicted", in.evicted},   {"timed_out", in.timed_out},
                 {"refused", in.refused},   {"threads", pool ? pool->threads() : 0}};
    }
    {
        std::lock_guard<std::mutex> lock(state_mu);
        out["tick"] = tick;
        out["snapshots"] = snapshots;
    }
    CycleFigures f;
    if (control.cycle_figures(f)) {
        const CycleStats& c = f.stats;
        out["monitor"] = json{{"cycles", c.cycles},
                              {"overruns", c.overruns},
                              {"lateness_max_ns", c.lateness_max_ns},
                              {"lateness_mean_ns", c.lateness_mean_ns},
                              {"exec_max_ns", c.exec_max_ns},
                              {"exec_mean_ns", c.exec_mean_ns}};
    } else {
        out["monitor"] = nullptr;
    }
    reply(res, 200, out);
}

void WebServer::Impl::metrics(httplib::Response& res) {
    ServerFigures server;
    server.streams = streams.load();
    if (intake) {
        server.connections = intake->stats();
    }
    server.threads = pool ? pool->threads() : 0;
    {
        std::lock_guard<std::mutex> lock(state_mu);
        server.snapshots = snapshots;
    }
    CycleFigures f;
    const bool have = control.cycle_figures(f);
    res.set_content(metrics_text(have ? &f : nullptr, server), kMetricsContentType);
}

// Messages of one level with numbers from `from` on, as far as they are kept. A `from` past
// the newest number means the module's numbering was restarted: the reply starts at the
// oldest kept. "next" is what to ask for next time.
void WebServer::Impl::log_query(const httplib::Request& req, httplib::Response& res) {
    auto number = [&](const char* name, uint64_t fallback, uint64_t& out) {
        if (!req.has_param(name)) {
            out = fallback;
            return true;
        }
        std::string text = req.get_param_value(name);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return !text.empty() && ec == std::errc() && end == text.data() + text.size();
    };
    uint64_t level = 0, from = 0;
    if (!req.has_param("level") || !number("level", 0, level) || level >= LOG_LEVELS) {
        refuse(res, 400, fmt::format("level must be 0-{}", LOG_LEVELS - 1));
        return;
    }
    if (!number("from", 0, from)) {
        refuse(res, 400, "from must be a message number");
        return;
    }
    json messages = json::array();
    uint64_t next = from;
    {
        std::lock_guard<std::mutex> lock(log_mu);
        const std::deque<LogEntry>& kept = log[level];
        if (!kept.empty() && from > uint64_t{kept.back().id} + 1) {
            from = 0;
        }
        next = kept.empty() ? from : std::max<uint64_t>(from, uint64_t{kept.back().id} + 1);
        for (const LogEntry& e : kept) {
            if (e.id < from) {
                continue;
            }
            messages.push_back(json{{"id", e.id},
                                    {"tick", e.tick},
                                    {"stamp", double(e.tv_sec) * 1e3 + double(e.tv_nsec) / 1e6},
                                    {"text", e.text},
                                    {"lost", e.lost}});
        }
    }
    reply(res, 200,
          json{{"level", level},
               {"name", log_level_name(static_cast<uint8_t>(level))},
               {"next", next},
               {"messages", std::move(messages)}});
}

// An event stream: each snapshot as a "snapshot" event, a "skipped" event when the client
// fell too far behind, and a comment after a quiet second, so that a client that went away
// is noticed by a failed write.
void WebServer::Impl::events(httplib::Response& res) {
    if (streams.fetch_add(1) >= settings.max_streams) {
        streams.fetch_sub(1);
        refuse(res, 503, fmt::format("{} event streams are open already", settings.max_streams));
        return;
    }
    auto cursor = std::make_shared<uint64_t>(ring.start_cursor());
    auto first = std::make_shared<bool>(true);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, first](size_t, httplib::DataSink& sink) {
            std::string out;
            if (*first) {
                // The run's id first: a page that knows another one sees a restarted host.
                out = fmt::format("retry: 1000\n\nevent: hello\ndata: {{\"run\":\"{}\"}}\n\n",
                                  run_id);
                *first = false;
                return sink.write(out.data(), out.size());
            }
            EventRing::Next next = ring.wait(*cursor, kStreamWait);
            switch (next.what) {
                case EventRing::Next::What::Closed:
                    return false;
                case EventRing::Next::What::Timeout:
                    out += ": quiet\n\n";
                    break;
                case EventRing::Next::What::Event:
                    if (next.skipped > 0) {
                        out += fmt::format("event: skipped\ndata: {{\"skipped\":{}}}\n\n",
                                           next.skipped);
                    }
                    out += "event: snapshot\ndata: ";
                    out += *next.text;
                    out += "\n\n";
                    break;
            }
            return sink.write(out.data(), out.size());
        },
        [this](bool) { streams.fetch_sub(1); });
}

// The session's changes numbered above `from` (0: all that are kept), oldest first.
void WebServer::Impl::journal(const httplib::Request& req, httplib::Response& res) {
    uint64_t from = 0;
    if (req.has_param("from")) {
        std::string text = req.get_param_value("from");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), from);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
            refuse(res, 400, "from must be an entry number");
            return;
        }
    }
    json entries = json::array();
    uint64_t next = from;
    for (const JournalEntry& e : control.journal(from)) {
        entries.push_back(json{{"seq", e.seq},
                               {"stamp", static_cast<double>(e.wall_ns) / 1e6},
                               {"tick", e.tick},
                               {"origin", origin_kind_name(e.origin.kind)},
                               {"where", e.origin.where},
                               {"action", e.action},
                               {"path", e.path},
                               {"before", e.before},
                               {"after", e.after}});
        next = e.seq;
    }
    reply(res, 200, json{{"next", next}, {"entries", std::move(entries)}});
}

void WebServer::Impl::routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) {
            return;
        }
        if (res.status == 404) {
            refuse(res, 404, fmt::format("no such resource: {} {}", req.method, req.path));
        } else if (res.status == 413) {
            refuse(res, 413, "request body too large");
        } else {
            refuse(res, res.status, fmt::format("request refused (HTTP {})", res.status));
        }
    });
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/html; charset=utf-8");
    });
    for (const WebAsset& a : web_assets()) {
        if (a.path == "/index.html") {
            continue;  // served at / with the token in place
        }
        server.Get(std::string(a.path), [a](const httplib::Request&, httplib::Response& res) {
            res.set_content(a.body.data(), a.body.size(), std::string(a.content_type));
        });
    }
    server.Get("/api/vars", [this](const httplib::Request&, httplib::Response& res) { vars(res); });
    server.Get("/api/stats",
               [this](const httplib::Request&, httplib::Response& res) { stats(res); });
    server.Get("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
        log_query(req, res);
    });
    server.Get("/api/events",
               [this](const httplib::Request&, httplib::Response& res) { events(res); });
    server.Get("/api/journal",
               [this](const httplib::Request& req, httplib::Response& res) { journal(req, res); });
    server.Get("/api/history", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(history.to_json(), "application/json");
    });
    server.Get("/metrics",
               [this](const httplib::Request&, httplib::Response& res) { metrics(res); });

    using Change = std::function<bool(const Row&, const json&, httplib::Response&,
                                      const std::string&, std::string&)>;
    auto change = [this](const char* path, Change apply) {
        server.Post(path, [this, apply](const httplib::Request& req, httplib::Response& res) {
            json body;
            if (!read_body(req, res, body)) {
                return;
            }
            const Row* row = find_row(body, res);
            if (row == nullptr) {
                return;
            }
            std::string error;
            if (!apply(*row, body, res, client_of(req), error)) {
                if (res.body.empty()) {
                    refuse(res, 400, error);
                }
                return;
            }
            reply(res, 200, json{{"ok", true}, {"path", row->path}});
        });
    };
    change("/api/write", [this](const Row& row, const json& body, httplib::Response& res,
                                const std::string& client, std::string& error) {
        Bytes value;
        return read_value(row, body, res, value) &&
               control.write(row, std::move(value), client, error);
    });
    change("/api/force", [this](const Row& row, const json& body, httplib::Response& res,
                                const std::string& client, std::string& error) {
        Bytes value;
        return read_value(row, body, res, value) &&
               control.force(row, std::move(value), client, error);
    });
    change("/api/release",
           [this](const Row& row, const json&, httplib::Response&, const std::string& client,
                  std::string& error) { return control.release(row, client, error); });
    change("/api/press",
           [this](const Row& row, const json&, httplib::Response&, const std::string& client,
                  std::string& error) { return control.press(row, client, error); });
    change("/api/trace", [this](const Row& row, const json& body, httplib::Response& res,
                                const std::string& client, std::string& error) {
        auto it = body.find("traced");
        if (it == body.end() || !it->is_boolean()) {
            refuse(res, 400, "\"traced\" must be true or false");
            return false;
        }
        if (row.code >= TYPE_CODE_NONE) {
            refuse(res, 400, fmt::format("variable '{}' cannot be traced", row.path));
            return false;
        }
        return control.trace(row, it->get<bool>(), client, error);
    });
}

WebServer::WebServer(const RowList& rows, WebControl& control, WebSettings settings)
    : impl_(std::make_unique<Impl>(rows, control, std::move(settings))) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::bind(const ServedAddress& where, std::string& error) {
    Impl& s = *impl_;
    s.token = make_token();
    if (s.token.empty()) {
        error = fmt::format("no random token for the web view: {}", std::strerror(errno));
        return false;
    }
    const WebAsset* index = find_web_asset("/index.html");
    s.page = index != nullptr ? std::string(index->body) : std::string();
    s.run_id = make_token();
    replace_all(s.page, "@TOKEN@", s.token);
    replace_all(s.page, "@RUN@", s.run_id);
    replace_all(s.page, "@TITLE@", html_escape(s.settings.title));

    GuardedServer& svr = s.server;
    const WebSettings& cfg = s.settings;
    svr.new_task_queue = [] { return new InlineQueue(); };
    svr.on_accept = [&s](int fd) { s.intake->add(fd); };
    svr.set_logger([](const httplib::Request&, const httplib::Response& res) {
        if (g_answer_closes != nullptr && res.get_header_value("Connection") == "close") {
            *g_answer_closes = true;
        }
    });
    svr.set_payload_max_length(cfg.max_body);
    svr.set_keep_alive_timeout(std::max(1, cfg.keep_alive_ms / 1000));
    svr.set_keep_alive_max_count(s.intake_limits().keep_alive_requests);
    svr.set_tcp_nodelay(true);
    svr.set_address_family(where.ipv6 ? AF_INET6 : AF_INET);
    // Not the library's SO_REUSEPORT, which would let a second process share the port and
    // take some of our clients. A small send buffer (accepted sockets inherit it) keeps what a
    // stalled client has not read yet small, so the ring's bound is what counts.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int send_buffer = 8 * 1024;  // the kernel doubles it
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    });
    // Scripts only from our own files; the charting library sets style attributes as it
    // draws, which style-src allows (a style cannot run code).
    svr.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "frame-ancestors 'none'; form-action 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    s.served = where;
    s.routes();
    if (where.port == 0) {
        int port = svr.bind_to_any_port(where.ip);
        if (port <= 0) {
            error =
                fmt::format("web view: cannot listen on {}: {}", where.ip, std::strerror(errno));
            return false;
        }
        s.served.port = port;
    } else if (!svr.bind_to_port(where.ip, where.port)) {
        error = fmt::format("web view: cannot listen on {}: {}", where.authority(),
                            std::strerror(errno));
        return false;
    }
    if (!svr.widen_backlog(kBacklog)) {
        error = fmt::format("web view: cannot listen on {}: {}", s.served.authority(),
                            std::strerror(errno));
        return false;
    }
    return true;
}

IntakeLimits WebServer::Impl::intake_limits() const {
    IntakeLimits l;
    l.max_head = settings.max_head;
    l.max_body = settings.max_body;
    l.request_timeout_ms = settings.request_timeout_ms;
    l.keep_alive_ms = settings.keep_alive_ms;
    l.write_timeout_ms = settings.write_timeout_ms;
    l.per_address = settings.per_address;
    l.waiting = settings.waiting;
    return l;
}

// One request of a connection whose request is whole, on a connection thread; then the
// connection goes back to the intake for its next request, or is closed.
void WebServer::Impl::serve_connection(std::unique_ptr<WebConnection> c) {
    const IntakeLimits& limits = intake->limits();
    ConnectionStream strm(*c, limits.write_timeout_ms);
    bool last = c->served + 1 >= limits.keep_alive_requests;
    bool keep = server.serve_request(strm, last);
    ++c->served;
    // A request the library did not read to its end (a refusal before its body, a body on a
    // GET) leaves bytes no one can frame: the connection is closed.
    keep = keep && c->consumed >= c->request_length;
    c->buffer.erase(0, std::min(c->consumed, c->buffer.size()));
    c->consumed = 0;
    c->request_length = 0;
    if (keep && server.is_running()) {
        intake->resume(std::move(c));
    } else {
        intake->served_one_less();
    }
}

bool WebServer::serve(std::string& error) {
    Impl& s = *impl_;
    GuardedServer& svr = s.server;
    s.intake = std::make_unique<Intake>(
        s.intake_limits(), [&s](std::unique_ptr<WebConnection> c) { s.pool->post(std::move(c)); });
    s.pool = std::make_unique<ConnectionPool>(
        kFirstConnectionThreads, s.settings.max_streams + s.settings.api_workers,
        [&s](std::unique_ptr<WebConnection> c) { s.serve_connection(std::move(c)); });
    if (!s.intake->start(error)) {
        return false;
    }
    s.thread = HostThread(kServerStack, [&s] {
        s.server.listen_after_bind();
        s.listen_ended = true;
    });
    // The library's stop only reaches a loop that is running: wait for it to begin, so that
    // a stop at once after start cannot leave the accept loop behind.
    while (!svr.is_running() && !s.listen_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!svr.is_running()) {
        s.thread.join();
        error = fmt::format("web view: cannot serve {}", s.served.authority());
        return false;
    }
    return true;
}

namespace {

// Shuts down every connection the server accepted: the sockets of this process whose local port
// is the served one and that do not listen. Kept-alive connections wait in the intake, which
// closes them itself; a connection thread still serving one (a stream, an answer written to a
// client that reads slowly, up to the write time-out) would hold the stop up. Shut down, the
// socket fails its next write at once.
void shutdown_connections(uint16_t port) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (err != std::errc() || end != name.data() + name.size()) {
            continue;
        }
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening) {
            continue;
        }
        uint16_t local = 0;
        if (addr.ss_family == AF_INET) {
            local = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
        } else if (addr.ss_family == AF_INET6) {
            local = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
        }
        if (local == port) {
            shutdown(fd, SHUT_RDWR);
        }
    }
}

}  // namespace

void WebServer::stop() {
    Impl& s = *impl_;
    s.ring.close();
    if (!s.thread.joinable()) {
        return;
    }
    s.server.stop();  // no connection is accepted after this
    shutdown_connections(static_cast<uint16_t>(s.served.port));
    s.thread.join();
    s.intake->stop();
    s.pool->stop();
}

WebServer::Answer WebServer::answer(std::string_view request) {
    MemoryStream strm(request);
    Answer a;
    a.keep = impl_->server.serve_request(strm, false);
    a.bytes = std::move(strm.out);
    a.consumed = strm.consumed();
    a.read_past_end = strm.read_past_end;
    return a;
}

const ServedAddress& WebServer::served() const {
    return impl_->served;
}

std::string WebServer::url() const {
    return fmt::format("http://{}/", impl_->served.authority());
}

const std::string& WebServer::token() const {
    return impl_->token;
}

const std::string& WebServer::run_id() const {
    return impl_->run_id;
}

size_t WebServer::streams() const {
    return impl_->streams.load();
}

void WebServer::on_snapshot(uint32_t tick, int64_t stamp_ns, const std::vector<const Row*>& layout,
                            const std::vector<Bytes>& entries,
                            const std::vector<uint32_t>& forced_rows) {
    Impl& s = *impl_;
    json values = json::object();
    for (size_t i = 0; i < layout.size() && i < entries.size(); ++i) {
        const Row& row = *layout[i];
        json v;
        put_value(v, row, entries[i]);
        v["forced"] =
            std::find(forced_rows.begin(), forced_rows.end(), row.index) != forced_rows.end();
        values[row.path] = std::move(v);
    }
    json event{{"tick", tick},
               {"stamp", static_cast<double>(stamp_ns) / 1e6},
               {"values", std::move(values)}};
    {
        std::lock_guard<std::mutex> lock(s.state_mu);
        s.tick = tick;
        ++s.snapshots;
        s.values.clear();
        for (size_t i = 0; i < layout.size() && i < entries.size(); ++i) {
            s.values[layout[i]->index] = entries[i];
        }
        s.forced = forced_rows;
    }
    s.history.add(stamp_ns, layout, entries);
    s.ring.publish(text_of(event));
}

void WebServer::on_log(const LogEntry& entry) {
    Impl& s = *impl_;
    if (entry.level >= LOG_LEVELS) {
        return;
    }
    std::lock_guard<std::mutex> lock(s.log_mu);
    std::deque<LogEntry>& kept = s.log[entry.level];
    if (!kept.empty() && entry.id <= kept.back().id) {
        kept.clear();  // the module's numbering was restarted
    }
    kept.push_back(entry);
    while (kept.size() > s.settings.log_keep) {
        kept.pop_front();
    }
}

}  // namespace host
