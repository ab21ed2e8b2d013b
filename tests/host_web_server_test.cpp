// host_web_server_test.cpp - the web view's server on its own, over real loopback connections:
// requests that must be refused (no token, a foreign Host or Origin, bad JSON, an unknown
// variable or value, an oversized body) reach nothing; accepted changes reach the run with the
// value parsed as the command line parses it; /api/vars, the log and the event streams show
// what the run fed in; streams are bounded in number and end when the server stops.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module/values.h"
#include "web/web_server.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The fixed variable table behind the server tests. A row's index is its position in the list, and
// tests rely on it: /api/vars must report BUTTON as row 0 and GEN.ON_TIME as row 2, so new rows
// belong at the end. The set covers a retained row, a small integer range, a string, and OPAQUE,
// which the server must refuse to trace.
host::RowList test_rows() {
    host::RowList list;
    auto add = [&](const char* path, const char* type, uint32_t code, bool retained = false) {
        host::Row r;
        r.index = static_cast<uint32_t>(list.rows.size());
        r.path = path;
        r.iec_type = type;
        r.code = code;
        r.retained = retained;
        list.rows.push_back(r);
    };
    add("BUTTON", "BOOL", 15);
    add("LAMP", "BOOL", 15);
    add("GEN.ON_TIME", "TIME", 10, true);
    add("COUNT", "SINT", 2);
    add("NAME", "STRING", 16);
    add("OPAQUE", "BLOB", 60);
    return list;
}

// The run's side, as the server sees it: records each change as "what PATH value".
class Recorder : public host::WebControl {
  public:
    // The value is recorded as formatted from the parsed bytes, not as sent, so a test sees what
    // the server made of the text: "1" for BUTTON is noted as "write BUTTON TRUE".
    bool write(const host::Row& row, host::Bytes v, const std::string& client,
               std::string&) override {
        return note("write " + row.path + " " + host::format_value(row, v, true), client);
    }
    bool force(const host::Row& row, host::Bytes v, const std::string& client,
               std::string&) override {
        return note("force " + row.path + " " + host::format_value(row, v, true), client);
    }
    bool release(const host::Row& row, const std::string& client, std::string& error) override {
        // One path is refused by the run itself, after the server has accepted the request. It is
        // not noted, so calls() stays empty, and its error text must come back to the client in a
        // 400 reply.
        if (row.path == "COUNT") {
            error = "COUNT is not forced";
            return false;
        }
        return note("release " + row.path, client);
    }
    bool press(const host::Row& row, const std::string& client, std::string&) override {
        return note("press " + row.path, client);
    }
    bool trace(const host::Row& row, bool on, const std::string& client, std::string&) override {
        return note("trace " + row.path + (on ? " on" : " off"), client);
    }
    std::vector<host::JournalEntry> journal(uint64_t) override { return {}; }
    // The client address of each call, in order.
    std::vector<std::string> clients() {
        std::lock_guard<std::mutex> lock(mu_);
        return clients_;
    }
    // Returns false and leaves out untouched until set_figures has been called, which is how a run
    // without a monitor looks to the server.
    bool cycle_figures(host::CycleFigures& out) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!figures_) {
            return false;
        }
        out = *figures_;
        return true;
    }
    // Returns a copy made under the lock, because the server may be adding calls from its own
    // threads while the test reads.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    void set_figures(const host::CycleFigures& f) {
        std::lock_guard<std::mutex> lock(mu_);
        figures_ = f;
    }

  private:
    // Both lists grow under one lock, so calls_[i] and clients_[i] belong to the same request. The
    // true it returns tells the server that the run accepted the change.
    bool note(std::string call, const std::string& client) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(std::move(call));
        clients_.push_back(client);
        return true;
    }
    // Guards the two lists and the figures below, which the test thread and the server's threads
    // share.
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<std::string> clients_;
    std::optional<host::CycleFigures> figures_;
};

// With exceptions switched off, malformed text gives a discarded value that is neither object nor
// array. Callers check the type first when they want a readable failure.
json parse(const std::string& text) {
    return json::parse(text, nullptr, false);
}

// Gives the "error" string of a reply, or a bracketed note quoting the body when there is none, so
// a failed comparison shows what came instead. The result must hold a response: r is dereferenced
// without a check.
std::string error_of(const httplib::Result& r) {
    json j = parse(r->body);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) {
        return "<no error text in " + r->body + ">";
    }
    return j["error"].get<std::string>();
}

