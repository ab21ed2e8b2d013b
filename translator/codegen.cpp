// codegen.cpp - C++ for the module's seam from the checked tree (see codegen.h).
#include "codegen.h"

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <set>

#include "types.h"

namespace st {
namespace {

const char* const kGlobals = "RES0__GLOBALS";

std::string quote_c(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char ch : bytes) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7F && ch != '?') {
            out += static_cast<char>(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", ch);
            out += buf;
        }
    }
    return out + "\"";
}

std::string int_literal(const Type* t, int64_t v) {
    const char* ct = c_type(t->kind);
    switch (t->kind) {
        case TK::LInt:
            if (v == INT64_MIN) {
                return std::string(ct) + "{INT64_MIN}";
            }
            return std::string(ct) + "{" + std::to_string(v) + "LL}";
        case TK::ULInt:
        case TK::LWord:
            return std::string(ct) + "{" + std::to_string(static_cast<uint64_t>(v)) + "ULL}";
        case TK::UDInt:
        case TK::DWord:
            return std::string(ct) + "{" + std::to_string(v) + "U}";
        case TK::DInt:
            if (v == INT32_MIN) {
                return std::string(ct) + "{INT32_MIN}";
            }
            return std::string(ct) + "{" + std::to_string(v) + "}";
        default:
            return std::string(ct) + "{" + std::to_string(v) + "}";
    }
}

std::string real_literal(const Type* t, double v) {
    char buf[64];
    const bool single = t->kind == TK::Real;
    const TK kind = single ? TK::Real : TK::LReal;
    std::snprintf(buf, sizeof buf, single ? "%.9g" : "%.17g", v);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    if (s == "inf" || s == "-inf" || s == "nan") {
        return std::string(c_type(kind)) + "{0}";
    }
    return std::string(c_type(kind)) + "{" + s + (single ? "f" : "") + "}";
}

// A standard function's name as its library helper spells it: SHL -> shl.
std::string lower(std::string s) {
    for (char& ch : s) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return s;
}

std::string time_literal(int64_t ns) {
    const int64_t s = ns / 1000000000;
    const int64_t rest = ns % 1000000000;
    return "iec::make_time(" + std::to_string(s) + ", " + std::to_string(rest) + ")";
}

// The value a type starts with when nothing is declared.
std::string zero_of(const Type* t) {
    switch (t->kind) {
        case TK::Time:
            return "iec::make_time(0, 0)";
        case TK::String:
            return "IEC_STRING{}";
        case TK::Real:
        case TK::LReal:
            return real_literal(t, 0);
        default:
            return int_literal(t, 0);
    }
}

bool has_call(const Expr& e) {
    if (e.kind == ExprKind::Call) {
        return true;
    }
    for (const Expr* x : {e.lhs.get(), e.rhs.get()}) {
        if (x != nullptr && has_call(*x)) {
            return true;
        }
    }
    for (const ExprPtr& i : e.indices) {
        if (has_call(*i)) {
            return true;
        }
    }
    return false;
}

bool has_user_call(const Expr& e) {
    if (e.kind == ExprKind::Call && e.callee != nullptr) {
        return true;
    }
    for (const Expr* x : {e.lhs.get(), e.rhs.get()}) {
        if (x != nullptr && has_user_call(*x)) {
            return true;
        }
    }
    for (const Arg& a : e.args) {
        if (a.value && has_user_call(*a.value)) {
            return true;
        }
    }
    return false;
}

// Where a value lives: a plain cell, a located variable's reference cell, a temporary, or an
// in-out variable's binding to the caller's variable.
enum class Shape { Cell, Ref, Plain, InOut };

struct LValue {
    std::string code;
    Shape shape = Shape::Cell;
};

class Generator {
  public:
    Generator(const Unit& unit, const Model& model) : unit_(unit), model_(model) {}

    Files run(const std::string& sources) {
        heading_ =
            "// Generated from " + sources + " by the Structured Text translator; do not edit.\n";
        Files f;
        f["app_config.h"] = app_config();
        f["st_program.h"] = program_header();
        f["debug_rows.def"] = debug_rows();
        f["Config0.cpp"] = config0();
        f["Res0.cpp"] = res0();
        return f;
    }

  private:
    // ---- Names ----------------------------------------------------------------------------

    static std::string local_name(const std::string& n) { return "l_" + n; }

    static std::string c_type_of(const Type* t) {
        if (is_elementary(t)) {
            return c_type(t->kind);
        }
        if (t->kind == TK::AnyInt) {
            return "IEC_LINT";  // literals with no typed context
        }
        if (t->kind == TK::AnyReal) {
            return "IEC_LREAL";
        }
        return t->name;
    }

    // The C declarator of a record member: "INT_CELL A[3][2]", "TON T1", "POINT P".
    static std::string member_decl(const Type* t, const std::string& name) {
        std::string dims;
        while (t->kind == TK::Array) {
            for (const Range& r : t->dims) {
                dims += "[" + std::to_string(r.hi - r.lo + 1) + "]";
            }
            t = t->element;
        }
        std::string base = is_elementary(t) ? cell_type(t->kind) : t->name;
        return base + " " + name + dims;
    }

    // An in-out member: the binding of an elementary variable, a pointer to the caller's array
    // or structure of cells.
    static std::string in_out_decl(const Type* t, const std::string& name) {
        if (is_elementary(t)) {
            return std::string(c_type(t->kind)).substr(4) + "_IN_OUT " + name;
        }
        const std::string whole = member_decl(t, "(*" + name + ")");
        return t->kind == TK::Struct ? t->name + "* " + name : whole;
    }

    // A cell variable of a record (not a temporary, a parameter or an external).
    static bool in_record(const Pou& p, const VarDecl& v) {
        if (p.kind == PouKind::Function) {
            return false;
        }
        return v.section != Section::Temp && v.section != Section::External;
    }

    // ---- Files ----------------------------------------------------------------------------

    std::string app_config() {
        return heading_ +
               "#ifndef METRONOME_APP_CONFIG_H\n#define METRONOME_APP_CONFIG_H\n\n"
               "// Request-table slots of the Python block instances.\n"
               "#define APP_PYTHON_BLOCK_COUNT " +
               std::to_string(model_.python_slots) + "\n\n#endif  // METRONOME_APP_CONFIG_H\n";
    }

