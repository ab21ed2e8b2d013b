// lexer.cpp - Structured Text source to tokens (see lexer.h).
#include "lexer.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace st {
namespace {

// Turns one source text into tokens in a single pass from left to right. The main loop drops
// blanks and comments, then picks a reader by the first character, and each reader moves the
// shared position while it decodes its name or literal. A reader that gives up reports an error
// and returns false; the loop goes on behind the text it consumed, so one run can report several
// errors. Line and column move together with the position, so text must be consumed only through
// the one stepping method.
bool is_ident_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
// The cast matters in all these helpers: the cctype functions take the value of an unsigned char,
// and a byte above 127 held in a signed char would be out of their range.
bool is_ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string upper(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// The result for anything that is no digit, 99, lies above every base used here, so a caller needs
// only one test against its base.
int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

class Lexer {
  public:
    Lexer(const std::string& src, int file, Diagnostics& diags)
        : src_(src), file_(file), diags_(diags) {}

    std::vector<Token> run() {
        while (skip_space_and_comments()) {
            Token t;
            t.where = here();
            const size_t start = pos_;
            // On false the error is already reported and at least one character is consumed, so
            // going on cannot loop forever.
            if (!next_token(t)) {
                continue;
            }
            // The spelling is cut from the source after the reader is done, so it keeps the case,
            // prefix and '_' separators that the decoded fields lose.
            t.spelling = src_.substr(start, pos_ - start);
            out_.push_back(std::move(t));
        }
        Token end;
        end.where = here();
        out_.push_back(end);
        // Moving the list out leaves this object spent, so run() is good for one call.
        return std::move(out_);
    }

  private:
    Location here() const { return Location{file_, line_, col_}; }
    // Yields a zero character past the end, which lets callers look ahead without a length check.
    // A zero byte may also occur in the source, so loops that must find the end compare pos_ with
    // the size.
    char peek(size_t ahead = 0) const {
        return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
    }
    // The one place that moves pos_, which keeps line_ and col_ in step with it. At the end it
    // does nothing, so a surplus call is harmless.
    void advance() {
        if (pos_ >= src_.size()) {
            return;
        }
        if (src_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }
    void error(Location at, std::string message) { diags_.error(at, std::move(message)); }

    // Skips blanks and comments; false at the end of the source.
    bool skip_space_and_comments() {
        // Blanks and comments can alternate, so the loop repeats until neither is found.
        for (;;) {
            while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(peek()))) {
                advance();
            }
            if (peek() == '(' && peek(1) == '*') {
                skip_block_comment("(*", '*', ')');
            } else if (peek() == '/' && peek(1) == '*') {
                skip_block_comment("/*", '*', '/');
            } else if (peek() == '/' && peek(1) == '/') {
                while (pos_ < src_.size() && peek() != '\n') {
                    advance();
                }
            } else {
                return pos_ < src_.size();
            }
        }
    }

    // Comments do not nest: the first closing pair ends the comment. Both opening characters are
    // passed before the search starts, so the '*' of the opener cannot serve as part of the
    // closer, and (*) stays open. A missing closer is reported at the opener, since the scan
    // itself stops at the end of the source.
    void skip_block_comment(const char* opener, char close1, char close2) {
        const Location at = here();
        advance();
        advance();
        while (pos_ < src_.size() && !(peek() == close1 && peek(1) == close2)) {
            advance();
        }
        if (pos_ >= src_.size()) {
            error(at, std::string("comment '") + opener + "' is not closed");
            return;
        }
        advance();
        advance();
    }

    bool next_token(Token& t) {
        const char c = peek();
        if (is_ident_start(c)) {
            return ident_or_typed(t);
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            return number(t);
        }
        if (c == '\'') {
            return string_literal(t);
        }
        if (c == '"') {
            const Location at = here();
            advance();
            // Stopping at the line end keeps one missing quote from swallowing the rest of the
            // source.
            while (pos_ < src_.size() && peek() != '"' && peek() != '\n') {
                advance();
            }
            advance();
            error(at, "double-quoted WSTRING literals are not supported");
            return false;
        }
        if (c == '{') {
            const Location at = here();
            while (pos_ < src_.size() && peek() != '}') {
                advance();
            }
            advance();
            error(at, "pragmas ('{...}') are not supported");
            return false;
        }
        // The first match wins, so each two-character operator must stand before its one-character
        // beginnings: with ':' ahead of ':=', an assignment would come out as ':' and '='.
        static const char* const kOps[] = {":=", "=>", "<=", ">=", "<>", "**", "..", "(", ")",
                                           "[",  "]",  ",",  ";",  ":",  ".",  "+",  "-", "*",
                                           "/",  "=",  "<",  ">",  "&",  "^",  "#",  "%"};
        for (const char* op : kOps) {
            const size_t n = std::char_traits<char>::length(op);
            if (src_.compare(pos_, n, op) == 0) {
                t.kind = Tok::Op;
                t.text = op;
                for (size_t i = 0; i < n; ++i) {
                    advance();
                }
                return true;
            }
        }
        error(here(), std::string("unexpected character '") + c + "'");
        advance();
        return false;
    }

    std::string take_ident() {
        const size_t start = pos_;
        while (is_ident_char(peek())) {
            advance();
        }
        return src_.substr(start, pos_ - start);
    }

    // A name becomes a typed literal only if '#' follows directly. For WORD#16#FF the name read
    // here is WORD, and number() then reads 16#FF as 255. The prefix is not checked against known
    // types here.
    bool ident_or_typed(Token& t) {
        const std::string name = upper(take_ident());
        if (peek() != '#') {
            t.kind = Tok::Ident;
            t.text = name;
            return true;
        }
        advance();  // '#'
        if (name == "T" || name == "TIME") {
            return duration(t);
        }
        if (name == "LT" || name == "LTIME" || name == "D" || name == "DATE" || name == "TOD" ||
            name == "TIME_OF_DAY" || name == "DT" || name == "DATE_AND_TIME") {
            error(t.where, name + "# literals are not supported");
            // The rest of the literal is passed over as well, so that the digits and dashes of a
            // date do not turn into tokens with errors of their own.
            while (is_ident_char(peek()) || peek() == '-' || peek() == ':' || peek() == '.') {
                advance();
            }
            return false;
        }
        // A typed literal: the type name, then an integer, real, boolean or string literal.
        t.type_prefix = name;
        if (peek() == '\'') {
            return string_literal(t);
        }
        if (is_ident_start(peek())) {
            const Location at = here();
            const std::string value = upper(take_ident());
            if (value == "TRUE" || value == "FALSE") {
                // Booleans share the integer kind: BOOL#TRUE is the value 1 with the prefix BOOL.
                t.kind = Tok::Int;
                t.uvalue = value == "TRUE" ? 1 : 0;
                return true;
            }
            error(at, name + "#" + value + " is not a literal");
            return false;
        }
        bool negative = false;
        if (peek() == '-' || peek() == '+') {
            negative = peek() == '-';
            advance();
        }
        if (!std::isdigit(static_cast<unsigned char>(peek()))) {
            error(t.where, "a literal is missing after '" + name + "#'");
            return false;
        }
        if (!number(t)) {
            return false;
        }
        // A real takes the sign into its value, while an integer keeps its magnitude in uvalue and
        // the sign in a flag: INT#-5 gives 5 and negative. Without a type prefix the '-' is a
        // separate operator token.
        if (negative) {
            if (t.kind == Tok::Real) {
                t.rvalue = -t.rvalue;
            } else {
                t.negative = true;
            }
        }
        return true;
    }

    // Digits of one base with '_' between them; false when none came or one does not belong.
    bool digits(int base, uint64_t& value, std::string& text, bool& overflow) {
        // A '_' counts only after a first digit, so a literal cannot begin with one.
        bool any = false;
        while (digit_value(peek()) < base || (peek() == '_' && any)) {
            if (peek() != '_') {
                const uint64_t d = static_cast<uint64_t>(digit_value(peek()));
                // Tests before multiplying, as the unsigned arithmetic would wrap silently. In
                // base 10, with 1844674407370955161 read so far, a further 5 still fits in 64
                // bits, but a 6 lowers the limit to 1844674407370955160 and sets the flag. Reading
                // goes on, so the whole literal is consumed.
                if (value > (UINT64_MAX - d) / static_cast<uint64_t>(base)) {
                    overflow = true;
                }
                value = value * static_cast<uint64_t>(base) + d;
                text += peek();
                any = true;
            }
            advance();
        }
        return any;
    }

    // Reads decimal digits first and lets the next character decide: '#' makes them a base, '.'
    // with a digit behind it starts a real, anything else leaves an integer. An integer that
    // overflows is reported but still becomes a token.
    bool number(Token& t) {
        const Location at = here();
        uint64_t value = 0;
        std::string text;
        bool overflow = false;
        digits(10, value, text, overflow);
        if (peek() == '#') {
            // Based integer: 2#, 8#, 16#.
            const uint64_t base = value;
            advance();
            if (base != 2 && base != 8 && base != 16) {
                error(at, "the base of '" + text + "#' is not 2, 8 or 16");
                while (is_ident_char(peek())) {
                    advance();
                }
                return false;
            }
            value = 0;
            std::string based;
            // A digit too large for the base stops digits(), and the leftover character shows the
            // mistake: 2#102 reads 10 and then finds the 2.
            if (!digits(static_cast<int>(base), value, based, overflow) || is_ident_char(peek())) {
                error(at, "malformed base-" + std::to_string(base) + " literal");
                while (is_ident_char(peek())) {
                    advance();
                }
                return false;
            }
            if (overflow) {
                error(at, "integer literal does not fit in 64 bits");
            }
            t.kind = Tok::Int;
            t.uvalue = value;
            return true;
        }
        // The digit after the point is required so that the range 1..5 comes out as 1, '..' and 5.
        if (peek() == '.' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
            advance();
            text += '.';
            uint64_t frac = 0;
            bool ignored = false;
            // Only the text counts here; the numeric result and its overflow are ignored, because
            // strtod converts the collected text, from which digits() has left out the '_'
            // separators.
            digits(10, frac, text, ignored);
            if (peek() == 'E' || peek() == 'e') {
                text += 'e';
                advance();
                if (peek() == '+' || peek() == '-') {
                    text += peek();
                    advance();
                }
                uint64_t exponent = 0;
                if (!digits(10, exponent, text, ignored)) {
                    error(at, "exponent of a real literal has no digits");
                    return false;
                }
            }
            t.kind = Tok::Real;
            t.rvalue = std::strtod(text.c_str(), nullptr);
            return true;
        }
        // A letter or '_' right behind a number is an error, not the start of a new name. This
        // also covers 1E5, since an exponent is read only after a fraction.
        if (is_ident_start(peek())) {
            error(at, "malformed number '" + text + take_ident() + "'");
            return false;
        }
        if (overflow) {
            error(at, "integer literal '" + text + "' does not fit in 64 bits");
        }
        t.kind = Tok::Int;
        t.uvalue = value;
        return true;
    }

    // T#[-]1d2h3m4s5ms6us7ns, each unit optional but one at least, the last one may carry a
    // fraction, '_' between parts; the value is kept in nanoseconds.
    bool duration(Token& t) {
        const Location at = t.where;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            advance();
        }
        // The parts are summed in nanoseconds: T#1h2m3.5s gives 3600e9 + 120e9 + 3.5e9 =
        // 3723500000000.
        long double total = 0;
        bool any = false;
        for (;;) {
            if (peek() == '_' && any) {
                advance();
            }
            if (!std::isdigit(static_cast<unsigned char>(peek()))) {
                break;
            }
            std::string number;
            while (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.' ||
                   peek() == '_') {
                if (peek() != '_') {
                    number += peek();
                }
                advance();
            }
            std::string unit;
            // All letters are taken before the unit is looked up, so ms is not read as m.
            while (std::isalpha(static_cast<unsigned char>(peek()))) {
                unit += static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
                advance();
            }
            long double scale = 0;
            if (unit == "d") {
                scale = 86400e9L;
            } else if (unit == "h") {
                scale = 3600e9L;
            } else if (unit == "m") {
                scale = 60e9L;
            } else if (unit == "s") {
                scale = 1e9L;
            } else if (unit == "ms") {
                scale = 1e6L;
            } else if (unit == "us") {
                scale = 1e3L;
            } else if (unit == "ns") {
                scale = 1;
            } else {
                error(at, "unit '" + unit + "' of a duration is not d, h, m, s, ms, us or ns");
                return false;
            }
            total += std::strtold(number.c_str(), nullptr) * scale;
            any = true;
        }
        if (!any) {
            error(at, "duration literal has no value");
            return false;
        }
        // The limit lies just below the largest int64_t, about 9.22e18, so both the rounding and
        // the later negation stay in range. It amounts to some 106,481 days.
        if (total > 9.2e18L) {
            error(at, "duration literal is too long");
            return false;
        }
        t.kind = Tok::Time;
        t.ivalue = static_cast<int64_t>(std::llroundl(total));
        if (negative) {
            t.ivalue = -t.ivalue;
        }
        return true;
    }

