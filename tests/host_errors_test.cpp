// host_errors_test.cpp - bad input to metronome: each gets one clear line on stderr and a
// non-zero exit status, before anything is started or created, so the working directory and the
// state directory stay as they were.
#include <gtest/gtest.h>

#include <set>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::Outcome;
using host_test::read_text;
using host_test::run;
using host_test::write_text;

// One refused command line, as a row of the table at the end. HostErrors runs each row in a
// directory filled afresh, so a row may name the files that the test body writes there, such as
// old.vcd or bad_map.csv, but nothing that another row leaves behind.
struct BadInput {
    // Becomes the last part of the gtest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // "@DIR" is replaced by the test's directory
    // Searched for as a substring, so a row may leave out what comes before or after it on the
    // line. It should still be long enough to tell this refusal from the others.
    const char* message;            // part of the one line on stderr
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BadInput.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

// gtest builds a new fixture object for each row of the table, so no row sees the files of
// another.
class HostErrors : public ::testing::TestWithParam<BadInput> {
  protected:
    // The relative paths in the test body, in the table and in listing() all count on the current
    // directory being the test's own while this member lives.
    testing_support::ScopedWorkDir dir_;
};

// Every path below the current directory, with the size of each file.
std::set<std::string> listing() {
    // A set, because directory iteration has no fixed order and the test looks entries up by their
    // whole text.
    std::set<std::string> out;
    for (const auto& e : host_test::fs::recursive_directory_iterator(".")) {
        std::string name = e.path().string();
        // Paths with these parts are left out, so that such a file turning up between two listings
        // does not count as something the refused run created.
        if (name.find("stdout-") != std::string::npos ||
            name.find("stderr-") != std::string::npos) {
            continue;
        }
        // The size is part of the entry, so a file that grows or shrinks looks like a new one:
        // old.vcd is listed as "./old.vcd 21", and after one more byte it would be "./old.vcd 22".
        // Directories get no size, as file_size is meant for regular files. A rewrite of equal
        // length does not show here, which is why the retain file is also compared by content.
        out.insert(name + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
    }
    return out;
}

// Fills the directory with everything the rows refer to, lists it, runs the program once, then
// checks the exit status, both output streams and the directory against that list. All the files
// are written for every row, though a row uses few of them.
TEST_P(HostErrors, RefusedWithOneLine) {
    const BadInput& c = GetParam();
    const std::string pydemo = METRONOME_PYDEMO;
    // A state directory holding a retain file that must survive the refused run untouched.
    host_test::fs::create_directories("st");
    // The length is given because the text holds a zero byte: 4 + 1 + 2 = 7 bytes. Built from the
    // literal alone, the string would end at "keep", and the comparison after the run would cover
    // less.
    const std::string retain = std::string("keep\0me", 7);
    write_text("st/retain_buffer_file", retain);
    // This file exists but cannot be loaded as a shared library, a different case from the path in
    // missing_module, where there is no file at all.
    write_text("not_a_module.so", "this is text, not a shared library\n");
    // An ordinary file standing where state_under_a_file needs a directory: a_file/state cannot be
    // made below it.
    write_text("a_file", "x");
    write_text("old.vcd", "an earlier recording\n");
    // A file far larger than any retain file, without taking the space (sparse).
    write_text("big.retain", "");
    // 2^30 bytes, against the 270 that the refusal in retain_of_a_huge_file gives as the most a
    // retain file can have.
    host_test::fs::resize_file("big.retain", uint64_t{1} << 30);
    // Copies of the wave module beside row lists that do not describe it.
    const std::string module = METRONOME_MODULE;
    // A row list is named after its module with ".rows.tsv" added. Each bad list below therefore
    // needs a copy of the module under a name of its own.
    const std::string rows = read_text(module + ".rows.tsv");
    host_test::fs::copy_file(module, "other_rows.so");
    // The list is well formed but has 17 rows where the module's table has 40, so the row count
    // gives it away.
    write_text("other_rows.so.rows.tsv",
               read_text(std::string(METRONOME_COUNTER_MODULE) + ".rows.tsv"));
    host_test::fs::copy_file(module, "short_rows.so");
    // Drops the last row. The search starts just before the final newline and finds the one that
    // ends the row above; the + 1 keeps that newline. With "a\nb\n" (size 4) it starts at 2, finds
    // 1 and keeps "a\n". This relies on the list ending in a newline, and leaves 39 rows of 40.
    write_text("short_rows.so.rows.tsv", rows.substr(0, rows.rfind('\n', rows.size() - 2) + 1));
    host_test::fs::copy_file(module, "retyped_rows.so");
    std::string retyped = rows;
    // The 9 is the length of the text searched for: three tabs, BOOL and 15. Only the first match
    // changes, which is row 0 (GEN.EN) as the expected message says. The list keeps its 40 rows,
    // so only the comparison of types can refuse it. If no row matched, replace would throw and
    // the test would fail here.
    retyped.replace(retyped.find("\tBOOL\t15\t"), 9, "\tDINT\t4\t");
    write_text("retyped_rows.so.rows.tsv", retyped);
    write_text("bad_map.csv", "path,table,address\nNOPE,coil,0\n");
    // Taken after the last file is written and before the program starts; any earlier, and the
    // test's own files would count as created by the run.
    std::set<std::string> before = listing();

    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        // Only an argument that is the whole token is replaced; a token inside a longer argument
        // would reach the program as it stands.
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
    // A status of -1 is non-zero too and would pass the check above, so a run that did not end is
    // told apart from a refusal here.
    EXPECT_NE(o.status, -1) << "did not end";
    EXPECT_NE(o.err.find(c.message), std::string::npos)
        << "expected '" << c.message << "' in stderr: " << o.err;
    // Counts newlines, so the message must end in one, and a second line such as a usage text
    // fails the case.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "not one line: " << o.err;
    EXPECT_EQ(o.out, "") << "nothing should run";
    // Compares all 7 bytes, so a rewrite of the same length, which the listing cannot show, is
    // caught.
    EXPECT_EQ(read_text("st/retain_buffer_file"), retain) << "the state directory was touched";
    EXPECT_FALSE(host_test::fs::exists("st/retain_buffer_file.bak"));
    std::set<std::string> after = listing();
    // Looks for entries that were not there before the run. In vcd_in_a_missing_directory, for
    // example, a state directory made too early would show up as "./fresh".
    for (const std::string& name : after) {
        EXPECT_TRUE(before.count(name)) << "created or changed: " << name;
    }
}

// The usual start of a run, with the row's own options after it. The one second bounds a run that
// is accepted by mistake. Rows that test --for or --state themselves spell out the whole command,
// so that neither option is given twice.
std::vector<std::string> run_args(std::initializer_list<std::string> extra) {
    std::vector<std::string> a = {"run", "--state", "st", "--for", "1s"};
    a.insert(a.end(), extra);
    return a;
}

// Numeric rows sit just outside the limits: 128 and -129 for a SINT, 65536 and -1 for a UINT. The
// id that is too long has 514 digits rather than 513, because an odd count is an error of its own.
// A new row that needs a file must have it written in the test body before the first listing.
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
                 "--for '12x' is not a duration: use e.g. 12s, 500ms, T#1m30s or 1.5 (seconds)"},
        BadInput{"empty_duration", {"run", "--state", "st", "--for", ""}, "--for needs a duration"},
        BadInput{
            "blank_duration", {"run", "--state", "st", "--for", "  "}, "--for needs a duration"},
        BadInput{
            "zero_duration", {"run", "--state", "st", "--for", "0"}, "--for '0' must be positive"},
        BadInput{"negative_duration",
                 {"run", "--state", "st", "--for", "-2s"},
                 "--for '-2s' must be positive"},
        BadInput{"huge_duration",
                 {"run", "--state", "st", "--for", "999999999999h"},
                 "--for '999999999999h' is out of range"},
        BadInput{"bad_every", run_args({"--every", "often"}), "--every 'often' is not a duration"},
        BadInput{"bad_python_timeout", run_args({"--python-timeout", "0s"}),
                 "--python-timeout '0s' must be positive"},
        BadInput{"bad_press", run_args({"--press", "soon"}), "--press 'soon' is not a duration"},
        BadInput{"negative_press", run_args({"--press", "0.5,-1"}),
                 "--press '-1' must be zero or more"},
        BadInput{"near_miss", run_args({"--trace", "LAMPS"}),
                 "unknown variable 'LAMPS' (did you mean LAMP? metronome vars lists them)"},
        BadInput{"last_part_of_a_path", run_args({"--force", "ON_TIME=2s"}),
                 "unknown variable 'ON_TIME' (did you mean GEN.ON_TIME?"},
        BadInput{"pattern_selects_nothing", run_args({"--trace", "LAMP,PUMP.*"}),
                 "no variable matches 'PUMP.*'"},
        BadInput{"bad_write", run_args({"--write", "GEN.ON_TIME=soon"}),
                 "'soon' is not a TIME for GEN.ON_TIME"},
        BadInput{"id_too_long", run_args({"--id", std::string(514, 'A')}),
                 "program id of 514 hex digits is too long: at most 512"},
        BadInput{"vcd_in_a_missing_directory",
                 {"run", "--state", "fresh", "--vcd", "/nonexistent/x.vcd"},
                 "--vcd /nonexistent/x.vcd cannot be created: no directory /nonexistent"},
        BadInput{"vcd_exists", run_args({"--vcd", "old.vcd"}),
                 "--vcd old.vcd exists: give --force-overwrite to replace it"},
        BadInput{"csv_is_a_directory", run_args({"--csv", "st"}), "--csv st is a directory"},
        BadInput{"vcd_and_csv_one_file", run_args({"--vcd", "same.txt", "--csv", "same.txt"}),
                 "--vcd and --csv name the same file"},
        BadInput{"row_list_of_another_module", run_args({"--module", "other_rows.so"}),
                 "does not belong to this module: it lists 17 rows, the module's table has 40"},
        BadInput{"row_list_one_row_short", run_args({"--module", "short_rows.so"}),
                 "does not belong to this module: it lists 39 rows, the module's table has 40"},
        BadInput{"row_list_with_another_type", run_args({"--module", "retyped_rows.so"}),
                 "does not belong to this module: row 0 (GEN.EN) has type code 4 there, the "
                 "module's table has 15"},
        BadInput{"press_without_button",
                 {"run", "--state", "st", "--module", "@PYDEMO", "--press", "1"},
                 "--press needs a BUTTON variable"},
        BadInput{"modbus_port_too_big", run_args({"--modbus", "99999"}),
                 "--modbus '99999' is not [ADDR:]PORT"},
        BadInput{"modbus_ipv6_without_brackets_end", run_args({"--modbus", "[::1"}),
                 "an IPv6 address is written [ADDR]:PORT"},
        BadInput{"modbus_option_without_server", run_args({"--modbus-write"}),
                 "the --modbus-* options need --modbus [ADDR:]PORT"},
        BadInput{"modbus_bad_word_order",
                 run_args({"--modbus", "0", "--modbus-word-order", "cdab"}),
                 "word order 'cdab' is neither big"},
        BadInput{"modbus_no_clients", run_args({"--modbus", "0", "--modbus-clients", "0"}),
                 "--modbus-clients 0 is not from 1 to 1024"},
        BadInput{"modbus_bad_idle_timeout",
                 run_args({"--modbus", "0", "--modbus-idle-timeout", "soon"}),
                 "--modbus-idle-timeout 'soon' is not a duration"},
        BadInput{"modbus_map_unknown_variable",
                 run_args({"--modbus", "0", "--modbus-map", "bad_map.csv"}),
                 "bad_map.csv:2: unknown variable 'NOPE'"},
        BadInput{"modbus_map_missing",
                 run_args({"--modbus", "0", "--modbus-map", "/nonexistent/map.csv"}),
                 "cannot read the Modbus map /nonexistent/map.csv"},
        BadInput{"modbus_address_not_on_this_machine", run_args({"--modbus", "192.0.2.1:0"}),
                 "cannot listen for Modbus on 192.0.2.1:0: Cannot assign requested address"},
        BadInput{"modbus_map_command_bad_map",
                 {"modbus-map", "--modbus-map", "bad_map.csv"},
                 "bad_map.csv:2: unknown variable 'NOPE'"},
        BadInput{"unknown_option", run_args({"--colour"}), "--colour"},
        BadInput{"no_command", {}, "A subcommand is required"},
        BadInput{"retain_missing_file",
                 {"retain", "st/nothing"},
                 "cannot read st/nothing: No such file or directory"},
        BadInput{"retain_of_a_directory", {"retain", "st"}, "st is a directory, not a file"},
        BadInput{"retain_of_a_device",
                 {"retain", "/dev/zero"},
                 "/dev/zero is a device or pipe, not a file"},
        BadInput{"retain_of_a_huge_file",
                 {"retain", "big.retain"},
                 "big.retain is longer than any retain file of this module (270 bytes at most)"},
        BadInput{"retain_bad_id",
                 {"retain", "st/retain_buffer_file", "--id", "XY"},
                 "is not hexadecimal"},
        BadInput{"vars_without_row_list",
                 {"vars", "--module", "/nonexistent/lib.so"},
                 "cannot read the row list /nonexistent/lib.so.rows.tsv: the build writes it "
                 "beside each module"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
