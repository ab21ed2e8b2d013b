// host_state_test.cpp - the state directory of `metronome run`: one run at a time holds it,
// retain files of another program or module are never replaced by defaults unless asked, each
// module has a directory of its own by default, a run stopped by a closed terminal saves what
// it last showed, and an input file whose reads are all interrupted is given up with one line.
#include <gtest/gtest.h>

#include <csignal>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::Outcome;
using host_test::Process;
using host_test::read_text;
using host_test::run;
namespace fs = host_test::fs;

const std::string kCounter = METRONOME_COUNTER_MODULE;

// The value of `name` in a `metronome retain` report ("  row 0    COUNT   UINT   509").
long retained_value(const std::string& report, const std::string& name) {
    for (const std::string& line : host_test::lines_of(report)) {
        std::vector<std::string> w = host_test::words_of(line);
        if (w.size() == 5 && w[0] == "row" && w[2] == name) {
            return std::stol(w[4]);
        }
    }
    return -1;
}

// Waits until the process has printed `text`; false after `seconds`.
bool wait_for_output(const Process& p, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (p.out_so_far().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class HostState : public ::testing::Test {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// ---- One run at a time ---------------------------------------------------------------------

// Two counter runs started together, again and again: one runs, the other is refused at once
// naming the first one's process, and the file left behind is always whole.
TEST_F(HostState, TwoRunsStartedTogetherNeverShareTheFiles) {
    const std::vector<std::string> args = {"run",     "--module", kCounter, "--trace", "COUNT",
                                           "--state", "st",       "--for",  "800ms"};
    for (int round = 0; round < 6; ++round) {
        Process a(METRONOME_PROGRAM, args);
        Process b(METRONOME_PROGRAM, args);
        Outcome oa = a.wait(std::chrono::seconds(60));
        Outcome ob = b.wait(std::chrono::seconds(60));
        ASSERT_TRUE((oa.status == 0 && ob.status == 2) || (oa.status == 2 && ob.status == 0))
            << "round " << round << ": statuses " << oa.status << " and " << ob.status << "\n"
            << oa.err << ob.err;
        const Outcome& refused = oa.status == 2 ? oa : ob;
        pid_t winner = oa.status == 2 ? b.pid() : a.pid();
        EXPECT_EQ(refused.err, "metronome: state directory st is in use by process " +
                                   std::to_string(winner) + "\n");
        EXPECT_EQ(refused.out, "");
        Outcome d = run({"retain", "st/retain_buffer_file", "--module", kCounter});
        ASSERT_EQ(d.status, 0) << "round " << round << ":\n" << d.out << d.err;
    }
}

// A run that is killed outright leaves the lock behind it released: the system drops it with
// the process, so the next run starts (and restores the killed run's last save).
TEST_F(HostState, LockDiesWithTheProcess) {
    Process a(METRONOME_PROGRAM,
              {"run", "--module", kCounter, "--trace", "COUNT", "--state", "st"});
    ASSERT_TRUE(wait_for_output(a, "COUNT", 20)) << "the first run did not start";
    Outcome second = run({"run", "--module", kCounter, "--state", "st", "--for", "200ms"});
    EXPECT_EQ(second.status, 2) << second.out;
    EXPECT_NE(second.err.find("is in use by process " + std::to_string(a.pid())), std::string::npos)
        << second.err;
    // A periodic save that the decoder accepts, then the kill.
    bool saved = false;
    for (int i = 0; i < 100 && !saved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        saved = run({"retain", "st/retain_buffer_file", "--module", kCounter}).status == 0;
    }
    ASSERT_TRUE(saved) << "no valid save appeared";
    a.signal(SIGKILL);
    a.wait(std::chrono::seconds(30));
    // A bare number is seconds, as for every duration option.
    Outcome third =
        run({"run", "--module", kCounter, "--trace", "COUNT", "--state", "st", "--for", "0.3"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(third.out.find("RETAIN memory invalid"), std::string::npos)
        << "the killed run's save was not restored:\n"
        << third.out;
}

// ---- Retain files of another program or module ---------------------------------------------

struct ForeignCase {
    const char* name;
    std::vector<std::string> second_run;  // started in the counter's state directory
    std::string message;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.name;
}

class HostStateForeign : public ::testing::TestWithParam<ForeignCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

TEST_P(HostStateForeign, RunIsRefusedAndTheFilesStay) {
    const ForeignCase& c = GetParam();
    Outcome first =
        run({"run", "--module", kCounter, "--trace", "COUNT", "--state", "st", "--for", "1500ms"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string main_file = read_text("st/retain_buffer_file");
    const std::string backup = read_text("st/retain_buffer_file.bak");
    ASSERT_FALSE(main_file.empty());

    std::vector<std::string> args = c.second_run;
    args.insert(args.end(), {"--state", "st", "--for", "300ms"});
    Outcome second = run(args);
    EXPECT_EQ(second.status, 2) << second.out;
    EXPECT_EQ(second.err, "metronome: " + c.message + "\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(read_text("st/retain_buffer_file"), main_file);
    EXPECT_EQ(read_text("st/retain_buffer_file.bak"), backup);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStateForeign,
    ::testing::Values(
        ForeignCase{"other_id",
                    {"run", "--module", kCounter, "--id", "00"},
                    "state directory st holds the retain file retain_buffer_file of another "
                    "program (program id 4D45545231, 133 bytes of retained values; this one is "
                    "00, 133 bytes): start with --id 4D45545231, choose another --state, or give "
                    "--discard-retain to move the files aside and start from the initial values"},
        ForeignCase{"other_module",
                    {"run"},
                    "state directory st holds the retain file retain_buffer_file of another "
                    "program (program id 4D45545231, 133 bytes of retained values; this one is "
                    "4D45545231, 2 bytes): choose another --state, or give --discard-retain to "
                    "move the files aside and start from the initial values"}),
    [](const auto& info) { return std::string(info.param.name); });

// --discard-retain moves both files aside under time-stamped names, says where, and the run
// starts from the initial values and leaves a file of its own.
TEST_F(HostState, DiscardMovesTheFilesAside) {
    Outcome first =
        run({"run", "--module", kCounter, "--trace", "COUNT", "--state", "st", "--for", "1500ms"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string old_main = read_text("st/retain_buffer_file");
    Outcome second = run({"run", "--discard-retain", "--state", "st", "--for", "1200ms"});
    ASSERT_EQ(second.status, 0) << second.err;
    std::string err = second.err;
    const std::string moved = "moved st/retain_buffer_file aside to ";
    size_t at = err.find(moved);
    ASSERT_NE(at, std::string::npos) << err;
    std::string aside = err.substr(at + moved.size(), err.find('\n', at) - at - moved.size());
    const std::string stamped = "st/retain_buffer_file.discarded-";
    ASSERT_EQ(aside.rfind(stamped, 0), 0u) << aside;
    EXPECT_EQ(aside.find_first_not_of("0123456789-", stamped.size()), std::string::npos) << aside;
    EXPECT_EQ(read_text(aside), old_main);
    EXPECT_NE(err.find("moved st/retain_buffer_file.bak aside to "
                       "st/retain_buffer_file.bak.discarded-"),
              std::string::npos)
        << err;
    EXPECT_NE(second.out.find("RETAIN memory invalid - defaults used"), std::string::npos);
    EXPECT_EQ(run({"retain", "st/retain_buffer_file"}).status, 0);
}

// Without --state each module keeps its files in a directory named after it.
TEST_F(HostState, EachModuleHasItsOwnDefaultDirectory) {
    ASSERT_EQ(run({"run", "--module", kCounter, "--trace", "COUNT", "--for", "1200ms"}).status, 0);
    ASSERT_EQ(run({"run", "--for", "1200ms"}).status, 0);
    const std::string counter_dir = "state/" + fs::path(kCounter).stem().string();
    EXPECT_EQ(run({"retain", counter_dir + "/retain_buffer_file", "--module", kCounter}).status, 0);
    EXPECT_EQ(run({"retain", "state/libcontrol_module/retain_buffer_file"}).status, 0);
}

// ---- Stopped by a signal -------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class HostStateSignal : public ::testing::TestWithParam<SignalCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// The counter changes COUNT every millisecond: the saved value is at least the last one shown,
// so the final save came after it.
TEST_P(HostStateSignal, FinalSaveHoldsWhatWasShown) {
    Process p(METRONOME_PROGRAM,
              {"run", "--module", kCounter, "--trace", "COUNT", "--state", "st"});
    ASSERT_TRUE(wait_for_output(p, "COUNT", 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    p.signal(GetParam().signal);
    Outcome o = p.wait(std::chrono::seconds(30));
    ASSERT_EQ(o.status, 0) << o.err;
    long shown = -1;
    for (const host_test::ChangeLine& ch : host_test::changes_of(o.out)) {
        if (ch.path == "COUNT") {
            shown = std::stol(ch.to);
        }
    }
    Outcome d = run({"retain", "st/retain_buffer_file", "--module", kCounter});
    ASSERT_EQ(d.status, 0) << d.out;
    long saved = retained_value(d.out, "COUNT");
    EXPECT_GE(saved, shown) << "the file holds an older value than the screen showed";
    EXPECT_GT(shown, 100);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStateSignal,
                         ::testing::Values(SignalCase{"hangup", SIGHUP},
                                           SignalCase{"interrupt", SIGINT},
                                           SignalCase{"terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A module copied without its row list --------------------------------------------------

// It runs with row numbers as names, and says what the missing file is and where it comes from.
TEST_F(HostState, ModuleWithoutItsRowListRunsWithRowNumbers) {
    fs::copy_file(METRONOME_MODULE, "bare.so");
    // Row 38 is BUTTON, row 39 LAMP: held TRUE from the first cycle, the button starts the wave.
    Outcome o = run({"run", "--module", "bare.so", "--trace", "39", "--force", "38=1", "--state",
                     "st", "--for", "1500ms"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("bare.so.rows.tsv: the build writes it beside each module from the "
                         "application's debug_rows.def"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.out.find(" 39 1\n"), std::string::npos) << o.out;
}

// ---- Input files whose every read is interrupted --------------------------------------------

struct InterruptedCase {
    const char* name;
    std::string file;  // every read of it fails with EINTR (strace -P)
    std::vector<std::string> args;
    int status;
    std::string start, end;  // of the one line on standard error (a path between them)
};

void PrintTo(const InterruptedCase& c, std::ostream* os) {
    *os << c.name;
}

class HostStateInterrupted : public ::testing::TestWithParam<InterruptedCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// strace interrupts every read of one file the host reads: the host tries it a few times, then
// gives up with one line and goes on where it can (the retain file is left to the module's
// restore) or exits 2 before the module starts (the row list, a Modbus map). It never retries
// for ever.
TEST_P(HostStateInterrupted, GivesUpWithOneLine) {
    const InterruptedCase& c = GetParam();
    if (!host_test::has_program("strace")) {
        GTEST_SKIP() << "strace is not installed";
    }
    Outcome saved = run({"run", "--module", kCounter, "--state", "st", "--for", "1200ms"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    host_test::write_text("map.csv", "path,table,address\nCOUNT,holding,0\n");

    // LeakSanitizer cannot run in a traced process (the sanitizer build): the host runs without
    // it here, its other checks on.
    std::vector<std::string> args = {"-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "inject=read:error=EINTR:when=1+",
                                     "-E",
                                     "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                                     "-P",
                                     c.file,
                                     METRONOME_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = Process("/usr/bin/strace", args).wait(std::chrono::seconds(60));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_NE(o.status, -1) << "still retrying after 60 s";
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(o.status, c.status) << o.err;
    std::vector<std::string> lines = host_test::lines_of(o.err);
    std::erase_if(lines, [](const std::string& l) {
        return l.find("strace: Requested path") != std::string::npos;
    });
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_TRUE(lines[0].starts_with(c.start) && lines[0].ends_with(c.end)) << lines[0];
    if (c.status == 0) {
        EXPECT_NE(o.out.find("summary: "), std::string::npos) << o.out;
    }
}

const std::string kGaveUp = "Interrupted system call (interrupted 4 times, given up)";

INSTANTIATE_TEST_SUITE_P(
    Files, HostStateInterrupted,
    ::testing::Values(
        InterruptedCase{"retain_file_at_start",
                        "st/retain_buffer_file",
                        {"run", "--module", kCounter, "--state", "st", "--for", "500ms"},
                        0,
                        "metronome: cannot read ",
                        "st/retain_buffer_file: " + kGaveUp + "; left to the module's restore"},
        InterruptedCase{"retain_command",
                        "st/retain_buffer_file",
                        {"retain", "st/retain_buffer_file", "--module", kCounter},
                        2,
                        "metronome: cannot read ",
                        "st/retain_buffer_file: " + kGaveUp},
        InterruptedCase{"row_list",
                        kCounter + ".rows.tsv",
                        {"run", "--module", kCounter, "--state", "st", "--for", "500ms"},
                        2,
                        "metronome: cannot read the row list: cannot read ",
                        ".rows.tsv: " + kGaveUp},
        InterruptedCase{"modbus_map",
                        "map.csv",
                        {"run", "--module", kCounter, "--state", "st", "--for", "500ms", "--modbus",
                         "0", "--modbus-map", "map.csv"},
                        2,
                        "metronome: cannot read the Modbus map: cannot read ",
                        "map.csv: " + kGaveUp}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
