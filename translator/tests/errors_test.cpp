// errors_test.cpp - erroneous programs and the exact messages the translation gives for them:
// names, types, constants, assignments, calls, recursion, configurations and the constructs
// outside the supported set. Each message is "file:line:column: message" with the offending
// text; several errors come out of one run where the checks can go on.
#include <gtest/gtest.h>

#include "translate.h"

namespace {

// Feeds erroneous programs through the translation and compares the complete list of messages with
// the expected one. Each row of the table holds one source, which errors_of translates under the
// name bad.st; the two tests at the end call st directly, because one needs two files and the
// other a path on disk. Rows share no state: each call translates afresh and hands back plain
// strings. On the way errors_of also checks that the result agrees with itself, so a row fails on
// a wrong ok() or on leftover files even when its messages match.
std::vector<std::string> errors_of(const std::string& source) {
    // The name given here is what format() puts in front of each place, so the expected messages
    // start with "bad.st:". The whole text of a row is one file and places count from 1. With "  x
    // := y + 1;" as the second line, y is the eighth character, which gives bad.st:2:8.
    const st::Translation t = st::translate({{"bad.st", source}});
    std::vector<std::string> out;
    for (const st::Diagnostic& d : t.diags.errors()) {
        // Formatting goes through the Diagnostics of the same translation, which knows the file's
        // name. The strings are the function's own, so they stay valid after t is destroyed on
        // return.
        out.push_back(t.diags.format(d));
    }
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns a vector. A failure here is recorded against the running
    // test, and the messages still go back to be compared.
    EXPECT_EQ(t.ok(), out.empty());
    // Checks both directions. With one message or more the right side is true, so files must be
    // empty; a source without messages would have to yield at least one file.
    EXPECT_EQ(t.files.empty(), !out.empty()) << "no folder is written after an error";
    return out;
}

// One row of the table. lexer_test.cpp has an ErrorCase too, with different members; the unnamed
// namespace around each makes them separate types, so both files can be linked into one test
// program.
struct ErrorCase {
    const char* name;
    const char* source;
    // Full texts with their places, one entry per error. Names appear in upper case however the
    // source spells them, since the lexer folds them: y is reported as 'Y'.
    std::vector<std::string> messages;
};

// Has no state or set-up of its own; it ties the TEST_P body to its table and supplies GetParam().
// gtest builds a new fixture object for each row.
class Erroneous : public ::testing::TestWithParam<ErrorCase> {};

// Whole vectors are compared, so a missing, extra, reordered or reworded message fails the row.
// Silence is tested as well: WideningIsImplicit assigns the INT i to a DINT, an LREAL and a BOOL
// and expects one message, for the BOOL at 2:24. If one of the two widening assignments began to
// complain, the row would fail.
TEST_P(Erroneous, GivesExactlyTheseMessages) {
    // The places point at the offending token, not at the start of the statement, and which token
    // that is depends on the check. In Indexing, a[4] is reported at column 10, the index itself,
    // while a[1, 2] is reported at column 20, its opening bracket, because there the number of
    // indices is wrong and not one of them.
    EXPECT_EQ(errors_of(GetParam().source), GetParam().messages);
}

// Rows with several errors show that the checks go on after the first. In CaseLabels, 4 already
// lies in 1..5, j is a variable and 9..7 has its bounds reversed, so one CASE gives three
// messages. The function in the last argument turns a row's name into the end of the test's name,
// as in Table/Erroneous.GivesExactlyTheseMessages/Undeclared. gtest wants these names non-empty
// and unique within the table, so letters and digits not used by another row are the choice for a
// new one.
INSTANTIATE_TEST_SUITE_P(
    Table, Erroneous,
    ::testing::Values(
        ErrorCase{"Undeclared",
                  "PROGRAM P VAR x : INT; END_VAR\n  x := y + 1;\nEND_PROGRAM",
                  {"bad.st:2:8: 'Y' is not declared"}},
        ErrorCase{"Duplicate",
                  "PROGRAM P VAR x : INT; x : BOOL; END_VAR END_PROGRAM",
                  {"bad.st:1:24: duplicate declaration of 'X' in 'P'"}},
        ErrorCase{"DuplicatePou",
                  "FUNCTION_BLOCK TON END_FUNCTION_BLOCK PROGRAM P END_PROGRAM",
                  {"bad.st:1:1: duplicate POU name 'TON' (the library has a block of that name)"}},
        ErrorCase{"Mismatch",
                  "PROGRAM P VAR i : INT; d : DINT; END_VAR\n  i := d;\nEND_PROGRAM",
                  {"bad.st:2:8: type mismatch: a DINT value cannot be stored in a INT (convert "
                   "with DINT_TO_INT)"}},
        ErrorCase{"WideningIsImplicit",
                  "PROGRAM P VAR i : INT; d : DINT; r : LREAL; b : BOOL; END_VAR\n"
                  "  d := i; r := i; b := i;\nEND_PROGRAM",
                  {"bad.st:2:24: type mismatch: a INT value cannot be stored in a BOOL (convert "
                   "with INT_TO_BOOL)"}},
        ErrorCase{"MixedOperands",
                  "PROGRAM P VAR i : INT; u : UINT; x : DINT; END_VAR\n  x := i + u;\nEND_PROGRAM",
                  {"bad.st:2:10: '+' of a INT and a UINT (convert one with *_TO_*)"}},
        ErrorCase{"ConstantOutOfRange",
                  "PROGRAM P VAR s : SINT := 200; END_VAR END_PROGRAM",
                  {"bad.st:1:27: constant 200 does not fit in SINT"}},
        ErrorCase{"TypedLiteralOutOfRange",
                  "PROGRAM P VAR u : USINT; END_VAR u := USINT#300; END_PROGRAM",
                  {"bad.st:1:39: 'USINT#300' does not fit in USINT"}},
        ErrorCase{"AssignInput",
                  "FUNCTION_BLOCK FB VAR_INPUT a : BOOL; END_VAR a := TRUE; END_FUNCTION_BLOCK\n"
                  "PROGRAM P END_PROGRAM",
                  {"bad.st:1:47: assignment to input 'A'"}},
        ErrorCase{"AssignConstant",
                  "PROGRAM P VAR CONSTANT n : INT := 3; END_VAR n := 4; END_PROGRAM",
                  {"bad.st:1:46: 'N' is CONSTANT"}},
        ErrorCase{"AssignOutputOfInstance",
                  "PROGRAM P VAR t : TON; END_VAR t.Q := TRUE; END_PROGRAM",
                  {"bad.st:1:32: 'Q' is an output of block instance 'T', which only the block "
                   "writes"}},
        ErrorCase{"AssignInputOfInstance",
                  "PROGRAM P VAR t : TON; END_VAR t.IN := TRUE; END_PROGRAM",
                  {"bad.st:1:32: 'IN' is an input of block instance 'T': give it in the call, "
                   "T(IN := ...)"}},
        ErrorCase{"InternalCell",
                  "PROGRAM P VAR t : TON; x : SINT; END_VAR x := t.PHASE; END_PROGRAM",
                  {"bad.st:1:47: 'PHASE' is internal to block 'TON'; only its inputs and outputs "
                   "are visible"}},
        ErrorCase{"CallArguments",
                  "PROGRAM P VAR t : TON; b : BOOL; END_VAR\n"
                  "  t(IN := 1, XX := b, Q := b, EN := b);\n  t(b);\nEND_PROGRAM",
                  {"bad.st:2:11: integer 1 for a BOOL; write TRUE or FALSE",
                   "bad.st:2:14: block 'TON' has no input 'XX'",
                   "bad.st:2:23: 'Q' of 'TON' is an output: write Q => variable",
                   "bad.st:2:31: EN of a block is not assigned: it stays TRUE unless the "
                   "debugger forces it",
                   "bad.st:3:5: block calls take formal arguments: T(NAME := value)"}},
        ErrorCase{"BlockCallInExpression",
                  "PROGRAM P VAR t : TON; b : BOOL; END_VAR b := t(IN := b); END_PROGRAM",
                  {"bad.st:1:47: a block call ('T(...)') is a statement; read its outputs as T.Q"}},
        ErrorCase{"FunctionArguments",
                  "FUNCTION F : INT VAR_INPUT a : INT; END_VAR F := a; END_FUNCTION\n"
                  "PROGRAM P VAR x : INT; END_VAR x := F(1, 2); x := F(b := 1); x := LEN(x); "
                  "END_PROGRAM",
                  {"bad.st:2:42: too many arguments for FUNCTION 'F'",
                   "bad.st:2:53: FUNCTION 'F' has no parameter 'B'",
                   "bad.st:2:71: LEN takes a STRING, not a INT"}},
        ErrorCase{"Recursion",
                  "FUNCTION F : INT VAR_INPUT n : INT; END_VAR F := G(n); END_FUNCTION\n"
                  "FUNCTION G : INT VAR_INPUT n : INT; END_VAR G := F(n); END_FUNCTION\n"
                  "PROGRAM P END_PROGRAM",
                  {"bad.st:1:1: recursion: F -> G -> F (a FUNCTION may not call itself)"}},
        ErrorCase{
            "RecursiveInstance",
            "FUNCTION_BLOCK A VAR b : B; END_VAR END_FUNCTION_BLOCK\n"
            "FUNCTION_BLOCK B VAR a : A; END_VAR END_FUNCTION_BLOCK\n"
            "PROGRAM P VAR a : A; END_VAR END_PROGRAM",
            {"bad.st:2:22: recursive block: A -> B -> A (an instance cannot contain itself)"}},
        ErrorCase{"Conditions",
                  "PROGRAM P VAR i : INT; END_VAR\n"
                  "  IF i THEN i := 1; END_IF;\n  WHILE i + 1 DO EXIT; END_WHILE;\n  EXIT;\n"
                  "END_PROGRAM",
                  {"bad.st:2:6: an IF condition is a BOOL, not a INT",
                   "bad.st:3:11: a WHILE condition is a BOOL, not a INT",
                   "bad.st:4:3: EXIT outside a loop"}},
        ErrorCase{"CaseLabels",
                  "PROGRAM P VAR i : INT; j : INT; END_VAR\n"
                  "  CASE i OF 1..5: j := 1; 4: j := 2; j: j := 3; 9..7: j := 4; END_CASE;\n"
                  "END_PROGRAM",
                  {"bad.st:2:27: CASE label 4 is already covered (line 2)",
                   "bad.st:2:38: a CASE label is an integer constant",
                   "bad.st:2:49: CASE range 9..7 is empty"}},
        ErrorCase{"ForLoop",
                  "PROGRAM P VAR r : REAL; i : INT; END_VAR\n"
                  "  FOR r := 1 TO 2 DO END_FOR;\n  FOR i := 1 TO 9 BY 0 DO END_FOR;\nEND_PROGRAM",
                  {"bad.st:2:7: a FOR variable is an integer, not a REAL",
                   "bad.st:3:22: FOR step 0 never ends"}},
        ErrorCase{"Types",
                  "PROGRAM P VAR a : ARRAY [3..1] OF INT; s : STRING[10]; d : DATE; x : NOPE; "
                  "END_VAR END_PROGRAM",
                  {"bad.st:1:19: array range 3..1 is empty",
                   "bad.st:1:44: STRING[10] is not supported: every STRING holds up to 126 "
                   "characters",
                   "bad.st:1:60: type DATE is not supported", "bad.st:1:70: unknown type 'NOPE'"}},
        ErrorCase{"Indexing",
                  "PROGRAM P VAR a : ARRAY [1..3] OF INT; x : INT; END_VAR\n"
                  "  x := a[4]; x := a[1, 2]; x := x[1];\nEND_PROGRAM",
                  {"bad.st:2:10: index 4 is outside 1..3",
                   "bad.st:2:20: array of 1 dimensions indexed with 2",
                   "bad.st:2:34: '[...]' on a INT, which is not an array"}},
        ErrorCase{"Externals",
                  "PROGRAM P VAR_EXTERNAL g : INT; h : BOOL; END_VAR g := 1; END_PROGRAM\n"
                  "CONFIGURATION C VAR_GLOBAL g : DINT; END_VAR\n"
                  "RESOURCE RES0 ON PLC TASK T(INTERVAL := T#10ms); PROGRAM I WITH T : P;\n"
                  "END_RESOURCE END_CONFIGURATION",
                  {"bad.st:1:24: VAR_EXTERNAL 'G' is declared INT but the global is DINT",
                   "bad.st:1:33: VAR_EXTERNAL 'H' names no VAR_GLOBAL"}},
        ErrorCase{
            "Configuration",
            "PROGRAM P END_PROGRAM\n"
            "CONFIGURATION C RESOURCE R1 ON PLC\n"
            "TASK T(INTERVAL := T#1500us); TASK T(INTERVAL := T#10ms);\n"
            "PROGRAM I WITH U : P; PROGRAM J WITH T : Q;\n"
            "END_RESOURCE END_CONFIGURATION",
            {"bad.st:2:17: the module's resource is RES0 (its entry points are RES0_init__ "
             "and RES0_run__); rename resource 'R1'",
             "bad.st:3:20: a task INTERVAL is a whole number of milliseconds, at least 1 ms",
             "bad.st:3:36: duplicate task 'T'", "bad.st:4:9: task 'U' is not declared",
             "bad.st:4:31: 'Q' is not a PROGRAM", "bad.st:2:1: the configuration runs no program"}},
        ErrorCase{"TwoProgramsWithoutConfiguration",
                  "PROGRAM A END_PROGRAM PROGRAM B END_PROGRAM",
                  {"bad.st:1:23: without a CONFIGURATION the sources hold one PROGRAM; found 'A' "
                   "and 'B'"}},
        ErrorCase{"Locations",
                  "PROGRAM P VAR a AT %QW0 : BOOL; b AT %ZW0 : INT; c AT %IX0.1 : BOOL; END_VAR "
                  "END_PROGRAM",
                  {"bad.st:1:15: location %QW0 does not hold a BOOL",
                   "bad.st:1:33: location %ZW0 is not in the input (%I), output (%Q) or memory "
                   "(%M) area"}},
        ErrorCase{
            "FunctionsHoldNoInstances",
            "FUNCTION F : INT VAR t : TON; END_VAR F := 1; END_FUNCTION PROGRAM P END_PROGRAM",
            {"bad.st:1:26: a block instance ('TON') cannot be declared here (arrays, "
             "structures and functions hold no block instances)"}},
        // An in-out is the caller's variable: only a variable that may be written, of the
        // in-out's own type, named in every call with :=.
        ErrorCase{"InOutActuals",
                  "FUNCTION_BLOCK FB VAR_INPUT A : INT; END_VAR VAR_IN_OUT IO : INT; END_VAR\n"
                  "IO := IO + A; END_FUNCTION_BLOCK\n"
                  "PROGRAM P VAR_INPUT K : INT; END_VAR VAR F : FB; X : INT; D : DINT; T : TON; "
                  "END_VAR VAR CONSTANT N : INT := 3; END_VAR\n"
                  "F(IO := X + 1); F(IO := 5); F(IO := N); F(IO := K);\n"
                  "F(IO := D); F(IO := T.PT); F(A := 1); F(IO => X);\n"
                  "END_PROGRAM",
                  {"bad.st:4:9: in-out 'IO' of 'FB' takes a variable, not 'X + 1'",
                   "bad.st:4:25: in-out 'IO' of 'FB' takes a variable, not '5'",
                   "bad.st:4:37: in-out 'IO' of 'FB' takes a variable, not the constant 'N'",
                   "bad.st:4:49: in-out 'IO' of 'FB' may write what it names: input 'K' "
                   "cannot be given to it",
                   "bad.st:5:9: in-out 'IO' of 'FB' is INT, 'D' is DINT (an in-out takes a "
                   "variable of its own type)",
                   "bad.st:5:21: in-out 'IO' of 'FB' takes a variable, not 'T.PT'",
                   "bad.st:5:28: in-out 'IO' of 'FB' is not given: every call names its "
                   "variable, F(IO := variable)",
                   "bad.st:5:41: 'IO' of 'FB' is an in-out: write IO := variable"}},
        ErrorCase{"InOutOfAFunctionTakesAVariableToo",
                  "FUNCTION INC : INT VAR_IN_OUT V : INT; END_VAR V := V + 1; INC := V; "
                  "END_FUNCTION\n"
                  "PROGRAM P VAR X : INT; END_VAR X := INC(V := X * 2); END_PROGRAM",
                  {"bad.st:2:46: in-out 'V' of 'INC' takes a variable, not 'X * 2'"}},
        ErrorCase{"InOutDeclarations",
                  "FUNCTION_BLOCK FB VAR_IN_OUT RETAIN R : INT; END_VAR\n"
                  "VAR_IN_OUT I : INT := 1; B : TON; L AT %MW0 : INT; END_VAR "
                  "END_FUNCTION_BLOCK\n"
                  "PROGRAM P END_PROGRAM",
                  {"bad.st:1:37: in-out 'R' is the caller's variable: RETAIN is not allowed",
                   "bad.st:2:23: in-out 'I' is the caller's variable: it has no initial value",
                   "bad.st:2:26: a block instance as in-out variable is not supported",
                   "bad.st:2:35: in-out 'L' is the caller's variable: it has no location (AT "
                   "%MW0)"}},
        // A program's in-outs are bound to globals by its instance in the configuration.
        ErrorCase{"InOutOfAProgramWithoutConfiguration",
                  "PROGRAM P VAR_IN_OUT IO : INT; END_VAR IO := IO + 1; END_PROGRAM",
                  {"bad.st:1:22: in-out 'IO' of PROGRAM 'P' names a global: run the program "
                   "from a CONFIGURATION, PROGRAM inst WITH task : P (IO := global)"}},
        ErrorCase{
            "InOutOfAProgramInstance",
            "PROGRAM P VAR_INPUT A : INT; END_VAR VAR_IN_OUT IO : INT; END_VAR END_PROGRAM\n"
            "CONFIGURATION C VAR_GLOBAL G : INT; H : DINT; END_VAR RESOURCE RES0 ON PLC\n"
            "TASK T(INTERVAL := T#10ms);\n"
            "PROGRAM I1 WITH T : P; PROGRAM I2 WITH T : P (IO := H);\n"
            "PROGRAM I3 WITH T : P (A := 1, IO := G, IO := G); PROGRAM I4 WITH T : P (IO := 2);\n"
            "END_RESOURCE END_CONFIGURATION",
            {"bad.st:4:9: program instance 'I1' does not bind in-out 'IO': PROGRAM I1 "
             "WITH ... : P (IO := global)",
             "bad.st:4:53: in-out 'IO' of 'P' is INT, 'H' is DINT (an in-out takes a "
             "variable of its own type)",
             "bad.st:5:24: a program instance binds its in-out variables only: write "
             "IN_OUT_NAME := global",
             "bad.st:5:41: 'IO' is given twice",
             "bad.st:5:80: in-out 'IO' of 'P' takes a variable, not '2'"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// The lexer's and parser's errors of every file come out together; the checks then do not run.
TEST(Errors, ComeFromEveryFileOfOneRun) {
    // Each source is broken in its own way: one.st lacks the expression after :=, and two.st ends
    // inside a string. X and Y are not declared either, and the expected list has no message about
    // that, which is how the test sees that the name checks were held back.
    const st::Translation t = st::translate(
        {{"one.st", "PROGRAM P x := ; END_PROGRAM"}, {"two.st", "FUNCTION_BLOCK F y := 'a"}});
    // Collected by hand because errors_of takes a single source and names it bad.st, while here
    // the file names are part of what is tested.
    std::vector<std::string> messages;
    for (const st::Diagnostic& d : t.diags.errors()) {
        messages.push_back(t.diags.format(d));
    }
    // Both messages for two.st come from the open quote. The lexer reports it at column 23; the
    // parser then gets no string token and meets the end of the file at column 25, just past the
    // a. The missing END_FUNCTION_BLOCK adds no further message. A change in how the lexer goes on
    // after an open string shows up here.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "one.st:1:16: expected an expression, found ';'",
                            "two.st:1:23: string literal is not closed",
                            "two.st:1:25: expected an expression, found the end of the file",
                        }));
}

// Goes through translate_files, which has to turn a failed read into an ordinary diagnostic; an
// exception that left it would fail the test.
TEST(Errors, AnUnreadableFileIsReportedByName) {
    // The path is absolute and its directory is not expected to exist, so the result does not
    // depend on where the test is started.
    const st::Translation t = st::translate_files({"/nonexistent/dir/x.st"}, 100000000);
    // ASSERT, because the next statement reads element 0, which an empty list does not have. The
    // count of one also means that the failed read brings no follow-on message about an empty
    // source.
    ASSERT_EQ(t.diags.errors().size(), 1u);
    // Without any text there is no real place, so the message carries 1:1. The words after the
    // last colon are the system's own text for a missing file, so this comparison holds only where
    // the C library words it this way, in English.
    EXPECT_EQ(t.diags.format(t.diags.errors()[0]),
              "/nonexistent/dir/x.st:1:1: cannot read the file: No such file or directory");
}

}  // namespace
