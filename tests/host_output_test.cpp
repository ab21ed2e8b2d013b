// host_output_test.cpp - what `metronome run` writes for others to read: a dump that survives a
// killed run, TIME as seconds, the CSV recording, the pipe's lines (in the order traced, a press
// and its release, sampled with --every), the command line's one-shot write, the summary, and
// the machine-readable row list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <optional>
#include <sstream>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::ChangeLine;
using host_test::changes_of;
using host_test::lines_of;
using host_test::Outcome;
using host_test::Process;
using host_test::read_text;
using host_test::read_vcd;
using host_test::run;
using host_test::run_until;
using host_test::Vcd;
using host_test::words_of;

// Splits a CSV line without quoted fields.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) {
        out.push_back(f);
    }
    return out;
}

bool is_number(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

// The latest time at which the dump records any change.
int64_t last_time(const Vcd& vcd) {
    int64_t t = -1;
    for (const auto& [name, list] : vcd.changes) {
        for (const auto& change : list) {
            t = std::max(t, change.first);
        }
    }
    return t;
}

// The pipe shows a change of `path` to a value that passes `ok` (a TIME's value in seconds).
bool shows(const std::string& out, const std::string& path,
           const std::function<bool(double, long)>& ok) {
    for (const ChangeLine& c : changes_of(out)) {
        if (c.path == path && ok(std::strtod(c.to.c_str(), nullptr), c.tick)) {
            return true;
        }
    }
    return false;
}

class HostOutput : public ::testing::Test {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// ---- A dump that outlives its run ----------------------------------------------------------

struct EndCase {
    const char* name;
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class HostDumpEnd : public ::testing::TestWithParam<EndCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// Killed or hung up once a run pressed at 0.2 s has shown 2.5 s of its wave (and a second more
// for the flush, due every 100 ms): the dump reads back, shows the rise of LAMP, and holds
// changes from at least 2.5 s in.
TEST_P(HostDumpEnd, DumpIsReadableUpToTheEnd) {
    Process p(METRONOME_PROGRAM, {"run", "--press", "0.2", "--vcd", "end.vcd", "--state", "st"});
    bool shown = false;
    for (int i = 0; i < 1500 && !shown; ++i) {
        std::vector<ChangeLine> changes = changes_of(p.out_so_far());
        shown = !changes.empty() && changes.back().t >= 2.5;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(shown) << p.out_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    p.signal(GetParam().signal);
    Outcome o = p.wait(std::chrono::seconds(30));
    Vcd vcd = read_vcd("end.vcd");
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    EXPECT_GE(vcd.first("LAMP", "1"), 0) << read_text("end.vcd");
    EXPECT_GE(last_time(vcd), 2500) << read_text("end.vcd");
}

INSTANTIATE_TEST_SUITE_P(Ends, HostDumpEnd,
                         ::testing::Values(EndCase{"killed", SIGKILL}, EndCase{"hung_up", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// TIME is a real number of seconds: the timers' elapsed times run up in steps of 0.1 s. The run
// lasts until the pipe has shown one below a second (a cycle held up for a second after the
// press, as under ThreadSanitizer, passes over the on-timer's; the off-timer's come later).
TEST_F(HostOutput, DumpHoldsTimeAsSeconds) {
    auto under_one = [](double v, long) { return v > 0.05 && v < 1.0; };
    Outcome o = run_until({"run", "--press", "0.2", "--vcd", "t.vcd", "--state", "st"},
                          [&](const std::string& out) {
                              return shows(out, "GEN.ON_TIMER.ET", under_one) ||
                                     shows(out, "GEN.OFF_TIMER.ET", under_one);
                          });
    ASSERT_EQ(o.status, 0) << o.err;
    std::string text = read_text("t.vcd");
    EXPECT_NE(text.find("$var real 64 "), std::string::npos) << text;
    bool below_a_second = false;
    for (const std::string& l : lines_of(text)) {
        double v = l.size() > 1 && l[0] == 'r' ? std::strtod(l.c_str() + 1, nullptr) : 0;
        below_a_second = below_a_second || (v > 0.05 && v < 1.0);
    }
    EXPECT_TRUE(below_a_second) << "no TIME value in seconds below 1 s:\n" << text;
}

// An existing file is replaced only when asked.
TEST_F(HostOutput, ExistingRecordingNeedsForceOverwrite) {
    host_test::write_text("old.vcd", "an earlier recording\n");
    EXPECT_EQ(run({"run", "--vcd", "old.vcd", "--state", "st", "--for", "300ms"}).status, 2);
    EXPECT_EQ(read_text("old.vcd"), "an earlier recording\n");
    Outcome o =
        run({"run", "--vcd", "old.vcd", "--force-overwrite", "--state", "st", "--for", "300ms"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_vcd("old.vcd").error.empty());
    EXPECT_NE(read_text("old.vcd").find("$enddefinitions"), std::string::npos);
}

// ---- CSV -----------------------------------------------------------------------------------

// One line per snapshot, columns in the order traced, TIME in seconds, the press visible. The run
// lasts until the on-timer has run for over a second in at least 12 cycles; a cycle held up
// (the cycle monitor's lateness and execution maxima) lets it run on that much further.
TEST_F(HostOutput, CsvHasOneLinePerSnapshot) {
    Outcome o = run_until({"run", "--trace", "LAMP,GEN.ON_TIMER.ET,button", "--press", "0.3",
                           "--csv", "w.csv", "--state", "st"},
                          [](const std::string& out) {
                              return shows(out, "GEN.ON_TIMER.ET", [](double v, long tick) {
                                  return v > 1.0 && tick >= 12;
                              });
                          });
    ASSERT_EQ(o.status, 0) << o.err;
    const host_test::CycleLine cycles = host_test::cycle_line(o.out);
    ASSERT_TRUE(cycles.found) << o.out;
    const double held_s = (cycles.lateness[2] + cycles.exec[2]) / 1e6;
    std::vector<std::string> lines = lines_of(read_text("w.csv"));
    ASSERT_GE(lines.size(), 12u) << read_text("w.csv");
    EXPECT_EQ(lines[0], "t,tick,LAMP,GEN.ON_TIMER.ET,BUTTON");
    long previous_tick = -1;
    bool lamp_on = false, button_on = false;
    double largest_et = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = fields_of(lines[i]);
        ASSERT_EQ(f.size(), 5u) << "line " << i << ": " << lines[i];
        EXPECT_EQ(f[0].size() - f[0].find('.'), 4u) << "t to the millisecond: " << lines[i];
        ASSERT_TRUE(is_number(f[0]) && host_test::all_digits(f[1]) && is_number(f[3]))
            << "line " << i << ": " << lines[i];
        EXPECT_TRUE((f[2] == "0" || f[2] == "1") && (f[4] == "0" || f[4] == "1")) << lines[i];
        long tick = std::stol(f[1]);
        EXPECT_GT(tick, previous_tick) << "line " << i;
        previous_tick = tick;
        lamp_on = lamp_on || f[2] == "1";
        button_on = button_on || f[4] == "1";
        largest_et = std::max(largest_et, std::stod(f[3]));
    }
    EXPECT_TRUE(lamp_on);
    EXPECT_TRUE(button_on);
    EXPECT_GT(largest_et, 1.0) << "the on-timer ran for over a second";
    EXPECT_LT(largest_et, 2.0 + held_s);
}

// ---- The pipe ------------------------------------------------------------------------------

struct TraceCase {
    const char* name;
    std::string trace;
    std::vector<std::string> first_lines;  // the paths of the first snapshot's lines, in order
};

void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << c.name;
}

class HostTraceSelection : public ::testing::TestWithParam<TraceCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

TEST_P(HostTraceSelection, LinesFollowTheListGiven) {
    const TraceCase& c = GetParam();
    Outcome o = run({"run", "--trace", c.trace, "--state", "st", "--for", "600ms"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> got;
    std::vector<ChangeLine> changes = changes_of(o.out);
    for (const ChangeLine& ch : changes) {
        if (ch.tick == changes.front().tick && ch.from.empty()) {
            got.push_back(ch.path);
        }
    }
    EXPECT_EQ(got, c.first_lines) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HostTraceSelection,
    ::testing::Values(
        TraceCase{"order_given", "LAMP,BUTTON", {"LAMP", "BUTTON"}},
        TraceCase{"any_case_and_spaces", "lamp, gen.running", {"LAMP", "GEN.RUNNING"}},
        TraceCase{"pattern",
                  "GEN.ON_TIMER.*",
                  {"GEN.ON_TIMER.EN", "GEN.ON_TIMER.ENO", "GEN.ON_TIMER.IN", "GEN.ON_TIMER.PT",
                   "GEN.ON_TIMER.Q", "GEN.ON_TIMER.ET", "GEN.ON_TIMER.PHASE",
                   "GEN.ON_TIMER.IN_LAST", "GEN.ON_TIMER.NOW", "GEN.ON_TIMER.T_START"}},
        TraceCase{"duplicates_once", "LAMP,lamp,L?MP", {"LAMP"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A press of an untraced BUTTON shows the press and its release, each once.
// The run lasts until the release has shown, and half a second more for a second one to show.
TEST_F(HostOutput, PressOfAnUntracedButtonShowsItsRelease) {
    std::optional<std::chrono::steady_clock::time_point> released_at;
    Outcome o = run_until(
        {"run", "--trace", "LAMP", "--press", "0.3", "--state", "st"}, [&](const std::string& out) {
            if (!released_at && out.find(" BUTTON 1 -> 0") != std::string::npos) {
                released_at = std::chrono::steady_clock::now();
            }
            return released_at &&
                   std::chrono::steady_clock::now() - *released_at > std::chrono::milliseconds(500);
        });
    ASSERT_EQ(o.status, 0) << o.err;
    size_t pressed = 0, released = 0;
    for (const ChangeLine& ch : changes_of(o.out)) {
        if (ch.path == "BUTTON") {
            pressed += ch.from.empty() && ch.to == "1" ? 1 : 0;
            released += ch.from == "1" && ch.to == "0" ? 1 : 0;
        }
    }
    EXPECT_EQ(pressed, 1u) << o.out;
    EXPECT_EQ(released, 1u) << o.out;
}

// --every: the counter changes every millisecond; each of its lines comes at least an interval
// after the one before by the cycle stamps the lines show (the last, printed at the stop,
// aside). The host keeps the interval in those same stamps, so only their rounding to the
// millisecond may make two of them differ by one less.
TEST_F(HostOutput, EverySamplesTheChanges) {
    Outcome o = run({"run", "--module", METRONOME_COUNTER_MODULE, "--trace", "COUNT", "--every",
                     "500ms", "--state", "st", "--for", "2200ms"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<double> times;
    for (const ChangeLine& ch : changes_of(o.out)) {
        if (ch.path == "COUNT") {
            times.push_back(ch.t);
        }
    }
    ASSERT_GE(times.size(), 4u) << o.out;
    EXPECT_LE(times.size(), 7u) << o.out;
    for (size_t i = 1; i + 1 < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.4989) << "lines " << i - 1 << " and " << i << "\n"
                                                   << o.out;
    }
}

// --write: GEN.ON_TIME written to 1 s and released; the wave then stays on for about 1 s, and
// the summary counts the write. The run lasts until LAMP has risen and fallen on the pipe, as
// long as a loaded or instrumented machine takes (ThreadSanitizer can hold the cycle after the
// press for seconds), and is then stopped with SIGINT.
TEST_F(HostOutput, CommandLineWriteHoldsWithoutAForce) {
    Outcome o = run_until(
        {"run", "--write", "GEN.ON_TIME=1s", "--trace", "LAMP,GEN.ON_TIME", "--press", "0.2",
         "--vcd", "w.vcd", "--state", "st"},
        [](const std::string& out) { return out.find(" LAMP 1 -> 0\n") != std::string::npos; });
    ASSERT_EQ(o.status, 0) << o.err;
    Vcd vcd = read_vcd("w.vcd");
    int64_t rise = vcd.first("LAMP", "1");
    int64_t fall = vcd.first("LAMP", "0", rise);
    ASSERT_GE(rise, 0) << o.out;
    ASSERT_GT(fall, rise) << o.out;
    EXPECT_NEAR(static_cast<double>(fall - rise), 1100.0, 300.0);
    EXPECT_NE(o.out.find("GEN.ON_TIME 1.000s\n"), std::string::npos) << o.out;
    // "summary: 3.005 s, 30 ticks, 3 retain saves, 0 forces, 1 writes, 1 presses, 1 log
    // messages (1 WARNING)". The message is the fresh state directory's; a loaded or
    // instrumented machine may add the cycle monitor's overrun warnings, which are counted too.
    std::vector<std::string> lines = lines_of(o.out);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> logged;
    size_t overrun_messages = 0;
    for (const std::string& l : lines) {
        // "t=0.100s tick=1 log WARNING #0: <text>"
        const size_t at = l.find(" log ");
        if (l.rfind("t=", 0) != 0 || at == std::string::npos) {
            continue;
        }
        if (l.find(": Cycle overrun: ", at) != std::string::npos) {
            ++overrun_messages;
        } else {
            logged.push_back(l.substr(at + 1));
        }
    }
    EXPECT_EQ(logged,
              (std::vector<std::string>{"log WARNING #0: RETAIN memory invalid - defaults used"}))
        << o.out;
    const std::string total = std::to_string(1 + overrun_messages);
    std::vector<std::string> w = words_of(lines.back());
    ASSERT_EQ(w.size(), 19u) << lines.back();
    EXPECT_EQ(w[0], "summary:");
    EXPECT_GT(std::stol(w[5]), 0) << "retain saves: " << lines.back();
    EXPECT_EQ(std::vector<std::string>(w.begin() + 8, w.end()),
              (std::vector<std::string>{"0", "forces,", "1", "writes,", "1", "presses,", total,
                                        "log", "messages", "(" + total, "WARNING)"}))
        << lines.back();
}

// ---- Machine-readable lists -----------------------------------------------------------------

TEST_F(HostOutput, VarsJsonHasOneObjectPerRow) {
    Outcome o = run({"vars", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    nlohmann::ordered_json list = nlohmann::ordered_json::parse(o.out, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << o.out;
    ASSERT_EQ(list.size(), 40u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : list[39].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"row", "path", "type", "code", "retained", "modbus"}));
    EXPECT_EQ(list[39]["path"], "LAMP");
    // The 28th BOOL row: the 28th coil of the default Modbus map.
    EXPECT_EQ(list[39]["modbus"].dump(), R"({"table":"coil","address":27,"count":1})");
    EXPECT_EQ(list[39]["row"], 39);
    EXPECT_EQ(list[39]["code"], 15);
    EXPECT_EQ(list[39]["retained"], false);
    size_t retained = 0;
    for (const auto& row : list) {
        retained += row["retained"] == true ? 1 : 0;
    }
    EXPECT_EQ(retained, 2u) << "the two edge memories";
    Outcome v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    std::vector<std::string> w = words_of(v.out);
    ASSERT_EQ(w.size(), 2u) << v.out;
    EXPECT_EQ(w[0], "metronome");
    EXPECT_EQ(std::count(w[1].begin(), w[1].end(), '.'), 2) << v.out;
}

}  // namespace
