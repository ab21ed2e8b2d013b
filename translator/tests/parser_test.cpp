// parser_test.cpp - the shape of the tree: precedence and associativity, statements, the
// declarations of POUs and configurations, and recovery after syntax errors.
#include <gtest/gtest.h>

#include "parser.h"

namespace {

// Checks the trees that st::parse builds, mostly by printing them back as text. parse_into runs
// lexer and parser into one Parsed, and show turns an expression into a string in which each unary
// and binary node has its own parentheses, so grouping can be compared as plain text. The
// remaining tests read the nodes of statements and declarations directly or compare the messages.
// The later checks of names and types do not run here, so sources may use undeclared names.
std::string show(const st::Expr& e) {
    switch (e.kind) {
        case st::ExprKind::Literal:
            // Literals print as they were written, so T#1s keeps its small s while names come out
            // in upper case.
            return e.literal.spelling;
        case st::ExprKind::Name:
            return e.name;
        case st::ExprKind::Member:
            return show(*e.lhs) + "." + e.name;
        case st::ExprKind::Index: {
            std::string s = show(*e.lhs) + "[";
            for (size_t i = 0; i < e.indices.size(); ++i) {
                // No space after the comma, unlike call arguments: arr[i, j + 1] prints as
                // ARR[I,(J + 1)].
                s += (i ? "," : "") + show(*e.indices[i]);
            }
            return s + "]";
        }
        case st::ExprKind::Unary:
            // The space after the operator serves NOT and the minus sign alike: (NOT A), (- A).
            return "(" + e.op + " " + show(*e.lhs) + ")";
        case st::ExprKind::Binary:
            return "(" + show(*e.lhs) + " " + e.op + " " + show(*e.rhs) + ")";
        case st::ExprKind::Call: {
            // The callee is an expression like any other, and so is the call: f(a, b + 1).q is a
            // Member whose lhs is this Call.
            std::string s = show(*e.lhs) + "(";
            for (size_t i = 0; i < e.args.size(); ++i) {
                const st::Arg& a = e.args[i];
                // The std::string around "NOT " is needed: without it both operands of the + would
                // be plain character pointers, which cannot be added. An argument without a name
                // is positional and gets neither arrow nor :=.
                s += (i ? ", " : "") + (a.negated ? std::string("NOT ") : "") + a.name +
                     (a.name.empty() ? ""
                      : a.output     ? " => "
                                     : " := ") +
                     show(*a.value);
            }
            return s + ")";
        }
    }
    // Reached only by a kind that has no case above; the "?" then makes the comparison fail
    // visibly.
    return "?";
}

// Keeps the tree together with the Diagnostics that its messages are formatted through.
struct Parsed {
    st::Diagnostics diags;
    st::Unit unit;
};

// Lexer and parser report into the same Diagnostics, so one has_errors() covers both. The tokens
// are destroyed on return while the tests read the tree afterwards, so the tree must not point
// into them.
void parse_into(Parsed& p, const std::string& source) {
    const auto toks = st::lex(source, p.diags.add_file("t.st"), p.diags);
    st::parse(toks, p.unit, p.diags);
}

// The expression of "X := <expr>;" in a program body.
std::string expression(const std::string& text) {
    Parsed p;
    parse_into(p, "PROGRAM P X := " + text + "; END_PROGRAM");
    // Comes before the tree is touched: after a syntax error body[0] may not exist. The returned
    // text matches no expected tree, so the failing comparison shows the messages.
    if (p.diags.has_errors()) {
        return "error: " + p.diags.format_all();
    }
    return show(*p.unit.pous[0]->body[0]->value);
}

struct PrecedenceCase {
    const char* source;
    const char* tree;
};

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

// The expected strings fix both level and direction. For a - b - c with 10, 4 and 3, ((A - B) - C)
// is 3, where grouping from the right would give 9. For -a ** 2 with a = 3, ((- A) ** 2) is 9 and
// not -9, as the sign binds tighter than the power.
TEST_P(Precedence, GroupsAsTheStandardSays) {
    EXPECT_EQ(expression(GetParam().source), GetParam().tree);
}

// The rows have no names, so gtest numbers them from 0, and a row put in the middle shifts the
// numbers after it. The & row shows that both spellings of the operator give the same op, AND.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(PrecedenceCase{"a OR b XOR c AND d", "(A OR (B XOR (C AND D)))"},
                      PrecedenceCase{"a & b = c", "(A AND (B = C))"},
                      PrecedenceCase{"a = b < c", "(A = (B < C))"},
                      PrecedenceCase{"a < b + c * d", "(A < (B + (C * D)))"},
                      PrecedenceCase{"a - b - c", "((A - B) - C)"},
                      PrecedenceCase{"a / b MOD c", "((A / B) MOD C)"},
                      PrecedenceCase{"a * b ** c", "(A * (B ** C))"},
                      PrecedenceCase{"-a ** 2", "((- A) ** 2)"},
                      PrecedenceCase{"NOT a AND b", "((NOT A) AND B)"},
                      PrecedenceCase{"NOT (a AND b)", "(NOT (A AND B))"},
                      PrecedenceCase{"f(a, b + 1).q", "F(A, (B + 1)).Q"},
                      PrecedenceCase{"t.q AND arr[i, j + 1]", "(T.Q AND ARR[I,(J + 1)])"},
                      PrecedenceCase{"MAX(a, MIN(b, c))", "MAX(A, MIN(B, C))"},
                      PrecedenceCase{"LIMIT(IN := x, MN := 0, MX := 9)",
                                     "LIMIT(IN := X, MN := 0, MX := 9)"}));