// Gives each test a server of its own on a loopback port the system picks, with a Recorder in
// place of the run. Tests feed snapshots in through publish and send requests through client or
// post.
class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start(settings_); }
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
    }

    // Runs from SetUp, and again from a test that needs other settings; the running server is
    // stopped before it is replaced. The port changes with each start, so clients made earlier no
    // longer reach the server.
    void start(const host::WebSettings& s) {
        if (server_) {
            server_->stop();
        }
        server_ = std::make_unique<host::WebServer>(rows_, control_, s);
        // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
        // real number is known only after start, from served().
        host::ServedAddress where;
        std::string error;
        ASSERT_TRUE(host::parse_served_address("0", where, error)) << error;
        ASSERT_TRUE(server_->start(where, error)) << error;
        port_ = server_->served().port;
        ASSERT_GT(port_, 0);
    }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    // Each call makes a new client and therefore a new connection, so no test depends on a
    // connection an earlier request left open. The long timeouts keep a slow machine from failing
    // a test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(20s);
        c.set_connection_timeout(20s);
        return c;
    }
    httplib::Result post(const std::string& path, const std::string& body,
                         httplib::Headers headers = {}) {
        // Adds the run's token unless the caller brought one. The check is needed because
        // httplib's headers are a multimap: a second emplace would send two token headers instead
        // of replacing the first.
        if (headers.find("X-Metronome-Token") == headers.end()) {
            headers.emplace("X-Metronome-Token", server_->token());
        }
        return client().Post(path.c_str(), headers, body, "application/json");
    }
    // Plays the run handing over one cycle's snapshot. Values are given as text and parsed by row
    // type; layout and entries are filled together, so entry i belongs to row i of the layout.
    // Forced rows travel separately as row indexes and need not be among the values. Paths must
    // exist in test_rows, since the result of find is dereferenced unchecked.
    void publish(uint32_t tick, const std::vector<std::pair<const char*, std::string>>& values,
                 const std::vector<const char*>& forced = {}) {
        std::vector<const host::Row*> layout;
        std::vector<host::Bytes> entries;
        std::vector<uint32_t> forced_rows;
        for (const auto& [path, text] : values) {
            const host::Row* row = rows_.find(path);
            host::Bytes b;
            std::string error;
            ASSERT_TRUE(host::parse_value(*row, text, b, error)) << error;
            layout.push_back(row);
            entries.push_back(b);
        }
        for (const char* f : forced) {
            forced_rows.push_back(rows_.find(f)->index);
        }
        // The stamp is the tick times 100 ms in nanoseconds, so tick 5 gives 500000000. The 64-bit
        // widening matters: in 32 bits the product would wrap from tick 43 on, as 4300000000
        // exceeds 4294967295.
        server_->on_snapshot(tick, int64_t{tick} * 100000000, layout, entries, forced_rows);
    }

    // The rows and the recorder are handed to the server's constructor, so they are declared
    // before it: members are destroyed in reverse order, and the server goes first.
    host::RowList rows_ = test_rows();
    Recorder control_;
    // The angle brackets in the title are there for the escaping test, and the period equals the
    // step that publish uses for its stamps.
    host::WebSettings settings_{.title = "test <view>", .period_ns = 100000000};
    std::unique_ptr<host::WebServer> server_;
    int port_ = 0;
};