    std::string program_header() {
        std::string h = heading_;
        h += "// The records of the application's POUs and structures, its exported POU functions\n"
             "// and its program instances.\n";
        h += "#ifndef METRONOME_ST_PROGRAM_H\n#define METRONOME_ST_PROGRAM_H\n\n";
        h += "#include \"control_module.h\"\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
        for (const TypeDecl* d : model_.structs) {
            h += "typedef struct {\n";
            for (const VarDecl& f : d->fields) {
                h += "    " + member_decl(f.type.type, f.name) + ";\n";
            }
            h += "} " + d->name + ";\n\n";
        }
        std::set<TK> bindings;
        for (const Pou* p : model_.blocks) {
            for (const VarDecl& v : p->vars) {
                if (v.section == Section::InOut && is_elementary(v.type.type)) {
                    bindings.insert(v.type.type->kind);
                }
            }
        }
        if (!bindings.empty()) {
            h += "/* An in-out variable of a block or program: the caller's variable's value, its "
                 "flags\n   byte (null for a temporary) and the value that stands for it while "
                 "forced. */\n";
        }
        for (TK k : bindings) {
            const std::string ct = c_type(k);
            h += "typedef struct {\n    " + ct + "* value;\n    uint8_t* flags;\n    " + ct +
                 "* forced;\n} " + ct.substr(4) + "_IN_OUT;\n\n";
        }
        for (const Pou* p : model_.blocks) {
            h += "typedef struct {\n";
            bool any = false;
            for (const VarDecl& v : p->vars) {
                if (!in_record(*p, v)) {
                    continue;
                }
                any = true;
                if (!v.location.empty()) {
                    h += "    " + std::string(c_type(v.type.type->kind)).substr(4) + "_REF_CELL " +
                         v.name + "; /* AT " + v.location + " */\n";
                } else if (v.section == Section::InOut) {
                    h += "    " + in_out_decl(v.type.type, v.name) + "; /* VAR_IN_OUT */\n";
                } else {
                    h += "    " + member_decl(v.type.type, v.name) + ";\n";
                }
            }
            if (!any) {
                h += "    uint8_t unused_; /* a record of no cells */\n";
            }
            h += "} " + p->name + ";\n\n";
        }
        for (const Pou* p : model_.blocks) {
            h += "CM_EXTERN void CM_CALL " + p->name + "_init__(" + p->name +
                 "* data__, IEC_BOOL retain);\n";
            h += "CM_EXTERN void CM_CALL " + p->name + "_body__(" + p->name + "* data__);\n";
        }
        h += "\n";
        for (const ProgramInstance* i : model_.instances) {
            h += "CM_EXTERN extern " + i->pou->name + " RES0__" + i->name + ";\n";
        }
        for (const TaskPlan& t : model_.tasks) {
            if (t.name != "CICLOACOPIAMASSIVA" && !t.programs.empty()) {
                h += "CM_EXTERN extern IEC_BOOL " + t.name + ";\n";
            }
        }
        std::set<std::string> storage;
        for (const VarDecl* v : model_.located) {
            if (storage.insert(v->storage).second) {
                h += "CM_EXTERN extern " + std::string(c_type(v->type.type->kind)) + " " +
                     v->storage + ";\n";
            }
        }
        if (!model_.globals.empty()) {
            h += "\n/* The configuration's and resource's global variables (not exported). */\n"
                 "typedef struct {\n";
            for (const VarDecl* g : model_.globals) {
                h += "    " + member_decl(g->type.type, g->name) + ";\n";
            }
            h += "} RES0_GLOBALS;\nextern RES0_GLOBALS " + std::string(kGlobals) + ";\n";
        }
        h += "\n#ifdef __cplusplus\n}\n#endif\n\n#endif  // METRONOME_ST_PROGRAM_H\n";
        return h;
    }

    // ---- Debug rows -----------------------------------------------------------------------

    struct Row {
        std::string path, iec_type, cell;
        int code;
        bool retained;
    };

    void rows_of(const Type* t, const std::string& path, const std::string& cell, bool retained,
                 std::vector<Row>& out) {
        if (is_elementary(t)) {
            out.push_back({path, t->name, cell, base_code(t->kind), retained});
            return;
        }
        if (t->kind == TK::Array) {
            std::vector<int64_t> idx;
            std::function<void(size_t, std::string, std::string)> walk =
                [&](size_t d, std::string p, std::string c) {
                    if (d == t->dims.size()) {
                        rows_of(t->element, p + "]", c, retained, out);
                        return;
                    }
                    for (int64_t k = t->dims[d].lo; k <= t->dims[d].hi; ++k) {
                        walk(d + 1, p + (d ? "," : "[") + std::to_string(k),
                             c + "[" + std::to_string(k - t->dims[d].lo) + "]");
                    }
                };
            walk(0, path, cell);
            return;
        }
        if (t->kind == TK::Struct) {
            for (const VarDecl& f : t->decl->fields) {
                rows_of(f.type.type, path + "." + f.name, cell + "." + f.name,
                        child_retain(f, retained), out);
            }
            return;
        }
        if (t->kind == TK::Block) {
            for (const VarDecl& v : t->pou->vars) {
                if (!in_record(*t->pou, v) || v.section == Section::InOut) {
                    continue;
                }
                rows_of(v.type.type, path + "." + v.name, cell + "." + v.name,
                        child_retain(v, retained), out);
            }
        }
    }

    static bool child_retain(const VarDecl& v, bool inherited) {
        return v.retain || (inherited && !v.non_retain);
    }

    std::vector<Row> all_rows() {
        std::vector<Row> out;
        for (const ProgramInstance* i : model_.instances) {
            const std::string prefix = model_.instance_paths ? i->name + "." : "";
            for (const VarDecl& v : i->pou->vars) {
                if (!in_record(*i->pou, v) || v.section == Section::InOut) {
                    continue;
                }
                const std::string cell = "RES0__" + i->name + "." + v.name;
                if (!v.location.empty()) {
                    const int variant = v.location[1] == 'Q' ? 40 : 20;
                    out.push_back({prefix + v.name, v.type.type->name, cell,
                                   variant + base_code(v.type.type->kind), v.retain});
                    continue;
                }
                rows_of(v.type.type, prefix + v.name, cell, child_retain(v, false), out);
            }
        }
        for (const VarDecl* g : model_.globals) {
            rows_of(g->type.type, g->name, std::string(kGlobals) + "." + g->name,
                    child_retain(*g, false), out);
        }
        return out;
    }

    std::string debug_rows() {
        std::string s = heading_;
        s += "// DBG_ROW(path, IEC type, type code, retained, cell): one row per cell in record\n"
             "// order, embedded records, arrays and structures expanded in place. One row per\n"
             "// line, exactly in this form: the build reads the list from it.\n";
        for (const Row& r : all_rows()) {
            s += "DBG_ROW(\"" + r.path + "\", " + r.iec_type + ", " + std::to_string(r.code) +
                 ", " + (r.retained ? "1" : "0") + ", " + r.cell + ")\n";
        }
        return s;
    }

    // ---- Config0 --------------------------------------------------------------------------

    uint32_t wrap_modulus() const {
        uint64_t l = 1;
        for (const TaskPlan& t : model_.tasks) {
            if (t.programs.empty() || t.every_ticks <= 1) {
                continue;
            }
            uint64_t a = l, b = t.every_ticks;
            while (b != 0) {
                const uint64_t k = a % b;
                a = b;
                b = k;
            }
            l = l / a * t.every_ticks;
            if (l > UINT32_MAX) {
                return 0;
            }
        }
        if (l == 1) {
            return 0;
        }
        // The largest multiple of every task's period that fits: the schedule keeps its phase
        // when the tick count wraps.
        return static_cast<uint32_t>((UINT32_MAX / l) * l);
    }

