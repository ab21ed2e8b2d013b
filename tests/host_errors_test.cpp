// host_errors_test.cpp - bad input to metronome: each gets one clear line on stderr and a
// non-zero exit status, before anything is started, so the state directory stays as it was.
#include <gtest/gtest.h>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::Outcome;
using host_test::read_file;
using host_test::run;
using host_test::write_file;

struct BadInput {
    const char* name;
    std::vector<std::string> args;  // "@DIR" is replaced by the test's directory
    const char* message;            // part of the one line on stderr
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class HostErrors : public ::testing::TestWithParam<BadInput> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

TEST_P(HostErrors, RefusedWithOneLine) {
    const BadInput& c = GetParam();
    const std::string pydemo = METRONOME_PYDEMO;
    // A state directory holding a retain file that must survive the refused run untouched.
    host_test::fs::create_directories("st");
    const std::string retain = std::string("keep\0me", 7);
    write_file("st/retain_buffer_file", retain);
    write_file("not_a_module.so", "this is text, not a shared library\n");
    write_file("a_file", "x");

    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "@PYDEMO") {
            args.push_back(pydemo);
        } else if (a == "@STUB") {
            args.push_back(METRONOME_STUB_MODULE);
        } else {
            args.push_back(a);
        }
    }
    Outcome o = run(args, 30);
    EXPECT_NE(o.status, 0) << "accepted; stdout: " << o.out;
    EXPECT_NE(o.status, -1) << "did not end";
    EXPECT_NE(o.err.find(c.message), std::string::npos)
        << "expected '" << c.message << "' in stderr: " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "not one line: " << o.err;
    EXPECT_EQ(o.out, "") << "nothing should run";
    EXPECT_EQ(read_file("st/retain_buffer_file"), retain) << "the state directory was touched";
    EXPECT_FALSE(host_test::fs::exists("st/retain_buffer_file.bak"));
}

std::vector<std::string> run_args(std::initializer_list<std::string> extra) {
    std::vector<std::string> a = {"run", "--state", "st", "--for", "1s"};
    a.insert(a.end(), extra);
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostErrors,
    ::testing::Values(
        BadInput{"missing_module", run_args({"--module", "/nonexistent/libnothing.so"}),
                 "cannot load module: /nonexistent/libnothing.so"},
        BadInput{"not_a_module", run_args({"--module", "not_a_module.so"}), "cannot load module: "},
        BadInput{"module_without_exports", run_args({"--module", "@STUB"}),
                 "lacks the exports stopPLC, RegisterDebugVariable"},
        BadInput{"unknown_trace", run_args({"--trace", "LAMP,NOPE"}), "unknown variable 'NOPE'"},
        BadInput{"unknown_force", run_args({"--force", "LAMPS=1"}), "unknown variable 'LAMPS'"},
        BadInput{"force_without_value", run_args({"--force", "LAMP"}), "'LAMP' is not NAME=VALUE"},
        BadInput{"bool_out_of_range", run_args({"--force", "BUTTON=2"}),
                 "'2' is not a BOOL for BUTTON"},
        BadInput{"bool_word", run_args({"--force", "BUTTON=yes"}), "'yes' is not a BOOL"},
        BadInput{"sint_too_big", run_args({"--force", "GEN.ON_TIMER.PHASE=128"}),
                 "'128' does not fit GEN.ON_TIMER.PHASE (SINT): expected an integer from -128 to "
                 "127"},
        BadInput{"sint_too_small", run_args({"--force", "GEN.ON_TIMER.PHASE=-129"}),
                 "'-129' does not fit GEN.ON_TIMER.PHASE (SINT)"},
        BadInput{"sint_not_a_number", run_args({"--force", "GEN.ON_TIMER.PHASE=1.5"}),
                 "'1.5' does not fit"},
        BadInput{"uint_too_big",
                 {"run", "--state", "st", "--module", "@PYDEMO", "--force", "GEAR_RATIO=65536"},
                 "'65536' does not fit GEAR_RATIO (UINT): expected an integer from 0 to 65535"},
        BadInput{"uint_negative",
                 {"run", "--state", "st", "--module", "@PYDEMO", "--force", "GEAR_RATIO=-1"},
                 "'-1' does not fit GEAR_RATIO (UINT)"},
        BadInput{"time_without_unit", run_args({"--force", "GEN.ON_TIME=4"}),
                 "'4' is not a TIME for GEN.ON_TIME"},
        BadInput{"time_bad_unit", run_args({"--force", "GEN.ON_TIME=4x"}), "'4x' is not a TIME"},
        BadInput{"id_not_hex", run_args({"--id", "4D4G"}), "is not hexadecimal"},
        BadInput{"id_odd_length", run_args({"--id", "4D4"}), "even number of hex digits"},
        BadInput{"id_empty", run_args({"--id", ""}), "even number of hex digits"},
        BadInput{"state_under_a_file",
                 {"run", "--state", "a_file/state", "--for", "1s"},
                 "state directory a_file/state cannot be created"},
        BadInput{"bad_duration",
                 {"run", "--state", "st", "--for", "12x"},
                 "--for '12x' is not a duration"},
        BadInput{"bad_press", run_args({"--press", "soon"}), "--press 'soon' is not a time"},
        BadInput{"press_without_button",
                 {"run", "--state", "st", "--module", "@PYDEMO", "--press", "1"},
                 "--press needs a BUTTON variable"},
        BadInput{"unknown_option", run_args({"--colour"}), "--colour"},
        BadInput{"no_command", {}, "A subcommand is required"},
        BadInput{"retain_missing_file", {"retain", "st/nothing"}, "cannot read retain file"},
        BadInput{"retain_bad_id",
                 {"retain", "st/retain_buffer_file", "--id", "XY"},
                 "is not hexadecimal"},
        BadInput{"vars_without_row_list",
                 {"vars", "--module", "/nonexistent/lib.so"},
                 "cannot read the row list /nonexistent/lib.so.rows.tsv"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