// One request that must fail. Each row is meant to be wrong in one respect, so that the status and
// the message fragment point to the check that refused it.
struct Refusal {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    enum class Headers { Good, NoToken, WrongToken, ForeignHost, ForeignOrigin, OtherPort };
    Headers headers;
    int status;
    const char* message;  // part of the error text
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class WebServerRefuses : public WebServerTest, public ::testing::WithParamInterface<Refusal> {};

// Sends the request with the chosen headers and checks three things: the status, an error text in
// JSON, and that the recorder saw no call. The last one catches a server that applies a change and
// then reports an error.
TEST_P(WebServerRefuses, AndNothingChanges) {
    const Refusal& c = GetParam();
    httplib::Headers h;
    using H = Refusal::Headers;
    switch (c.headers) {
        case H::Good:
            h.emplace("X-Metronome-Token", server_->token());
            break;
        case H::NoToken:
            break;
        case H::WrongToken:
            // Has the same length as a real token, so a check of the length alone would let it
            // through.
            h.emplace("X-Metronome-Token", std::string(32, '0'));
            break;
        case H::ForeignHost:  // a rebound name: the page's own origin, as the browser sees it
            h.emplace("X-Metronome-Token", server_->token());
            // The token is right here, so the refusal has to come from the Host check. An explicit
            // Host header takes the place of the one httplib would fill in, while the connection
            // still goes to 127.0.0.1.
            h.emplace("Host", "attacker.example:" + std::to_string(port_));
            break;
        case H::ForeignOrigin:
            h.emplace("X-Metronome-Token", server_->token());
            h.emplace("Origin", "http://attacker.example");
            break;
        case H::OtherPort:
            h.emplace("X-Metronome-Token", server_->token());
            // The same address with the neighbouring port: an origin is scheme, host and port
            // together, so this one is foreign although it is on the same machine.
            h.emplace("Origin", "http://127.0.0.1:" + std::to_string(port_ + 1));
            break;
    }
    // Does not go through post(), which would add the token and turn the NoToken rows into good
    // requests.
    httplib::Client cli = client();
    httplib::Result r = std::string(c.method) == "GET"
                            ? cli.Get(c.path, h)
                            : cli.Post(c.path, h, c.body, "application/json");
    // Without an answer there is no response to dereference, so the test has to stop here rather
    // than carry on to the status.
    ASSERT_TRUE(r) << "no answer: " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(error_of(r).find(c.message), std::string::npos)
        << "expected '" << c.message << "' in: " << error_of(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    // The message is built only when the check fails, that is when there is at least one call, so
    // front() is not reached on an empty list.
    EXPECT_TRUE(control_.calls().empty())
        << "a refused request reached the run: " << control_.calls().front();
}

// A body that would be accepted as it stands. Rows that use it with bad headers or a wrong address
// can therefore fail for that reason alone.
const std::string kGoodForce = R"({"path": "LAMP", "value": "TRUE"})";

// The statuses fall into groups: 403 for a request from the wrong place or without the token, 400
// for one that is understood but asks for something invalid, 404 for an unknown path or method,
// and 413 for size. A new row should be correct in all but the point it tests, or an earlier check
// may answer first. Row names become part of the test names, so they must be unique and use
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebServerRefuses,
    ::testing::Values(
        Refusal{"no_token", "POST", "/api/force", kGoodForce, Refusal::Headers::NoToken, 403,
                "token"},
        Refusal{"wrong_token", "POST", "/api/write", kGoodForce, Refusal::Headers::WrongToken, 403,
                "token"},
        Refusal{"no_token_release", "POST", "/api/release", R"({"path": "LAMP"})",
                Refusal::Headers::NoToken, 403, "token"},
        Refusal{"no_token_trace", "POST", "/api/trace", R"({"path": "LAMP", "traced": true})",
                Refusal::Headers::NoToken, 403, "token"},
        Refusal{"rebound_host_change", "POST", "/api/force", kGoodForce,
                Refusal::Headers::ForeignHost, 403, "Host must be 127.0.0.1:"},
        Refusal{"rebound_host_read", "GET", "/", "", Refusal::Headers::ForeignHost, 403,
                "Host must be"},
        Refusal{"rebound_host_vars", "GET", "/api/vars", "", Refusal::Headers::ForeignHost, 403,
                "Host must be"},
        Refusal{"foreign_origin", "POST", "/api/force", kGoodForce, Refusal::Headers::ForeignOrigin,
                403, "other origins"},
        Refusal{"foreign_origin_read", "GET", "/api/events", "", Refusal::Headers::ForeignOrigin,
                403, "other origins"},
        Refusal{"rebound_host_metrics", "GET", "/metrics", "", Refusal::Headers::ForeignHost, 403,
                "Host must be"},
        Refusal{"foreign_origin_metrics", "GET", "/metrics", "", Refusal::Headers::ForeignOrigin,
                403, "other origins"},
        Refusal{"post_to_metrics", "POST", "/metrics", kGoodForce, Refusal::Headers::Good, 404,
                "no such resource"},
        Refusal{"other_port_origin", "POST", "/api/write", kGoodForce, Refusal::Headers::OtherPort,
                403, "other origins"},
        Refusal{"bad_json", "POST", "/api/force", R"({"path": "LAMP", )", Refusal::Headers::Good,
                400, "JSON object"},
        Refusal{"json_not_object", "POST", "/api/force", R"(["LAMP", 1])", Refusal::Headers::Good,
                400, "JSON object"},
        Refusal{"invalid_utf8", "POST", "/api/force", "{\"path\": \"LA\xff\"}",
                Refusal::Headers::Good, 400, "JSON object"},
        Refusal{"no_path", "POST", "/api/force", R"({"value": 1})", Refusal::Headers::Good, 400,
                "\"path\""},
        Refusal{"unknown_variable", "POST", "/api/force", R"({"path": "NOPE", "value": 1})",
                Refusal::Headers::Good, 400, "unknown variable 'NOPE' (metronome vars lists them)"},
        Refusal{"no_value", "POST", "/api/write", R"({"path": "LAMP"})", Refusal::Headers::Good,
                400, "\"value\" is missing"},
        Refusal{"value_of_wrong_json_type", "POST", "/api/write",
                R"({"path": "LAMP", "value": [1]})", Refusal::Headers::Good, 400,
                "string, a number or a boolean"},
        Refusal{"bool_out_of_grammar", "POST", "/api/write", R"({"path": "LAMP", "value": "2"})",
                Refusal::Headers::Good, 400, "BOOL"},
        Refusal{"sint_out_of_range", "POST", "/api/force", R"({"path": "COUNT", "value": 300})",
                Refusal::Headers::Good, 400, "SINT"},
        Refusal{"time_without_unit", "POST", "/api/force",
                R"({"path": "GEN.ON_TIME", "value": 1.5})", Refusal::Headers::Good, 400, "TIME"},
        Refusal{"release_refused_by_run", "POST", "/api/release", R"({"path": "COUNT"})",
                Refusal::Headers::Good, 400, "COUNT is not forced"},
        Refusal{"trace_without_flag", "POST", "/api/trace", R"({"path": "LAMP"})",
                Refusal::Headers::Good, 400, "\"traced\""},
        Refusal{"trace_untraceable", "POST", "/api/trace", R"({"path": "OPAQUE", "traced": true})",
                Refusal::Headers::Good, 400, "cannot be traced"},
        Refusal{"body_too_large", "POST", "/api/force",
                R"({"path": "NAME", "value": ")" + std::string(5000, 'x') + "\"}",
                Refusal::Headers::Good, 413, "too large"},
        Refusal{"unknown_api", "POST", "/api/explode", kGoodForce, Refusal::Headers::Good, 404,
                "no such resource"},
        Refusal{"unknown_page", "GET", "/etc/passwd", "", Refusal::Headers::Good, 404,
                "no such resource"},
        Refusal{"get_of_a_change", "GET", "/api/force", "", Refusal::Headers::Good, 404,
                "no such resource"},
        Refusal{"log_without_level", "GET", "/api/log", "", Refusal::Headers::Good, 400,
                "level must be 0-3"},
        Refusal{"log_level_too_high", "GET", "/api/log?level=4", "", Refusal::Headers::Good, 400,
                "level must be 0-3"},
        Refusal{"log_from_not_a_number", "GET", "/api/log?level=1&from=x", "",
                Refusal::Headers::Good, 400, "from must be"}),
    [](const auto& info) { return std::string(info.param.name); });