    // '...' with the escapes $$ $' $L $N $P $R $T and $hh; no line break inside.
    bool string_literal(Token& t) {
        const Location at = here();
        advance();
        std::string bytes;
        for (;;) {
            const char c = peek();
            if (pos_ >= src_.size() || c == '\n') {
                error(at, "string literal is not closed");
                return false;
            }
            advance();
            if (c == '\'') {
                break;
            }
            if (c != '$') {
                bytes += c;
                continue;
            }
            const char e = peek();
            advance();
            // Upper-casing lets $n and $N mean the same. None of the escape letters is a
            // hexadecimal digit, so the default branch can take $hh without a clash.
            switch (std::toupper(static_cast<unsigned char>(e))) {
                case '$':
                    bytes += '$';
                    break;
                case '\'':
                    bytes += '\'';
                    break;
                case 'L':
                case 'N':
                    bytes += '\n';
                    break;
                case 'P':
                    bytes += '\f';
                    break;
                case 'R':
                    bytes += '\r';
                    break;
                case 'T':
                    bytes += '\t';
                    break;
                default: {
                    const int hi = digit_value(e);
                    const int lo = digit_value(peek());
                    // $41 gives 4 * 16 + 1 = 65, the letter A. The second digit is consumed only
                    // when both are valid; otherwise it stays in the string as an ordinary
                    // character, and the string is read on after the error.
                    if (hi < 16 && lo < 16) {
                        advance();
                        bytes += static_cast<char>(hi * 16 + lo);
                    } else {
                        error(at, std::string("unknown escape '$") + e + "' in a string literal");
                    }
                }
            }
        }
        t.kind = Tok::String;
        t.text = std::move(bytes);
        return true;
    }

    const std::string& src_;
    int file_;
    Diagnostics& diags_;
    size_t pos_ = 0;
    int line_ = 1;
    int col_ = 1;
    std::vector<Token> out_;
};

}  // namespace

std::vector<Token> lex(const std::string& source, int file, Diagnostics& diags) {
    return Lexer(source, file, diags).run();
}

}  // namespace st
