// parser.cpp - recursive descent over the token list (see parser.h).
#include "parser.h"

#include <set>

namespace st {
namespace {

// Words the language reserves; none of them may name a variable or a POU.
const std::set<std::string>& keywords() {
    // Builds the syntax tree of Structured Text from a token list and appends it to a Unit.
    // Methods for the single constructs call each other, look a few tokens ahead where a choice
    // needs it, and hand finished nodes up to their owner. A reader that fails reports the place
    // and returns false or null; the surrounding list of declarations or statements then skips to
    // a ';' or closing word and carries on. The methods share the token index, the last reported
    // place and a flag that lets a CASE label end a statement list.
    static const std::set<std::string> k = {"PROGRAM",
                                            "END_PROGRAM",
                                            "FUNCTION_BLOCK",
                                            "END_FUNCTION_BLOCK",
                                            "FUNCTION",
                                            "END_FUNCTION",
                                            "VAR",
                                            "VAR_INPUT",
                                            "VAR_OUTPUT",
                                            "VAR_IN_OUT",
                                            "VAR_TEMP",
                                            "VAR_GLOBAL",
                                            "VAR_EXTERNAL",
                                            "VAR_ACCESS",
                                            "VAR_CONFIG",
                                            "END_VAR",
                                            "CONSTANT",
                                            "RETAIN",
                                            "NON_RETAIN",
                                            "AT",
                                            "IF",
                                            "THEN",
                                            "ELSIF",
                                            "ELSE",
                                            "END_IF",
                                            "CASE",
                                            "OF",
                                            "END_CASE",
                                            "FOR",
                                            "TO",
                                            "BY",
                                            "DO",
                                            "END_FOR",
                                            "WHILE",
                                            "END_WHILE",
                                            "REPEAT",
                                            "UNTIL",
                                            "END_REPEAT",
                                            "EXIT",
                                            "RETURN",
                                            "CONTINUE",
                                            "NOT",
                                            "AND",
                                            "OR",
                                            "XOR",
                                            "MOD",
                                            "TRUE",
                                            "FALSE",
                                            "ARRAY",
                                            "STRUCT",
                                            "END_STRUCT",
                                            "TYPE",
                                            "END_TYPE",
                                            "CONFIGURATION",
                                            "END_CONFIGURATION",
                                            "RESOURCE",
                                            "END_RESOURCE",
                                            "ON",
                                            "TASK",
                                            "WITH",
                                            "ACTION",
                                            "END_ACTION",
                                            "METHOD",
                                            "END_METHOD",
                                            "INTERFACE",
                                            "END_INTERFACE",
                                            "CLASS",
                                            "END_CLASS",
                                            "NAMESPACE",
                                            "END_NAMESPACE",
                                            "REF_TO",
                                            "POINTER",
                                            "JMP"};
    return k;
}

// Holds references to the token list, the unit and the diagnostics, so these must outlive it. The
// list must end with a Tok::End token, as lex() makes it: cur() reads without a bounds check, and
// next() refuses to step beyond that token.
class Parser {
  public:
    Parser(const std::vector<Token>& toks, Unit& unit, Diagnostics& diags)
        : t_(toks), unit_(unit), diags_(diags) {}

    void run() {
        while (!at_end()) {
            const size_t before = i_;
            top_level();
            if (i_ == before) {
                next();  // never loop on a token nothing takes
            }
        }
    }

  private:
    // ---- Token access ---------------------------------------------------------------------

    const Token& cur() const { return t_[i_]; }
    // Looking past the end yields the last token, Tok::End, so callers can look several tokens
    // ahead without a length check.
    const Token& ahead(size_t n) const { return t_[i_ + n < t_.size() ? i_ + n : t_.size() - 1]; }
    bool at_end() const { return cur().kind == Tok::End; }
    void next() {
        if (!at_end()) {
            ++i_;
        }
    }
    // Matches any identifier, reserved or not, which is how PERSISTENT and STEP are found although
    // keywords() does not hold them. The word must be given in upper case, as the lexer delivers
    // it.
    bool is_kw(const char* word, size_t n = 0) const {
        return ahead(n).kind == Tok::Ident && ahead(n).text == word;
    }
    bool is_op(const char* op, size_t n = 0) const {
        return ahead(n).kind == Tok::Op && ahead(n).text == op;
    }
    // The accept methods consume a token only on a match and stay silent otherwise; the expect
    // methods add the error message. Neither skips a token that does not match, so the caller
    // decides how to recover.
    bool accept_kw(const char* word) {
        if (is_kw(word)) {
            next();
            return true;
        }
        return false;
    }
    bool accept_op(const char* op) {
        if (is_op(op)) {
            next();
            return true;
        }
        return false;
    }

    static std::string shown(const Token& t) {
        if (t.kind == Tok::End) {
            return "the end of the file";
        }
        return "'" + t.spelling + "'";
    }

    void error_at(const Token& t, const std::string& message) {
        // One report per place: a cascade at the same token says nothing new.
        if (t.where.file == last_error_.file && t.where.line == last_error_.line &&
            t.where.column == last_error_.column) {
            return;
        }
        // Only the latest place is kept. When pou() complains about a stray END_IF and returns,
        // top_level() fails on that same token, and this record keeps the second message out.
        last_error_ = t.where;
        diags_.error(t.where, message);
    }
    void expected(const std::string& what) {
        error_at(cur(), "expected " + what + ", found " + shown(cur()));
    }

    bool expect_kw(const char* word) {
        if (accept_kw(word)) {
            return true;
        }
        expected(std::string("'") + word + "'");
        return false;
    }
    bool expect_op(const char* op) {
        if (accept_op(op)) {
            return true;
        }
        expected(std::string("'") + op + "'");
        return false;
    }