TEST(Parser, BlockCallWithInputsAndOutputs) {
    Parsed p;
    parse_into(p, "PROGRAM P T(IN := a, PT := T#1s, Q => b, NOT ET => c); END_PROGRAM");
    ASSERT_FALSE(p.diags.has_errors()) << p.diags.format_all();
    const st::Stmt& s = *p.unit.pous[0]->body[0];
    EXPECT_EQ(s.kind, st::StmtKind::Call);
    // One string covers the order of the arguments, the direction of each (:= in, => out) and the
    // NOT, which belongs to the argument ET and not to an expression.
    EXPECT_EQ(show(*s.value), "T(IN := A, PT := T#1s, Q => B, NOT ET => C)");
}

TEST(Parser, StatementsNestAndCaseLabelsAreToldFromStatements) {
    Parsed p;
    parse_into(p,
               "PROGRAM P\n"
               "CASE x OF\n"
               "  1, 3..5: y := 1; z := 2;\n"
               "  -2: IF a THEN y := 3; ELSIF b THEN y := 4; ELSE y := 5; END_IF\n"
               "ELSE y := 6;\n"
               "END_CASE;\n"
               "FOR i := 1 TO 10 BY 2 DO WHILE c DO EXIT; END_WHILE; END_FOR;\n"
               "REPEAT k := k + 1; UNTIL k > 3 END_REPEAT;\n"
               "RETURN;\n"
               "END_PROGRAM\n");
    ASSERT_FALSE(p.diags.has_errors()) << p.diags.format_all();
    const st::Body& body = p.unit.pous[0]->body;
    // CASE, FOR, REPEAT and RETURN. The WHILE and its EXIT lie inside the FOR and must not appear
    // at this level.
    ASSERT_EQ(body.size(), 4u);
    const st::Stmt& c = *body[0];
    ASSERT_EQ(c.cases.size(), 2u);
    EXPECT_EQ(c.cases[0].labels.size(), 2u);
    // The label 3..5 is one label with an upper bound, so the first element has two labels and not
    // four.
    EXPECT_NE(c.cases[0].labels[1].hi, nullptr);
    EXPECT_EQ(c.cases[0].body.size(), 2u) << "z := 2 belongs to the first element";
    // The label keeps its minus sign as a Unary node; the parser does not fold it into a number.
    EXPECT_EQ(show(*c.cases[1].labels[0].lo), "(- 2)");
    // One condition for IF and one for ELSIF; the ELSE has none.
    EXPECT_EQ(c.cases[1].body[0]->conds.size(), 2u);
    // The source has two ELSE branches. END_IF closes the inner one, so y := 6 goes to the CASE.
    EXPECT_EQ(c.else_body.size(), 1u);
    EXPECT_EQ(body[1]->kind, st::StmtKind::For);
    EXPECT_EQ(show(*body[1]->by), "2");
    // A loop keeps its statements in bodies[0], so this is the first statement inside the FOR.
    EXPECT_EQ(body[1]->bodies[0][0]->kind, st::StmtKind::While);
    EXPECT_EQ(body[2]->kind, st::StmtKind::Repeat);
    EXPECT_EQ(body[3]->kind, st::StmtKind::Return);
}