    std::string config0() {
        std::string s = heading_;
        s += "// The configuration: the cycle period, the tick wrap modulus, the entry points the\n"
             "// runtime calls, and the debug variable table made from debug_rows.def.\n";
        s += "#include \"st_program.h\"\n#include \"app_seam.h\"\n\nextern \"C\" {\n\n";
        s += "CM_EXTERN uint64_t common_ticktime__ = " + std::to_string(model_.tick_ns) + "ULL;\n";
        s += "CM_EXTERN uint32_t greatest_tick_count__ = " + std::to_string(wrap_modulus()) +
             ";\n\n";
        s += "CM_EXTERN void config_init__(void) {\n    RES0_init__();\n}\n\n";
        s += "CM_EXTERN void config_run__(uint32_t tick) {\n    RES0_run__(tick);\n}\n\n";
        s += "const VarDescriptor dbgvardsc[app::kRowCount] = {\n#define DBG_ROW APP_DEBUG_ROW\n"
             "#include \"debug_rows.def\"\n#undef DBG_ROW\n};\n\n}  // extern \"C\"\n";
        return s;
    }

    // ---- Res0: expressions ----------------------------------------------------------------

    // Where a variable lives in the POU being generated.
    LValue var_place(const VarDecl* v) {
        if (v->global != nullptr) {
            return {std::string(kGlobals) + "." + v->name, Shape::Cell};
        }
        if (v->section == Section::Global) {
            return {std::string(kGlobals) + "." + v->name, Shape::Cell};
        }
        const Type* t = v->type.type;
        if (pou_->kind == PouKind::Function || v->section == Section::Temp) {
            return {local_name(v->name), is_elementary(t) ? Shape::Plain : Shape::Cell};
        }
        if (!v->location.empty()) {
            return {"data__->" + v->name, Shape::Ref};
        }
        if (v->section == Section::InOut) {
            if (is_elementary(t)) {
                return {"data__->" + v->name, Shape::InOut};
            }
            return {"(*data__->" + v->name + ")", Shape::Cell};
        }
        return {"data__->" + v->name, Shape::Cell};
    }

    LValue place(const Expr& e) {
        switch (e.kind) {
            case ExprKind::Name:
                return var_place(e.var);
            case ExprKind::Member: {
                LValue o = place(*e.lhs);
                return {o.code + "." + e.name, Shape::Cell};
            }
            case ExprKind::Index: {
                LValue o = place(*e.lhs);
                const Type* at = e.lhs->type;
                std::string code = o.code;
                for (size_t k = 0; k < e.indices.size(); ++k) {
                    const Range& r = at->dims[k];
                    const Expr& i = *e.indices[k];
                    if (i.constant) {
                        code += "[" + std::to_string(i.ivalue - r.lo) + "]";
                    } else {
                        code += "[iec::index(" + value(i) + ", " + std::to_string(r.lo) + ", " +
                                std::to_string(r.hi) + ")]";
                    }
                }
                return {code, is_elementary(e.type) ? Shape::Cell : Shape::Cell};
            }
            default:
                return {"/* not a place */", Shape::Plain};
        }
    }

    std::string read(const LValue& lv) {
        switch (lv.shape) {
            case Shape::Cell:
                return lv.code + ".value";
            case Shape::Ref:
                return "iec::read_ref(" + lv.code + ")";
            case Shape::InOut:
                return "iec::read_in_out(" + lv.code + ")";
            case Shape::Plain:
                return lv.code;
        }
        return lv.code;
    }

    // A BOOL operand as a C++ bool.
    std::string truth(const Expr& e) {
        const std::string v = value(e);
        if (e.kind == ExprKind::Binary || e.kind == ExprKind::Unary ||
            (e.kind == ExprKind::Literal)) {
            return v;
        }
        return v;
    }

    std::string literal_code(const Expr& e) {
        const Type* t = e.type;
        if (t->kind == TK::Bool) {
            return e.ivalue ? "IEC_BOOL{1}" : "IEC_BOOL{0}";
        }
        if (t->kind == TK::Time) {
            return time_literal(e.ivalue);
        }
        if (is_real(t)) {
            return real_literal(t, e.rvalue);
        }
        if (t->kind == TK::AnyInt) {
            return "INT64_C(" + std::to_string(e.ivalue) + ")";
        }
        return int_literal(t, e.ivalue);
    }

    std::string value(const Expr& e) {
        // Constant expressions are folded (except strings, which are no constants here).
        if (e.constant && e.type && (is_elementary(e.type) || e.type->kind == TK::AnyInt) &&
            e.type->kind != TK::String) {
            return literal_code(e);
        }
        switch (e.kind) {
            case ExprKind::Literal:
                if (e.type->kind == TK::String) {
                    return "iec::text(" + quote_c(e.literal.text) + ", " +
                           std::to_string(e.literal.text.size()) + ")";
                }
                return literal_code(e);
            case ExprKind::Name:
            case ExprKind::Member:
            case ExprKind::Index:
                return read(place(e));
            case ExprKind::Unary:
                return unary(e);
            case ExprKind::Binary:
                return binary(e);
            case ExprKind::Call:
                return call_value(e);
        }
        return "0";
    }

    std::string unary(const Expr& e) {
        const Type* t = e.type;
        const std::string a = value(*e.lhs);
        if (e.op == "NOT") {
            if (t->kind == TK::Bool) {
                return "!" + paren(a);
            }
            return "static_cast<" + c_type_of(t) + ">(~" + paren(a) + ")";
        }
        if (e.op == "+") {
            return a;
        }
        if (t->kind == TK::Time) {
            return "iec::time_neg(" + a + ")";
        }
        if (is_real(t)) {
            return "(-" + paren(a) + ")";
        }
        return "iec::neg<" + c_type_of(t) + ">(" + a + ")";
    }

