// web_fuzz.cpp - the web view's side of HTTP: where the intake finds a request's end, the
// library's parse of that request, and our handlers behind it (the Host, Origin and token
// checks, JSON bodies, values in the command line's grammar, the log query), and the served
// address's grammar.
//
// Input: the bytes of a connection, in which "@T@" stands for the run's token and "@A@" for the
// served authority, so that requests reach past the checks; or "ADDR " and an --http argument.
// Checked: the scan refuses only with 400, 411, 413 or 431 and leaves nothing partial that cannot
// still grow into a request; the library never reads past the end the scan found (a connection
// thread would wait there for the client); every answer is HTTP with a status; a JSON answer
// parses, and a refusal carries its error text; a change reaches the run only from a POST with
// the token, answered 200, once, with a value of the row's size; an address that parses prints
// as an authority that parses back to it and that its own Host and Origin checks accept.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control_module.h"
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_rows.h"
#include "module/values.h"
#include "web/web_guard.h"
#include "web/web_intake.h"
#include "web/web_server.h"

namespace {

using json = nlohmann::json;

host::RowList make_rows() {
    return fuzz::make_rows({{"BUTTON", "BOOL", 15},
                            {"LAMP", "BOOL", 15},
                            {"GEN.ON_TIME", "TIME", 10},
                            {"COUNT", "SINT", 2},
                            {"NAME", "STRING", 16},
                            {"TOTAL", "DINT", 4},
                            {"GAIN", "REAL", 0},
                            {"OPAQUE", "BLOB", 60}});
}

// The run's side: counts the changes that reach it and checks their values.
class Control final : public host::WebControl {
  public:
    bool write(const host::Row& row, host::Bytes v, const std::string&, std::string&) override {
        return value(row, v);
    }
    bool force(const host::Row& row, host::Bytes v, const std::string&, std::string&) override {
        return value(row, v);
    }
    bool release(const host::Row&, const std::string&, std::string&) override { return changed(); }
    bool press(const host::Row&, const std::string&, std::string&) override { return changed(); }
    bool trace(const host::Row&, bool, const std::string&, std::string&) override {
        return changed();
    }
    std::vector<host::JournalEntry> journal(uint64_t) override { return {}; }
    bool cycle_figures(host::CycleFigures& out) override {
        out.stats.cycles = 10;
        return true;
    }
    int changes = 0;

  private:
    bool changed() {
        ++changes;
        return true;
    }
    bool value(const host::Row& row, const host::Bytes& v) {
        FUZZ_CHECK(v.size() == cm_type_size(row.code), "%s given %zu bytes", row.path.c_str(),
                   v.size());
        double number = 0;
        host::value_as_number(row, v, number);
        return changed();
    }
};

struct World {
    host::RowList rows = make_rows();
    Control control;
    host::WebServer server{rows, control,
                           host::WebSettings{.title = "fuzz", .period_ns = 100000000}};
    std::string authority;

    World() {
        host::ServedAddress where;
        std::string error;
        if (!host::parse_served_address("0", where, error) || !server.bind(where, error)) {
            std::fprintf(stderr, "web_fuzz: %s\n", error.c_str());
            std::abort();
        }
        // Never served: streams end at their first wait, since the ring is closed.
        server.stop();
        authority = server.served().authority();
        std::vector<const host::Row*> layout = {&rows.rows[0], &rows.rows[2], &rows.rows[4]};
        host::Bytes text(127, 0);
        text[0] = 3;
        text[1] = 0xFF;  // not UTF-8
        text[2] = 'a';
        text[3] = 'b';
        host::Bytes time(8, 0);
        time[0] = 4;
        server.on_snapshot(7, 700000000, layout, {host::Bytes{1}, time, text}, {0});
        host::LogEntry e;
        e.level = 1;
        e.id = 0;
        e.text = "log \xC3\x28 line";
        server.on_log(e);
    }
};

World& world() {
    static World w;
    return w;
}

void replace_all(std::string& s, const std::string& what, const std::string& with) {
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
        s.replace(p, what.size(), with);
    }
}