// One accepted request and the single line the Recorder must hold afterwards.
struct Change {
    const char* name;
    const char* path;
    const char* body;
    const char* call;  // as the run received it
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.name;
}

class WebServerChanges : public WebServerTest, public ::testing::WithParamInterface<Change> {};

TEST_P(WebServerChanges, ReachTheRunParsedAsOnTheCommandLine) {
    const Change& c = GetParam();
    // A browser's own request carries an Origin of the page.
    httplib::Result r = post(c.path, c.body, {{"Origin", "http://" + authority()}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
    // Compares the whole list, so a change delivered twice, or a second call beside the expected
    // one, fails as well.
    EXPECT_EQ(control_.calls(), std::vector<std::string>{c.call});
}

// Shows that JSON values and command-line text meet in the same parser: false and "1" both work
// for a BOOL, and "16#7F" is 7 * 16 + 15 = 127, the top of SINT, as -128 is its bottom. The string
// row checks that quotes survive both the JSON decoding and the formatting. Trace takes a JSON
// boolean in "traced" rather than a "value".
INSTANTIATE_TEST_SUITE_P(
    Cases, WebServerChanges,
    ::testing::Values(
        Change{"write_bool_text", "/api/write", R"({"path": "BUTTON", "value": "1"})",
               "write BUTTON TRUE"},
        Change{"write_bool_json", "/api/write", R"({"path": "BUTTON", "value": false})",
               "write BUTTON FALSE"},
        Change{"force_time", "/api/force", R"({"path": "GEN.ON_TIME", "value": "T#1s500ms"})",
               "force GEN.ON_TIME 1.500s"},
        Change{"force_sint_number", "/api/force", R"({"path": "COUNT", "value": -128})",
               "force COUNT -128"},
        Change{"force_sint_hex", "/api/force", R"({"path": "COUNT", "value": "16#7F"})",
               "force COUNT 127"},
        Change{"write_string", "/api/write", R"({"path": "NAME", "value": "pump \"2\""})",
               R"(write NAME "pump \"2\"")"},
        Change{"release", "/api/release", R"({"path": "LAMP"})", "release LAMP"},
        Change{"release_ignores_a_value", "/api/release", R"({"path": "LAMP", "value": 1})",
               "release LAMP"},
        Change{"trace_on", "/api/trace", R"({"path": "COUNT", "traced": true})", "trace COUNT on"},
        Change{"trace_off", "/api/trace", R"({"path": "LAMP", "traced": false})",
               "trace LAMP off"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebServerTest, PageCarriesTheTokenAndIsShieldedFromFraming) {
    httplib::Result r = client().Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The page hands the token to its script in an attribute. Changes are refused without that
    // token, so a page lacking it could show values but not alter any.
    EXPECT_NE(r->body.find("content=\"" + server_->token() + "\""), std::string::npos)
        << "the page does not carry the run's token";
    EXPECT_NE(r->body.find("<title>test &lt;view&gt;</title>"), std::string::npos)
        << "the title is not escaped: " << r->body.substr(0, 400);
    // Framing is forbidden twice, by the content policy and by the older header, so browsers that
    // know just one of them obey too.
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");

    for (const auto& [path, type] : std::vector<std::pair<const char*, const char*>>{
             {"/assets/app.js", "text/javascript"},
             {"/assets/dygraph.min.js", "text/javascript"},
             {"/assets/style.css", "text/css"},
             {"/assets/dygraph.min.css", "text/css"}}) {
        httplib::Result a = client().Get(path);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->status, 200) << path;
        // A find anchored at position 0 is a prefix test, so a charset parameter after the type is
        // allowed.
        EXPECT_EQ(a->get_header_value("Content-Type").rfind(type, 0), 0u)
            << path << ": " << a->get_header_value("Content-Type");
        // The bound merely tells a real asset from an empty or stub reply; it is no statement
        // about the file's size.
        EXPECT_GT(a->body.size(), 100u) << path;
    }
}

TEST_F(WebServerTest, VarsShowEveryRowWithTheLatestSnapshot) {
    publish(7, {{"BUTTON", "TRUE"}, {"GEN.ON_TIME", "4s"}, {"NAME", "abc"}}, {"BUTTON"});
    httplib::Result r = client().Get("/api/vars");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    json vars = parse(r->body);
    ASSERT_TRUE(vars.is_array()) << r->body;
    // The reply lists the whole table, not just the rows in the snapshot: three are published here
    // and all six must appear.
    ASSERT_EQ(vars.size(), rows_.rows.size());
    // Captures vars by reference, so after the second request below the same lambda searches the
    // new reply. A missing path gives null, which fails the comparisons instead of crashing.
    auto row = [&](const char* path) {
        for (const json& v : vars) {
            if (v["path"] == path) {
                return v;
            }
        }
        return json();
    };
    // Compared as parsed JSON, so the order of keys does not matter. The row counts as traced
    // because the snapshot holds it, and its number is 1.0 for TRUE.
    EXPECT_EQ(row("BUTTON"), parse(R"({"row": 0, "path": "BUTTON", "type": "BOOL",
        "retained": false, "traced": true, "forced": true, "value": "TRUE", "number": 1.0})"));
    // A TIME is plotted in seconds: "4s" comes back as the text "4.000s" and the number 4.0.
    EXPECT_EQ(row("GEN.ON_TIME"), parse(R"({"row": 2, "path": "GEN.ON_TIME", "type": "TIME",
        "retained": true, "traced": true, "forced": false, "value": "4.000s", "number": 4.0})"));
    EXPECT_EQ(row("NAME")["value"], "\"abc\"");
    // A string has a value to show but nothing to plot, so its number is null rather than 0.
    EXPECT_TRUE(row("NAME")["number"].is_null());
    // LAMP was not in the snapshot, so value and number are null, which keeps "not known" apart
    // from FALSE and 0.
    EXPECT_EQ(row("LAMP"), parse(R"({"row": 1, "path": "LAMP", "type": "BOOL",
        "retained": false, "traced": false, "forced": false, "value": null, "number": null})"));

    // The next snapshot replaces the last one whole.
    publish(8, {{"LAMP", "FALSE"}});
    // BUTTON is missing from the second snapshot and from its forced list, so both flags must fall
    // back; a server that merged snapshots would still show them.
    vars = parse(client().Get("/api/vars")->body);
    EXPECT_EQ(row("BUTTON")["traced"], false);
    EXPECT_EQ(row("BUTTON")["forced"], false);
    EXPECT_EQ(row("LAMP")["value"], "FALSE");
}

TEST_F(WebServerTest, StatsGiveThePeriodAndTheMonitorWhenThereIsOne) {
    publish(41, {{"LAMP", "1"}});
    json s = parse(client().Get("/api/stats")->body);
    EXPECT_EQ(s["period_ns"], 100000000);
    EXPECT_EQ(s["tick"], 41);
    // Counts snapshots received, not cycles: one was published, although its tick is 41.
    EXPECT_EQ(s["snapshots"], 1);
    EXPECT_TRUE(s["monitor"].is_null()) << s.dump();

    host::CycleFigures figures;
    figures.stats.cycles = 500;
    figures.stats.overruns = 3;
    figures.stats.lateness_max_ns = 250000;
    // Set while the server is running, so the next request must ask the control again; figures
    // cached from the first reply would leave the monitor null.
    control_.set_figures(figures);
    s = parse(client().Get("/api/stats")->body);
    EXPECT_EQ(s["monitor"]["cycles"], 500);
    EXPECT_EQ(s["monitor"]["overruns"], 3);
    EXPECT_EQ(s["monitor"]["lateness_max_ns"], 250000);
}

// The samples of a Prometheus text by series ("name" or "name{labels}"), and the HELP and TYPE
// line of each family; a sample before its family's TYPE line fails the test.
struct Exposition {
    // Values stay as text, so the tests check the exact number format, such as "2.5e-06".
    std::map<std::string, std::string> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
};

// Reads the text line by line and checks the order as it goes: a sample is accepted only if the
// TYPE and HELP lines of its family came earlier. Failures are recorded with EXPECT, so reading
// goes on and the caller still gets the other samples.
Exposition read_exposition(const std::string& text) {
    Exposition e;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, name, rest;
        words >> first;
        if (first == "#") {
            std::string kind;
            // Takes just the first word after the name: for TYPE that is the whole type, for HELP
            // it is enough to show that the text is not empty.
            words >> kind >> name >> rest;
            if (kind == "TYPE") {
                e.types[name] = rest;
            } else if (kind == "HELP" && !rest.empty()) {
                e.helped.insert(name);
            }
            continue;
        }
        // The first word is the series with its labels and the second its value. This split relies
        // on label values without blanks.
        words >> rest;
        std::string family = first.substr(0, first.find('{'));
        // A histogram's samples carry suffixes that its TYPE line lacks, so they are cut off
        // before the lookup: a lateness "_bucket" sample is looked up as
        // metronome_cycle_lateness_seconds. The suffix goes only when the shorter name is a known
        // histogram, so a counter that happens to end in "_count" keeps its full name.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            // For a name shorter than the suffix the subtraction wraps round and substr returns
            // the whole name. That does no harm, because ends_with is tested first and rejects it.
            const std::string base = family.substr(0, family.size() - std::strlen(suffix));
            if (family.ends_with(suffix) && e.types.count(base) && e.types[base] == "histogram") {
                family = base;
            }
        }
        EXPECT_TRUE(e.types.count(family)) << "no TYPE before " << line;
        EXPECT_TRUE(e.helped.count(family)) << "no HELP before " << line;
        e.samples[first] = rest;
    }
    return e;
}