    // A name that is not a reserved word.
    bool name(std::string& out, const char* what) {
        // On failure neither the position nor out changes. Some callers, pou() among them, ignore
        // the result and read on with an empty name, so that errors further along are still found.
        if (cur().kind == Tok::Ident && keywords().count(cur().text) == 0) {
            out = cur().text;
            next();
            return true;
        }
        expected(what);
        return false;
    }

    // Skips to just after the next ';' or to (not past) one of the given closing words.
    void recover(std::initializer_list<const char*> stops) {
        // A stop word is left in place, because the calling loop needs to see its own closing
        // word. recover() may therefore consume nothing at all, which is why statements() compares
        // the token index afterwards.
        while (!at_end()) {
            if (accept_op(";")) {
                return;
            }
            for (const char* s : stops) {
                if (is_kw(s)) {
                    return;
                }
            }
            next();
        }
    }

    // ---- Declarations ---------------------------------------------------------------------

    void top_level() {
        if (is_kw("PROGRAM")) {
            pou(PouKind::Program, "END_PROGRAM");
        } else if (is_kw("FUNCTION_BLOCK")) {
            pou(PouKind::FunctionBlock, "END_FUNCTION_BLOCK");
        } else if (is_kw("FUNCTION")) {
            pou(PouKind::Function, "END_FUNCTION");
        } else if (is_kw("TYPE")) {
            type_block();
        } else if (is_kw("CONFIGURATION")) {
            configuration();
        } else if (is_kw("CLASS") || is_kw("INTERFACE") || is_kw("NAMESPACE") || is_kw("ACTION") ||
                   is_kw("METHOD")) {
            // The closing word is formed from the opening one, so CLASS is skipped through
            // END_CLASS.
            unsupported_block(cur().text, "END_" + cur().text);
        } else {
            expected("PROGRAM, FUNCTION_BLOCK, FUNCTION, TYPE or CONFIGURATION");
            // Skipping to the next word that opens a supported construct turns a run of stray
            // tokens into one message.
            while (!at_end() && !is_kw("PROGRAM") && !is_kw("FUNCTION_BLOCK") &&
                   !is_kw("FUNCTION") && !is_kw("TYPE") && !is_kw("CONFIGURATION")) {
                next();
            }
        }
    }

    // Reports a construct outside the supported set and skips to its end.
    void unsupported_block(const std::string& what, const std::string& end) {
        error_at(cur(), what + " is not supported");
        // The first matching closing word ends the skip; nesting is not counted. Without one the
        // rest of the tokens is consumed, and the last next() then does nothing.
        while (!at_end() && !(cur().kind == Tok::Ident && cur().text == end)) {
            next();
        }
        next();
    }

    // Reads the header, the variable blocks and the body in that order; once the first statement
    // is reached, no further variable block is taken. The POU joins the unit even after an error,
    // so its presence says nothing about success; the diagnostics do.
    void pou(PouKind kind, const char* end) {
        auto p = std::make_unique<Pou>();
        p->kind = kind;
        p->where = cur().where;
        next();
        name(p->name, "a POU name");
        // Only a FUNCTION has a result type, written after its name as in FUNCTION F : INT. If the
        // ':' is missing, that is reported and the variable blocks are still looked for.
        if (kind == PouKind::Function) {
            if (expect_op(":")) {
                type_spec(p->return_type);
            }
        }
        while (is_var_block_start()) {
            var_block(p->vars);
        }
        statements(p->body, {end});
        // A closing word of the wrong kind is reported but consumed like the right one. A PROGRAM
        // closed by END_FUNCTION thus gives one message, and the next declaration starts at its
        // own first word.
        if (is_kw("END_PROGRAM") || is_kw("END_FUNCTION_BLOCK") || is_kw("END_FUNCTION")) {
            if (!is_kw(end)) {
                error_at(cur(), "'" + cur().text + "' closes a " + kind_word(kind) +
                                    "; expected '" + end + "'");
            }
            next();
        } else {
            expected(std::string("'") + end + "'");
        }
        unit_.pous.push_back(std::move(p));
    }

    static std::string kind_word(PouKind k) {
        return k == PouKind::Program    ? "PROGRAM"
               : k == PouKind::Function ? "FUNCTION"
                                        : "FUNCTION_BLOCK";
    }

    bool is_var_block_start() const {
        return is_kw("VAR") || is_kw("VAR_INPUT") || is_kw("VAR_OUTPUT") || is_kw("VAR_IN_OUT") ||
               is_kw("VAR_TEMP") || is_kw("VAR_GLOBAL") || is_kw("VAR_EXTERNAL") ||
               is_kw("VAR_ACCESS") || is_kw("VAR_CONFIG");
    }

    void var_block(std::vector<VarDecl>& out) {
        // This reference stays valid after next(), since the parser only moves an index over a
        // list it never changes.
        const Token& opener = cur();
        if (is_kw("VAR_ACCESS") || is_kw("VAR_CONFIG")) {
            unsupported_block(opener.text, "END_VAR");
            return;
        }
        Section section = Section::Var;
        const std::string& w = opener.text;
        if (w == "VAR_INPUT") {
            section = Section::Input;
        } else if (w == "VAR_OUTPUT") {
            section = Section::Output;
        } else if (w == "VAR_IN_OUT") {
            section = Section::InOut;
        } else if (w == "VAR_TEMP") {
            section = Section::Temp;
        } else if (w == "VAR_GLOBAL") {
            section = Section::Global;
        } else if (w == "VAR_EXTERNAL") {
            section = Section::External;
        }
        next();
        // The qualifiers stand once behind the opening word and apply to the whole block, so they
        // are gathered first, in any order, and stamped on its declarations below.
        bool retain = false, non_retain = false, constant = false;
        for (;;) {
            if (accept_kw("RETAIN")) {
                retain = true;
            } else if (accept_kw("NON_RETAIN")) {
                non_retain = true;
            } else if (accept_kw("CONSTANT")) {
                constant = true;
            } else if (is_kw("PERSISTENT")) {
                error_at(cur(), "PERSISTENT is not supported");
                next();
            } else {
                break;
            }
        }
        while (!at_end() && !is_kw("END_VAR")) {
            // Another variable block or the end of the POU cannot belong to this block. Stopping
            // there reports the missing END_VAR at that word and leaves the word for the caller.
            if (is_var_block_start() || is_kw("END_PROGRAM") || is_kw("END_FUNCTION_BLOCK") ||
                is_kw("END_FUNCTION")) {
                break;
            }
            // One declaration can add several variables, as A, B : INT does, and out may already
            // hold those of earlier blocks. Only the entries from this index on get the block's
            // qualifiers.
            const size_t before = out.size();
            if (!var_decl(out, section)) {
                recover({"END_VAR"});
            }
            for (size_t k = before; k < out.size(); ++k) {
                out[k].retain = retain;
                out[k].non_retain = non_retain;
                out[k].constant = constant;
            }
        }
        expect_kw("END_VAR");
    }