TEST(Parser, DeclarationsKeepOrderSectionsAndQualifiers) {
    Parsed p;
    // The type S is declared nowhere, and the source must still parse without errors: the parser
    // takes type names as they come.
    parse_into(
        p,
        "FUNCTION_BLOCK FB\n"
        "VAR_INPUT a, b : INT := 3; END_VAR\n"
        "VAR_OUTPUT RETAIN q : BOOL; END_VAR\n"
        "VAR CONSTANT n : DINT := 16#10; END_VAR\n"
        "VAR arr : ARRAY [1..3, -1..1] OF REAL := [1.0, 2(0.5)]; s : S := (x := 1); END_VAR\n"
        "END_FUNCTION_BLOCK\n"
        "PROGRAM P VAR o AT %QW3 : WORD; END_VAR END_PROGRAM\n"
        "CONFIGURATION C RESOURCE RES0 ON PLC\n"
        "  TASK FAST(INTERVAL := T#10ms, PRIORITY := 1);\n"
        "  PROGRAM I1 WITH FAST : P;\n"
        "END_RESOURCE END_CONFIGURATION\n");
    ASSERT_FALSE(p.diags.has_errors()) << p.diags.format_all();
    const auto& vars = p.unit.pous[0]->vars;
    // A and B from one declaration, then Q, N, ARR and S: the sections share a single list in
    // source order, and the indices below rely on it.
    ASSERT_EQ(vars.size(), 6u);
    EXPECT_EQ(vars[0].name, "A");
    EXPECT_EQ(vars[1].name, "B");
    EXPECT_NE(vars[1].init, nullptr) << "the initial value belongs to both names";
    EXPECT_TRUE(vars[2].retain);
    EXPECT_EQ(vars[2].section, st::Section::Output);
    EXPECT_TRUE(vars[3].constant);
    ASSERT_EQ(vars[4].type.dims.size(), 2u);
    // Bounds are stored as signed numbers, unlike a CASE label, which stays an expression.
    EXPECT_EQ(vars[4].type.dims[1].lo, -1);
    // 2(0.5) is a single item with a repeat count, so the list has two items for three array
    // elements.
    EXPECT_EQ(vars[4].init->items[1].repeat, 2);
    EXPECT_TRUE(vars[5].init->is_struct);
    EXPECT_EQ(p.unit.pous[1]->vars[0].location, "%QW3");
    const st::Resource& r = p.unit.configurations[0]->resources[0];
    EXPECT_EQ(r.tasks[0].name, "FAST");
    // The parser keeps the names of the task and the program as text beside the instance.
    EXPECT_EQ(r.programs[0].task, "FAST");
    EXPECT_EQ(r.programs[0].pou_name, "P");
}