TEST_F(WebServerTest, MetricsGiveTheMonitorAsCumulativeHistogramsInSeconds) {
    httplib::Result r = client().Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Exposition e = read_exposition(r->body);
    // Without a monitor the cycle series must be absent, not zero: a zero would read as a run that
    // has done no cycles. The server's own snapshot counter is there from the start.
    EXPECT_EQ(e.samples.count("metronome_cycles_total"), 0u) << "no monitor, no cycle figures";
    EXPECT_EQ(e.samples["metronome_web_snapshots_total"], "0");

    host::CycleFigures f;
    f.stats.cycles = 500;
    f.stats.overruns = 3;
    f.stats.period_ns = 1000000;
    f.stats.exec_max_ns = 2500;
    // Below 1 us, 4-8 us, 1-2 s and beyond 2^30 us: 2 + 5 + 0 + 1 measured.
    f.histograms.measured = 8;
    // The source buckets hold separate counts, while the exported ones add up: le="4e-06" still
    // shows 2, le="8e-06" shows 2 + 5 = 7, and the last entry appears only under +Inf, which makes
    // 8, equal to measured.
    f.histograms.lateness_histogram[0] = 2;
    f.histograms.lateness_histogram[3] = 5;
    f.histograms.lateness_histogram[CM_LATENESS_BUCKETS - 1] = 1;
    f.histograms.lateness_sum_ns = 1234567;
    // Entry 21 ends at 2^21 us = 2.097152 s, so the bucket at 1.048576 must still be 0 and the
    // next one holds all 8.
    f.histograms.exec_histogram[21] = 8;
    // 12000000000 ns must come out as exactly "12"; the number does not fit in 32 bits, so a
    // narrower sum on the way would show.
    f.histograms.exec_sum_ns = 12000000000;
    f.saves = {.saves = 42, .failures = 2, .refused = 1};
    control_.set_figures(f);
    publish(7, {{"LAMP", "1"}});
    e = read_exposition(client().Get("/metrics")->body);

    const std::pair<const char*, const char*> expected[] = {
        {"metronome_cycles_total", "500"},
        {"metronome_cycle_overruns_total", "3"},
        {"metronome_cycle_period_seconds", "0.001"},
        {"metronome_cycle_execution_max_seconds", "2.5e-06"},
        {"metronome_cycle_lateness_seconds_bucket{le=\"1e-06\"}", "2"},
        {"metronome_cycle_lateness_seconds_bucket{le=\"4e-06\"}", "2"},
        {"metronome_cycle_lateness_seconds_bucket{le=\"8e-06\"}", "7"},
        {"metronome_cycle_lateness_seconds_bucket{le=\"1073.741824\"}", "7"},
        {"metronome_cycle_lateness_seconds_bucket{le=\"+Inf\"}", "8"},
        {"metronome_cycle_lateness_seconds_count", "8"},
        {"metronome_cycle_lateness_seconds_sum", "0.001234567"},
        {"metronome_cycle_execution_seconds_bucket{le=\"1.048576\"}", "0"},
        {"metronome_cycle_execution_seconds_bucket{le=\"2.097152\"}", "8"},
        {"metronome_cycle_execution_seconds_bucket{le=\"+Inf\"}", "8"},
        {"metronome_cycle_execution_seconds_sum", "12"},
        {"metronome_retain_saves_total", "42"},
        {"metronome_retain_save_failures_total", "2"},
        {"metronome_retain_saves_refused_total", "1"},
        {"metronome_web_snapshots_total", "1"},
    };
    for (const auto& [series, value] : expected) {
        // A series that is missing is created here as an empty string, so it fails the comparison
        // with its name in the message.
        EXPECT_EQ(e.samples[series], value) << series;
    }
    EXPECT_EQ(e.types["metronome_cycle_lateness_seconds"], "histogram");
    EXPECT_EQ(e.types["metronome_cycle_period_seconds"], "gauge");
    for (const auto& [family, type] : e.types) {
        EXPECT_EQ(family.starts_with("metronome_"), true) << family;
        // Checks the naming rule in both directions: a counter must end in _total, and nothing
        // else may.
        EXPECT_EQ(family.ends_with("_total"), type == "counter") << family;
    }
    // Every bucket bound from 1 us to 2^30 us, each count at least the one before.
    size_t buckets = 0;
    uint64_t previous = 0;
    for (size_t b = 0; b + 1 < CM_LATENESS_BUCKETS; ++b) {
        // Rebuilds the label from the bound in seconds, 2^b us / 1e6: b = 3 gives "8e-06" and b =
        // 20 gives "1.048576". The lookup is by text, so the server must print its bounds in the
        // same shortest form.
        const std::string le = fmt::format("{}", static_cast<double>(uint64_t{1} << b) / 1e6);
        const std::string& n =
            e.samples["metronome_cycle_lateness_seconds_bucket{le=\"" + le + "\"}"];
        // Stops the test before std::stoull, which throws on an empty string.
        ASSERT_FALSE(n.empty()) << "no bucket le=" << le;
        EXPECT_GE(std::stoull(n), previous) << le;
        previous = std::stoull(n);
        ++buckets;
    }
    // The last source bucket has no finite bound and is exported as +Inf, so there is one finite
    // bound fewer than there are buckets.
    EXPECT_EQ(buckets, CM_LATENESS_BUCKETS - 1);
}