    // name {, name} [AT %location] : type [:= initial value] ;
    bool var_decl(std::vector<VarDecl>& out, Section section) {
        std::vector<std::pair<std::string, Location>> names;
        do {
            const Location at = cur().where;
            std::string n;
            if (!name(n, "a variable name")) {
                return false;
            }
            names.emplace_back(n, at);
        } while (accept_op(","));
        std::string location;
        if (accept_kw("AT")) {
            const Token& pct = cur();
            if (!expect_op("%")) {
                return false;
            }
            if (cur().kind != Tok::Ident) {
                expected("a location after '%'");
                return false;
            }
            // The lexer splits a location into pieces: %IX0.3 comes as '%', IX0, '.' and 3. They
            // are joined again here, with the number as it was written.
            location = "%" + cur().text;
            next();
            while (is_op(".") && ahead(1).kind == Tok::Int) {
                location += "." + ahead(1).spelling;
                next();
                next();
            }
            if (names.size() != 1) {
                error_at(pct, "one located variable per declaration");
            }
        }
        if (!expect_op(":")) {
            return false;
        }
        TypeRef type;
        if (!type_spec(type)) {
            return false;
        }
        std::unique_ptr<Initializer> init;
        if (accept_op(":=")) {
            init = initializer();
            if (!init) {
                return false;
            }
        }
        if (!expect_op(";")) {
            return false;
        }
        // Variables are added only after the closing ';' was seen, so a failed declaration leaves
        // out unchanged.
        for (size_t k = 0; k < names.size(); ++k) {
            VarDecl d;
            d.where = names[k].second;
            d.name = names[k].first;
            d.section = section;
            d.location = location;
            d.type = clone_type(type);
            if (init) {
                // Each variable owns its initial value. For A, B, C : INT := 5 the first two get
                // copies and C takes the original; moving it earlier would leave the later names
                // without a value.
                d.init = k + 1 == names.size() ? std::move(init) : clone_init(*init);
            }
            out.push_back(std::move(d));
        }
        return true;
    }

    // The element type is owned through a pointer, so the copy has to be deep. The three clone
    // methods work field by field: a field the parser starts to fill must be added here too, or it
    // is silently lost in the copies.
    static TypeRef clone_type(const TypeRef& t) {
        TypeRef c;
        c.where = t.where;
        c.name = t.name;
        c.string_length = t.string_length;
        c.dims = t.dims;
        if (t.element) {
            c.element = std::make_unique<TypeRef>(clone_type(*t.element));
        }
        return c;
    }

    // Copies recursively, so the new tree shares no node with the old one. Children that a kind of
    // expression does not use are null and are skipped.
    static ExprPtr clone_expr(const Expr& e) {
        auto c = std::make_unique<Expr>();
        c->kind = e.kind;
        c->where = e.where;
        c->literal = e.literal;
        c->name = e.name;
        c->op = e.op;
        if (e.lhs) {
            c->lhs = clone_expr(*e.lhs);
        }
        if (e.rhs) {
            c->rhs = clone_expr(*e.rhs);
        }
        for (const ExprPtr& i : e.indices) {
            c->indices.push_back(clone_expr(*i));
        }
        for (const Arg& a : e.args) {
            Arg b;
            b.where = a.where;
            b.name = a.name;
            b.output = a.output;
            b.negated = a.negated;
            if (a.value) {
                b.value = clone_expr(*a.value);
            }
            c->args.push_back(std::move(b));
        }
        return c;
    }

    static std::unique_ptr<Initializer> clone_init(const Initializer& i) {
        auto c = std::make_unique<Initializer>();
        c->where = i.where;
        if (i.value) {
            c->value = clone_expr(*i.value);
        }
        c->is_array = i.is_array;
        c->is_struct = i.is_struct;
        for (const Initializer::Item& item : i.items) {
            // The value can be dereferenced even for an empty repetition such as 3(), because
            // initializer() stores an empty Initializer there and not a null pointer.
            c->items.push_back({item.repeat, clone_init(*item.value)});
        }
        for (const auto& f : i.fields) {
            c->fields.emplace_back(f.first, clone_init(*f.second));
        }
        return c;
    }

    // The sign is a token of its own, so ARRAY [-5..5] reaches this method twice, first as '-' and
    // 5, then as 5. Typed literals such as INT#5 are refused as bounds and lengths.
    bool signed_int(int64_t& out) {
        bool negative = accept_op("-");
        if (!negative) {
            accept_op("+");
        }
        if (cur().kind != Tok::Int || !cur().type_prefix.empty()) {
            expected("an integer");
            return false;
        }
        out = static_cast<int64_t>(cur().uvalue);
        if (negative) {
            out = -out;
        }
        next();
        return true;
    }

