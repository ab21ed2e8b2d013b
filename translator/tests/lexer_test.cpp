// lexer_test.cpp - tokens and decoded literals, and the lexer's own errors.
#include <gtest/gtest.h>

#include "lexer.h"

namespace {

// Runs small sources through st::lex and checks the kinds, decoded values and places of the
// tokens, and the first message for malformed text. Each test makes its own Diagnostics, registers
// t.st with it and passes the result to lex, so that messages can name the file and nothing
// carries over between cases.
struct LiteralCase {
    const char* name;
    const char* source;
    st::Tok kind;
    // The magnitude without its sign: INT#-5 gives 5 here and true in negative. This leaves all 64
    // bits for the value, up to UINT64_MAX.
    uint64_t uvalue;   // Int
    // Signed, unlike uvalue: T#-250ms is -250000000. TIME#1h2m3s4ms is 3723 s and 4 ms, hence
    // 3723004000000.
    int64_t ivalue;    // Time (ns)
    double rvalue;     // Real
    // Read as a C string, so the expected bytes end at the first zero byte.
    const char* text;  // String bytes, or the typed literal's prefix
    bool negative;
};

class Literal : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(Literal, DecodesToItsValue) {
    const LiteralCase& c = GetParam();
    st::Diagnostics d;
    const auto toks = st::lex(c.source, d.add_file("t.st"), d);
    ASSERT_FALSE(d.has_errors()) << d.format_all();
    // Underscores and prefixes must not split a literal: 1_000 read as two tokens would make three
    // with the end.
    ASSERT_EQ(toks.size(), 2u) << "one token and the end";
    const st::Token& t = toks[0];
    EXPECT_EQ(t.kind, c.kind);
    // Compares just the fields that belong to the kind; the zeros and empty strings elsewhere in a
    // row are fillers.
    switch (c.kind) {
        case st::Tok::Int:
            EXPECT_EQ(t.uvalue, c.uvalue);
            EXPECT_EQ(t.negative, c.negative);
            EXPECT_EQ(t.type_prefix, c.text);
            break;
        case st::Tok::Time:
            EXPECT_EQ(t.ivalue, c.ivalue);
            break;
        case st::Tok::Real:
            EXPECT_DOUBLE_EQ(t.rvalue, c.rvalue);
            break;
        case st::Tok::String:
            // In the Escapes row $' gives a quote, $$ a dollar sign, $N a newline and $41 the
            // character with hexadecimal code 41, A.
            EXPECT_EQ(t.text, std::string(c.text));
            break;
        default:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Literal,
    ::testing::Values(
        LiteralCase{"Decimal", "1_000", st::Tok::Int, 1000, 0, 0, "", false},
        LiteralCase{"Hex", "16#FF_ff", st::Tok::Int, 0xFFFF, 0, 0, "", false},
        LiteralCase{"Binary", "2#1010_0101", st::Tok::Int, 0xA5, 0, 0, "", false},
        LiteralCase{"Octal", "8#777", st::Tok::Int, 511, 0, 0, "", false},
        LiteralCase{"TypedNegative", "INT#-5", st::Tok::Int, 5, 0, 0, "INT", true},
        LiteralCase{"TypedHex", "word#16#8000", st::Tok::Int, 0x8000, 0, 0, "WORD", false},
        LiteralCase{"TypedBool", "BOOL#TRUE", st::Tok::Int, 1, 0, 0, "BOOL", false},
        LiteralCase{"Largest", "16#FFFFFFFFFFFFFFFF", st::Tok::Int, UINT64_MAX, 0, 0, "", false},
        LiteralCase{"Real", "1.5E3", st::Tok::Real, 0, 0, 1500.0, "", false},
        LiteralCase{"RealFraction", "0.125", st::Tok::Real, 0, 0, 0.125, "", false},
        LiteralCase{"Seconds", "T#4s", st::Tok::Time, 0, 4000000000LL, 0, "", false},
        LiteralCase{"Compound", "TIME#1h2m3s4ms", st::Tok::Time, 0, 3723004000000LL, 0, "", false},
        LiteralCase{"FractionOfASecond", "t#1.5s", st::Tok::Time, 0, 1500000000LL, 0, "", false},
        LiteralCase{"NegativeDuration", "T#-250ms", st::Tok::Time, 0, -250000000LL, 0, "", false},
        LiteralCase{"Days", "T#1d_2h", st::Tok::Time, 0, 93600000000000LL, 0, "", false},
        LiteralCase{"Escapes", "'it$'s $$5$N$41'", st::Tok::String, 0, 0, 0, "it's $5\nA", false},
        LiteralCase{"Empty", "''", st::Tok::String, 0, 0, 0, "", false}),
    [](const ::testing::TestParamInfo<LiteralCase>& i) { return std::string(i.param.name); });

TEST(Lexer, NamesAreUpperCasedAndCommentsDropped) {
    st::Diagnostics d;
    const auto toks = st::lex("(* a (* b *) if x // c\n /* d */ <= := y", d.add_file("t.st"), d);
    ASSERT_FALSE(d.has_errors()) << d.format_all();
    std::vector<std::string> texts;
    for (const st::Token& t : toks) {
        texts.push_back(t.text);
    }
    // (* *) comments do not nest: the first *) ends the comment.
    EXPECT_EQ(texts, (std::vector<std::string>{"IF", "X", "<=", ":=", "Y", ""}));
    EXPECT_EQ(toks[0].where.line, 1);
    // The comment fills columns 1 to 12 and a space column 13.
    EXPECT_EQ(toks[0].where.column, 14);
    // The newline that ends the // comment still counts as a line.
    EXPECT_EQ(toks[2].where.line, 2);
}

struct ErrorCase {
    const char* name;
    const char* source;
    const char* message;
};

class LexError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LexError, IsReportedWithItsPlace) {
    const ErrorCase& c = GetParam();
    st::Diagnostics d;
    st::lex(c.source, d.add_file("t.st"), d);
    // Stops the test before errors()[0] is read from an empty list.
    ASSERT_TRUE(d.has_errors());
    // Later errors are not compared. The place is where the literal starts: 2#102 is reported at
    // column 1, not at the wrong digit in column 5.
    EXPECT_EQ(d.format(d.errors()[0]), c.message);
}

// TooLarge lies above 18446744073709551615, the value that the Largest row still accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, LexError,
    ::testing::Values(
        ErrorCase{"OpenComment", "x (* never closed", "t.st:1:3: comment '(*' is not closed"},
        ErrorCase{"OpenString", "x := 'abc\n", "t.st:1:6: string literal is not closed"},
        ErrorCase{"BadBase", "3#12", "t.st:1:1: the base of '3#' is not 2, 8 or 16"},
        ErrorCase{"BadDigit", "2#102", "t.st:1:1: malformed base-2 literal"},
        ErrorCase{"BadEscape", "'a$q'", "t.st:1:1: unknown escape '$q' in a string literal"},
        ErrorCase{"BadUnit", "T#5x",
                  "t.st:1:1: unit 'x' of a duration is not d, h, m, s, ms, us or ns"},
        ErrorCase{"Pragma", "{attribute 'x'}", "t.st:1:1: pragmas ('{...}') are not supported"},
        ErrorCase{"WideString", "\"wide\"",
                  "t.st:1:1: double-quoted WSTRING literals are not supported"},
        ErrorCase{"Date", "D#2024-01-01", "t.st:1:1: D# literals are not supported"},
        ErrorCase{"TooLarge", "99999999999999999999",
                  "t.st:1:1: integer literal '99999999999999999999' does not fit in 64 bits"},
        ErrorCase{"Stray", "x := $;", "t.st:1:6: unexpected character '$'"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
