// host_run_test.cpp - `metronome run` end to end: a press starts the wave and the value change
// dump shows it, the dump reads back through an independent VCD reader, the Python blocks of
// the pydemo module get their replies, and log messages are shown once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::read_vcd;
using host_test::run;
using host_test::Vcd;
using host_test::fs::path;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

class HostRun : public ::testing::Test {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// One press at 0.5 s: LAMP rises at the press and falls a little over 4 s later; TIME values
// are recorded as real numbers of seconds, BOOLs as 1-bit wires. A snapshot's time is its
// cycle's stamp, so a cycle that started late or ran long (the cycle monitor's lateness and
// execution maxima) may show a change that much later: the bounds allow that, and no more.
TEST_F(HostRun, PressStartsTheWaveAndTheDumpShowsIt) {
    host_test::Outcome o =
        run({"run", "--for", "12s", "--press", "0.5", "--vcd", "wave.vcd", "--state", "st"}, 90);
    ASSERT_EQ(o.status, 0) << "stderr: " << o.err;
    Vcd vcd = read_vcd("wave.vcd");
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    EXPECT_EQ(vcd.timescale, "1ms");
    EXPECT_EQ(vcd.width["LAMP"], 1u);
    EXPECT_EQ(vcd.width["BUTTON"], 1u);
    EXPECT_EQ(vcd.width["GEN.ON_TIMER.ET"], 64u);

    ASSERT_FALSE(vcd.changes["LAMP"].empty()) << "LAMP has no values in the dump";
    EXPECT_EQ(vcd.changes["LAMP"].front(), std::make_pair(int64_t{0}, std::string("0")))
        << "LAMP should start FALSE at time 0";
    int64_t rise = vcd.first("LAMP", "1");
    ASSERT_GE(rise, 0) << "LAMP never rose";
    int64_t fall = vcd.first("LAMP", "0", rise);
    ASSERT_GE(fall, 0) << "LAMP rose at " << rise << " ms and never fell";
    const host_test::CycleLine cycles = host_test::cycle_line(o.out);
    ASSERT_TRUE(cycles.found) << o.out;
    const double held_ms = (cycles.lateness[2] + cycles.exec[2]) / 1000.0;
    EXPECT_NEAR(static_cast<double>(rise), 500.0, 300.0 + held_ms)
        << "LAMP rose at " << rise << " ms\n"
        << o.out;
    EXPECT_NEAR(static_cast<double>(fall - rise), 4100.0, 300.0 + held_ms)
        << "LAMP was TRUE for " << fall - rise << " ms\n"
        << o.out;
    int64_t button_fall = vcd.first("BUTTON", "0", vcd.first("BUTTON", "1"));
    EXPECT_GE(button_fall - vcd.first("BUTTON", "1"), 100) << "the press was not held";

    // The on-timer's elapsed time just before LAMP fell is about 4 s, a real number of seconds.
    double longest = 0;
    for (const auto& [t, v] : vcd.changes["GEN.ON_TIMER.ET"]) {
        if (t <= fall) {
            longest = std::max(longest, std::stod(v));
        }
    }
    EXPECT_GT(longest, 3.7) << "largest ON_TIMER.ET " << longest << " s";
    EXPECT_LT(longest, 4.4) << "largest ON_TIMER.ET " << longest << " s";

    // The plain form shows each change on a line of its own.
    EXPECT_NE(o.out.find("LAMP 0 -> 1"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("LAMP 1 -> 0"), std::string::npos) << o.out;
    EXPECT_EQ(count_of(o.out, "press BUTTON"), 1u) << o.out;
}

// The dump, converted to FST and back by gtkwave's tools, holds the same value changes.
TEST_F(HostRun, DumpSurvivesTheFstRoundTrip) {
    if (!host_test::has_program("vcd2fst") || !host_test::has_program("fst2vcd")) {
        GTEST_SKIP() << "vcd2fst/fst2vcd (gtkwave) not installed";
    }
    host_test::Outcome o = run({"run", "--for", "3s", "--press", "0.3", "--force", "GEN.ON_TIME=1s",
                                "--vcd", "a.vcd", "--state", "st"},
                               60);
    ASSERT_EQ(o.status, 0) << "stderr: " << o.err;
    ASSERT_EQ(std::system("vcd2fst a.vcd a.fst >vcd2fst.log 2>&1"), 0)
        << host_test::read_text("vcd2fst.log");
    ASSERT_EQ(std::system("fst2vcd -f a.fst -o b.vcd >fst2vcd.log 2>&1"), 0)
        << host_test::read_text("fst2vcd.log");
    Vcd ours = read_vcd("a.vcd");
    Vcd back = read_vcd("b.vcd");
    ASSERT_TRUE(ours.error.empty()) << ours.error;
    ASSERT_TRUE(back.error.empty()) << back.error;
    // A forced ON_TIME of 1 s makes the wave turn within the run: there is something to compare.
    ASSERT_GE(ours.changes["LAMP"].size(), 3u) << host_test::read_text("a.vcd");
    EXPECT_EQ(ours.width, back.width);
    EXPECT_EQ(ours.timescale, back.timescale);
    for (const auto& [name, list] : ours.changes) {
        EXPECT_EQ(list, back.changes[name]) << "changes of " << name << " differ after the trip";
    }
    EXPECT_EQ(ours.changes.size(), back.changes.size());
}

// Log messages: the warning of a fresh state directory appears once, and not on the next run,
// whose retain file is valid.
TEST_F(HostRun, RetainWarningIsShownOnceAndOnlyWhenDue) {
    const std::string warning = "log WARNING #0: RETAIN memory invalid - defaults used";
    host_test::Outcome first = run({"run", "--for", "1500ms", "--state", "st"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(count_of(first.out, warning), 1u) << first.out;
    host_test::Outcome second = run({"run", "--for", "1500ms", "--state", "st"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(count_of(second.out, "RETAIN memory invalid"), 0u) << second.out;
}

// ---- Python through the pydemo module ---------------------------------------------------

struct PythonCase {
    const char* name;
    const char* command;                // forced into EVAL_COMMAND; null: the module's own
    std::vector<std::string> expected;  // lines (parts of) that the output must hold
};

void PrintTo(const PythonCase& c, std::ostream* os) {
    *os << c.name;
}

class HostPython : public ::testing::TestWithParam<PythonCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

TEST_P(HostPython, RepliesReachTheBlocks) {
    const std::string pydemo = METRONOME_PYDEMO;
    const PythonCase& c = GetParam();
    std::vector<std::string> args = {
        "run",     "--module",      pydemo,  "--trace", "EVAL_REPLY,GEAR_REPLY",
        "--force", "POLL_ENABLE=0", "--for", "2500ms",  "--python-timeout",
        "500ms",   "--state",       "st"};
    if (c.command != nullptr) {
        args.push_back("--force");
        args.push_back(std::string("EVAL_COMMAND=") + c.command);
    }
    host_test::Outcome o = run(args, 60);
    ASSERT_EQ(o.status, 0) << "stderr: " << o.err;
    for (const std::string& line : c.expected) {
        EXPECT_NE(o.out.find(line), std::string::npos) << "expected '" << line << "' in:\n"
                                                       << o.out;
    }
    EXPECT_EQ(o.err, "");
}

const std::string k126(126, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostPython,
    ::testing::Values(
        PythonCase{
            "expression",
            nullptr,
            {"python \"6*7\" -> \"42\"", "EVAL_REPLY \"\" -> \"42\"", "GEAR_REPLY \"\" -> \"45\""}},
        PythonCase{"exception",
                   "1/0",
                   {"EVAL_REPLY \"\" -> \"error: ZeroDivisionError: division by zero\""}},
        PythonCase{"statement", "x = 5", {"python \"x = 5\" -> \"\""}},
        PythonCase{"printing",
                   "print('hi')",
                   {"python \"print('hi')\" -> \"None\"", "python printed \"hi\\n\""}},
        PythonCase{"syntax_error", "1 +", {"EVAL_REPLY \"\" -> \"error: SyntaxError: "}},
        PythonCase{"endless_loop",
                   "while True: pass",
                   {"EVAL_REPLY \"\" -> \"error: TimeoutError: evaluation took longer than "
                    "500 ms\""}},
        PythonCase{"long_reply", "'a'*200", {"EVAL_REPLY \"\" -> \"" + k126 + "\"\n"}}),
    [](const ::testing::TestParamInfo<PythonCase>& info) { return std::string(info.param.name); });

// The pydemo LOGGER writes its heartbeat at level 2 every 5 s: shown once, numbered 0.
TEST_F(HostRun, LoggerMessagesAreShownOnceEach) {
    const std::string pydemo = METRONOME_PYDEMO;
    host_test::Outcome o =
        run({"run", "--module", pydemo, "--trace", "BEATS", "--for", "7s", "--state", "st"}, 60);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_of(o.out, "log INFO #0: pydemo heartbeat"), 1u) << o.out;
    EXPECT_EQ(count_of(o.out, "pydemo heartbeat"), 1u) << o.out;
    EXPECT_NE(o.out.find("BEATS 0 -> 1"), std::string::npos) << o.out;
}

}  // namespace