    // Several ranges in one bracket become several dims of one TypeRef: ARRAY [1..3, 0..7] OF INT
    // has two dims and the element INT. ARRAY OF ARRAY nests through element instead, by the
    // recursive call. An array leaves name empty; a simple type has a name and no element.
    bool type_spec(TypeRef& t) {
        t.where = cur().where;
        if (accept_kw("ARRAY")) {
            if (!expect_op("[")) {
                return false;
            }
            do {
                Range r;
                if (is_op("*")) {
                    error_at(cur(), "arrays of variable length (ARRAY [*]) are not supported");
                    return false;
                }
                if (!signed_int(r.lo) || !expect_op("..") || !signed_int(r.hi)) {
                    return false;
                }
                t.dims.push_back(r);
            } while (accept_op(","));
            if (!expect_op("]") || !expect_kw("OF")) {
                return false;
            }
            t.element = std::make_unique<TypeRef>();
            return type_spec(*t.element);
        }
        // type_block() takes the word STRUCT before it calls this method, so one seen here stands
        // elsewhere, for instance in a variable or as an array element.
        if (is_kw("STRUCT")) {
            error_at(cur(), "a STRUCT is declared in a TYPE block, not inline");
            return false;
        }
        if (is_kw("REF_TO") || is_kw("POINTER")) {
            error_at(cur(), cur().text + " is not supported");
            return false;
        }
        if (is_op("(")) {
            error_at(cur(), "enumerated types are not supported");
            return false;
        }
        if (cur().kind != Tok::Ident) {
            expected("a type");
            return false;
        }
        // No check is made that the type exists, as its declaration may come later in the source.
        t.name = cur().text;
        next();
        // STRING[20] and STRING(20) both give the length 20, but the closing bracket must match
        // the opening one. Without a length, string_length keeps its default.
        if (t.name == "STRING" || t.name == "WSTRING") {
            if (is_op("[") || is_op("(")) {
                const bool square = is_op("[");
                next();
                int64_t n = 0;
                if (!signed_int(n) || !expect_op(square ? "]" : ")")) {
                    return false;
                }
                t.string_length = static_cast<int>(n);
            }
        } else if (is_op("(")) {
            error_at(cur(), "subrange types are not supported");
            return false;
        }
        return true;
    }

    // value | [items] | (field := value, ...)
    std::unique_ptr<Initializer> initializer() {
        // Fills one of three forms, told apart by the first tokens, and calls itself for nested
        // ones. A null result means that the error is already reported.
        auto init = std::make_unique<Initializer>();
        init->where = cur().where;
        if (accept_op("[")) {
            init->is_array = true;
            do {
                Initializer::Item item;
                // n(value) repeats value n times.
                if (cur().kind == Tok::Int && cur().type_prefix.empty() && is_op("(", 1)) {
                    // A number directly before '(' cannot be a call, since only names and members
                    // are called, so two tokens settle the case. [3(0), 7] gives an item 0 with
                    // repeat 3 and an item 7 with the default repeat.
                    item.repeat = static_cast<int64_t>(cur().uvalue);
                    next();
                    next();
                    if (!is_op(")")) {
                        item.value = initializer();
                    } else {
                        // 3() states no value. The item still gets an Initializer, with neither
                        // value nor items, which keeps it apart from a failed read, where the
                        // pointer is null.
                        item.value = std::make_unique<Initializer>();
                        item.value->where = cur().where;
                    }
                    if (!item.value || !expect_op(")")) {
                        return nullptr;
                    }
                } else {
                    item.value = initializer();
                    if (!item.value) {
                        return nullptr;
                    }
                }
                init->items.push_back(std::move(item));
            } while (accept_op(","));
            if (!expect_op("]")) {
                return nullptr;
            }
            return init;
        }
        // Three tokens are needed for the choice: (A := 1) is a structure, while (A + 1) is an
        // expression in parentheses and falls through to the end.
        if (is_op("(") && ahead(1).kind == Tok::Ident && is_op(":=", 2)) {
            next();
            init->is_struct = true;
            do {
                std::string field;
                if (!name(field, "a field name") || !expect_op(":=")) {
                    return nullptr;
                }
                auto value = initializer();
                if (!value) {
                    return nullptr;
                }
                init->fields.emplace_back(field, std::move(value));
            } while (accept_op(","));
            if (!expect_op(")")) {
                return nullptr;
            }
            return init;
        }
        init->value = expression();
        if (!init->value) {
            return nullptr;
        }
        return init;
    }

    void type_block() {
        next();  // TYPE
        // Each round reads one declaration. After an error in its head or type the skip ends
        // behind a ';' or at END_TYPE, so later types are still read.
        while (!at_end() && !is_kw("END_TYPE")) {
            auto d = std::make_unique<TypeDecl>();
            d->where = cur().where;
            if (!name(d->name, "a type name") || !expect_op(":")) {
                recover({"END_TYPE"});
                continue;
            }
            if (accept_kw("STRUCT")) {
                d->is_struct = true;
                while (!at_end() && !is_kw("END_STRUCT")) {
                    if (!var_decl(d->fields, Section::Var)) {
                        recover({"END_STRUCT", "END_TYPE"});
                    }
                }
                if (!expect_kw("END_STRUCT")) {
                    recover({"END_TYPE"});
                    continue;
                }
            } else {
                if (!type_spec(d->alias)) {
                    recover({"END_TYPE"});
                    continue;
                }
                if (accept_op(":=")) {
                    d->init = initializer();
                }
            }
            if (!expect_op(";")) {
                recover({"END_TYPE"});
            }
            unit_.types.push_back(std::move(d));
        }
        expect_kw("END_TYPE");
    }

