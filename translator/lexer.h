// lexer.h - Structured Text source to tokens.
//
// Identifiers and keywords are case-insensitive, so both come out upper-cased (the names of the
// generated code are the upper-case ones). Literals are decoded here: integers in bases 2, 8, 10
// and 16 with '_' separators, reals, durations (T#1h2m3.5s), strings with their '$' escapes, and
// the typed forms INT#5, BOOL#TRUE, WORD#16#FF, whose type name the token carries. Comments
// ((* *), /* */, //) are dropped. Text the language does not have, or that this translator does
// not take (pragmas, double-quoted wide strings, dates), is reported and skipped.
#ifndef METRONOME_TRANSLATOR_LEXER_H
#define METRONOME_TRANSLATOR_LEXER_H

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics.h"

namespace st {

enum class Tok {
    Ident,   // names and keywords, upper-cased in text
    Int,     // integer literal: uvalue (the magnitude), negative for a typed INT#-5
    Real,    // real literal: rvalue
    Time,    // duration literal: nanoseconds in ivalue
    String,  // string literal: the decoded bytes in text
    Op,      // punctuation and operators: text is the operator (":=", "<=", "(", ...)
    End,
};

struct Token {
    Tok kind = Tok::End;
    std::string text;         // upper-cased name, operator, or decoded string bytes
    std::string spelling;     // the source text as written, for messages
    std::string type_prefix;  // "INT" for INT#5, empty for an untyped literal
    uint64_t uvalue = 0;
    bool negative = false;
    int64_t ivalue = 0;
    double rvalue = 0;
    Location where;
};

// Splits one file into tokens; the list always ends with a Tok::End token.
std::vector<Token> lex(const std::string& source, int file, Diagnostics& diags);

}  // namespace st

#endif  // METRONOME_TRANSLATOR_LEXER_H