// Each level numbers its messages separately, which is why id 0 occurs in both level 1 and level
// 2. A reader passes the "next" of one reply as the "from" of its following request.
TEST_F(WebServerTest, LogIsReadPerLevelFromANumberOn) {
    auto entry = [](uint8_t level, uint32_t id, const std::string& text) {
        host::LogEntry e;
        e.level = level;
        e.id = id;
        e.tick = id * 10;
        e.text = text;
        return e;
    };
    server_->on_log(entry(1, 0, "first warning"));
    server_->on_log(entry(1, 1, "second \xff warning"));  // bytes that are not UTF-8
    server_->on_log(entry(2, 0, "an info"));
    // from is inclusive: asking from 1 skips message 0 and returns message 1, and next is then 2.
    json w = parse(client().Get("/api/log?level=1&from=1")->body);
    ASSERT_TRUE(w.is_object()) << "the log reply is not JSON";
    EXPECT_EQ(w["name"], "WARNING");
    EXPECT_EQ(w["next"], 2);
    ASSERT_EQ(w["messages"].size(), 1u) << w.dump();
    EXPECT_EQ(w["messages"][0]["id"], 1);
    EXPECT_EQ(w["messages"][0]["tick"], 10);
    // The lone 0xff byte is replaced by U+FFFD, the three bytes EF BF BD; left as it was, it would
    // make the reply invalid JSON.
    EXPECT_EQ(w["messages"][0]["text"], "second \xef\xbf\xbd warning");

    // A reader that is up to date gets an empty list and the same next, so it can go on polling
    // with that number.
    json none = parse(client().Get("/api/log?level=1&from=2")->body);
    EXPECT_TRUE(none["messages"].empty());
    EXPECT_EQ(none["next"], 2);

    // The module's numbering restarted: a reader past the newest number starts again at 0.
    server_->on_log(entry(1, 0, "after reset"));
    json again = parse(client().Get("/api/log?level=1&from=2")->body);
    // An id of 0 after 1 marks the restart. The reader still asks from 2, beyond the newest id 0,
    // and must get the new message alone, without the two from before, and next = 1.
    ASSERT_EQ(again["messages"].size(), 1u) << again.dump();
    EXPECT_EQ(again["messages"][0]["text"], "after reset");
    EXPECT_EQ(again["next"], 1);
}