    void configuration() {
        auto c = std::make_unique<Configuration>();
        c->where = cur().where;
        next();
        name(c->name, "a configuration name");
        while (is_kw("VAR_GLOBAL")) {
            var_block(c->globals);
        }
        if (is_kw("RESOURCE")) {
            while (is_kw("RESOURCE")) {
                Resource r;
                r.where = cur().where;
                next();
                name(r.name, "a resource name");
                if (expect_kw("ON")) {
                    // The processor type must be present, but it is read into a local and dropped.
                    std::string processor;
                    name(processor, "the resource's processor type");
                }
                resource_body(r, "END_RESOURCE");
                expect_kw("END_RESOURCE");
                c->resources.push_back(std::move(r));
            }
        } else {
            // A configuration of one resource may list its tasks and programs directly.
            Resource r;
            // This resource keeps an empty name. Either way the configuration gets at least one
            // resource, so tasks and programs sit in the same place for both ways of writing it.
            r.where = c->where;
            resource_body(r, "END_CONFIGURATION");
            c->resources.push_back(std::move(r));
        }
        if (is_kw("VAR_ACCESS") || is_kw("VAR_CONFIG")) {
            unsupported_block(cur().text, "END_VAR");
        }
        expect_kw("END_CONFIGURATION");
        unit_.configurations.push_back(std::move(c));
    }

    void resource_body(Resource& r, const char* end) {
        // END_CONFIGURATION stops the loop too, so a missing END_RESOURCE is reported at that word
        // without swallowing it.
        while (!at_end() && !is_kw(end) && !is_kw("END_CONFIGURATION")) {
            if (is_kw("VAR_GLOBAL")) {
                var_block(r.globals);
            } else if (is_kw("TASK")) {
                task(r);
            } else if (is_kw("PROGRAM")) {
                program_instance(r);
            } else if (is_kw("VAR_ACCESS") || is_kw("VAR_CONFIG")) {
                unsupported_block(cur().text, "END_VAR");
            } else {
                expected("TASK, PROGRAM or VAR_GLOBAL");
                recover({end, "TASK", "PROGRAM", "END_CONFIGURATION"});
            }
        }
    }

    // TASK name (INTERVAL := t, PRIORITY := n);
    void task(Resource& r) {
        TaskDecl t;
        next();
        t.where = cur().where;
        if (!name(t.name, "a task name") || !expect_op("(")) {
            recover({"TASK", "PROGRAM"});
            return;
        }
        do {
            // INTERVAL, PRIORITY and SINGLE are not reserved, so name() accepts them here and they
            // stay usable as names elsewhere. The value is read before the key is judged, so after
            // an unsupported or unknown key the list continues at the next ','. A key given twice
            // keeps the last value.
            const Token& key = cur();
            std::string k;
            if (!name(k, "INTERVAL, PRIORITY or SINGLE") || !expect_op(":=")) {
                recover({"TASK", "PROGRAM"});
                return;
            }
            ExprPtr value = expression();
            if (!value) {
                recover({"TASK", "PROGRAM"});
                return;
            }
            if (k == "INTERVAL") {
                t.interval = std::move(value);
            } else if (k == "PRIORITY") {
                t.priority = std::move(value);
            } else if (k == "SINGLE") {
                error_at(key, "tasks started by an event (SINGLE) are not supported");
            } else {
                error_at(key, "'" + key.spelling + "' is not a task property");
            }
        } while (accept_op(","));
        if (!expect_op(")") || !expect_op(";")) {
            recover({"TASK", "PROGRAM"});
            return;
        }
        r.tasks.push_back(std::move(t));
    }

    // PROGRAM name [WITH task] : type [(in_out := global, ...)];
    void program_instance(Resource& r) {
        ProgramInstance p;
        next();
        if (is_kw("RETAIN") || is_kw("NON_RETAIN")) {
            error_at(cur(), cur().text + " on a program instance is not supported");
            next();
        }
        p.where = cur().where;
        if (!name(p.name, "a program instance name")) {
            recover({"TASK", "PROGRAM"});
            return;
        }
        if (accept_kw("WITH")) {
            // Without WITH the task name stays empty.
            name(p.task, "a task name");
        }
        if (!expect_op(":") || !name(p.pou_name, "a program type")) {
            recover({"TASK", "PROGRAM"});
            return;
        }
        // (IO := G, ...): the in-out variables bound to globals; the checks say what else is
        // not taken.
        if (accept_op("(")) {
            if (!arguments(p.args)) {
                recover({"TASK", "PROGRAM"});
                return;
            }
        }
        expect_op(";");
        r.programs.push_back(std::move(p));
    }

    // ---- Statements -----------------------------------------------------------------------

    bool at_block_end(std::initializer_list<const char*> ends) const {
        if (at_end()) {
            return true;
        }
        for (const char* e : ends) {
            if (is_kw(e)) {
                return true;
            }
        }
        // Every closing word ends a statement list, so that a missing END_IF stops at the
        // POU's end instead of swallowing it.
        static const char* const kClosers[] = {
            "END_PROGRAM", "END_FUNCTION_BLOCK", "END_FUNCTION", "END_IF", "END_CASE", "END_FOR",
            "END_WHILE",   "END_REPEAT",         "ELSIF",        "ELSE",   "UNTIL"};
        for (const char* c : kClosers) {
            if (is_kw(c)) {
                return true;
            }
        }
        return false;
    }

    // Reads up to a closing word and leaves it for the caller, which checks that it is the right
    // one. In a CASE it also stops before the next label. A statement that fails is dropped, and
    // the list resumes behind the next ';' or ends at a closing word.
    void statements(Body& body, std::initializer_list<const char*> ends) {
        while (!at_block_end(ends)) {
            if (in_case_ && starts_case_label()) {
                return;
            }
            const size_t before = i_;
            StmtPtr s = statement();
            if (s) {
                body.push_back(std::move(s));
            } else {
                recover({"END_IF", "END_CASE", "END_FOR", "END_WHILE", "END_REPEAT", "ELSIF",
                         "ELSE", "UNTIL", "END_PROGRAM", "END_FUNCTION_BLOCK", "END_FUNCTION"});
                // Guarantees progress: if neither statement() nor recover() has moved, one token
                // is dropped so that the loop cannot hang.
                if (i_ == before) {
                    next();
                }
            }
        }
    }

