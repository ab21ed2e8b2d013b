// host_session_parts_test.cpp - the session's parts on their own: the journal's file stays
// bounded and keeps every entry of its last two files, its counts are by origin and action; the
// trend's history keeps a short BOOL pulse and thins a fast number to its spacing, within its
// bound; the pipe's --every keeps no pulse from the output and gives each change its own tick.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control_module.h"
#include "session/journal.h"
#include "test_support.h"
#include "view/change_printer.h"
#include "web/trend_history.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_in(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

host::JournalEntry entry(host::OriginKind kind, const char* action, int n) {
    host::JournalEntry e;
    e.wall_ns = 1798880000000000000 + n * 1000000LL;
    e.tick = static_cast<uint32_t>(n);
    e.origin = {kind, kind == host::OriginKind::Web ? "127.0.0.1:40112" : ""};
    e.action = action;
    e.path = "GEN.ON_TIME";
    e.before = "4.000s";
    e.after = std::to_string(n) + ".000s";
    return e;
}

TEST(Journal, FileRotatesAtItsBoundAndKeepsTheNewestEntries) {
    testing_support::ScopedWorkDir dir;
    const fs::path path = dir.path() / "journal.log";
    host::Journal journal;
    std::string error;
    ASSERT_TRUE(journal.open_file(path.string(), 2000, error)) << error;
    for (int n = 1; n <= 100; ++n) {
        journal.add(entry(host::OriginKind::Web, "force", n));
        if (n % 7 == 0) {
            ASSERT_TRUE(journal.write_pending(error)) << error;
        }
    }
    ASSERT_TRUE(journal.write_pending(error)) << error;
    journal.close_file();
    EXPECT_LE(fs::file_size(path), 2000u);
    EXPECT_LE(fs::file_size(path.string() + ".1"), 2000u);
    std::vector<std::string> current = lines_in(path);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(),
              "2027-01-02T08:53:20.100Z tick=100 web 127.0.0.1:40112 force "
              "GEN.ON_TIME 4.000s -> 100.000s");
    // The two files hold the newest entries without a gap: the older file's last is followed by
    // the current one's first.
    std::vector<std::string> older = lines_in(path.string() + ".1");
    ASSERT_FALSE(older.empty());
    auto tick_of = [](const std::string& l) { return std::stoi(l.substr(l.find("tick=") + 5)); };
    EXPECT_EQ(tick_of(older.back()) + 1, tick_of(current.front()));
    EXPECT_EQ(journal.count("force"), 100u);
}

TEST(Journal, CountsByOriginAndActionAndServesTheNewest) {
    host::Journal journal(3);
    journal.add(entry(host::OriginKind::CommandLine, "force", 1));
    journal.add(entry(host::OriginKind::Web, "write", 2));
    journal.add(entry(host::OriginKind::Modbus, "write", 3));
    journal.add(entry(host::OriginKind::Terminal, "release", 4));
    journal.add(entry(host::OriginKind::Web, "press", 5));
    auto counts = journal.by_origin();
    EXPECT_EQ(counts[static_cast<size_t>(host::OriginKind::CommandLine)], 1u);
    EXPECT_EQ(counts[static_cast<size_t>(host::OriginKind::Web)], 2u);
    EXPECT_EQ(counts[static_cast<size_t>(host::OriginKind::Modbus)], 1u);
    EXPECT_EQ(counts[static_cast<size_t>(host::OriginKind::Terminal)], 1u);
    EXPECT_EQ(journal.count("write"), 2u);
    EXPECT_EQ(journal.count("watch"), 0u);
    // Only the newest 3 are kept in memory, numbered on.
    std::vector<host::JournalEntry> kept = journal.since(0);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.front().seq, 3u);
    EXPECT_EQ(journal.since(4).size(), 1u);
    EXPECT_EQ(journal.last_seq(), 5u);
}

// A BOOL and a TIME row, as a module's row list gives them.
struct Rows {
    host::RowList list;
    Rows() {
        host::Row b;
        b.index = 0;
        b.path = "BUTTON";
        b.iec_type = "BOOL";
        b.code = CM_TYPE_BOOL;
        host::Row t;
        t.index = 1;
        t.path = "GEN.ON_TIMER.ET";
        t.iec_type = "TIME";
        t.code = CM_TYPE_TIME;
        list.rows = {b, t};
    }
    const host::Row* button() const { return &list.rows[0]; }
    const host::Row* timer() const { return &list.rows[1]; }
};