    static std::string paren(const std::string& s) {
        bool simple = true;
        for (char ch : s) {
            if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' ||
                  ch == '>' || ch == '-' || ch == '[' || ch == ']')) {
                simple = false;
            }
        }
        if (simple && s.find("->") == std::string::npos && s.find('-') != std::string::npos) {
            simple = false;
        }
        if (simple || (s.front() == '(' && s.back() == ')')) {
            return s;
        }
        return "(" + s + ")";
    }

    std::string binary(const Expr& e) {
        const std::string& op = e.op;
        const Type* lt = e.lhs->type;
        const std::string a = value(*e.lhs);
        const std::string b = value(*e.rhs);
        const bool compare =
            op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
        if (compare) {
            const std::string cop = op == "=" ? "==" : op == "<>" ? "!=" : op;
            if (lt->kind == TK::Time) {
                return "(iec::time_cmp(" + a + ", " + b + ") " + cop + " 0)";
            }
            if (lt->kind == TK::String) {
                return "(iec::str_cmp(" + a + ", " + b + ") " + cop + " 0)";
            }
            if (lt->kind == TK::Bool) {
                return "(bool(" + a + ") " + cop + " bool(" + b + "))";
            }
            return "(" + a + " " + cop + " " + b + ")";
        }
        const Type* t = e.type;
        const std::string ct = c_type_of(t);
        if (op == "AND" || op == "OR" || op == "XOR") {
            if (t->kind == TK::Bool) {
                if (op == "XOR") {
                    return "(bool(" + a + ") != bool(" + b + "))";
                }
                // Both operands are evaluated when the right one calls a function of the user's.
                if (has_user_call(*e.rhs)) {
                    return "(bool(" + a + ") " + (op == "AND" ? "&" : "|") + " bool(" + b + "))";
                }
                return "(" + a + (op == "AND" ? " && " : " || ") + b + ")";
            }
            const char* cop = op == "AND" ? " & " : op == "OR" ? " | " : " ^ ";
            return "static_cast<" + ct + ">(" + a + cop + b + ")";
        }
        if (t->kind == TK::Time) {
            if (op == "+") {
                return "iec::time_add(" + a + ", " + b + ")";
            }
            if (op == "-") {
                return "iec::time_sub(" + a + ", " + b + ")";
            }
            if (op == "*") {
                return lt->kind == TK::Time ? "iec::time_mul(" + a + ", " + b + ")"
                                            : "iec::time_mul(" + b + ", " + a + ")";
            }
            return "iec::time_div(" + a + ", " + b + ")";
        }
        if (op == "**") {
            return "iec::expt<" + ct + ">(" + a + ", " + b + ")";
        }
        const char* fn = op == "+"   ? "add"
                         : op == "-" ? "sub"
                         : op == "*" ? "mul"
                         : op == "/" ? "div"
                                     : "mod";
        return std::string("iec::") + fn + "<" + ct + ">(" + a + ", " + b + ")";
    }

    enum class Cat { Bool, Signed, Unsigned, Real, Time, String };
    static Cat cat(const Type* t) {
        if (t->kind == TK::Bool) {
            return Cat::Bool;
        }
        if (is_signed_int(t)) {
            return Cat::Signed;
        }
        if (is_integer(t) || is_bits(t)) {
            return Cat::Unsigned;
        }
        if (is_real(t)) {
            return Cat::Real;
        }
        if (t->kind == TK::Time) {
            return Cat::Time;
        }
        return Cat::String;
    }

    std::string conversion(const Type* from, const Type* to, const std::string& a) {
        const std::string ct = c_type_of(to);
        const Cat f = cat(from), g = cat(to);
        if (from == to) {
            return a;
        }
        if (g == Cat::String) {
            switch (f) {
                case Cat::Bool:
                    return "iec::bool_to_string(" + a + ")";
                case Cat::Signed:
                    return "iec::int_to_string(" + a + ")";
                case Cat::Unsigned:
                    return "iec::uint_to_string(" + a + ")";
                case Cat::Real:
                    return "iec::real_to_string(" + a + ", " +
                           (from->kind == TK::Real ? "true" : "false") + ")";
                case Cat::Time:
                    return "iec::time_to_string(" + a + ")";
                default:
                    return a;
            }
        }
        if (f == Cat::String) {
            switch (g) {
                case Cat::Bool:
                    return "iec::string_to_bool(" + a + ")";
                case Cat::Signed:
                case Cat::Unsigned:
                    return "iec::string_to_int<" + ct + ">(" + a + ")";
                case Cat::Real:
                    return "iec::string_to_real<" + ct + ">(" + a + ")";
                case Cat::Time:
                    return "iec::string_to_time(" + a + ")";
                default:
                    return a;
            }
        }
        if (g == Cat::Bool) {
            if (f == Cat::Time) {
                return "IEC_BOOL{iec::time_cmp(" + a + ", iec::make_time(0, 0)) != 0}";
            }
            return "static_cast<IEC_BOOL>(" + a + " != 0)";
        }
        if (f == Cat::Bool) {
            if (g == Cat::Time) {
                return "iec::ms_to_time(" + a + " ? 1 : 0)";
            }
            return "static_cast<" + ct + ">(" + a + " ? 1 : 0)";
        }
        if (g == Cat::Time) {
            return f == Cat::Real ? "iec::real_ms_to_time(" + a + ")"
                                  : "iec::ms_to_time(" + a + ")";
        }
        if (f == Cat::Time) {
            return g == Cat::Real ? "static_cast<" + ct + ">(iec::time_to_real_ms(" + a + "))"
                                  : "static_cast<" + ct + ">(iec::time_to_ms(" + a + "))";
        }
        if (f == Cat::Real && g != Cat::Real) {
            return "iec::real_to_int<" + ct + ">(" + a + ")";
        }
        return "static_cast<" + ct + ">(" + a + ")";
    }

    std::string builtin(const Expr& e) {
        const std::string& n = e.builtin;
        std::vector<std::string> a;
        for (const Arg& x : e.args) {
            a.push_back(value(*x.value));
        }
        const Type* t = e.type;
        const std::string ct = c_type_of(t);
        const Type* t0 = e.args.empty() ? nullptr : e.args[0].value->type;
        auto fold = [&](const std::string& fn, size_t from) {
            std::string acc = a[from];
            for (size_t k = from + 1; k < a.size(); ++k) {
                acc = fn + "(" + acc + ", " + a[k] + ")";
            }
            return acc;
        };
        if (const auto p = n.find("_TO_"); p != std::string::npos) {
            return conversion(t0, t, a[0]);
        }
        if (n == "TRUNC") {
            return "iec::trunc_to_dint(" + a[0] + ")";
        }
        if (n == "ABS") {
            return "iec::abs_<" + ct + ">(" + a[0] + ")";
        }
        static const std::set<std::string> kMath = {"SQRT", "LN",   "EXP",  "SIN", "COS",
                                                    "TAN",  "ASIN", "ACOS", "ATAN"};
        if (kMath.count(n) != 0) {
            const std::string fn = n == "LN" ? "log" : lower(n);
            return "static_cast<" + ct + ">(std::" + fn + "(" + a[0] + "))";
        }
        if (n == "LOG") {
            return "static_cast<" + ct + ">(std::log10(" + a[0] + "))";
        }
        if (n == "EXPT") {
            return "iec::expt<" + ct + ">(" + a[0] + ", " + a[1] + ")";
        }
        if (n == "ADD" || n == "MUL" || n == "SUB" || n == "DIV" || n == "MOD") {
            if (t->kind == TK::Time) {
                return fold(n == "ADD" ? "iec::time_add" : "iec::time_sub", 0);
            }
            if (is_real(t) && n != "MOD") {
                const char* cop = n == "ADD"   ? " + "
                                  : n == "SUB" ? " - "
                                  : n == "MUL" ? " * "
                                               : " / ";
                std::string acc = a[0];
                for (size_t k = 1; k < a.size(); ++k) {
                    acc = "static_cast<" + ct + ">(" + acc + cop + a[k] + ")";
                }
                return acc;
            }
            const std::string fn = lower(n);
            return fold("iec::" + fn + "<" + ct + ">", 0);
        }
        if (n == "MOVE") {
            return a[0];
        }
        if (n == "MAX" || n == "MIN") {
            return fold(std::string("iec::") + (n == "MAX" ? "max_" : "min_") + "<" + ct + ">", 0);
        }
        if (n == "LIMIT") {
            return "iec::limit_<" + ct + ">(" + a[0] + ", " + a[1] + ", " + a[2] + ")";
        }
        if (n == "SEL") {
            return "(" + a[0] + " ? " + ct + "(" + a[2] + ") : " + ct + "(" + a[1] + "))";
        }
        if (n == "MUX") {
            std::string s = "[&]() -> " + ct + " {\n" + indent_ + "        switch (iec::index(" +
                            a[0] + ", 0, " + std::to_string(a.size() - 2) + ")) {\n";
            for (size_t k = 1; k < a.size(); ++k) {
                s +=
                    indent_ + "            " +
                    (k + 1 == a.size() ? std::string("default") : "case " + std::to_string(k - 1)) +
                    ": return " + a[k] + ";\n";
            }
            return s + indent_ + "        }\n" + indent_ + "    }()";
        }
        if (n == "SHL" || n == "SHR" || n == "ROL" || n == "ROR") {
            const std::string fn = lower(n);
            return "iec::" + fn + "<" + ct + ">(" + a[0] + ", " + a[1] + ")";
        }
        if (n == "GT" || n == "GE" || n == "EQ" || n == "LE" || n == "LT" || n == "NE") {
            const char* cop = n == "GT"   ? ">"
                              : n == "GE" ? ">="
                              : n == "EQ" ? "=="
                              : n == "LE" ? "<="
                              : n == "LT" ? "<"
                                          : "!=";
            if (t0->kind == TK::Time) {
                return "(iec::time_cmp(" + a[0] + ", " + a[1] + ") " + cop + " 0)";
            }
            if (t0->kind == TK::String) {
                return "(iec::str_cmp(" + a[0] + ", " + a[1] + ") " + cop + " 0)";
            }
            if (t0->kind == TK::Bool) {
                return "(bool(" + a[0] + ") " + cop + " bool(" + a[1] + "))";
            }
            return "(" + a[0] + " " + cop + " " + a[1] + ")";
        }
        if (n == "LEN") {
            return "iec::len(" + a[0] + ")";
        }
        if (n == "LEFT" || n == "RIGHT" || n == "MID" || n == "INSERT" || n == "DELETE" ||
            n == "REPLACE" || n == "FIND") {
            const std::string fn = lower(n);
            std::string s = "iec::str_" + fn + "(";
            for (size_t k = 0; k < a.size(); ++k) {
                s += (k ? ", " : "") + a[k];
            }
            return s + ")";
        }
        if (n == "CONCAT") {
            std::string s = "iec::concat(";
            for (size_t k = 0; k < a.size(); ++k) {
                s += (k ? ", " : "") + a[k];
            }
            return s + ")";
        }
        return "/* unknown " + n + " */ 0";
    }

    // A call of a user FUNCTION; outputs and in-outs pass through temporaries that are then
    // stored, force-guarded, into the caller's variables.
    std::string user_call(const Expr& e) {
        const Pou* f = e.callee;
        const std::vector<const VarDecl*> params = parameters(*f);
        std::vector<const Arg*> bound(params.size(), nullptr);
        for (const Arg& a : e.args) {
            if (a.param_index >= 0) {
                bound[a.param_index] = &a;
            }
        }
        bool outputs = false;
        for (size_t k = 0; k < params.size(); ++k) {
            if (params[k]->section != Section::Input && bound[k] != nullptr) {
                outputs = true;
            }
        }
        std::string args;
        std::string pre, post;
        for (size_t k = 0; k < params.size(); ++k) {
            const VarDecl& p = *params[k];
            if (!args.empty()) {
                args += ", ";
            }
            if (p.section == Section::Input) {
                if (bound[k] != nullptr) {
                    args += value(*bound[k]->value);
                } else {
                    args += initial_value(p.type.type, p.init.get());
                }
                continue;
            }
            if (bound[k] == nullptr) {
                args += "nullptr";
                continue;
            }
            const std::string tmp = "arg" + std::to_string(k) + "__";
            const LValue target = place(*bound[k]->value);
            pre += indent_ + "        " + c_type_of(p.type.type) + " " + tmp + " = " +
                   (p.section == Section::InOut ? read(target) : zero_of(p.type.type)) + ";\n";
            args += "&" + tmp;
            post += indent_ + "        " + store(target, tmp, false) + "\n";
        }
        const std::string call = "fn_" + f->name + "(" + args + ")";
        if (!outputs) {
            return call;
        }
        const Type* rt = e.type;
        return "[&]() -> " + c_type_of(rt) + " {\n" + pre + indent_ + "        const " +
               c_type_of(rt) + " result__ = " + call + ";\n" + post + indent_ +
               "        return result__;\n" + indent_ + "    }()";
    }

    std::string call_value(const Expr& e) {
        if (e.callee != nullptr) {
            return user_call(e);
        }
        return builtin(e);
    }

    // ---- Res0: statements -----------------------------------------------------------------

    // The store of value into a place, force-guarded for cells; with computes, a forced target
    // does not evaluate the value at all.
    std::string store(const LValue& lv, const std::string& v, bool computes) {
        switch (lv.shape) {
            case Shape::Cell:
                if (computes) {
                    return "iec::store_result(" + lv.code + ", [&] { return " + v + "; });";
                }
                return "iec::store(" + lv.code + ", " + v + ");";
            case Shape::Ref:
                if (computes) {
                    return "iec::write_ref_result(" + lv.code + ", [&] { return " + v + "; });";
                }
                return "iec::write_ref(" + lv.code + ", " + v + ");";
            case Shape::InOut:
                if (computes) {
                    return "iec::write_in_out_result(" + lv.code + ", [&] { return " + v + "; });";
                }
                return "iec::write_in_out(" + lv.code + ", " + v + ");";
            case Shape::Plain:
                return lv.code + " = " + v + ";";
        }
        return "";
    }

    void line(std::string& out, const std::string& s) { out += indent_ + s + "\n"; }

    std::string typed_value(const Expr& e, const Type* t) {
        std::string v = value(e);
        if (e.type != t && is_elementary(t) && e.type && is_elementary(e.type)) {
            if (t->kind == TK::Time || t->kind == TK::String) {
                return v;
            }
            return "static_cast<" + c_type_of(t) + ">(" + v + ")";
        }
        return v;
    }

    void assign(std::string& out, const Expr& target, const Expr& v) {
        const LValue lv = place(target);
        const Type* t = target.type;
        if (t->kind == TK::Array || t->kind == TK::Struct) {
            line(out, std::string(t->kind == TK::Array ? "iec::" : "") + "store_all(" + lv.code +
                          ", " + place(v).code + ");");
            return;
        }
        if (in_place(out, target, lv, v)) {
            return;
        }
        line(out, store(lv, typed_value(v, t), has_call(v)));
    }

    // X := CONCAT(X, ...) and X := LEFT(X, n) of a function's or block's temporary STRING,
    // worked in place instead of through a copy of X: nothing else can name a temporary, so
    // only the other arguments need to leave X alone.
    bool in_place(std::string& out, const Expr& target, const LValue& lv, const Expr& v) {
        if (lv.shape != Shape::Plain || target.kind != ExprKind::Name ||
            target.type->kind != TK::String || v.kind != ExprKind::Call ||
            (v.builtin != "CONCAT" && v.builtin != "LEFT") || v.args.size() < 2) {
            return false;
        }
        const Expr& first = *v.args[0].value;
        if (first.kind != ExprKind::Name || first.var != target.var) {
            return false;
        }
        for (size_t k = 1; k < v.args.size(); ++k) {
            if (mentions(*v.args[k].value, target.var)) {
                return false;
            }
        }
        if (v.builtin == "LEFT") {
            line(out, "iec::keep_left(" + lv.code + ", " + value(*v.args[1].value) + ");");
            return true;
        }
        for (size_t k = 1; k < v.args.size(); ++k) {
            line(out, "iec::append(" + lv.code + ", " + value(*v.args[k].value) + ");");
        }
        return true;
    }

    static bool mentions(const Expr& e, const VarDecl* var) {
        if (e.var == var) {
            return true;
        }
        for (const Expr* x : {e.lhs.get(), e.rhs.get()}) {
            if (x != nullptr && mentions(*x, var)) {
                return true;
            }
        }
        for (const ExprPtr& i : e.indices) {
            if (mentions(*i, var)) {
                return true;
            }
        }
        for (const Arg& a : e.args) {
            if (a.value && mentions(*a.value, var)) {
                return true;
            }
        }
        return false;
    }

    void block_call(std::string& out, const Expr& call) {
        const VarDecl* inst = call.lhs->var;
        const Pou* block = call.lhs->type->pou;
        const LValue lv = var_place(inst);
        for (const Arg& a : call.args) {
            if (a.output || a.param == nullptr) {
                continue;
            }
            if (a.param->section == Section::InOut) {
                line(out, bind(lv.code + "." + a.name, *a.value));
                continue;
            }
            const LValue in{lv.code + "." + a.name, Shape::Cell};
            line(out, store(in, typed_value(*a.value, a.param->type.type), has_call(*a.value)));
        }
        line(out, block->name + "_body__(&" + lv.code + ");");
        for (const Arg& a : call.args) {
            if (!a.output || a.param == nullptr) {
                continue;
            }
            std::string v = lv.code + "." + a.name + ".value";
            if (a.negated) {
                v = "IEC_BOOL{!" + v + "}";
            } else if (a.param->type.type != a.value->type) {
                v = "static_cast<" + c_type_of(a.value->type) + ">(" + v + ")";
            }
            line(out, store(place(*a.value), v, false));
        }
    }

    // Binds an in-out member to the caller's variable for one call (or, for a program, once).
    std::string bind(const std::string& member, const Expr& actual) {
        const LValue v = place(actual);
        if (!is_elementary(actual.type)) {
            return member + " = &" + v.code + ";";
        }
        switch (v.shape) {
            case Shape::Cell:
                return "iec::bind_in_out(" + member + ", " + v.code + ");";
            case Shape::Ref:
                return "iec::bind_in_out_ref(" + member + ", " + v.code + ");";
            case Shape::Plain:
                return "iec::bind_in_out_plain(" + member + ", " + v.code + ");";
            case Shape::InOut:
                return member + " = " + v.code + ";";
        }
        return "";
    }

    void statements(std::string& out, const Body& body) {
        for (const StmtPtr& s : body) {
            statement(out, *s);
        }
    }

    void nested(std::string& out, const Body& body) {
        const std::string outer = indent_;
        indent_ += "    ";
        statements(out, body);
        indent_ = outer;
    }

    void statement(std::string& out, const Stmt& s) {
        switch (s.kind) {
            case StmtKind::Assign:
                assign(out, *s.target, *s.value);
                break;
            case StmtKind::Call:
                if (s.value->callee == nullptr && s.value->builtin.empty()) {
                    block_call(out, *s.value);
                } else {
                    line(out, "(void)" + value(*s.value) + ";");
                }
                break;
            case StmtKind::If:
                for (size_t k = 0; k < s.conds.size(); ++k) {
                    const std::string c = value(*s.conds[k]);
                    line(out, (k == 0 ? "if (" : "} else if (") + strip(c) + ") {");
                    nested(out, s.bodies[k]);
                }
                if (!s.else_body.empty()) {
                    line(out, "} else {");
                    nested(out, s.else_body);
                }
                line(out, "}");
                break;
            case StmtKind::Case: {
                const std::string sel = "selector" + std::to_string(++counter_) + "__";
                line(out, "{");
                const std::string outer = indent_;
                indent_ += "    ";
                line(out, "const " + c_type_of(s.value->type) + " " + sel + " = " +
                              value(*s.value) + ";");
                bool first = true;
                for (const CaseElement& el : s.cases) {
                    std::string cond;
                    for (const CaseLabel& l : el.labels) {
                        if (!cond.empty()) {
                            cond += " || ";
                        }
                        const std::string lo = literal_code(*l.lo);
                        if (l.hi) {
                            cond += "(" + sel + " >= " + lo + " && " + sel +
                                    " <= " + literal_code(*l.hi) + ")";
                        } else {
                            cond += sel + " == " + lo;
                        }
                    }
                    line(out, (first ? "if (" : "} else if (") + cond + ") {");
                    first = false;
                    nested(out, el.body);
                }
                if (!s.else_body.empty()) {
                    line(out, first ? "{" : "} else {");
                    nested(out, s.else_body);
                    first = false;
                }
                if (!first) {
                    line(out, "}");
                }
                indent_ = outer;
                line(out, "}");
                break;
            }
            case StmtKind::For: {
                const int n = ++counter_;
                const Type* t = s.target->type;
                const std::string ct = c_type_of(t);
                const std::string i = "i" + std::to_string(n) + "__";
                const std::string end = "end" + std::to_string(n) + "__";
                const std::string step = "step" + std::to_string(n) + "__";
                line(out, "{");
                const std::string outer = indent_;
                indent_ += "    ";
                line(out, ct + " " + i + " = " + typed_value(*s.value, t) + ";");
                line(out, "const " + ct + " " + end + " = " + typed_value(*s.to, t) + ";");
                line(out, "const " + ct + " " + step + " = " +
                              (s.by ? typed_value(*s.by, t) : int_literal(t, 1)) + ";");
                // The loop counts on its own counter, so that a forced control variable cannot
                // hold the loop, and it ends before a step would pass the end or overflow.
                line(out, "if (iec::for_enters(" + i + ", " + end + ", " + step + ")) {");
                indent_ += "    ";
                line(out, "do {");
                indent_ += "    ";
                line(out, store(place(*s.target), i, false));
                statements(out, s.bodies[0]);
                indent_ = outer + "        ";
                line(out, "} while (iec::for_next(" + i + ", " + end + ", " + step + "));");
                indent_ = outer + "    ";
                line(out, "}");
                indent_ = outer;
                line(out, "}");
                break;
            }
            case StmtKind::While:
                line(out, "while (" + strip(value(*s.value)) + ") {");
                nested(out, s.bodies[0]);
                line(out, "}");
                break;
            case StmtKind::Repeat:
                line(out, "do {");
                nested(out, s.bodies[0]);
                line(out, "} while (!" + paren(value(*s.value)) + ");");
                break;
            case StmtKind::Exit:
                line(out, "break;");
                break;
            // A FOR loop's step and end test, and REPEAT's UNTIL, sit in the loop's condition,
            // so that continue runs them as the language has it.
            case StmtKind::Continue:
                line(out, "continue;");
                break;
            case StmtKind::Return:
                line(out, pou_->kind == PouKind::Function ? "goto return__;" : "return;");
                break;
            case StmtKind::Empty:
                break;
        }
    }

    static std::string strip(const std::string& c) {
        if (c.size() > 2 && c.front() == '(' && c.back() == ')') {
            int depth = 0;
            for (size_t k = 0; k < c.size(); ++k) {
                depth += c[k] == '(' ? 1 : c[k] == ')' ? -1 : 0;
                if (depth == 0 && k + 1 < c.size()) {
                    return c;
                }
            }
            return c.substr(1, c.size() - 2);
        }
        return c;
    }

    // ---- Res0: init -----------------------------------------------------------------------

    std::string initial_value(const Type* t, const Initializer* init) {
        if (init != nullptr && init->value) {
            return typed_value(*init->value, t);
        }
        if (t->kind == TK::Struct || t->kind == TK::Array) {
            return "{}";
        }
        return zero_of(t);
    }

    // The init of one record member (cells, arrays, structures, embedded blocks).
    void init_member(std::string& out, const Type* t, const std::string& cell,
                     const Initializer* init, const std::string& retain) {
        if (t->kind == TK::Block) {
            line(out, t->pou->name + "_init__(&" + cell + ", " + retain + ");");
            return;
        }
        if (t->kind == TK::Struct) {
            for (const VarDecl& f : t->decl->fields) {
                const Initializer* fi = f.init.get();
                if (init != nullptr && init->is_struct) {
                    for (const auto& [name, value] : init->fields) {
                        if (name == f.name) {
                            fi = value.get();
                        }
                    }
                }
                init_member(out, f.type.type, cell + "." + f.name, fi, retain_of(f, retain));
            }
            return;
        }
        if (t->kind == TK::Array) {
            // Elements in order; the list's values first, the rest from the element type.
            int64_t count = 1;
            for (const Range& r : t->dims) {
                count *= r.hi - r.lo + 1;
            }
            std::vector<const Initializer*> items;
            if (init != nullptr && init->is_array) {
                for (const Initializer::Item& item : init->items) {
                    for (int64_t k = 0; k < item.repeat; ++k) {
                        items.push_back(item.value.get());
                    }
                }
            }
            std::vector<int64_t> sizes;
            for (const Range& r : t->dims) {
                sizes.push_back(r.hi - r.lo + 1);
            }
            const Initializer* element_default = element_init(t->element);
            if (items.empty() && count > 4) {
                // One loop over the flattened array.
                const int n = ++counter_;
                std::string idx;
                for (size_t d = 0; d < sizes.size(); ++d) {
                    const std::string v = "k" + std::to_string(n) + "_" + std::to_string(d);
                    line(out, "for (int " + v + " = 0; " + v + " < " + std::to_string(sizes[d]) +
                                  "; ++" + v + ") {");
                    indent_ += "    ";
                    idx += "[" + v + "]";
                }
                init_member(out, t->element, cell + idx, element_default, retain);
                for (size_t d = 0; d < sizes.size(); ++d) {
                    indent_.resize(indent_.size() - 4);
                    line(out, "}");
                }
                return;
            }
            for (int64_t flat = 0; flat < count; ++flat) {
                std::string idx;
                int64_t rest = flat;
                for (size_t d = sizes.size(); d-- > 0;) {
                    idx = "[" + std::to_string(rest % sizes[d]) + "]" + idx;
                    rest /= sizes[d];
                }
                const Initializer* item =
                    flat < static_cast<int64_t>(items.size()) && items[flat]->value
                        ? items[flat]
                        : element_default;
                if (flat < static_cast<int64_t>(items.size()) &&
                    (items[flat]->is_struct || items[flat]->is_array)) {
                    item = items[flat];
                }
                init_member(out, t->element, cell + idx, item, retain);
            }
            return;
        }
        line(out, "iec::init(" + cell + ", " + initial_value(t, init) + ", " + retain + ");");
    }

    // The initial value an alias type gives its variables.
    const Initializer* element_init(const Type* t) {
        (void)t;
        return nullptr;
    }

    static std::string retain_of(const VarDecl& v, const std::string& inherited) {
        if (v.retain) {
            return "IEC_BOOL{1}";
        }
        if (v.non_retain) {
            return "IEC_BOOL{0}";
        }
        return inherited;
    }

    void init_function(std::string& out, const Pou& p) {
        pou_ = &p;
        out += "CM_EXTERN void " + p.name + "_init__(" + p.name + "* data__, IEC_BOOL retain) {\n";
        out += "    if (data__ == nullptr) {\n        return;\n    }\n";
        indent_ = "    ";
        for (const VarDecl& v : p.vars) {
            if (!in_record(p, v)) {
                continue;
            }
            const std::string cell = "data__->" + v.name;
            if (v.implicit) {
                line(out, "iec::init(" + cell + ", IEC_BOOL{1}, retain);");
                continue;
            }
            if (v.section == Section::InOut) {
                line(out, cell + " = {};");  // bound by each call
                continue;
            }
            if (!v.location.empty()) {
                line(out, "iec::bind_ref(" + cell + ", &" + v.storage + ", " +
                              initial_value(v.type.type, v.init.get()) + ", " +
                              retain_of(v, "retain") + ");");
                continue;
            }
            init_member(out, v.type.type, cell, v.init.get(), retain_of(v, "retain"));
        }
        out += "}\n\n";
    }

    void temps(std::string& out, const Pou& p) {
        for (const VarDecl& v : p.vars) {
            const bool local =
                p.kind == PouKind::Function
                    ? (v.section == Section::Var || v.section == Section::Temp || (v.implicit))
                    : v.section == Section::Temp;
            if (!local) {
                continue;
            }
            const Type* t = v.type.type;
            if (is_elementary(t)) {
                line(out, c_type_of(t) + " " + local_name(v.name) + " = " +
                              initial_value(t, v.init.get()) + ";");
            } else {
                line(out, member_decl(t, local_name(v.name)) + "{};");
                init_member(out, t, local_name(v.name), v.init.get(), "IEC_BOOL{0}");
            }
        }
    }

    void body_function(std::string& out, const Pou& p) {
        pou_ = &p;
        out += "CM_EXTERN void " + p.name + "_body__(" + p.name + "* data__) {\n";
        out += "    if (data__ == nullptr) {\n        return;\n    }\n";
        // Every call binds the in-outs; a body run without (through the exported function)
        // has nothing to work on.
        std::string unbound;
        for (const VarDecl& v : p.vars) {
            if (v.section == Section::InOut) {
                unbound += std::string(unbound.empty() ? "" : " || ") + "data__->" + v.name +
                           (is_elementary(v.type.type) ? ".value" : "") + " == nullptr";
            }
        }
        if (!unbound.empty()) {
            out += "    if (" + unbound + ") {\n        return;\n    }\n";
        }
        if (p.kind == PouKind::FunctionBlock) {
            out += "    if (!iec::enter(*data__)) {\n        return;\n    }\n";
        }
        indent_ = "    ";
        temps(out, p);
        statements(out, p.body);
        out += "}\n\n";
    }

    std::string function_signature(const Pou& f) {
        const VarDecl* result = nullptr;
        for (const VarDecl& v : f.vars) {
            if (v.implicit) {
                result = &v;
            }
        }
        std::string s = "static " + c_type_of(result->type.type) + " fn_" + f.name + "(";
        bool first = true;
        for (const VarDecl* p : parameters(f)) {
            const VarDecl& v = *p;
            s += first ? "" : ", ";
            first = false;
            const std::string ct = c_type_of(v.type.type);
            if (v.section == Section::Input) {
                s += ct + " " + local_name(v.name);
            } else {
                s += ct + "* " + local_name(v.name) + "_out__";
            }
        }
        return s + ")";
    }

    void function(std::string& out, const Pou& f) {
        pou_ = &f;
        out += "[[maybe_unused]] " + function_signature(f) + " {\n";
        indent_ = "    ";
        const VarDecl* result = nullptr;
        for (const VarDecl& v : f.vars) {
            if (v.implicit) {
                result = &v;
            }
            if (v.section == Section::InOut) {
                line(out, c_type_of(v.type.type) + " " + local_name(v.name) + " = *" +
                              local_name(v.name) + "_out__;");
            } else if (v.section == Section::Output) {
                line(out, c_type_of(v.type.type) + " " + local_name(v.name) + " = " +
                              initial_value(v.type.type, v.init.get()) + ";");
            }
        }
        temps(out, f);
        bool uses_return = false;
        std::function<void(const Body&)> scan = [&](const Body& b) {
            for (const StmtPtr& s : b) {
                uses_return = uses_return || s->kind == StmtKind::Return;
                for (const Body& inner : s->bodies) {
                    scan(inner);
                }
                scan(s->else_body);
                for (const CaseElement& c : s->cases) {
                    scan(c.body);
                }
            }
        };
        scan(f.body);
        statements(out, f.body);
        if (uses_return) {
            out += "return__:\n";
        }
        for (const VarDecl& v : f.vars) {
            if (v.section == Section::InOut || v.section == Section::Output) {
                line(out, "if (" + local_name(v.name) + "_out__ != nullptr) {");
                line(out, "    *" + local_name(v.name) + "_out__ = " + local_name(v.name) + ";");
                line(out, "}");
            }
        }
        line(out, "return " + local_name(result->name) + ";");
        out += "}\n\n";
    }

    std::string res0() {
        std::string s = heading_;
        s += "// The resource RES0: its tasks, the program instances, and the application's POUs\n"
             "// on the IEC library. Every store into a cell is force-guarded.\n";
        s += "#include <cmath>\n\n#include \"st_program.h\"\n#include \"iec_library.h\"\n\n";
        // Declarations the user functions need before them.
        for (const Pou* f : model_.functions) {
            s += "[[maybe_unused]] " + function_signature(*f) + ";\n";
        }
        if (!model_.functions.empty()) {
            s += "\n";
        }
        // Whole structures are stored field by field, each cell force-guarded.
        for (const TypeDecl* d : model_.structs) {
            s += "[[maybe_unused]] static void store_all(" + d->name + "& dst, const " + d->name +
                 "& src) {\n    using iec::store_all;\n";
            for (const VarDecl& f : d->fields) {
                s += "    store_all(dst." + f.name + ", src." + f.name + ");\n";
            }
            s += "}\n\n";
        }
        for (const Pou* f : model_.functions) {
            function(s, *f);
        }
        s += "extern \"C\" {\n\n";
        bool cicl = false;
        for (const TaskPlan& t : model_.tasks) {
            if (t.programs.empty()) {
                continue;
            }
            cicl = cicl || t.name == "CICLOACOPIAMASSIVA";
            s += "// TRUE when task " + t.name +
                 " ran in the current tick; a plain variable, not a cell.\n";
            s += "CM_EXTERN IEC_BOOL " + t.name + " = 0;\n";
        }
        if (!cicl) {
            s += "// TRUE when a task ran in the current tick; a plain variable, not a cell.\n"
                 "CM_EXTERN IEC_BOOL CICLOACOPIAMASSIVA = 0;\n";
        }
        for (const ProgramInstance* i : model_.instances) {
            s += "CM_EXTERN " + i->pou->name + " RES0__" + i->name + ";\n";
        }
        std::set<std::string> storage;
        for (const VarDecl* v : model_.located) {
            if (storage.insert(v->storage).second) {
                s += "CM_EXTERN " + std::string(c_type(v->type.type->kind)) + " " + v->storage +
                     "{};\n";
            }
        }
        if (!model_.globals.empty()) {
            s += "RES0_GLOBALS " + std::string(kGlobals) + ";\n";
        }
        s += "\n";
        for (const Pou* p : model_.blocks) {
            s += "// ---- " + p->name + " " +
                 std::string(60 - std::min<size_t>(p->name.size(), 50), '-') + "\n\n";
            init_function(s, *p);
            body_function(s, *p);
        }
        s += "// ---- Resource RES0 "
             "------------------------------------------------------------\n\n";
        s += "CM_EXTERN void RES0_init__(void) {\n";
        indent_ = "    ";
        for (const TaskPlan& t : model_.tasks) {
            if (!t.programs.empty()) {
                line(s, t.name + " = 0;");
            }
        }
        if (!cicl) {
            line(s, "CICLOACOPIAMASSIVA = 0;");
        }
        pou_ = nullptr;
        for (const VarDecl* g : model_.globals) {
            init_member(s, g->type.type, std::string(kGlobals) + "." + g->name, g->init.get(),
                        retain_of(*g, "IEC_BOOL{0}"));
        }
        for (const ProgramInstance* i : model_.instances) {
            line(s, i->pou->name + "_init__(&RES0__" + i->name + ", IEC_BOOL{0});");
            for (const Arg& a : i->args) {
                line(s, bind("RES0__" + i->name + "." + a.name, *a.value));
            }
        }
        s += "}\n\n";
        // Tasks of higher priority (a lower number) first, then in declaration order.
        std::vector<const TaskPlan*> order;
        for (const TaskPlan& t : model_.tasks) {
            if (!t.programs.empty()) {
                order.push_back(&t);
            }
        }
        std::stable_sort(order.begin(), order.end(), [](const TaskPlan* a, const TaskPlan* b) {
            return a->priority < b->priority;
        });
        bool uses_tick = false;
        for (const TaskPlan* t : order) {
            uses_tick = uses_tick || t->every_ticks > 1;
        }
        s += "CM_EXTERN void RES0_run__(uint32_t tick) {\n";
        if (!uses_tick) {
            s += "    (void)tick;\n";
        }
        for (const TaskPlan* t : order) {
            if (t->every_ticks > 1) {
                line(s, t->name + " = tick % " + std::to_string(t->every_ticks) + "u == 1u % " +
                            std::to_string(t->every_ticks) + "u;");
            } else {
                line(s, t->name + " = 1;");
            }
        }
        if (!cicl) {
            std::string any;
            for (const TaskPlan* t : order) {
                any += (any.empty() ? "" : " || ") + t->name;
            }
            line(s, "CICLOACOPIAMASSIVA = " +
                        (order.size() == 1 ? order[0]->name : "IEC_BOOL{" + any + "}") + ";");
        }
        for (const TaskPlan* t : order) {
            if (t->every_ticks > 1) {
                line(s, "if (" + t->name + ") {");
                for (const ProgramInstance* p : t->programs) {
                    line(s, "    " + p->pou->name + "_body__(&RES0__" + p->name + ");");
                }
                line(s, "}");
            } else {
                for (const ProgramInstance* p : t->programs) {
                    line(s, p->pou->name + "_body__(&RES0__" + p->name + ");");
                }
            }
        }
        s += "}\n\n}  // extern \"C\"\n";
        return s;
    }

    const Unit& unit_;
    const Model& model_;
    std::string heading_;
    const Pou* pou_ = nullptr;
    std::string indent_;
    int counter_ = 0;
};

}  // namespace

Files generate(const Unit& unit, const Model& model, const std::string& sources) {
    return Generator(unit, model).run(sources);
}

}  // namespace st