    // Inside CASE: a label list followed by ':' starts the next element.
    bool starts_case_label() const {
        // Only looks ahead and consumes nothing. For 2, 5..7: it passes 2, ',', 5, '..' and 7 and
        // then finds ':'. In X := 1 the token behind X is ':=', a different operator, so an
        // assignment is not mistaken for a label. The end token is neither a number nor a name, so
        // the scan stops there at the latest.
        size_t n = 0;
        for (;;) {
            if (is_op("-", n) || is_op("+", n)) {
                ++n;
            }
            const Token& t = ahead(n);
            if (t.kind != Tok::Int && !(t.kind == Tok::Ident && keywords().count(t.text) == 0)) {
                return false;
            }
            ++n;
            if (is_op("..", n)) {
                ++n;
                continue;
            }
            if (is_op(",", n)) {
                ++n;
                continue;
            }
            return is_op(":", n);
        }
    }

    StmtPtr make(StmtKind k, Location where) {
        auto s = std::make_unique<Stmt>();
        s->kind = k;
        s->where = where;
        return s;
    }

    StmtPtr statement() {
        const Token& first = cur();
        if (accept_op(";")) {
            return make(StmtKind::Empty, first.where);
        }
        if (first.kind == Tok::Ident) {
            const std::string& w = first.text;
            if (w == "IF") {
                return if_statement();
            }
            if (w == "CASE") {
                return case_statement();
            }
            if (w == "FOR") {
                return for_statement();
            }
            if (w == "WHILE") {
                return while_statement();
            }
            if (w == "REPEAT") {
                return repeat_statement();
            }
            if (w == "EXIT" || w == "RETURN" || w == "CONTINUE") {
                next();
                auto s = make(w == "EXIT"       ? StmtKind::Exit
                              : w == "CONTINUE" ? StmtKind::Continue
                                                : StmtKind::Return,
                              first.where);
                if (!expect_op(";")) {
                    return nullptr;
                }
                return s;
            }
            // SFC: STEP stays usable as a name, as SFC elements are not supported anyway.
            if (w == "INITIAL_STEP" || w == "TRANSITION" ||
                (w == "STEP" && ahead(1).kind == Tok::Ident && is_op(":", 2))) {
                error_at(first, "SFC elements (" + w + ") are not supported");
                return nullptr;
            }
            if (w == "JMP") {
                error_at(first, w + " is not supported");
                return nullptr;
            }
        }
        // The left side is read by postfix() because expression() would take X = 1 as a finished
        // comparison, and the hint about ':=' further down could not be given.
        ExprPtr lhs = postfix();
        if (!lhs) {
            return nullptr;
        }
        if (accept_op(":=")) {
            auto s = make(StmtKind::Assign, first.where);
            s->target = std::move(lhs);
            s->value = expression();
            if (!s->value || !expect_op(";")) {
                return nullptr;
            }
            return s;
        }
        if (is_op("?") || is_op("=>")) {
            error_at(cur(), "'" + cur().spelling + "' is not an assignment; use ':='");
            return nullptr;
        }
        // A call used as a statement is kept in value, with no target. A path that is neither
        // assigned nor called is an error.
        if (lhs->kind == ExprKind::Call) {
            auto s = make(StmtKind::Call, first.where);
            s->value = std::move(lhs);
            if (!expect_op(";")) {
                return nullptr;
            }
            return s;
        }
        if (is_op("=")) {
            error_at(cur(), "'=' compares; an assignment is written ':='");
            return nullptr;
        }
        expected("':=' or a call");
        return nullptr;
    }

    StmtPtr if_statement() {
        auto s = make(StmtKind::If, cur().where);
        next();
        do {
            ExprPtr c = expression();
            if (!c || !expect_kw("THEN")) {
                return nullptr;
            }
            // conds and bodies grow together, so conds[k] guards bodies[k]: an IF with one ELSIF
            // has two of each. The ELSE part goes to else_body, which is empty both without an
            // ELSE and with an empty one.
            s->conds.push_back(std::move(c));
            s->bodies.emplace_back();
            statements(s->bodies.back(), {"ELSIF", "ELSE", "END_IF"});
        } while (accept_kw("ELSIF"));
        if (accept_kw("ELSE")) {
            statements(s->else_body, {"END_IF"});
        }
        if (!expect_kw("END_IF")) {
            return nullptr;
        }
        // The ';' behind END_IF is optional, as it is behind the closing words of CASE and the
        // loops.
        accept_op(";");
        return s;
    }