host::Bytes time_bytes(int64_t ns) {
    host::Bytes b(8);
    std::memcpy(b.data(), &ns, 8);
    return b;
}

TEST(TrendHistory, KeepsAShortPulseAndThinsAFastNumberWithinItsBound) {
    Rows rows;
    host::TrendHistory history(1000000, 500);  // 1 ms periods, 500 samples at most
    const std::vector<const host::Row*> layout{rows.button(), rows.timer()};
    // 2 s of 1 ms snapshots; the timer changes in every one, BUTTON is TRUE for 3 ms at 1.05 s.
    for (int64_t ms = 0; ms < 2000; ++ms) {
        host::Bytes on{static_cast<uint8_t>(ms >= 1050 && ms < 1053 ? 1 : 0)};
        history.add(ms * 1000000, layout, {on, time_bytes(ms * 1000000)});
    }
    // One sample each 100 ms, and one at the pulse's rise and one at its fall.
    EXPECT_EQ(history.size(), 22u);
    nlohmann::json h = nlohmann::json::parse(history.to_json());
    EXPECT_EQ(h["gap_ms"], 1000);  // 3 periods are less than a second
    EXPECT_EQ(h["paths"], nlohmann::json({"BUTTON", "GEN.ON_TIMER.ET"}));
    std::vector<double> high;
    for (const auto& s : h["samples"]) {
        if (s[1] == 1.0) {
            high.push_back(s[0].get<double>());
        }
    }
    EXPECT_EQ(high, std::vector<double>({1050.0}));
    // Past its bound the oldest go.
    for (int64_t ms = 2000; ms < 100000; ms += 100) {
        history.add(ms * 1000000, layout, {host::Bytes{0}, time_bytes(0)});
    }
    EXPECT_EQ(history.size(), 500u);
    h = nlohmann::json::parse(history.to_json());
    EXPECT_GT(h["samples"][0][0].get<double>(), 2000.0);
}

// --every as a table: the BUTTON values of consecutive snapshots, 100 ms apart, and the lines.
struct EveryCase {
    const char* name;
    int64_t every_ms;
    std::vector<int> values;  // BUTTON in snapshot k, at t = k * 0.1 s and tick k
    std::vector<std::string> lines;
};

class Every : public ::testing::TestWithParam<EveryCase> {};

TEST_P(Every, PrintsEachRowsNewestChangeWithItsOwnTick) {
    const EveryCase& c = GetParam();
    Rows rows;
    host::ChangePrinter printer(c.every_ms * 1000000);
    std::vector<std::string> lines;
    for (size_t k = 0; k < c.values.size(); ++k) {
        host::Snapshot s;
        s.tick = static_cast<uint32_t>(k);
        s.layout = {rows.button()};
        s.entries = {host::Bytes{static_cast<uint8_t>(c.values[k])}};
        printer.on_snapshot(s, 0.1 * static_cast<double>(k), {rows.button()}, lines);
    }
    printer.flush(rows.list, lines);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Every,
    ::testing::Values(EveryCase{"EveryChangeWithoutAnInterval",
                                0,
                                {0, 1, 1, 0},
                                {"t=0.000s tick=0 BUTTON 0", "t=0.100s tick=1 BUTTON 0 -> 1",
                                 "t=0.300s tick=3 BUTTON 1 -> 0"}},
                      // A 300 ms pulse inside a 1 s interval: the fall is printed with its own tick
                      // once the interval has passed, with the rise counted as held back.
                      EveryCase{"APulseInsideTheInterval",
                                1000,
                                {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0},
                                {"t=0.000s tick=0 BUTTON 0",
                                 "t=0.600s tick=6 BUTTON 1 -> 0 (1 earlier change held back)"}},
                      // Held back at the end of the run: printed then.
                      EveryCase{"HeldAtTheEnd",
                                1000,
                                {0, 1, 0, 1},
                                {"t=0.000s tick=0 BUTTON 0",
                                 "t=0.300s tick=3 BUTTON 0 -> 1 (2 earlier changes held back)"}},
                      // A change after the interval has passed is printed at once.
                      EveryCase{"AChangeAfterTheInterval",
                                200,
                                {0, 0, 0, 1, 1, 1, 0},
                                {"t=0.000s tick=0 BUTTON 0", "t=0.300s tick=3 BUTTON 0 -> 1",
                                 "t=0.600s tick=6 BUTTON 1 -> 0"}}),
    [](const ::testing::TestParamInfo<EveryCase>& info) { return std::string(info.param.name); });

}  // namespace