// Reads one event stream on a thread of its own, collecting what arrives.
class StreamReader {
  public:
    // The thread starts in the constructor's body, once all members exist. Started in the
    // initializer list it could use mu_, cv_ and events_ before they are constructed, since they
    // are declared after thread_.
    explicit StreamReader(int port) : port_(port) {
        thread_ = std::thread([this] { run(); });
    }
    // run looks at stop_ only when bytes arrive, so the join may last until the next write from
    // the server, the end of the stream or the 30 s read timeout.
    ~StreamReader() {
        stop_ = true;
        thread_.join();
    }
    // Waits until `n` snapshot events arrived (or 20 s passed); returns them.
    std::vector<json> snapshots(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        // An ended stream also ends the wait, so a refused or broken stream fails at once instead
        // of after 20 s. The copy returned can therefore hold fewer than n events, or more, and
        // callers check its size.
        cv_.wait_for(lock, 20s, [&] { return events_.size() >= n || ended_; });
        return events_;
    }
    // Returns false if the stream is still open at the limit; a stream that ended earlier gives
    // true without waiting.
    bool wait_end(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }
    std::string content_type() {
        std::lock_guard<std::mutex> lock(mu_);
        return content_type_;
    }

  private:
    void run() {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30s);
        std::string buffer;
        c.Get(
            "/api/events",
            [&](const httplib::Response& r) {
                std::lock_guard<std::mutex> lock(mu_);
                content_type_ = r.get_header_value("Content-Type");
                return true;
            },
            [&](const char* data, size_t len) {
                // Network chunks do not follow event boundaries: one may hold half an event or
                // several. Bytes are collected and cut at each blank line, and an incomplete tail
                // stays in the buffer for the next call.
                buffer.append(data, len);
                for (size_t end = buffer.find("\n\n"); end != std::string::npos;
                     end = buffer.find("\n\n")) {
                    std::string block = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    const std::string kData = "event: snapshot\ndata: ";
                    // Other blocks in the stream are dropped, so the counts in the tests are
                    // counts of snapshots alone.
                    if (block.rfind(kData, 0) == 0) {
                        std::lock_guard<std::mutex> lock(mu_);
                        events_.push_back(parse(block.substr(kData.size())));
                        cv_.notify_all();
                    }
                }
                // Returning false makes httplib abandon the request and close the connection,
                // which is how a reader leaves a stream that has no end of its own.
                return !stop_;
            });
        // Reached whatever ended the request, a failed connection included, so no waiter is left
        // until its time runs out.
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    int port_;
    // Atomic because the destructor sets it without taking mu_ while run reads it on the other
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards events_, content_type_ and ended_; cv_ is notified when a snapshot is added and when
    // the stream ends.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> events_;
    std::string content_type_;
    bool ended_ = false;
};