    StmtPtr case_statement() {
        auto s = make(StmtKind::Case, cur().where);
        next();
        s->value = expression();
        if (!s->value || !expect_kw("OF")) {
            return nullptr;
        }
        // CASE statements nest, so the outer setting is saved and put back on each way out below.
        // An IF inside an element leaves the flag set: if its END_IF is missing, the next label
        // ends the body and the error is reported there.
        const bool outer = in_case_;
        in_case_ = true;
        while (!at_end() && !is_kw("ELSE") && !is_kw("END_CASE")) {
            CaseElement el;
            do {
                CaseLabel l;
                l.lo = expression();
                if (!l.lo) {
                    in_case_ = outer;
                    return nullptr;
                }
                // The labels 1, 3..5 become two entries: lo 1 without hi, and lo 3 with hi 5. A
                // null hi marks a single value.
                if (accept_op("..")) {
                    l.hi = expression();
                    if (!l.hi) {
                        in_case_ = outer;
                        return nullptr;
                    }
                }
                el.labels.push_back(std::move(l));
            } while (accept_op(","));
            if (!expect_op(":")) {
                in_case_ = outer;
                return nullptr;
            }
            // The body ends where starts_case_label() sees the next label, which the outer loop
            // then reads as a new element. Labels are parsed as expressions, but only lists and
            // ranges of integers and names, signed or not, are recognised as the end of a body.
            statements(el.body, {"ELSE", "END_CASE"});
            s->cases.push_back(std::move(el));
        }
        // No label can follow ELSE, so its statements are read without looking for one.
        in_case_ = false;
        if (accept_kw("ELSE")) {
            statements(s->else_body, {"END_CASE"});
        }
        in_case_ = outer;
        if (!expect_kw("END_CASE")) {
            return nullptr;
        }
        accept_op(";");
        return s;
    }

    StmtPtr for_statement() {
        auto s = make(StmtKind::For, cur().where);
        next();
        // The control variable is a plain name; a member or an array element is not accepted.
        // Without BY the step stays null and no default is filled in here.
        auto var = std::make_unique<Expr>();
        var->kind = ExprKind::Name;
        var->where = cur().where;
        if (!name(var->name, "the control variable") || !expect_op(":=")) {
            return nullptr;
        }
        s->target = std::move(var);
        s->value = expression();
        if (!s->value || !expect_kw("TO")) {
            return nullptr;
        }
        s->to = expression();
        if (!s->to) {
            return nullptr;
        }
        if (accept_kw("BY")) {
            s->by = expression();
            if (!s->by) {
                return nullptr;
            }
        }
        if (!expect_kw("DO")) {
            return nullptr;
        }
        loop_body(*s, "END_FOR");
        if (!expect_kw("END_FOR")) {
            return nullptr;
        }
        accept_op(";");
        return s;
    }

    void loop_body(Stmt& s, const char* end) {
        // A label cannot stand inside a loop, so label detection is off for the body and comes
        // back for the CASE element around it. The body is bodies[0] in all three kinds of loop.
        const bool outer = in_case_;
        in_case_ = false;
        s.bodies.emplace_back();
        statements(s.bodies.back(), {end});
        in_case_ = outer;
    }

    StmtPtr while_statement() {
        auto s = make(StmtKind::While, cur().where);
        next();
        s->value = expression();
        if (!s->value || !expect_kw("DO")) {
            return nullptr;
        }
        loop_body(*s, "END_WHILE");
        if (!expect_kw("END_WHILE")) {
            return nullptr;
        }
        accept_op(";");
        return s;
    }

    StmtPtr repeat_statement() {
        auto s = make(StmtKind::Repeat, cur().where);
        next();
        // The body comes first and the condition follows UNTIL. It lands in value just as for
        // WHILE, so only the statement's kind tells a reader of the tree which way and when the
        // condition is tested.
        loop_body(*s, "UNTIL");
        if (!expect_kw("UNTIL")) {
            return nullptr;
        }
        s->value = expression();
        if (!s->value || !expect_kw("END_REPEAT")) {
            return nullptr;
        }
        accept_op(";");
        return s;
    }

    // ---- Expressions, lowest precedence first ----------------------------------------------

    ExprPtr binary(const std::string& op, Location where, ExprPtr l, ExprPtr r) {
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::Binary;
        e->where = where;
        e->op = op;
        e->lhs = std::move(l);
        e->rhs = std::move(r);
        return e;
    }

    // One left-associative level: operand {op operand}.
    template <class Next>
    ExprPtr level(std::initializer_list<const char*> ops, Next next_level) {
        // The loop makes the level left-associative: A - B - C becomes (A - B) - C, with the tree
        // so far moving into lhs each round. Operators can be symbols or words, so both are
        // tested. A missing right operand fails the whole expression.
        ExprPtr l = (this->*next_level)();
        while (l) {
            const char* found = nullptr;
            for (const char* op : ops) {
                if (is_op(op) || is_kw(op)) {
                    found = op;
                    break;
                }
            }
            if (found == nullptr) {
                break;
            }
            const Location where = cur().where;
            next();
            ExprPtr r = (this->*next_level)();
            if (!r) {
                return nullptr;
            }
            // '&' and AND come out as the same operator, so readers of the tree meet one spelling.
            l = binary(std::string(found) == "&" ? "AND" : found, where, std::move(l),
                       std::move(r));
        }
        return l;
    }

    // Each level reads its operands through the next tighter one. A OR B AND C = 1 + 2 * 3 becomes
    // A OR (B AND (C = (1 + (2 * 3)))). The place of an operator in this chain is its precedence.
    ExprPtr expression() { return level({"OR"}, &Parser::xor_expr); }
    ExprPtr xor_expr() { return level({"XOR"}, &Parser::and_expr); }
    ExprPtr and_expr() { return level({"AND", "&"}, &Parser::equality); }
    ExprPtr equality() { return level({"=", "<>"}, &Parser::comparison); }
    ExprPtr comparison() { return level({"<=", ">=", "<", ">"}, &Parser::additive); }
    ExprPtr additive() { return level({"+", "-"}, &Parser::term); }
    ExprPtr term() { return level({"*", "/", "MOD"}, &Parser::power); }
    // The operands are unary, so a sign binds tighter than the power: -2 ** 2 is (-2) ** 2. Being
    // left-associative, 2 ** 3 ** 2 is (2 ** 3) ** 2, which is 64.
    ExprPtr power() { return level({"**"}, &Parser::unary); }