void check_address(std::string_view text) {
    host::ServedAddress a;
    std::string error;
    if (!host::parse_served_address(text, a, error)) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        return;
    }
    host::ServedAddress back;
    FUZZ_CHECK(host::parse_served_address(a.authority(), back, error), "%s does not parse back: %s",
               a.authority().c_str(), error.c_str());
    FUZZ_CHECK(back.ip == a.ip && back.port == a.port && back.ipv6 == a.ipv6 &&
                   back.wildcard == a.wildcard && back.loopback == a.loopback,
               "%s parses back as another address", a.authority().c_str());
    FUZZ_CHECK(host::host_allowed(a.authority(), a), "its own Host %s is refused",
               a.authority().c_str());
    FUZZ_CHECK(host::origin_allowed("http://" + a.authority(), a), "its own Origin is refused");
}

void check_answer(const std::string& request, const host::WebServer::Answer& a, int changes) {
    const std::string& out = a.bytes;
    FUZZ_CHECK(out.size() >= 12 && out.compare(0, 9, "HTTP/1.1 ") == 0, "not an HTTP answer: %.40s",
               out.c_str());
    int status = std::atoi(out.c_str() + 9);
    size_t head_end = out.find("\r\n\r\n");
    // A 100 Continue may come first.
    if (status == 100 && head_end != std::string::npos) {
        std::string rest = out.substr(head_end + 4);
        FUZZ_CHECK(rest.compare(0, 9, "HTTP/1.1 ") == 0, "nothing after 100 Continue");
        status = std::atoi(rest.c_str() + 9);
        head_end = out.find("\r\n\r\n", head_end + 4);
    }
    FUZZ_CHECK(status >= 200 && status <= 599 && status != 500, "status %d", status);
    FUZZ_CHECK(head_end != std::string::npos, "answer without the end of its head");
    const std::string head = out.substr(0, head_end);
    const std::string body = out.substr(head_end + 4);
    const bool is_json = head.find("Content-Type: application/json") != std::string::npos;
    const bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
    // A HEAD answer (as the library takes the method) carries no body.
    if (is_json && !chunked && !body.empty()) {
        json j = json::parse(body, nullptr, false);
        FUZZ_CHECK(!j.is_discarded(), "JSON answer does not parse: %.80s", body.c_str());
        if (status != 200) {
            FUZZ_CHECK(j.is_object() && j.contains("error") && j["error"].is_string(),
                       "refusal %d without an error text: %.80s", status, body.c_str());
        }
    }
    FUZZ_CHECK(changes <= 1, "%d changes from one request", changes);
    if (changes == 1) {
        FUZZ_CHECK(request.compare(0, 5, "POST ") == 0, "a change from a request not a POST");
        FUZZ_CHECK(request.find(world().server.token()) != std::string::npos,
                   "a change without the token");
        FUZZ_CHECK(status == 200, "a change answered %d", status);
    }
}

}  // namespace

int web_fuzz_one(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    if (input.compare(0, 5, "ADDR ") == 0) {
        check_address(std::string_view(input).substr(5));
        return 0;
    }
    World& w = world();
    replace_all(input, "@T@", w.server.token());
    replace_all(input, "@A@", w.authority);

    host::IntakeLimits limits;
    host::RequestScan s = host::scan_request(input, limits);
    switch (s.what) {
        case host::RequestScan::What::Refuse:
            FUZZ_CHECK(s.status == 400 || s.status == 411 || s.status == 413 || s.status == 431,
                       "refused with %d", s.status);
            return 0;
        case host::RequestScan::What::Partial:
            FUZZ_CHECK(input.size() <= limits.max_head + limits.max_body, "%zu bytes still partial",
                       input.size());
            return 0;
        case host::RequestScan::What::Whole:
            break;
    }
    FUZZ_CHECK(s.length <= input.size() && s.head_whole, "whole request of %zu in %zu bytes",
               s.length, input.size());
    const std::string request = input.substr(0, s.length);
    const int before = w.control.changes;
    host::WebServer::Answer a = w.server.answer(request);
    FUZZ_CHECK(!a.read_past_end, "the library read past the request's end (%zu bytes, read %zu)",
               request.size(), a.consumed);
    FUZZ_CHECK(a.consumed <= request.size(), "read %zu of %zu", a.consumed, request.size());
    check_answer(request, a, w.control.changes - before);
    return 0;
}

#ifndef METRONOME_FUZZ_ENTRY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return web_fuzz_one(data, size);
}
#endif