TEST_F(WebServerTest, StreamsCarryEverySnapshotInOrder) {
    publish(1, {{"LAMP", "0"}});
    StreamReader reader(port_);
    // The reader starts at the newest snapshot; wait for it before publishing more, so that
    // none is published before the reader's stream exists.
    ASSERT_EQ(reader.snapshots(1).size(), 1u);
    for (uint32_t tick = 2; tick <= 5; ++tick) {
        // LAMP follows the parity of the tick, so the last one, tick 5, carries TRUE. It is also
        // forced while GEN.ON_TIME is not, which shows that the flag is kept per variable.
        publish(tick, {{"LAMP", tick % 2 ? "1" : "0"}, {"GEN.ON_TIME", "250ms"}}, {"LAMP"});
    }
    std::vector<json> got = reader.snapshots(5);
    ASSERT_EQ(got.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(got[i]["tick"], i + 1);
    }
    // Tick 5 is stamped 5 * 100000000 ns, which the stream gives as 500 ms.
    EXPECT_EQ(got[4]["stamp"], 500.0) << "the cycle stamp in milliseconds";
    EXPECT_EQ(got[4]["values"], parse(R"({
        "LAMP": {"value": "TRUE", "number": 1.0, "forced": true},
        "GEN.ON_TIME": {"value": "0.250s", "number": 0.25, "forced": false}})"));
    EXPECT_EQ(reader.content_type(), "text/event-stream");
}

TEST_F(WebServerTest, StreamsAreBoundedAndEndWhenTheServerStops) {
    host::WebSettings s = settings_;
    s.max_streams = 2;
    // Replaces the server that SetUp started; the limit of two is small enough to reach with real
    // readers.
    start(s);
    publish(1, {{"LAMP", "0"}});
    // Held by pointer so that this reader can be ended in mid-test while b stays connected.
    auto a = std::make_unique<StreamReader>(port_);
    StreamReader b(port_);
    // Waiting for a first event from both readers proves that both streams hold their places;
    // without it the third request could arrive early and be let in.
    ASSERT_EQ(a->snapshots(1).size(), 1u);
    ASSERT_EQ(b.snapshots(1).size(), 1u);
    EXPECT_EQ(server_->streams(), 2u);

    // A plain Get is enough, because a refusal is an ordinary reply that ends; an accepted stream
    // would keep it waiting.
    httplib::Result third = client().Get("/api/events");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 503) << third->body;

    // A stream that ends frees its place (its end is seen at its next write).
    a.reset();
    publish(2, {{"LAMP", "1"}});
    // The place is freed on a server thread some time after the write, so the test polls for up to
    // 200 * 50 ms = 10 s instead of expecting it at once.
    for (int i = 0; i < 200 && server_->streams() > 1; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(server_->streams(), 1u);
    StreamReader c(port_);
    // No new publish is needed: a stream starts at the newest snapshot, so this reader gets tick 2
    // straight away.
    EXPECT_EQ(c.snapshots(1).size(), 1u) << "the freed place was not given to a new stream";

    // Called while both readers are still connected, since ending them is what is under test.
    // TearDown calls stop once more on the same server, so a second call has to be harmless.
    server_->stop();
    EXPECT_TRUE(b.wait_end(20s)) << "a stream outlived the server";
    EXPECT_TRUE(c.wait_end(20s)) << "a stream outlived the server";
}

}  // namespace