// Several syntax errors are reported in one run: the parser skips to the next statement.
TEST(Parser, RecoversAndReportsEverySyntaxError) {
    Parsed p;
    parse_into(p,
               "PROGRAM P\n"
               "VAR x : INT; y : ; z : BOOL; END_VAR\n"
               "x := ;\n"
               "x = 1;\n"
               "IF x THEN z := TRUE; END_IF\n"
               "y := (1 + ;\n"
               "END_PROGRAM\n");
    std::vector<std::string> messages;
    for (const st::Diagnostic& d : p.diags.errors()) {
        messages.push_back(p.diags.format(d));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "t.st:2:18: expected a type, found ';'",
                            "t.st:3:6: expected an expression, found ';'",
                            "t.st:4:3: '=' compares; an assignment is written ':='",
                            "t.st:6:11: expected an expression, found ';'",
                        }));
    ASSERT_EQ(p.unit.pous.size(), 1u);
    // The faulty y is dropped and the declaration after it is still read.
    EXPECT_EQ(p.unit.pous[0]->vars.size(), 2u) << "x and z are declared";
}

struct UnsupportedCase {
    const char* name;
    const char* source;
    const char* message;
};

class Unsupported : public ::testing::TestWithParam<UnsupportedCase> {};

// Only the first message is compared, so what the parser reports while it recovers is left open.
TEST_P(Unsupported, IsNamedWhereItStarts) {
    Parsed p;
    parse_into(p, GetParam().source);
    ASSERT_TRUE(p.diags.has_errors());
    // The place is where the construct itself begins: for INT (0..9) the parenthesis at column 23
    // and not the type at 19, for p^ the ^ at column 17.
    EXPECT_EQ(p.diags.format(p.diags.errors()[0]), GetParam().message);
}

// The names given to the rows serve as test names, so a new row needs one that is not yet in this
// table.
INSTANTIATE_TEST_SUITE_P(
    Table, Unsupported,
    ::testing::Values(
        UnsupportedCase{"Enumeration", "TYPE E : (A, B); END_TYPE",
                        "t.st:1:10: enumerated types are not supported"},
        UnsupportedCase{"Subrange", "PROGRAM P VAR x : INT (0..9); END_VAR END_PROGRAM",
                        "t.st:1:23: subrange types are not supported"},
        UnsupportedCase{"Reference", "PROGRAM P VAR r : REF_TO INT; END_VAR END_PROGRAM",
                        "t.st:1:19: REF_TO is not supported"},
        UnsupportedCase{"Jump", "PROGRAM P WHILE TRUE DO JMP L1; END_WHILE END_PROGRAM",
                        "t.st:1:25: JMP is not supported"},
        UnsupportedCase{"BitAccess", "PROGRAM P x := w.3; END_PROGRAM",
                        "t.st:1:18: bit access ('.3') is not supported"},
        UnsupportedCase{"Dereference", "PROGRAM P x := p^; END_PROGRAM",
                        "t.st:1:17: dereferencing ('^') is not supported"},
        UnsupportedCase{"Class", "CLASS C END_CLASS", "t.st:1:1: CLASS is not supported"},
        UnsupportedCase{"VarAccess", "PROGRAM P VAR_ACCESS a : x : INT; END_VAR END_PROGRAM",
                        "t.st:1:11: VAR_ACCESS is not supported"},
        UnsupportedCase{"Step", "PROGRAM P STEP s1 : END_STEP END_PROGRAM",
                        "t.st:1:11: SFC elements (STEP) are not supported"},
        UnsupportedCase{"EventTask",
                        "CONFIGURATION C RESOURCE RES0 ON PLC TASK T(SINGLE := x, PRIORITY := 1); "
                        "END_RESOURCE END_CONFIGURATION",
                        "t.st:1:45: tasks started by an event (SINGLE) are not supported"}),
    [](const ::testing::TestParamInfo<UnsupportedCase>& i) { return std::string(i.param.name); });

}  // namespace