    // Calls itself, so NOT NOT A nests. The number -5 becomes a '-' node over the literal 5 and is
    // not folded here. NOT binds tighter than a comparison: NOT A = B is (NOT A) = B.
    ExprPtr unary() {
        if (is_op("-") || is_op("+") || is_kw("NOT")) {
            auto e = std::make_unique<Expr>();
            e->kind = ExprKind::Unary;
            e->where = cur().where;
            e->op = cur().text;
            next();
            e->lhs = unary();
            if (!e->lhs) {
                return nullptr;
            }
            return e;
        }
        return postfix();
    }

    // primary { .field | [index, ...] } with an optional call of a name.
    ExprPtr postfix() {
        // Each round wraps the expression read so far, so the last step is the outermost node:
        // A.B[2].C is member C of element 2 of member B of A.
        ExprPtr e = primary();
        while (e) {
            if (is_op(".")) {
                next();
                // The lexer turns X.3 into X, '.' and the integer 3, which is why a number can
                // turn up here.
                if (cur().kind == Tok::Int) {
                    error_at(cur(), "bit access ('." + cur().spelling + "') is not supported");
                    return nullptr;
                }
                auto m = std::make_unique<Expr>();
                m->kind = ExprKind::Member;
                m->where = e->where;  // a path is reported where it starts
                if (!name(m->name, "a field name")) {
                    return nullptr;
                }
                m->lhs = std::move(e);
                e = std::move(m);
            } else if (is_op("[")) {
                auto ix = std::make_unique<Expr>();
                ix->kind = ExprKind::Index;
                ix->where = cur().where;
                next();
                do {
                    ExprPtr i = expression();
                    if (!i) {
                        return nullptr;
                    }
                    ix->indices.push_back(std::move(i));
                } while (accept_op(","));
                if (!expect_op("]")) {
                    return nullptr;
                }
                ix->lhs = std::move(e);
                e = std::move(ix);
            } else if (is_op("(") && (e->kind == ExprKind::Name || e->kind == ExprKind::Member)) {
                // The callee goes to lhs in each case; name is filled for a plain name and stays
                // empty for a path such as A.B(...). A '(' behind an index is not taken as a call
                // and ends the path.
                auto call = std::make_unique<Expr>();
                call->kind = ExprKind::Call;
                call->where = e->where;
                call->name = e->kind == ExprKind::Name ? e->name : std::string();
                call->lhs = std::move(e);
                next();
                if (!arguments(call->args)) {
                    return nullptr;
                }
                e = std::move(call);
            } else if (is_op("^")) {
                error_at(cur(), "dereferencing ('^') is not supported");
                return nullptr;
            } else {
                break;
            }
        }
        return e;
    }

    bool arguments(std::vector<Arg>& args) {
        // The caller has already consumed the '('; the ')' is consumed here, also for an empty
        // list.
        if (accept_op(")")) {
            return true;
        }
        do {
            Arg a;
            a.where = cur().where;
            // NOT Q => X negates an output, while NOT A is an ordinary value; only the '=>' two
            // tokens ahead tells them apart. The word is dropped and kept as a flag.
            if (is_kw("NOT") && ahead(1).kind == Tok::Ident && is_op("=>", 2)) {
                a.negated = true;
                next();
            }
            // One token of lookahead separates IN := A and Q => X from a positional value such as
            // A + 1, which leaves the name empty. For an output, value holds the expression that
            // receives it.
            if (cur().kind == Tok::Ident && (is_op(":=", 1) || is_op("=>", 1))) {
                a.name = cur().text;
                a.output = is_op("=>", 1);
                next();
                next();
            }
            a.value = expression();
            if (!a.value) {
                return false;
            }
            args.push_back(std::move(a));
        } while (accept_op(","));
        return expect_op(")");
    }

    ExprPtr primary() {
        const Token& t = cur();
        auto e = std::make_unique<Expr>();
        e->where = t.where;
        if (t.kind == Tok::Int || t.kind == Tok::Real || t.kind == Tok::Time ||
            t.kind == Tok::String) {
            e->kind = ExprKind::Literal;
            // The whole token is copied, which keeps its type prefix, sign flag and spelling.
            e->literal = t;
            next();
            return e;
        }
        if (accept_op("(")) {
            ExprPtr inner = expression();
            if (!inner || !expect_op(")")) {
                return nullptr;
            }
            // Parentheses leave no node of their own; the shape of the tree carries the grouping.
            return inner;
        }
        if (t.kind == Tok::Ident) {
            if (t.text == "TRUE" || t.text == "FALSE") {
                e->kind = ExprKind::Literal;
                // TRUE gets the form the lexer gives BOOL#TRUE, an integer 1 with the prefix BOOL,
                // so both spellings mean the same literal to a reader of the tree.
                e->literal = t;
                e->literal.kind = Tok::Int;
                e->literal.type_prefix = "BOOL";
                e->literal.uvalue = t.text == "TRUE" ? 1 : 0;
                next();
                return e;
            }
            if (keywords().count(t.text) == 0) {
                e->kind = ExprKind::Name;
                e->name = t.text;
                next();
                return e;
            }
        }
        if (t.kind == Tok::Op && t.text == "%") {
            error_at(t,
                     "direct addresses in expressions are not supported; declare a "
                     "located variable with AT");
            return nullptr;
        }
        expected("an expression");
        return nullptr;
    }

    const std::vector<Token>& t_;
    Unit& unit_;
    Diagnostics& diags_;
    size_t i_ = 0;
    // Set while the body of a CASE element is read; it tells statements() to stop before the next
    // label.
    bool in_case_ = false;
    // File -1 matches no token, so the first error is not taken for a repeat.
    Location last_error_{-1, 0, 0};
};

}  // namespace

// Adds to what the unit already holds, so several token lists can be parsed into one Unit in turn.
void parse(const std::vector<Token>& tokens, Unit& unit, Diagnostics& diags) {
    Parser(tokens, unit, diags).run();
}

}  // namespace st
