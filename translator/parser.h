// parser.h - tokens to the syntax tree, by hand-written recursive descent.
//
// One function per rule of the language's grammar (pou, var_block, statement, expression by
// precedence level), each reading tokens left to right with one token of look-ahead, two where
// a case label must be told from a statement. On an error the parser reports it and skips to the
// next ';' or closing keyword, so that one run reports every syntax error it can reach. A
// construct of the language that this translator does not take (enumerations, references,
// methods, SFC) is reported by name where it starts, never skipped in silence.
#ifndef METRONOME_TRANSLATOR_PARSER_H
#define METRONOME_TRANSLATOR_PARSER_H

#include <vector>

#include "ast.h"
#include "diagnostics.h"
#include "lexer.h"

namespace st {

// Adds the declarations of one file's tokens to unit.
void parse(const std::vector<Token>& tokens, Unit& unit, Diagnostics& diags);

}  // namespace st

#endif  // METRONOME_TRANSLATOR_PARSER_H
