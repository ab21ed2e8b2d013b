// checker.cpp - names, types and constants (see checker.h).
#include "checker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "library.h"

namespace st {

// An elementary value, or literals that take their type from where they are used.
static bool is_value(const Type* t) {
    // The two untyped kinds count as values because a call such as MAX(1, 2) keeps the kind of its
    // literals until settle() gives it the type of its target. The standard functions use this
    // test to refuse what is neither elementary nor an untyped literal.
    return is_elementary(t) || t->kind == TK::AnyInt || t->kind == TK::AnyReal;
}

// The value is compared as a signed 64-bit number, so a negative v is refused for the unsigned
// types listed: -1 does not fit in USINT, nor 200 in SINT. Kinds that reach the default branch
// pass without a test, so a caller with a rule of its own for them, such as the size test in
// literal(), must apply it before asking here.
bool fits(const Type* t, int64_t v) {
    switch (t->kind) {
        case TK::Bool:
            return v == 0 || v == 1;
        case TK::SInt:
            return v >= -128 && v <= 127;
        case TK::Int:
            return v >= -32768 && v <= 32767;
        case TK::DInt:
            return v >= INT32_MIN && v <= INT32_MAX;
        case TK::USInt:
        case TK::Byte:
            return v >= 0 && v <= 255;
        case TK::UInt:
        case TK::Word:
            return v >= 0 && v <= 65535;
        case TK::UDInt:
        case TK::DWord:
            return v >= 0 && v <= static_cast<int64_t>(UINT32_MAX);
        default:
            return true;  // 64-bit types, reals
    }
}

namespace {

// Two's-complement wrap of a value to a type's width, sign-extended for signed types.
int64_t wrap_to(const Type* t, int64_t v) {
    // Worked with a width of 8 bits: 200 is binary 11001000, and an unsigned type keeps it as 200.
    // A signed type finds bit 7 set, fills all the bits above it and gives -56.
    const int bits = bit_width(t);
    // Besides saving work, the early return keeps the shift below defined, since C++ leaves a
    // 64-bit value shifted by 64 undefined. An untyped literal has no width yet and keeps its full
    // 64-bit value until settle() names a type for it.
    if (bits >= 64 || t->kind == TK::AnyInt) {
        return v;
    }
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    uint64_t u = static_cast<uint64_t>(v) & mask;
    // The highest kept bit is the sign of a signed type. Setting every bit above the mask repeats
    // that sign up to bit 63, so that the int64_t result compares and prints as the narrow value
    // would.
    if (is_signed_int(t) && (u >> (bits - 1)) != 0) {
        u |= ~mask;
    }
    return static_cast<int64_t>(u);
}

const char* section_word(Section s) {
    switch (s) {
        case Section::Input:
            return "input";
        case Section::Output:
            return "output";
        case Section::InOut:
            return "in-out variable";
        case Section::Temp:
            return "temporary variable";
        case Section::Global:
            return "global variable";
        case Section::External:
            return "external variable";
        default:
            return "variable";
    }
}

}  // namespace

// Working state of one run. Results go into the tree and into c.model_, while this object ends
// with Checker::run. Its maps hold raw pointers to POUs, type declarations and elements of
// variable vectors, so no such vector may grow once an address in it has been taken. That is why
// declare_pou(), which inserts variables, comes before enter_pou() and the checks of declarations.
struct Checker::Impl {
    Checker& c;
    Diagnostics& diags;
    TypeTable& types;
    std::map<std::string, Pou*> pous;  // user and library POUs by name
    // Filled by run() before anything is resolved, so a type may be used above the place where it
    // is declared. With duplicates the first declaration is kept.
    std::map<std::string, TypeDecl*> typedecls;
    // Filled by check_globals() with entries whose type is already resolved, which lets the
    // VAR_EXTERNAL check read the type of an entry without testing it for null.
    std::map<std::string, const VarDecl*> globals;
    // The POU being checked and its names.
    Pou* pou = nullptr;
    // What name_ref() and call() look names up in. enter_pou() rebuilds it for each POU,
    // task_number() empties it so that no variable resolves in a task's settings, and
    // program_in_outs() fills it with the globals for a while. Code that calls expr() must first
    // set the scope it means.
    std::map<std::string, const VarDecl*> scope;
    // Raised and lowered around each FOR, WHILE and REPEAT body, so it is back at 0 when a POU
    // body ends. EXIT and CONTINUE at depth 0 are errors.
    int loop_depth = 0;
    // Calls between user FUNCTIONs, and block types embedded in each block, for recursion.
    std::map<const Pou*, std::set<const Pou*>> calls;
    // The location is that of the variable that holds the instance, so that a recursion message
    // can point at the declaration closing the circle.
    std::map<const Pou*, std::vector<std::pair<const Pou*, Location>>> embeds;
    std::set<const TypeDecl*> resolving;  // aliases and structures being resolved

    explicit Impl(Checker& checker) : c(checker), diags(checker.diags_), types(checker.types_) {}

    void error(Location at, const std::string& m) { diags.error(at, m); }

    // ---- Types ----------------------------------------------------------------------------

    const Type* resolve(TypeRef& ref, bool allow_blocks) {
        // Even a failed resolution is stored, as the error type. Later checks can therefore look
        // at the kind of a resolved reference without a null test, and stay quiet about a mistake
        // already reported.
        ref.type = resolve_inner(ref, allow_blocks);
        return ref.type;
    }

    // The order of the tests matters: ranges and a written string length come first, then
    // elementary names, the unsupported names, the user's TYPE declarations and last the POUs.
    // Each failing path reports once and returns the error type. allow_blocks tells whether a
    // function block's name is welcome in this place.
    const Type* resolve_inner(TypeRef& ref, bool allow_blocks) {
        if (!ref.dims.empty()) {
            // Blocks are refused for the element whatever allow_blocks says, so a variable that
            // could be a block instance still cannot be an array of them. The recursion also
            // handles an element that is an alias or a structure.
            const Type* element = resolve(*ref.element, false);
            if (element->kind == TK::Error) {
                return types.error();
            }
            // The kind of the resolved element is tested, not how it is written, so an element
            // whose name is an alias of an array type is caught here as well.
            if (element->kind == TK::Array) {
                error(ref.where,
                      "an array of arrays is declared with several ranges: "
                      "ARRAY [a..b, c..d] OF ...");
                return types.error();
            }
            int64_t count = 1;
            for (const Range& r : ref.dims) {
                if (r.lo > r.hi) {
                    error(ref.where, "array range " + std::to_string(r.lo) + ".." +
                                         std::to_string(r.hi) + " is empty");
                    return types.error();
                }
                count *= r.hi - r.lo + 1;
                // Testing after each range stops the product as soon as it passes the limit. ARRAY
                // [1..300, 0..299] counts 300 after the first range and 90000 after the second,
                // where it is refused. check_initializer() multiplies the same ranges again
                // without a limit and relies on this one.
                if (count > 65536) {
                    error(ref.where, "array of more than 65536 elements");
                    return types.error();
                }
            }
            return types.array_of(element, ref.dims);
        }
        // The length stays at -1 when no brackets were written, so a plain STRING goes on to the
        // lookup of elementary names. Any length that is written, 126 included, ends here with an
        // error.
        if (ref.string_length >= 0) {
            if (ref.name == "WSTRING") {
                error(ref.where, "WSTRING is not supported");
                return types.error();
            }
            error(ref.where, "STRING[" + std::to_string(ref.string_length) +
                                 "] is not supported: every STRING holds up to 126 characters");
            return types.error();
        }
        if (const Type* e = types.by_name(ref.name)) {
            return e;
        }
        static const std::set<std::string> kUnsupported = {
            "LTIME",   "DATE",    "TIME_OF_DAY", "TOD",      "DATE_AND_TIME", "DT",
            "WSTRING", "CHAR",    "WCHAR",       "LDATE",    "LTOD",          "LDT",
            "ANY",     "ANY_NUM", "ANY_INT",     "ANY_REAL", "ANY_BIT"};
        // Named apart from unknown types so that the message tells the user the type is known but
        // not available, rather than suggesting a spelling mistake.
        if (kUnsupported.count(ref.name) != 0) {
            error(ref.where, "type " + ref.name + " is not supported");
            return types.error();
        }
        if (auto it = typedecls.find(ref.name); it != typedecls.end()) {
            return resolve_decl(*it->second);
        }
        // Blocks of the library are found here just like the user's own, because run() enters both
        // in the same map. A PROGRAM or FUNCTION name gets a message of its own, as the name
        // exists but is no type.
        if (auto it = pous.find(ref.name); it != pous.end()) {
            Pou* p = it->second;
            if (p->kind != PouKind::FunctionBlock) {
                error(ref.where, "'" + ref.name + "' is a " +
                                     (p->kind == PouKind::Program ? "PROGRAM" : "FUNCTION") +
                                     ", not a type");
                return types.error();
            }
            // The caller decides: check_declarations() allows blocks outside functions and
            // VAR_TEMP, and run() allows them in library blocks. Array elements, structure fields,
            // aliases and globals pass false.
            if (!allow_blocks) {
                error(ref.where, "a block instance ('" + ref.name +
                                     "') cannot be declared here (arrays, structures and "
                                     "functions hold no block instances)");
                return types.error();
            }
            return types.block(p);
        }
        error(ref.where, "unknown type '" + ref.name + "'");
        return types.error();
    }

    // Resolves a declaration on first use and keeps the result in d.type, so TYPE declarations may
    // come in any order and each is checked once. The set of declarations in progress finds
    // circles. If A has a field of type B and B one of type A, resolving A enters A, then B, and
    // then meets A again while it is still in the set.
    const Type* resolve_decl(TypeDecl& d) {
        if (d.type != nullptr) {
            return d.type;
        }
        if (resolving.count(&d) != 0) {
            error(d.where, "type '" + d.name + "' is defined in terms of itself");
            // Storing the error type at once makes further uses of the name within the same circle
            // return through the first test, without repeating the message.
            d.type = types.error();
            return d.type;
        }
        resolving.insert(&d);
        if (d.is_struct) {
            std::set<std::string> seen;
            for (VarDecl& f : d.fields) {
                if (!seen.insert(f.name).second) {
                    error(f.where,
                          "duplicate field '" + f.name + "' in structure '" + d.name + "'");
                }
                resolve(f.type, false);
                // Types are resolved before any POU is entered, while the scope is still empty.
                // The initial value of a field is thus limited to literals and expressions built
                // from them; a name used there does not resolve.
                if (f.init) {
                    check_initializer(*f.init, f.type.type);
                }
            }
            d.type = types.structure(&d);
        } else {
            d.type = resolve(d.alias, false);
            if (d.init) {
                check_initializer(*d.init, d.type);
            }
        }
        resolving.erase(&d);
        return d.type;
    }

    // ---- Constants and initial values -----------------------------------------------------

    void check_initializer(Initializer& init, const Type* t) {
        // The form of the initial value picks the path: a list for an array, a field list for a
        // structure, otherwise one constant expression. Lists recurse into their elements, so
        // nested values follow the same rules. An error type ends the check silently, since its
        // declaration has been reported.
        if (t->kind == TK::Error) {
            return;
        }
        if (init.is_array) {
            if (t->kind != TK::Array) {
                error(init.where, "an array initial value for a " + t->name);
                return;
            }
            int64_t size = 1;
            for (const Range& r : t->dims) {
                size *= r.hi - r.lo + 1;
            }
            int64_t given = 0;
            for (Initializer::Item& item : init.items) {
                if (item.repeat < 1) {
                    error(item.value->where, "a repetition count is at least 1");
                }
                // Repetitions count with their number: [7, 3(0)] gives four values. Fewer values
                // than elements are accepted without a message, more are an error.
                given += item.repeat;
                // An item with no expression, list or structure in it adds to the count but is not
                // checked further, because the path for single expressions dereferences
                // init.value.
                if (item.value->value || item.value->is_array || item.value->is_struct) {
                    check_initializer(*item.value, t->element);
                }
            }
            if (given > size) {
                error(init.where, std::to_string(given) + " initial values for an array of " +
                                      std::to_string(size) + " elements");
            }
            return;
        }
        if (init.is_struct) {
            if (t->kind != TK::Struct) {
                error(init.where, "a structure initial value for a " + t->name);
                return;
            }
            // Fields are matched by name, so they may be listed in any order and some may be left
            // out. An unknown name is reported and the remaining fields are still checked.
            for (auto& [name, value] : init.fields) {
                const VarDecl* f = field(t, name);
                if (f == nullptr) {
                    error(value->where, "structure '" + t->name + "' has no field '" + name + "'");
                    continue;
                }
                check_initializer(*value, f->type.type);
            }
            return;
        }
        // What arrives here is a single expression, which cannot fill a composite type. For a
        // block instance no form of initial value is accepted.
        if (t->kind == TK::Array || t->kind == TK::Struct || t->kind == TK::Block) {
            error(init.where, "a " + t->name + " takes " +
                                  (t->kind == TK::Array    ? "a list [a, b, ...]"
                                   : t->kind == TK::Struct ? "a list (field := value, ...)"
                                                           : "no initial value"));
            return;
        }
        const Type* vt = expr(*init.value);
        if (vt->kind == TK::Error) {
            return;
        }
        if (!init.value->constant) {
            error(init.value->where, "an initial value must be a constant expression");
            return;
        }
        // The order is needed: expr() types and folds the expression, assignable() tests the
        // folded value, and settle(), which tests no range, then gives the literals their type.
        // For a SINT, 100 + 27 folds to 127 and is accepted, while 100 + 28 is refused as 128.
        if (assignable(*init.value, t, init.value->where)) {
            settle(*init.value, t);
        }
    }

    // The type must be a structure, because t->decl is read without a test; both callers check the
    // kind first. The result points into the declaration's own field vector.
    const VarDecl* field(const Type* t, const std::string& name) {
        for (const VarDecl& f : t->decl->fields) {
            if (f.name == name) {
                return &f;
            }
        }
        return nullptr;
    }

    // True when the value of e may be stored in a t; reports why not.
    bool assignable(const Expr& e, const Type* t, Location at) {
        const Type* vt = e.type;
        // An error on either side counts as assignable so that one mistake gives one message. The
        // caller may go on to settle() the expression, which leaves an error type or a missing
        // type as it is.
        if (vt == nullptr || vt->kind == TK::Error || t->kind == TK::Error) {
            return true;
        }
        // Such a call, MAX(1, 2) for instance, has no known value, so there is nothing to test
        // against the range of the target. The later settle() hands the target's type down to the
        // literal arguments.
        if (vt->kind == TK::AnyInt && !e.constant && (is_integer(t) || is_bits(t) || is_real(t))) {
            return true;  // a standard function of literals, typed by its target
        }
        if (vt->kind == TK::AnyInt && (is_integer(t) || is_bits(t) || t->kind == TK::Bool)) {
            // An integer literal is never taken as a BOOL, not even 0 or 1. It gets its own
            // message because the general one would offer no advice for an untyped literal.
            if (t->kind == TK::Bool) {
                error(at,
                      "integer " + std::to_string(e.ivalue) + " for a BOOL; write TRUE or FALSE");
                return false;
            }
            if (!fits(t, e.ivalue)) {
                error(at, "constant " + std::to_string(e.ivalue) + " does not fit in " + t->name);
                return false;
            }
            return true;
        }
        // What is left is decided by the widening rules, untyped reals included. Nothing below is
        // reached by a value that the target can hold.
        if (widens_to(vt, t)) {
            return true;
        }
        if (vt->kind == TK::Void) {
            error(at, "the call gives no value");
            return false;
        }
        std::string hint;
        // The hint names a conversion in the form builtin_call() takes apart, such as DINT_TO_INT.
        // It is left out unless both types are elementary, since conversions exist between named
        // elementary types.
        if (is_elementary(vt) && is_elementary(t)) {
            hint = " (convert with " + vt->name + "_TO_" + t->name + ")";
        }
        error(at,
              "type mismatch: a " + vt->name + " value cannot be stored in a " + t->name + hint);
        return false;
    }

    // ---- Declarations of a POU ------------------------------------------------------------

    void declare_pou(Pou& p) {
        // Completes a POU with the variables the source does not write. Insertion moves the
        // elements of the vector, so this must run before any pointer into p.vars is taken. The
        // types are given by name here and resolved later by check_declarations() together with
        // the others.
        if (p.kind == PouKind::FunctionBlock) {
            VarDecl en, eno;
            en.name = "EN";
            en.section = Section::Input;
            eno.name = "ENO";
            eno.section = Section::Output;
            en.type.name = eno.type.name = "BOOL";
            en.implicit = eno.implicit = true;
            en.where = eno.where = p.where;
            // ENO goes to the front first and EN is then put before it, which leaves EN at index
            // 0, ENO at index 1 and the declared variables after them.
            p.vars.insert(p.vars.begin(), std::move(eno));
            p.vars.insert(p.vars.begin(), std::move(en));
        }
        if (p.kind == PouKind::Function) {
            // The result is a variable with the function's own name, so the body sets it by plain
            // assignment and user_function_call() finds the result type through the implicit flag.
            // The type is copied member by member because a TypeRef owns its element through a
            // unique_ptr and cannot be copied whole.
            VarDecl result;
            result.name = p.name;
            result.section = Section::Var;
            result.implicit = true;
            result.where = p.where;
            result.type.name = p.return_type.name;
            result.type.where = p.return_type.where;
            result.type.string_length = p.return_type.string_length;
            p.vars.push_back(std::move(result));
        }
    }

    // Needs enter_pou() to have set the scope, and the globals to be known. Variables are taken in
    // source order: the type is resolved first, then the rules of the section apply, and the
    // initial value comes last because it is checked against that type.
    void check_declarations(Pou& p) {
        std::set<std::string> seen;
        for (VarDecl& v : p.vars) {
            // EN and ENO stand first in a block, so they are just noted, and a variable of the
            // same name declared by the user is the one reported. The result of a function stands
            // last and is tested like the rest: a parameter that carries the function's name makes
            // it a duplicate.
            if (!v.implicit || p.kind == PouKind::Function) {
                if (!seen.insert(v.name).second) {
                    error(v.where, "duplicate declaration of '" + v.name + "' in '" + p.name + "'");
                }
            } else {
                seen.insert(v.name);
            }
            // A block instance keeps state from one call to the next, which neither a FUNCTION nor
            // a VAR_TEMP can hold for it.
            const bool blocks_allowed = p.kind != PouKind::Function && v.section != Section::Temp;
            const Type* t = resolve(v.type, blocks_allowed);
            if (v.section == Section::InOut && t->kind == TK::Block) {
                error(v.where, "a block instance as in-out variable is not supported");
                // Putting the error type in the declaration as well as in t keeps every later use
                // of the variable quiet after this message.
                v.type.type = t = types.error();
            }
            if (v.implicit && p.kind == PouKind::Function) {
                if (!is_elementary(t) && t->kind != TK::Error) {
                    error(p.return_type.where,
                          "a FUNCTION returns an elementary type, not " + t->name);
                }
            }
            if (t->kind == TK::Block) {
                // Recorded for order_blocks(), which needs to know which blocks hold which. The
                // record is made even when the section is refused just below.
                embeds[&p].push_back({t->pou, v.where});
                if (v.section == Section::Input || v.section == Section::Output) {
                    error(v.where, "a block instance as " + std::string(section_word(v.section)) +
                                       " is not supported");
                }
            }
            switch (v.section) {
                case Section::Global:
                    error(v.where, "VAR_GLOBAL belongs in a CONFIGURATION or RESOURCE");
                    break;
                case Section::InOut:
                    // The caller's variable itself: it keeps nothing, starts at nothing and has
                    // no place of its own.
                    if (((v.retain || v.non_retain) && p.kind != PouKind::Function) || v.constant) {
                        error(v.where, "in-out '" + v.name + "' is the caller's variable: " +
                                           (v.constant ? "CONSTANT" : "RETAIN") +
                                           " is not allowed");
                    }
                    if (v.init) {
                        error(v.init->where, "in-out '" + v.name +
                                                 "' is the caller's variable: it has no "
                                                 "initial value");
                    }
                    if (!v.location.empty()) {
                        error(v.where, "in-out '" + v.name +
                                           "' is the caller's variable: it has "
                                           "no location (AT " +
                                           v.location + ")");
                    }
                    break;
                case Section::External: {
                    auto g = globals.find(v.name);
                    if (g == globals.end()) {
                        error(v.where, "VAR_EXTERNAL '" + v.name + "' names no VAR_GLOBAL");
                    } else {
                        // The link is set even if the types differ, so that name_ref() and
                        // check_target() can follow it to the global. The comparison is one of
                        // type objects by address: widening does not count, because both names
                        // stand for the same storage.
                        v.global = g->second;
                        if (g->second->type.type != t && t->kind != TK::Error &&
                            g->second->type.type->kind != TK::Error) {
                            error(v.where, "VAR_EXTERNAL '" + v.name + "' is declared " + t->name +
                                               " but the global is " + g->second->type.type->name);
                        }
                        // A write would be refused anyway, since check_target() looks at the
                        // global's flag too. Requiring the word here makes the declaration in the
                        // POU say so.
                        if (g->second->constant && !v.constant) {
                            error(v.where, "global '" + v.name +
                                               "' is CONSTANT: declare it VAR_EXTERNAL CONSTANT");
                        }
                    }
                    if (v.init) {
                        error(v.init->where,
                              "a VAR_EXTERNAL takes its initial value from the global");
                    }
                    break;
                }
                default:
                    break;
            }
            if (p.kind == PouKind::Function && (v.retain || v.non_retain)) {
                error(v.where, "a FUNCTION keeps nothing between calls: RETAIN is not allowed");
            }
            if (v.section == Section::Temp && v.retain) {
                error(v.where, "VAR_TEMP cannot be RETAIN");
            }
            if (v.retain && v.non_retain && v.section != Section::InOut) {
                error(v.where, "RETAIN and NON_RETAIN together");
            }
            // An in-out marked CONSTANT has been reported in the switch, and an external takes its
            // value from the global, so neither is asked for an initial value.
            if (v.constant && !v.init && v.section != Section::External &&
                v.section != Section::InOut) {
                error(v.where, "CONSTANT '" + v.name + "' has no value");
            }
            if (v.constant &&
                (v.retain || v.section == Section::Input || v.section == Section::Output)) {
                error(v.where, "CONSTANT with RETAIN or as input or output");
            }
            // Location and initial value are skipped for in-outs because the switch has already
            // refused both. For externals the same goes for the initial value.
            if (!v.location.empty() && v.section != Section::InOut) {
                check_location(p, v);
            }
            if (v.init && v.section != Section::External && v.section != Section::InOut) {
                check_initializer(*v.init, t);
            }
            // Constants are known from here on, for later initial values and the body.
        }
    }

    // Reads a location as a percent sign, an area letter, an optional size letter and an address,
    // then compares the size with the type of the variable. The type must be resolved before. A
    // variable that passes gets its storage name and joins the model's list; one that fails keeps
    // an empty storage name.
    void check_location(const Pou& p, VarDecl& v) {
        if (p.kind != PouKind::Program) {
            error(v.where, "located variables (AT " + v.location + ") belong in a PROGRAM");
            return;
        }
        const std::string& loc = v.location;
        const char area = loc.size() > 1 ? loc[1] : '?';
        if (area != 'I' && area != 'Q' && area != 'M') {
            error(v.where,
                  "location " + loc + " is not in the input (%I), output (%Q) or memory (%M) area");
            return;
        }
        const Type* t = v.type.type;
        if (!is_elementary(t)) {
            if (t->kind != TK::Error) {
                error(v.where, "a located variable is elementary, not " + t->name);
            }
            return;
        }
        // Without a size letter the size counts as X, a single bit. In %QW0 index 1 is the area Q,
        // index 2 the size W, and the address starts at index 3; in %Q0.1 the address starts at
        // index 2.
        size_t k = 2;
        char size = 'X';
        if (k < loc.size() && std::isalpha(static_cast<unsigned char>(loc[k]))) {
            size = loc[k++];
        }
        if (k >= loc.size() || !std::isdigit(static_cast<unsigned char>(loc[k]))) {
            error(v.where, "location " + loc + " has no address");
            return;
        }
        int want = bit_width(t);
        bool ok = false;
        // Width alone does not decide. BOOL is kept out of the byte size by its kind, REAL is
        // admitted to D by its kind, and TIME is kept out of L. An unknown letter leaves ok false
        // and is reported like a wrong size.
        switch (size) {
            case 'X':
                ok = t->kind == TK::Bool;
                break;
            case 'B':
                ok = want == 8 && t->kind != TK::Bool;
                break;
            case 'W':
                ok = want == 16;
                break;
            case 'D':
                ok = want == 32 || t->kind == TK::Real;
                break;
            case 'L':
                ok = want == 64 && t->kind != TK::Time;
                break;
            case 'S':
                ok = t->kind == TK::String;
                break;  // our own size letter for a STRING
            default:
                break;
        }
        if (!ok) {
            error(v.where, "location " + loc + " does not hold a " + t->name);
            return;
        }
        // The percent sign is dropped, dots become underscores and the whole name is put in lower
        // case, the configuration's part included. In configuration MAIN, %QX0.1 becomes
        // main_qx0_1. The configuration name must be final by now, and run() sets it before any
        // declaration is checked.
        std::string name = c.model_.configuration + "_" + loc.substr(1);
        for (char& ch : name) {
            ch = ch == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        // Two variables may share a location if they have the same type. Both then stand in the
        // model's list with the same storage name, so whoever reads that list must be ready for
        // repeats.
        for (const VarDecl* other : c.model_.located) {
            if (other->storage == name && other->type.type != t) {
                error(v.where, "location " + loc + " is declared with two types");
                return;
            }
        }
        v.storage = name;
        c.model_.located.push_back(&v);
    }

    // ---- Expressions ----------------------------------------------------------------------

    const Type* set(Expr& e, const Type* t) {
        e.type = t;
        return t;
    }

    const Type* literal(Expr& e) {
        const Token& t = e.literal;
        const std::string& prefix = t.type_prefix;
        const Type* typed = prefix.empty() ? nullptr : types.by_name(prefix);
        if (!prefix.empty() && typed == nullptr) {
            error(e.where, "'" + prefix + "#' names no elementary type");
            return set(e, types.error());
        }
        // Set before the tests below, so a refused literal carries the flag too. Users therefore
        // look at the type for an error before they trust the flag.
        e.constant = true;
        switch (t.kind) {
            case Tok::Int: {
                // The token holds an unsigned 64-bit number, but the tree stores a signed one.
                // Values above INT64_MAX pass for ULINT and LWORD alone, and keep their bit
                // pattern: ULINT#18446744073709551615 is stored as -1.
                if (t.uvalue > static_cast<uint64_t>(INT64_MAX) &&
                    !(typed && (typed->kind == TK::ULInt || typed->kind == TK::LWord) &&
                      !t.negative)) {
                    error(e.where, "integer literal '" + t.spelling + "' is too large");
                    return set(e, types.error());
                }
                e.ivalue = static_cast<int64_t>(t.uvalue);
                if (t.negative) {
                    e.ivalue = -e.ivalue;
                }
                if (typed == nullptr) {
                    return set(e, types.elementary(TK::AnyInt));
                }
                // An integer token behind a real prefix, as in REAL#5, must fill rvalue, because
                // the value of a real is read from there.
                if (is_real(typed)) {
                    e.rvalue = static_cast<double>(e.ivalue);
                    return set(e, typed);
                }
                // A prefix of another family, such as a string type before a plain integer, is
                // refused here. A BOOL prefix goes on to the range test, where 0 and 1 pass and 2
                // does not.
                if (!is_integer(typed) && !is_bits(typed) && typed->kind != TK::Bool) {
                    error(e.where, "'" + t.spelling + "' is not a " + typed->name + " literal");
                    return set(e, types.error());
                }
                if (!fits(typed, e.ivalue) && typed->kind != TK::ULInt &&
                    typed->kind != TK::LWord) {
                    error(e.where, "'" + t.spelling + "' does not fit in " + typed->name);
                    return set(e, types.error());
                }
                return set(e, typed);
            }
            case Tok::Real:
                e.rvalue = t.rvalue;
                if (typed != nullptr && !is_real(typed)) {
                    error(e.where, "'" + t.spelling + "' is not a " + typed->name + " literal");
                    return set(e, types.error());
                }
                return set(e, typed != nullptr ? typed : types.elementary(TK::AnyReal));
            case Tok::Time:
                e.ivalue = t.ivalue;
                // The value is in nanoseconds and the limit applies to its whole seconds, which
                // must fit a signed 32-bit number. That allows up to 2147483647 seconds, about 68
                // years, in either direction.
                if (e.ivalue / 1000000000 > INT32_MAX || e.ivalue / 1000000000 < INT32_MIN) {
                    error(e.where, "duration '" + t.spelling + "' does not fit in a TIME");
                    return set(e, types.error());
                }
                return set(e, types.elementary(TK::Time));
            case Tok::String:
                if (typed != nullptr && typed->kind != TK::String) {
                    error(e.where, "'" + t.spelling + "' is not a " + typed->name + " literal");
                    return set(e, types.error());
                }
                if (t.text.size() > 126) {
                    error(e.where, "string literal of " + std::to_string(t.text.size()) +
                                       " characters; a STRING holds 126");
                    return set(e, types.error());
                }
                return set(e, types.elementary(TK::String));
            default:
                return set(e, types.error());
        }
    }

    const Type* name_ref(Expr& e) {
        // The scope alone decides whether a name resolves. The maps of POUs and globals are
        // consulted afterwards to choose the most helpful message, so a global is not reachable
        // from a body without its VAR_EXTERNAL.
        auto it = scope.find(e.name);
        if (it == scope.end()) {
            if (pous.count(e.name) != 0) {
                error(e.where, "'" + e.name + "' is a POU, not a variable");
            } else if (globals.count(e.name) != 0) {
                error(e.where, "'" + e.name + "' is global: declare it in VAR_EXTERNAL to use it");
            } else {
                error(e.where, "'" + e.name + "' is not declared");
            }
            return set(e, types.error());
        }
        const VarDecl* v = it->second;
        e.var = v;
        // For an external the declaration that matters is the global, which holds the initial
        // value. e.var still points at the local declaration, so the section tests in
        // check_target() and elsewhere see the name as the POU declared it.
        const VarDecl* source = v->global != nullptr ? v->global : v;
        // A constant's value is copied from its checked initial value, so it can be used in
        // further constant expressions and CASE labels. Constants that are arrays or structures
        // have no single value expression and stay out of this.
        if (source->constant && source->init && source->init->value &&
            source->init->value->constant) {
            e.constant = true;
            e.ivalue = source->init->value->ivalue;
            e.rvalue = source->init->value->rvalue;
            if (source->init->value->type->kind == TK::AnyInt && is_real(source->type.type)) {
                e.rvalue = static_cast<double>(e.ivalue);
            }
        }
        return set(e, v->type.type ? v->type.type : types.error());
    }

    // Handles both a field of a structure and an input or output of a block instance. e.var
    // records the declaration found; check_target() later reads its section to tell an input from
    // an output in its message.
    const Type* member(Expr& e) {
        const Type* ot = expr(*e.lhs);
        if (ot->kind == TK::Error) {
            return set(e, ot);
        }
        if (ot->kind == TK::Struct) {
            const VarDecl* f = field(ot, e.name);
            if (f == nullptr) {
                error(e.where, "structure '" + ot->name + "' has no field '" + e.name + "'");
                return set(e, types.error());
            }
            e.var = f;
            return set(e, f->type.type ? f->type.type : types.error());
        }
        if (ot->kind == TK::Block) {
            const VarDecl* cell = block_cell(ot->pou, e.name);
            if (cell == nullptr) {
                error(e.where, "block '" + ot->name + "' has no input or output '" + e.name + "'");
                return set(e, types.error());
            }
            // Found but internal is reported apart from not found. EN and ENO are ordinary input
            // and output cells here, so a body can read them through the instance.
            if (cell->section != Section::Input && cell->section != Section::Output) {
                error(e.where, "'" + e.name + "' is internal to block '" + ot->name +
                                   "'; only its inputs and outputs are visible");
                return set(e, types.error());
            }
            e.var = cell;
            return set(e, cell->type.type);
        }
        error(e.where, "'." + e.name + "' of a " + ot->name + ", which has no fields");
        return set(e, types.error());
    }

    // Finds any variable of the block, internal ones included, so each caller must test the
    // section itself. Null means that the name does not exist in the block.
    static const VarDecl* block_cell(const Pou* p, const std::string& name) {
        for (const VarDecl& v : p->vars) {
            if (v.name == name) {
                return &v;
            }
        }
        return nullptr;
    }

    const Type* index(Expr& e) {
        const Type* at = expr(*e.lhs);
        // The indices are checked before the array itself is judged, so that names inside them get
        // their types and their messages even if the indexed expression turns out to be wrong.
        for (ExprPtr& i : e.indices) {
            const Type* it = expr(*i);
            if (it->kind != TK::Error && !is_integer(it)) {
                error(i->where, "an array index is an integer, not " + it->name);
            }
        }
        if (at->kind == TK::Error) {
            return set(e, at);
        }
        if (at->kind != TK::Array) {
            error(e.where, "'[...]' on a " + at->name + ", which is not an array");
            return set(e, types.error());
        }
        if (e.indices.size() != at->dims.size()) {
            error(e.where, "array of " + std::to_string(at->dims.size()) +
                               " dimensions indexed with " + std::to_string(e.indices.size()));
            return set(e, types.error());
        }
        // An index with a known value is tested against its dimension here: for ARRAY [1..10] the
        // index 0 is refused. Other indices pass, as their value is not known yet. The expression
        // still gets the element type, so what surrounds it is checked normally.
        for (size_t k = 0; k < e.indices.size(); ++k) {
            const Expr& i = *e.indices[k];
            if (i.constant && i.type && is_integer(i.type) &&
                (i.ivalue < at->dims[k].lo || i.ivalue > at->dims[k].hi)) {
                error(i.where, "index " + std::to_string(i.ivalue) + " is outside " +
                                   std::to_string(at->dims[k].lo) + ".." +
                                   std::to_string(at->dims[k].hi));
            }
        }
        return set(e, at->element);
    }

    // The type both operands take, or null when there is none.
    static const Type* common(const Type* a, const Type* b) {
        // An error type wins over everything else, so the caller receives it as an ordinary result
        // and can pass it on without a second message about a mismatch.
        if (a->kind == TK::Error) {
            return a;
        }
        if (b->kind == TK::Error) {
            return b;
        }
        if (a->kind == TK::AnyInt && b->kind == TK::AnyReal) {
            return b;
        }
        if (b->kind == TK::AnyInt && a->kind == TK::AnyReal) {
            return a;
        }
        // Widening is tried in both directions, so the order of the operands does not affect the
        // result. Null is left to the caller to report, because the wording differs between
        // operators and standard functions.
        if (widens_to(a, b)) {
            return b;
        }
        if (widens_to(b, a)) {
            return a;
        }
        return nullptr;
    }

    // Gives untyped literals under e the type t (so that code is generated with it).
    void settle(Expr& e, const Type* t) {
        if (e.type == nullptr || t == nullptr) {
            return;
        }
        // Expressions that already have a type are left alone, so a second call changes nothing
        // and typed parts inside a larger expression keep their own. No range is tested here. With
        // a DINT x, settling x + (1 + 2) passes over x and gives the inner sum and both literals
        // the type DINT.
        if ((e.type->kind == TK::AnyInt || e.type->kind == TK::AnyReal) && t->kind != TK::AnyInt &&
            t->kind != TK::AnyReal && t->kind != TK::Error) {
            // The value moves to the field used for reals: a literal 3 settled to REAL gets rvalue
            // 3.0. This must happen before e.type is overwritten, since the old kind is what tells
            // that the value was an integer.
            if (e.type->kind == TK::AnyInt && is_real(t)) {
                e.rvalue = static_cast<double>(e.ivalue);
            }
            e.type = t;
            if (e.kind == ExprKind::Call && !e.builtin.empty()) {
                // The value arguments of a standard function of literals (not a selector).
                const size_t first = e.builtin == "SEL" || e.builtin == "MUX" ? 1 : 0;
                for (size_t k = first; k < e.args.size(); ++k) {
                    settle(*e.args[k].value, t);
                }
            }
            if (e.kind == ExprKind::Unary || e.kind == ExprKind::Binary) {
                if (e.lhs) {
                    settle(*e.lhs, t);
                }
                // The exponent has a type of its own, chosen in binary(), and must not take the
                // type of the base.
                if (e.rhs && e.op != "**") {
                    settle(*e.rhs, t);
                }
            }
        }
    }

    const Type* unary(Expr& e) {
        const Type* t = expr(*e.lhs);
        if (t->kind == TK::Error) {
            return set(e, t);
        }
        const Expr& o = *e.lhs;
        if (e.op == "NOT") {
            // A plain integer literal is refused, because without a width there is no telling how
            // many bits to complement; BYTE#1 or WORD#1 can be used.
            if (t->kind != TK::Bool && !is_bits(t)) {
                error(e.where, "NOT of a " + t->name + " (NOT takes BOOL or a bit string)");
                return set(e, types.error());
            }
            if (o.constant) {
                e.constant = true;
                // BOOL is negated logically, so the result stays 0 or 1. A bit string is
                // complemented over 64 bits and then cut to its width: NOT BYTE#16#0F gives 240.
                e.ivalue = t->kind == TK::Bool ? !o.ivalue : wrap_to(t, ~o.ivalue);
            }
            return set(e, t);
        }
        const bool minus = e.op == "-";
        // A minus sign needs a type that can hold negative values: signed integers, reals, TIME or
        // an untyped literal. A plus sign accepts any number, unsigned ones too, but not TIME.
        if (!(is_signed_int(t) || is_real(t) || t->kind == TK::AnyInt ||
              (t->kind == TK::Time && minus) || (!minus && is_numeric(t)))) {
            error(e.where, "'" + e.op + "' of a " + t->name);
            return set(e, types.error());
        }
        if (o.constant) {
            e.constant = true;
            // Both value fields are carried along and the type tells which one counts. The wrap
            // covers the one value without a counterpart: the negation of a SINT -128 is 128,
            // which wraps back to -128.
            e.ivalue = minus ? wrap_to(t, -o.ivalue) : o.ivalue;
            e.rvalue = minus ? -o.rvalue : o.rvalue;
        }
        return set(e, t);
    }

    // Computes an integer or bit operation on two known values and marks e constant. A false
    // result leaves e as an expression for run time, whether because an operand is unknown, the
    // type is real or TIME, or the operator is not handled here.
    bool fold_int(Expr& e, const Type* t, const Expr& l, const Expr& r) {
        if (!l.constant || !r.constant || is_real(t) || t->kind == TK::Time) {
            return false;
        }
        const int64_t a = l.ivalue, b = r.ivalue;
        const std::string& op = e.op;
        int64_t v = 0;
        auto wrap = [](uint64_t x) { return static_cast<int64_t>(x); };
        if (op == "+") {
            // Sums, differences and products are formed on unsigned numbers, since signed overflow
            // is undefined in C++ while unsigned arithmetic wraps. The result is then cut to the
            // type: two SINT constants of 100 add up to 200, which becomes -56.
            v = wrap(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
        } else if (op == "-") {
            v = wrap(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
        } else if (op == "*") {
            v = wrap(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
        } else if (op == "/" || op == "MOD") {
            // Must come before the division, which would otherwise stop the translator itself. The
            // error is reported here, though the expression still gets its type from binary().
            if (b == 0) {
                error(e.where, "division by zero in a constant expression");
                return false;
            }
            // This quotient is one more than the largest int64_t, and computing it is undefined in
            // C++. The expression is left unfolded instead.
            if (a == INT64_MIN && b == -1) {
                return false;
            }
            v = op == "/" ? a / b : a % b;
        } else if (op == "AND") {
            v = a & b;
        } else if (op == "OR") {
            v = a | b;
        } else if (op == "XOR") {
            v = a ^ b;
        } else {
            return false;
        }
        e.constant = true;
        e.ivalue = wrap_to(t, v);
        return true;
    }

    const Type* binary(Expr& e) {
        const Type* lt = expr(*e.lhs);
        const Type* rt = expr(*e.rhs);
        if (lt->kind == TK::Error || rt->kind == TK::Error) {
            return set(e, types.error());
        }
        const std::string& op = e.op;
        auto mismatch = [&]() {
            error(e.where, "'" + op + "' of a " + lt->name + " and a " + rt->name +
                               (is_elementary(lt) && is_elementary(rt) && lt != rt
                                    ? " (convert one with *_TO_*)"
                                    : ""));
            return set(e, types.error());
        };
        // Handled before the common type is sought, because base and exponent need not agree. An
        // untyped base becomes LREAL and an integer literal as exponent DINT, so 2 ** 3 is an
        // LREAL raised to a DINT. The result is not folded, and so cannot serve as an initial
        // value.
        if (op == "**") {
            if (!is_real(lt) && lt->kind != TK::AnyInt) {
                error(e.where, "'**' raises a REAL or LREAL, not a " + lt->name);
                return set(e, types.error());
            }
            if (!is_numeric(rt)) {
                return mismatch();
            }
            const Type* t = lt->kind == TK::AnyInt || lt->kind == TK::AnyReal
                                ? types.elementary(TK::LReal)
                                : lt;
            settle(*e.lhs, t);
            if (rt->kind == TK::AnyInt) {
                settle(*e.rhs, types.elementary(TK::DInt));
            } else if (rt->kind == TK::AnyReal) {
                settle(*e.rhs, t);
            }
            return set(e, t);
        }
        // TIME arithmetic: TIME +- TIME, TIME * number, TIME / number.
        if (lt->kind == TK::Time || rt->kind == TK::Time) {
            // A sum or difference of known durations is folded, so T#10ms + T#5ms can stand where
            // a constant is required.
            if ((op == "+" || op == "-") && lt->kind == TK::Time && rt->kind == TK::Time) {
                if (e.lhs->constant && e.rhs->constant) {
                    e.constant = true;
                    e.ivalue =
                        op == "+" ? e.lhs->ivalue + e.rhs->ivalue : e.lhs->ivalue - e.rhs->ivalue;
                }
                return set(e, lt);
            }
            // The number beside a TIME gets its own type, DINT or LREAL for literals, because it
            // must not become a TIME. Products and quotients are not folded: T#10ms * 2 is valid
            // in a body but is not a constant.
            if ((op == "*" || op == "/") && lt->kind == TK::Time && is_numeric(rt)) {
                if (rt->kind == TK::AnyInt) {
                    settle(*e.rhs, types.elementary(TK::DInt));
                } else if (rt->kind == TK::AnyReal) {
                    settle(*e.rhs, types.elementary(TK::LReal));
                }
                return set(e, lt);
            }
            // A number may stand before a TIME in a product, but not in a division. Dividing a
            // number by a duration goes on to the mismatch below.
            if (op == "*" && rt->kind == TK::Time && is_numeric(lt)) {
                if (lt->kind == TK::AnyInt) {
                    settle(*e.lhs, types.elementary(TK::DInt));
                } else if (lt->kind == TK::AnyReal) {
                    settle(*e.lhs, types.elementary(TK::LReal));
                }
                return set(e, rt);
            }
            // Comparisons continue to the general path, where both sides must find a common type.
            // Every other operator with a TIME operand ends here.
            if (op != "=" && op != "<>" && op != "<" && op != ">" && op != "<=" && op != ">=") {
                return mismatch();
            }
        }
        const Type* t = common(lt, rt);
        if (t == nullptr) {
            return mismatch();
        }
        const bool comparison =
            op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
        if (comparison) {
            if (!is_elementary(t) && t->kind != TK::AnyInt && t->kind != TK::AnyReal) {
                error(e.where, "'" + op + "' compares elementary values, not " + t->name);
                return set(e, types.error());
            }
            // Two untyped sides must be typed on the spot. The comparison itself is a BOOL, so a
            // later settle() stops at it and never reaches the literals below. The widest integer
            // and real types are taken for them.
            if (t->kind == TK::AnyInt) {
                t = types.elementary(TK::LInt);
            } else if (t->kind == TK::AnyReal) {
                t = types.elementary(TK::LReal);
            }
            settle(*e.lhs, t);
            settle(*e.rhs, t);
            // Comparisons of reals are left for run time even when both sides are known.
            if (e.lhs->constant && e.rhs->constant && !is_real(t)) {
                const int64_t a = e.lhs->ivalue, b = e.rhs->ivalue;
                e.constant = true;
                e.ivalue = op == "="    ? a == b
                           : op == "<>" ? a != b
                           : op == "<"  ? a < b
                           : op == ">"  ? a > b
                           : op == "<=" ? a <= b
                                        : a >= b;
            }
            return set(e, types.elementary(TK::Bool));
        }
        // From here on the type is the common one and the operator decides which families it may
        // belong to. TIME operands do not reach this point with an arithmetic operator, as the
        // branch above has dealt with them.
        if (op == "AND" || op == "OR" || op == "XOR") {
            if (t->kind != TK::Bool && !is_bits(t) && t->kind != TK::AnyInt) {
                error(e.where, "'" + op + "' of a " + t->name + " (takes BOOL or bit strings)");
                return set(e, types.error());
            }
        } else if (op == "MOD") {
            if (!is_integer(t)) {
                error(e.where, "MOD of a " + t->name + " (takes integers)");
                return set(e, types.error());
            }
        } else {
            if (!is_numeric(t)) {
                error(e.where, "'" + op + "' of a " + t->name + " (takes numbers)");
                return set(e, types.error());
            }
        }
        // Settling comes before folding, so that a literal beside a typed operand has taken that
        // type. If the common type is itself untyped this does nothing, and the whole expression
        // waits for its target.
        settle(*e.lhs, t);
        settle(*e.rhs, t);
        // Only two untyped reals are folded, in double precision. With a typed REAL or LREAL the
        // other branch is taken, where fold_int() turns reals down and the expression stays
        // non-constant.
        if (is_real(t) && e.lhs->constant && e.rhs->constant && t->kind == TK::AnyReal) {
            const double a = e.lhs->rvalue, b = e.rhs->rvalue;
            e.constant = true;
            e.rvalue = op == "+" ? a + b : op == "-" ? a - b : op == "*" ? a * b : a / b;
        } else {
            fold_int(e, t, *e.lhs, *e.rhs);
        }
        return set(e, t);
    }

    // All expression checks pass through here, and each branch stores a type in e.type before it
    // returns it. Output arguments of calls come through twice, once in the argument loop and once
    // in check_target(), so a check must reach the same result when it is repeated.
    const Type* expr(Expr& e) {
        switch (e.kind) {
            case ExprKind::Literal:
                return literal(e);
            case ExprKind::Name:
                return name_ref(e);
            case ExprKind::Member:
                return member(e);
            case ExprKind::Index:
                return index(e);
            case ExprKind::Unary:
                return unary(e);
            case ExprKind::Binary:
                return binary(e);
            case ExprKind::Call:
                // Inside an expression a block call is refused, which the false tells call(). The
                // statement check calls call() directly with true.
                return call(e, false);
        }
        return set(e, types.error());
    }

    // ---- Calls ----------------------------------------------------------------------------

    const Type* call(Expr& e, bool statement) {
        if (e.lhs->kind == ExprKind::Name) {
            const std::string& n = e.name;
            // Variables come first, then the user's POUs, library blocks and at last the standard
            // functions, so a user FUNCTION hides a standard one of the same name. Inside a
            // FUNCTION its own name is the result variable, so a direct call of itself ends here
            // as a variable that cannot be called; longer circles are left to order_blocks().
            if (auto it = scope.find(n); it != scope.end()) {
                const Type* t = it->second->type.type;
                if (t != nullptr && t->kind == TK::Block) {
                    // The name is resolved by hand rather than by name_ref(), so the annotations
                    // that a reader of the tree expects on e.lhs have to be written here.
                    e.lhs->var = it->second;
                    e.lhs->type = t;
                    if (!statement) {
                        error(e.where, "a block call ('" + n +
                                           "(...)') is a statement; read its "
                                           "outputs as " +
                                           n + ".Q");
                        return set(e, types.error());
                    }
                    block_call(e, it->second, t->pou);
                    return set(e, types.elementary(TK::Void));
                }
                if (t != nullptr && t->kind != TK::Error) {
                    error(e.where, "'" + n + "' is a " + t->name + ", which cannot be called");
                }
                // If the variable's type is an error, its declaration has already been reported
                // and nothing more is said.
                return set(e, types.error());
            }
            if (auto it = pous.find(n); it != pous.end() && !it->second->library) {
                Pou* callee = it->second;
                if (callee->kind == PouKind::Function) {
                    return user_function_call(e, callee);
                }
                error(e.where,
                      "'" + n + "' is a " +
                          (callee->kind == PouKind::Program ? "PROGRAM" : "FUNCTION_BLOCK") +
                          " type: call an instance of it");
                return set(e, types.error());
            }
            if (pous.count(n) != 0) {
                error(e.where, "'" + n + "' is a block type: declare an instance and call that");
                return set(e, types.error());
            }
            return builtin_call(e);
        }
        // inst.sub(...) calls a block inside another instance.
        expr(*e.lhs);
        if (e.lhs->type->kind != TK::Error) {
            error(e.where, "only a POU's own block instances can be called");
        }
        return set(e, types.error());
    }

    void block_call(Expr& e, const VarDecl* inst, const Pou* block) {
        if (inst->section == Section::External || inst->section == Section::Temp) {
            error(e.where, "block instance '" + inst->name + "' cannot be called here");
        }
        std::set<std::string> given;
        // Each argument is checked on its own and a mistake moves on to the next one, so a single
        // call can report several. Inputs and outputs that are left out are accepted; missing
        // in-outs are found after the loop.
        for (Arg& a : e.args) {
            if (a.name.empty()) {
                error(a.where,
                      "block calls take formal arguments: " + inst->name + "(NAME := value)");
                // Typed although the argument is refused, so that mistakes inside the value are
                // reported in the same run.
                expr(*a.value);
                continue;
            }
            if (!given.insert(a.name).second) {
                error(a.where, "'" + a.name + "' is given twice");
            }
            const VarDecl* cell = block_cell(block, a.name);
            expr(*a.value);
            // In-outs are sorted out first because they follow neither the rule for inputs nor the
            // one for outputs: the argument must be a variable, yet it is written with := like a
            // value.
            if (cell != nullptr && cell->section == Section::InOut) {
                a.param = cell;
                if (a.output) {
                    error(a.where, "'" + a.name + "' of '" + block->name +
                                       "' is an in-out: write " + a.name + " := variable");
                    continue;
                }
                in_out_actual(*a.value, *cell, block->name);
                continue;
            }
            // An internal variable of the block is reported as if it did not exist, since it is
            // not part of what a caller may name.
            if (cell == nullptr ||
                (cell->section != Section::Input && cell->section != Section::Output)) {
                error(a.where, "block '" + block->name + "' has no " +
                                   (a.output ? "output" : "input") + " '" + a.name + "'");
                continue;
            }
            a.param = cell;
            // The arrow in the source and the section of the cell must agree. A mismatch is
            // answered with the form that would fit.
            if (!a.output) {
                if (cell->section != Section::Input) {
                    error(a.where, "'" + a.name + "' of '" + block->name +
                                       "' is an output: write " + a.name + " => variable");
                    continue;
                }
                if (cell->name == "EN") {
                    error(a.where,
                          "EN of a block is not assigned: it stays TRUE unless the "
                          "debugger forces it");
                    continue;
                }
                assignable(*a.value, cell->type.type, a.value->where);
                // The literals take the type of the input, so x.IN(N := 5) with an INT input
                // carries an INT 5. After a failed check this has no further effect on the
                // outcome, as the error is already on record.
                settle(*a.value, cell->type.type);
            } else {
                if (cell->section != Section::Output) {
                    error(a.where, "'" + a.name + "' of '" + block->name + "' is an input: write " +
                                       a.name + " := value");
                    continue;
                }
                if (a.negated && cell->type.type->kind != TK::Bool) {
                    error(a.where, "NOT " + a.name + " => takes a BOOL output");
                }
                if (check_target(*a.value)) {
                    // Widening runs from the output to the variable, the reverse of an input: the
                    // variable may be the wider of the two but not the narrower. The types are
                    // read only after check_target() has found the variable usable.
                    if (!widens_to(cell->type.type, a.value->type)) {
                        error(a.value->where, "type mismatch: output " + a.name + " is " +
                                                  cell->type.type->name + ", the variable " +
                                                  a.value->type->name);
                    }
                }
            }
        }
        // An in-out names the caller's variable afresh in every call.
        for (const VarDecl& v : block->vars) {
            if (v.section == Section::InOut && given.count(v.name) == 0) {
                error(e.where, "in-out '" + v.name + "' of '" + block->name +
                                   "' is not given: every call names its variable, " + inst->name +
                                   "(" + v.name + " := variable)");
            }
        }
    }

    // An in-out's actual: a variable of the caller that may be written, of the in-out's very
    // type (a reference does not widen). Reports why not, quoting the argument.
    bool in_out_actual(Expr& e, const VarDecl& param, const std::string& callee) {
        const Type* t = e.type;
        // A failed expression or parameter type has its own message already, so this returns false
        // in silence. The test also protects the walk below, which reads the types of the inner
        // expressions and needs expr() to have run on them.
        if (t == nullptr || t->kind == TK::Error || param.type.type == nullptr ||
            param.type.type->kind == TK::Error) {
            return false;
        }
        const std::string what = "in-out '" + param.name + "' of '" + callee + "'";
        const Location at = start_of(e);
        const Expr* root = &e;
        // Steps out of indices and structure fields to the variable that holds them: for
        // s.list[2].x the walk ends at s. A member of a block instance stops it, so inst.Q is not
        // a Name at the root and is refused.
        while (root->kind == ExprKind::Index ||
               (root->kind == ExprKind::Member && root->lhs->type->kind == TK::Struct)) {
            root = root->lhs.get();
        }
        if (root->kind != ExprKind::Name || root->var == nullptr) {
            error(at, what + " takes a variable, not '" + spell(e) + "'");
            return false;
        }
        const VarDecl* v = root->var;
        // A constant global is refused through either declaration, the external or the global
        // itself, whichever carries the flag.
        const VarDecl* source = v->global ? v->global : v;
        if (source->constant || v->constant) {
            error(at, what + " takes a variable, not the constant '" + spell(e) + "'");
            return false;
        }
        // The callee may write to the variable, and an input is not the caller's to change.
        // Without this test an in-out would be a way around the rule in check_target().
        if (v->section == Section::Input) {
            error(at, what + " may write what it names: input '" + spell(e) +
                          "' cannot be given to it");
            return false;
        }
        if (t->kind == TK::Block) {
            error(at, what + " takes a variable, not block instance '" + spell(e) + "'");
            return false;
        }
        // Types are compared as objects. The callee works on the variable itself, so an INT
        // variable for a DINT in-out is wrong even though an INT value could be widened.
        if (t != param.type.type) {
            error(at, what + " is " + param.type.type->name + ", '" + spell(e) + "' is " + t->name +
                          " (an in-out takes a variable of its own type)");
            return false;
        }
        return true;
    }

    // The source text of an expression, rebuilt from the tree for messages (names as the
    // checks hold them, parentheses where precedence needs them).
    static int precedence(const std::string& op) {
        // Higher numbers bind tighter. The last line gives 8 to ** and to anything not listed, and
        // spell() asks for 9 below a sign or NOT so that any binary operand there is put in
        // parentheses.
        if (op == "OR") {
            return 1;
        }
        if (op == "XOR") {
            return 2;
        }
        if (op == "AND" || op == "&") {
            return 3;
        }
        if (op == "=" || op == "<>") {
            return 4;
        }
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            return 5;
        }
        if (op == "+" || op == "-") {
            return 6;
        }
        if (op == "*" || op == "/" || op == "MOD") {
            return 7;
        }
        return 8;
    }

    // Where an expression's text starts (a binary expression is placed at its operator).
    static Location start_of(const Expr& e) {
        // The leftmost part is followed through binary operators, indices and members, so a
        // message about a + b points at a. Signs, calls, names and literals end the walk with
        // their own place.
        const Expr* x = &e;
        while ((x->kind == ExprKind::Binary || x->kind == ExprKind::Index ||
                x->kind == ExprKind::Member) &&
               x->lhs) {
            x = x->lhs.get();
        }
        return x->where;
    }

    static std::string spell(const Expr& e) {
        // Parentheses are set where the operand binds more weakly than its surroundings ask. In (a
        // + b) * c the sum has 6 where 7 is needed, so it gets them.
        auto operand = [](const Expr& x, int above) {
            const std::string s = spell(x);
            return x.kind == ExprKind::Binary && precedence(x.op) < above ? "(" + s + ")" : s;
        };
        switch (e.kind) {
            case ExprKind::Literal:
                return e.literal.spelling;
            case ExprKind::Name:
                return e.name;
            case ExprKind::Member:
                return spell(*e.lhs) + "." + e.name;
            case ExprKind::Index: {
                std::string s = spell(*e.lhs) + "[";
                for (size_t k = 0; k < e.indices.size(); ++k) {
                    s += (k ? ", " : "") + spell(*e.indices[k]);
                }
                return s + "]";
            }
            case ExprKind::Unary:
                return (e.op == "NOT" ? "NOT " : e.op) + operand(*e.lhs, 9);
            case ExprKind::Binary:
                // The right side asks for one level more than the left, because operators of equal
                // rank group to the left: a - (b - c) keeps its parentheses, while (a - b) - c is
                // written as a - b - c.
                return operand(*e.lhs, precedence(e.op)) + " " + e.op + " " +
                       operand(*e.rhs, precedence(e.op) + 1);
            case ExprKind::Call: {
                std::string s = e.name + "(";
                for (size_t k = 0; k < e.args.size(); ++k) {
                    const Arg& a = e.args[k];
                    s += (k ? ", " : "") +
                         (a.name.empty() ? "" : a.name + (a.output ? " => " : " := ")) +
                         spell(*a.value);
                }
                return s + ")";
            }
        }
        return "...";
    }

    const Type* user_function_call(Expr& e, Pou* f) {
        // Notes who calls whom for order_blocks(), which finds circles and puts callees before
        // callers. It is noted before the arguments are checked, so a call with mistakes counts as
        // well.
        calls[pou].insert(f);
        e.callee = f;
        const std::vector<const VarDecl*> params = parameters(*f);
        // One flag for each parameter, in the same order as params. It catches a parameter given
        // both by position and by name, and shows afterwards which in-outs are missing.
        std::vector<bool> bound(params.size(), false);
        size_t positional = 0;
        for (Arg& a : e.args) {
            expr(*a.value);
            int k = -1;
            if (a.name.empty()) {
                if (positional >= params.size()) {
                    error(a.where, "too many arguments for FUNCTION '" + f->name + "'");
                    continue;
                }
                // The counter moves for arguments without a name alone. With parameters X and Y,
                // the call F(Y := 1, 2) therefore binds 2 to X, while F(X := 1, 2) gives X twice.
                k = static_cast<int>(positional++);
            } else {
                for (size_t i = 0; i < params.size(); ++i) {
                    if (params[i]->name == a.name) {
                        k = static_cast<int>(i);
                    }
                }
                if (k < 0) {
                    error(a.where, "FUNCTION '" + f->name + "' has no parameter '" + a.name + "'");
                    continue;
                }
            }
            if (bound[k]) {
                error(a.where, "parameter '" + params[k]->name + "' is given twice");
                continue;
            }
            bound[k] = true;
            // The binding is written into the argument for later readers of the tree, who need not
            // match names again. It is set before the checks of the value, so a refused value has
            // it too.
            a.param = params[k];
            a.param_index = k;
            const VarDecl& p = *params[k];
            if (p.section == Section::Input) {
                if (a.output) {
                    error(a.where, "'" + p.name + "' is an input: write " + p.name + " := value");
                    continue;
                }
                assignable(*a.value, p.type.type, a.value->where);
                settle(*a.value, p.type.type);
            } else if (p.section == Section::InOut) {
                if (a.output) {
                    error(a.where,
                          "'" + p.name + "' is an in-out: write " + p.name + " := variable");
                    continue;
                }
                in_out_actual(*a.value, p, f->name);
            } else {
                // An output given by position is accepted and treated as the variable to write to.
                // With a name it must use the arrow, because := would read as passing a value in.
                if (p.section == Section::Output && !a.name.empty() && !a.output) {
                    error(a.where,
                          "'" + p.name + "' is an output: write " + p.name + " => variable");
                    continue;
                }
                if (check_target(*a.value) && a.value->type != p.type.type &&
                    a.value->type->kind != TK::Error && p.type.type->kind != TK::Error) {
                    // The result travels from the parameter to the variable, so the variable may
                    // be wider than the output but not narrower.
                    if (!widens_to(p.type.type, a.value->type)) {
                        error(a.value->where, "type mismatch: parameter '" + p.name + "' is " +
                                                  p.type.type->name + ", the variable " +
                                                  a.value->type->name);
                    }
                }
            }
        }
        for (size_t i = 0; i < params.size(); ++i) {
            // Inputs and outputs may be left out of a call. An in-out has no storage of its own,
            // so without a variable the function would have nothing to work on.
            if (!bound[i] && params[i]->section == Section::InOut) {
                error(e.where, "in-out parameter '" + params[i]->name + "' of '" + f->name +
                                   "' is not given");
            }
        }
        // The implicit variable added by declare_pou() carries the result type. It is resolved by
        // the time bodies are checked, because run() goes through the declarations of every POU
        // first.
        const Type* result = nullptr;
        for (const VarDecl& v : f->vars) {
            if (v.implicit) {
                result = v.type.type;
            }
        }
        return set(e, result ? result : types.error());
    }

    // ---- Standard functions ---------------------------------------------------------------

    const Type* builtin_call(Expr& e) {
        const std::string& n = e.name;
        // Holds the argument types by position, parallel to e.args. They are taken once here;
        // settle() may later change the type in an argument, but at keeps what was found, which
        // the tests for untyped literals below depend on.
        std::vector<const Type*> at;
        for (Arg& a : e.args) {
            if (!a.name.empty()) {
                error(a.where,
                      "standard function " + n + " takes its arguments in order, without names");
                return set(e, types.error());
            }
            at.push_back(expr(*a.value));
        }
        // One bad argument ends the check with its error type, so the tests below never have to
        // consider it.
        for (const Type* t : at) {
            if (t->kind == TK::Error) {
                return set(e, t);
            }
        }
        // An upper bound above 99 stands for an open list, which the message calls "or more"; the
        // callers use 1000 for that.
        auto arity = [&](size_t lo, size_t hi) {
            if (at.size() < lo || at.size() > hi) {
                error(e.where,
                      n + " takes " +
                          (lo == hi ? std::to_string(lo)
                                    : std::to_string(lo) +
                                          (hi > 99 ? " or more" : " to " + std::to_string(hi))) +
                          " argument" + (lo == 1 && hi == 1 ? "" : "s") + ", not " +
                          std::to_string(at.size()));
                return false;
            }
            return true;
        };
        auto arg = [&](size_t k) -> Expr& { return *e.args[k].value; };
        auto want = [&](size_t k, bool ok, const std::string& what) {
            if (!ok) {
                error(arg(k).where, n + " takes " + what + ", not a " + at[k]->name);
            }
            return ok;
        };
        // Common type of arguments from..to, settled into them.
        auto unify = [&](size_t from, size_t to) -> const Type* {
            // Works in two passes. The first finds the common type over all arguments, since a
            // later one may widen it; the second gives that type to the literals. In ADD(1, x, y)
            // the literal can thus take a type that is known only after y. Null means the mismatch
            // has been reported.
            const Type* t = at[from];
            for (size_t k = from + 1; k <= to; ++k) {
                const Type* u = common(t, at[k]);
                if (u == nullptr) {
                    error(arg(k).where, n + ": a " + at[k]->name + " beside a " + t->name +
                                            " (convert one with *_TO_*)");
                    return nullptr;
                }
                t = u;
            }
            // Literals only: the call takes its type from where it is used (settle).
            if (t->kind == TK::AnyInt || t->kind == TK::AnyReal) {
                return t;
            }
            for (size_t k = from; k <= to; ++k) {
                settle(arg(k), t);
            }
            return t;
        };
        // Set early because settle() reads it to find the value arguments. A standard function
        // call is not folded, even with literals alone, so it cannot serve as an initial value or
        // a CASE label.
        e.builtin = n;
        const auto to = n.find("_TO_");
        if (to != std::string::npos) {
            // The name is split around the four characters of _TO_: INT_TO_REAL gives INT and
            // REAL. No table of conversions is needed, and any other name with _TO_ in it that is
            // not a user POU is reported as an unknown conversion.
            const Type* from_t = types.by_name(n.substr(0, to));
            const Type* to_t = types.by_name(n.substr(to + 4));
            if (from_t == nullptr || to_t == nullptr) {
                error(e.where, "unknown conversion '" + n + "'");
                return set(e, types.error());
            }
            if (!arity(1, 1)) {
                return set(e, types.error());
            }
            if (!widens_to(at[0], from_t)) {
                error(arg(0).where, n + " converts a " + from_t->name + ", not a " + at[0]->name);
                return set(e, types.error());
            }
            // A literal argument must fit the source type named in the function: SINT_TO_INT(200)
            // is an error. The call still has the target type afterwards, so the expression around
            // it is checked as usual.
            if (at[0]->kind == TK::AnyInt && !fits(from_t, arg(0).ivalue)) {
                error(arg(0).where, "constant " + std::to_string(arg(0).ivalue) +
                                        " does not fit in " + from_t->name);
            }
            settle(arg(0), from_t);
            return set(e, to_t);
        }
        if (n == "TRUNC") {
            // The count must be tested first. The tests that follow index into at and e.args, and
            // the short circuit of || keeps them from running when an argument is missing. Every
            // function below is written in this order.
            if (!arity(1, 1) || !want(0, is_real(at[0]), "a REAL or LREAL")) {
                return set(e, types.error());
            }
            settle(arg(0), types.elementary(TK::LReal));
            return set(e, types.elementary(TK::DInt));
        }
        if (n == "ABS") {
            if (!arity(1, 1) || !want(0, is_numeric(at[0]), "a number")) {
                return set(e, types.error());
            }
            // With a single argument this settles nothing new; it passes its type on. An untyped
            // literal keeps the call untyped, and the target decides.
            return set(e, unify(0, 0));
        }
        static const std::set<std::string> kReal1 = {"SQRT", "LN",  "LOG",  "EXP",  "SIN",
                                                     "COS",  "TAN", "ASIN", "ACOS", "ATAN"};
        if (kReal1.count(n) != 0) {
            if (!arity(1, 1) || !want(0, is_real(at[0]), "a REAL or LREAL")) {
                return set(e, types.error());
            }
            return set(e, unify(0, 0));
        }
        if (n == "EXPT") {
            if (!arity(2, 2) || !want(0, is_real(at[0]), "a REAL or LREAL base") ||
                !want(1, is_numeric(at[1]), "a number as exponent")) {
                return set(e, types.error());
            }
            const Type* t = unify(0, 0);
            // The exponent is typed apart from the base, as for the ** operator: an integer
            // literal becomes DINT, a real literal follows the base.
            if (at[1]->kind == TK::AnyInt) {
                settle(arg(1), types.elementary(TK::DInt));
            } else if (at[1]->kind == TK::AnyReal) {
                settle(arg(1), t);
            }
            return set(e, t);
        }
        if (n == "ADD" || n == "MUL" || n == "SUB" || n == "DIV" || n == "MOD") {
            const bool many = n == "ADD" || n == "MUL";
            if (!arity(2, many ? 1000 : 2)) {
                return set(e, types.error());
            }
            const Type* t = unify(0, at.size() - 1);
            if (t == nullptr) {
                return set(e, types.error());
            }
            // MOD takes integers and the others any number. TIME is accepted for ADD and SUB,
            // where both arguments have the same type; a duration times a number is written with
            // the operators.
            if (n == "MOD"
                    ? !is_integer(t)
                    : !is_numeric(t) && !(t->kind == TK::Time && (n == "ADD" || n == "SUB"))) {
                error(e.where, n + " of a " + t->name);
                return set(e, types.error());
            }
            return set(e, t);
        }
        if (n == "MOVE") {
            if (!arity(1, 1)) {
                return set(e, types.error());
            }
            // No family is excluded here: the argument's own type is the result, whatever it is.
            return set(e, unify(0, 0));
        }
        if (n == "MAX" || n == "MIN") {
            if (!arity(2, 1000)) {
                return set(e, types.error());
            }
            const Type* t = unify(0, at.size() - 1);
            if (t == nullptr) {
                return set(e, types.error());
            }
            // These need an ordering of plain values, so composite types and STRING are turned
            // away. Untyped literals pass and wait for the target.
            if (!is_value(t) || t->kind == TK::String) {
                error(e.where, n + " of a " + t->name);
                return set(e, types.error());
            }
            return set(e, t);
        }
        if (n == "LIMIT") {
            if (!arity(3, 3)) {
                return set(e, types.error());
            }
            // Lower bound, value and upper bound share one type, so all three take part in finding
            // it.
            const Type* t = unify(0, 2);
            if (t == nullptr || !is_value(t) || t->kind == TK::String) {
                if (t != nullptr) {
                    error(e.where, "LIMIT of a " + t->name);
                }
                return set(e, types.error());
            }
            return set(e, t);
        }
        if (n == "SEL") {
            if (!arity(3, 3) || !want(0, at[0]->kind == TK::Bool, "a BOOL selector")) {
                return set(e, types.error());
            }
            // The selector at index 0 is left out, since its BOOL has nothing to do with the type
            // of the values. Strings are allowed here, in contrast to MAX and LIMIT.
            const Type* t = unify(1, 2);
            if (t != nullptr && !is_value(t)) {
                error(e.where, "SEL of a " + t->name);
                return set(e, types.error());
            }
            return set(e, t ? t : types.error());
        }
        if (n == "MUX") {
            if (!arity(2, 1000) || !want(0, is_integer(at[0]), "an integer selector")) {
                return set(e, types.error());
            }
            // The selector must be typed now, because a later settle() on the call starts at index
            // 1 and would pass over it.
            if (at[0]->kind == TK::AnyInt) {
                settle(arg(0), types.elementary(TK::DInt));
            }
            const Type* t = unify(1, at.size() - 1);
            if (t != nullptr && !is_value(t)) {
                error(e.where, "MUX of a " + t->name);
                return set(e, types.error());
            }
            return set(e, t ? t : types.error());
        }
        if (n == "SHL" || n == "SHR" || n == "ROL" || n == "ROR") {
            if (!arity(2, 2) ||
                !want(0, is_bits(at[0]) || at[0]->kind == TK::AnyInt, "a bit string") ||
                !want(1, is_integer(at[1]), "an integer count")) {
                return set(e, types.error());
            }
            // The width decides which bits fall off or come round, and a plain literal has none,
            // so it is refused with a spelling that names one. The count is a separate integer and
            // does not affect the result type.
            if (at[0]->kind == TK::AnyInt) {
                error(arg(0).where,
                      n + " of an untyped literal: write DWORD#" + std::to_string(arg(0).ivalue));
                return set(e, types.error());
            }
            if (at[1]->kind == TK::AnyInt) {
                settle(arg(1), types.elementary(TK::DInt));
            }
            return set(e, at[0]);
        }
        if (n == "GT" || n == "GE" || n == "EQ" || n == "LE" || n == "LT" || n == "NE") {
            if (!arity(2, 2)) {
                return set(e, types.error());
            }
            const Type* t = unify(0, 1);
            if (t != nullptr && !is_value(t)) {
                error(e.where, n + " of a " + t->name);
            }
            // The result is BOOL even after a mismatch, so a condition around the call does not
            // add a message about its type.
            return set(e, types.elementary(TK::Bool));
        }
        const Type* string_t = types.elementary(TK::String);
        auto is_str = [&](size_t k) { return at[k]->kind == TK::String; };
        // Used for lengths, positions and counts. A literal becomes INT here, as nothing later
        // would type it: the call has a type of its own and settle() does not descend into it.
        auto int_arg = [&](size_t k) {
            if (!want(k, is_integer(at[k]), "an integer")) {
                return false;
            }
            if (at[k]->kind == TK::AnyInt) {
                settle(arg(k), types.elementary(TK::Int));
            }
            return true;
        };
        if (n == "LEN") {
            if (!arity(1, 1) || !want(0, is_str(0), "a STRING")) {
                return set(e, types.error());
            }
            return set(e, types.elementary(TK::Int));
        }
        if (n == "LEFT" || n == "RIGHT") {
            if (!arity(2, 2) || !want(0, is_str(0), "a STRING") || !int_arg(1)) {
                return set(e, types.error());
            }
            return set(e, string_t);
        }
        if (n == "MID") {
            if (!arity(3, 3) || !want(0, is_str(0), "a STRING") || !int_arg(1) || !int_arg(2)) {
                return set(e, types.error());
            }
            return set(e, string_t);
        }
        if (n == "CONCAT") {
            if (!arity(2, 1000)) {
                return set(e, types.error());
            }
            for (size_t k = 0; k < at.size(); ++k) {
                if (!want(k, is_str(k), "STRINGs")) {
                    return set(e, types.error());
                }
            }
            return set(e, string_t);
        }
        if (n == "INSERT") {
            if (!arity(3, 3) || !want(0, is_str(0), "a STRING") ||
                !want(1, is_str(1), "a STRING") || !int_arg(2)) {
                return set(e, types.error());
            }
            return set(e, string_t);
        }
        if (n == "DELETE") {
            if (!arity(3, 3) || !want(0, is_str(0), "a STRING") || !int_arg(1) || !int_arg(2)) {
                return set(e, types.error());
            }
            return set(e, string_t);
        }
        if (n == "REPLACE") {
            if (!arity(4, 4) || !want(0, is_str(0), "a STRING") ||
                !want(1, is_str(1), "a STRING") || !int_arg(2) || !int_arg(3)) {
                return set(e, types.error());
            }
            return set(e, string_t);
        }
        if (n == "FIND") {
            if (!arity(2, 2) || !want(0, is_str(0), "a STRING") ||
                !want(1, is_str(1), "a STRING")) {
                return set(e, types.error());
            }
            return set(e, types.elementary(TK::Int));
        }
        // The name was entered before it was known to be valid, and has to be removed so that
        // nobody takes this for a standard function.
        e.builtin.clear();
        error(e.where, "'" + n + "' is not a function");
        return set(e, types.error());
    }

    // ---- Statements -----------------------------------------------------------------------

    // Checks that e names something a statement may store into; reports why not.
    bool check_target(Expr& e) {
        // Types the expression itself, so callers need no expr() before it. When it returns true,
        // e has a type that is no error and its root is a declared variable that may be written.
        const Type* t = expr(e);
        if (t->kind == TK::Error) {
            return false;
        }
        const Expr* root = &e;
        while (root->kind == ExprKind::Index ||
               (root->kind == ExprKind::Member && root->lhs->type->kind == TK::Struct)) {
            root = root->lhs.get();
        }
        // The walk stops at a member of a block instance. Inputs are set through the call and
        // outputs belong to the block, so neither can be stored into, and the section of the cell
        // selects the advice given.
        if (root->kind == ExprKind::Member) {
            const std::string what =
                root->var && root->var->section == Section::Input ? "input" : "output";
            error(e.where, "'" + root->name + "' is an " + what + " of block instance '" +
                               describe(*root->lhs) + "'" +
                               (what == "input" ? ": give it in the call, " + describe(*root->lhs) +
                                                      "(" + root->name + " := ...)"
                                                : ", which only the block writes"));
            return false;
        }
        if (root->kind != ExprKind::Name || root->var == nullptr) {
            error(e.where, "only a variable can be assigned");
            return false;
        }
        const VarDecl* v = root->var;
        // The flag is looked for on both the local declaration and the global behind it, so a
        // constant cannot be written through a VAR_EXTERNAL.
        const VarDecl* source = v->global ? v->global : v;
        if (source->constant || v->constant) {
            error(e.where, "'" + v->name + "' is CONSTANT");
            return false;
        }
        // EN is an implicit input and is let through to the test below, which has its own message.
        // ENO is an output, so a block's body may assign it.
        if (v->section == Section::Input && !(v->implicit)) {
            error(e.where, "assignment to input '" + v->name + "'");
            return false;
        }
        if (v->implicit && v->name == "EN") {
            error(e.where, "assignment to EN");
            return false;
        }
        if (t->kind == TK::Block) {
            error(e.where, "block instance '" + v->name + "' cannot be assigned");
            return false;
        }
        return true;
    }

    static std::string describe(const Expr& e) {
        if (e.kind == ExprKind::Name) {
            return e.name;
        }
        if (e.kind == ExprKind::Member) {
            return describe(*e.lhs) + "." + e.name;
        }
        return "...";
    }

    void condition(Expr& e, const char* what) {
        const Type* t = expr(e);
        if (t->kind != TK::Bool && t->kind != TK::Error) {
            error(e.where, std::string(what) + " is a BOOL, not a " + t->name);
        }
    }

    void body(Body& b) {
        for (StmtPtr& s : b) {
            statement(*s);
        }
    }

    void statement(Stmt& s) {
        switch (s.kind) {
            case StmtKind::Assign: {
                const bool ok = check_target(*s.target);
                // The value is checked even if the target has failed, so that mistakes on both
                // sides appear in one run. The comparison below waits until both have a type.
                const Type* vt = expr(*s.value);
                if (ok && vt->kind != TK::Error) {
                    if (s.target->type->kind == TK::Array || s.target->type->kind == TK::Struct) {
                        // Arrays and structures must have the very same type object; nothing
                        // inside them is widened or converted.
                        if (vt != s.target->type) {
                            error(s.value->where, "type mismatch: a " + vt->name +
                                                      " value cannot be stored in a " +
                                                      s.target->type->name);
                        }
                    } else if (assignable(*s.value, s.target->type, s.value->where)) {
                        settle(*s.value, s.target->type);
                    }
                }
                break;
            }
            case StmtKind::Call: {
                // The true admits block calls. The type is dropped, so a FUNCTION may also be
                // called for its effects alone and its result ignored.
                const Type* t = call(*s.value, true);
                (void)t;
                break;
            }
            case StmtKind::If:
                // Conditions and bodies are parallel lists, with the IF at index 0 and each ELSIF
                // after it.
                for (size_t k = 0; k < s.conds.size(); ++k) {
                    condition(*s.conds[k], k == 0 ? "an IF condition" : "an ELSIF condition");
                    body(s.bodies[k]);
                }
                body(s.else_body);
                break;
            case StmtKind::Case: {
                const Type* t = expr(*s.value);
                if (t->kind != TK::Error && !is_integer(t) && !is_bits(t)) {
                    error(s.value->where, "CASE selects on an integer, not a " + t->name);
                    // With the error type in place of the real one, case_label() skips the
                    // comparison with the selector but still checks that each label is an integer
                    // constant.
                    t = types.error();
                }
                if (t->kind == TK::AnyInt) {
                    settle(*s.value, types.elementary(TK::DInt));
                    t = s.value->type;
                }
                // Collects the ranges of all labels of this CASE, across its elements, so that an
                // overlap between different branches is found too.
                std::vector<std::pair<Range, Location>> seen;
                for (CaseElement& el : s.cases) {
                    for (CaseLabel& l : el.labels) {
                        Range r;
                        if (!case_label(*l.lo, t, r.lo) || (l.hi && !case_label(*l.hi, t, r.hi))) {
                            continue;
                        }
                        if (!l.hi) {
                            // A single label is treated as a range of one value, which lets one
                            // overlap test serve both forms.
                            r.hi = r.lo;
                        }
                        if (r.lo > r.hi) {
                            error(l.lo->where, "CASE range " + std::to_string(r.lo) + ".." +
                                                   std::to_string(r.hi) + " is empty");
                            continue;
                        }
                        for (const auto& [o, where] : seen) {
                            // Two ranges overlap when each begins no later than the other ends:
                            // 4..8 against 1..5 holds, as 4 <= 5 and 1 <= 8. The search stops at
                            // the first hit, so a label is reported once, and the label is still
                            // added for those that follow.
                            if (r.lo <= o.hi && o.lo <= r.hi) {
                                error(l.lo->where,
                                      "CASE label " + std::to_string(r.lo) +
                                          (r.hi != r.lo ? ".." + std::to_string(r.hi) : "") +
                                          " is already covered (line " +
                                          std::to_string(where.line) + ")");
                                break;
                            }
                        }
                        seen.push_back({r, l.lo->where});
                    }
                    body(el.body);
                }
                body(s.else_body);
                break;
            }
            case StmtKind::For: {
                const bool ok = check_target(*s.target);
                const Type* t = s.target->type;
                if (ok && !is_integer(t)) {
                    error(s.target->where, "a FOR variable is an integer, not a " + t->name);
                }
                if (ok && s.target->var->section == Section::External) {
                    error(s.target->where, "a FOR variable is a local variable");
                }
                // Start, end and step all take the type of the control variable, so their literals
                // must fit it. They are typed even when the variable is wrong, and the step may be
                // absent.
                for (Expr* x : {s.value.get(), s.to.get(), s.by.get()}) {
                    if (x == nullptr) {
                        continue;
                    }
                    expr(*x);
                    if (ok && is_integer(t)) {
                        if (assignable(*x, t, x->where)) {
                            settle(*x, t);
                        }
                    }
                }
                // Can be told only for a step with a known value; a step computed at run time
                // passes.
                if (s.by && s.by->constant && s.by->ivalue == 0) {
                    error(s.by->where, "FOR step 0 never ends");
                }
                ++loop_depth;
                body(s.bodies[0]);
                --loop_depth;
                break;
            }
            case StmtKind::While:
            case StmtKind::Repeat:
                // Both loops keep their condition in value and their body in bodies[0]. For REPEAT
                // the condition is checked before the body as well, which affects nothing but the
                // order of messages.
                condition(*s.value,
                          s.kind == StmtKind::While ? "a WHILE condition" : "an UNTIL condition");
                ++loop_depth;
                body(s.bodies[0]);
                --loop_depth;
                break;
            case StmtKind::Exit:
            case StmtKind::Continue:
                if (loop_depth == 0) {
                    error(s.where, std::string(s.kind == StmtKind::Exit ? "EXIT" : "CONTINUE") +
                                       " outside a loop");
                }
                break;
            case StmtKind::Return:
            case StmtKind::Empty:
                break;
        }
    }

    bool case_label(Expr& e, const Type* t, int64_t& out) {
        const Type* lt = expr(e);
        if (lt->kind == TK::Error) {
            return false;
        }
        // Named constants are accepted as labels, because name_ref() gives them their value. The
        // out parameter is written on success alone, so the caller must not use it after false.
        if (!e.constant || (!is_integer(lt) && !is_bits(lt))) {
            error(e.where, "a CASE label is an integer constant");
            return false;
        }
        if (t->kind != TK::Error) {
            // The label has to fit the type of the selector: with a USINT selector a label of 300
            // is refused, as it could never match.
            if (!assignable(e, t, e.where)) {
                return false;
            }
            settle(e, t);
        }
        out = e.ivalue;
        return true;
    }

    // ---- POU bodies -----------------------------------------------------------------------

    void enter_pou(Pou& p) {
        // Sets the POU to which user_function_call() credits its calls, and rebuilds the scope
        // from its variables. The scope points into p.vars, so the vector must keep its size while
        // the POU is being checked.
        pou = &p;
        scope.clear();
        for (const VarDecl& v : p.vars) {
            scope[v.name] = &v;
        }
    }

    // ---- Recursion and record order -------------------------------------------------------

    void order_blocks() {
        // Depth-first walk that adds a POU to the model after everything it holds. If program P
        // holds block A and A holds B, the list becomes B, A, P, so each record can be defined
        // after the records it embeds.
        std::map<const Pou*, int> state;  // 1 visiting, 2 done
        std::vector<const Pou*> stack;
        std::function<void(const Pou*, Location)> visit = [&](const Pou* p, Location at) {
            // Library blocks are left out of the list because their records exist already.
            if (p->library) {
                return;
            }
            if (state[p] == 2) {
                return;
            }
            if (state[p] == 1) {
                std::string chain;
                bool on = false;
                // The stack may begin with POUs outside the circle, so names are collected from
                // the first occurrence of p onwards. With P, A, B on the stack and A met again,
                // the message reads A -> B -> A.
                for (const Pou* s : stack) {
                    on = on || s == p;
                    if (on) {
                        chain += s->name + " -> ";
                    }
                }
                error(at, "recursive block: " + chain + p->name +
                              " (an instance cannot contain itself)");
                return;
            }
            state[p] = 1;
            stack.push_back(p);
            // The nested visits may add entries to embeds while this loop runs. That is allowed
            // because a std::map does not move its elements on insertion; a hash table with open
            // addressing or a vector in its place would break the loop.
            for (const auto& [inner, where] : embeds[p]) {
                visit(inner, where);
            }
            stack.pop_back();
            state[p] = 2;
            c.model_.blocks.push_back(p);
        };
        for (auto& p : c.unit_.pous) {
            if (p->kind != PouKind::Function) {
                visit(p.get(), p->where);
            }
        }
        std::map<const Pou*, int> fstate;
        std::vector<const Pou*> fstack;
        std::function<void(const Pou*)> fvisit = [&](const Pou* f) {
            if (fstate[f] == 2) {
                return;
            }
            // Same walk for functions, along the calls recorded while bodies were checked. The
            // message points at the function, since the call graph keeps no locations. Callees
            // reach the model before their callers.
            if (fstate[f] == 1) {
                std::string chain;
                bool on = false;
                for (const Pou* s : fstack) {
                    on = on || s == f;
                    if (on) {
                        chain += s->name + " -> ";
                    }
                }
                error(f->where,
                      "recursion: " + chain + f->name + " (a FUNCTION may not call itself)");
                return;
            }
            fstate[f] = 1;
            fstack.push_back(f);
            for (const Pou* g : calls[f]) {
                fvisit(g);
            }
            fstack.pop_back();
            fstate[f] = 2;
            c.model_.functions.push_back(f);
        };
        for (auto& p : c.unit_.pous) {
            if (p->kind == PouKind::Function) {
                fvisit(p.get());
            }
        }
    }

    void order_structs() {
        std::set<const TypeDecl*> done;
        std::function<void(const TypeDecl*)> visit = [&](const TypeDecl* d) {
            if (!d->is_struct || done.count(d) != 0) {
                return;
            }
            // Marked before the fields are visited, so a structure that leads back to itself ends
            // the walk instead of repeating it.
            done.insert(d);
            for (const VarDecl& f : d->fields) {
                const Type* t = f.type.type;
                // An array field needs the record of its element just as a direct field does.
                // Aliases need no step of their own, because the resolved type leads straight to
                // the structure's declaration.
                while (t && t->kind == TK::Array) {
                    t = t->element;
                }
                if (t && t->kind == TK::Struct) {
                    visit(t->decl);
                }
            }
            c.model_.structs.push_back(d);
        };
        for (auto& d : c.unit_.types) {
            visit(d.get());
        }
    }

    int python_slots(const Pou* p, int depth = 0) {
        // A block that contains itself is reported by order_blocks() but stays in the tree, and
        // this walk would never end on it. The limit cuts such a chain.
        if (depth > 64) {
            return 0;
        }
        // The POU's own need plus that of each instance it holds, at every level. A program with
        // two instances of a block that takes 1 slot needs 2. run() adds this up for each program
        // instance, so two instances of one program count twice.
        int n = p->python_slots;
        for (const VarDecl& v : p->vars) {
            if (v.type.type && v.type.type->kind == TK::Block) {
                n += python_slots(v.type.type->pou, depth + 1);
            }
        }
        return n;
    }

    // ---- Configuration --------------------------------------------------------------------

    void check_globals(std::vector<VarDecl>& list) {
        for (VarDecl& g : list) {
            // One map serves the configuration's and the resource's lists, so a resource cannot
            // reuse a name of the configuration. A duplicate is dropped here with its type
            // unresolved, and is entered in neither the map nor the model.
            if (globals.count(g.name) != 0) {
                error(g.where, "duplicate global '" + g.name + "'");
                continue;
            }
            const Type* t = resolve(g.type, false);
            if (g.init) {
                check_initializer(*g.init, t);
            }
            if (!g.location.empty()) {
                error(g.where, "located globals are not supported; locate a program's variable");
            }
            if (g.constant && !g.init) {
                error(g.where, "CONSTANT '" + g.name + "' has no value");
            }
            // Entered after the type and the initial value have been checked, which is what the
            // readers of this map rely on. The address points into the list, which must not grow
            // afterwards.
            globals[g.name] = &g;
            c.model_.globals.push_back(&g);
        }
    }

    // Gives the value of a task setting, or the fallback if it is absent or wrong. Absence is not
    // reported here: a missing PRIORITY is simply 0, while the caller complains about a missing
    // INTERVAL.
    int64_t task_number(Expr* e, bool time, const char* what, int64_t fallback) {
        if (e == nullptr) {
            return fallback;
        }
        // Leaves no variable in reach, so the setting has to be built from literals.
        scope.clear();
        const Type* t = expr(*e);
        if (t->kind == TK::Error) {
            return fallback;
        }
        if (!e->constant || (time ? t->kind != TK::Time : !is_integer(t))) {
            error(e->where, std::string(what) + " is a constant " + (time ? "TIME" : "integer"));
            return fallback;
        }
        return e->ivalue;
    }

    // A program's in-out variables name globals, bound once in the configuration:
    // PROGRAM inst WITH task : type (IO := global).
    void program_in_outs() {
        const bool synthesized = c.unit_.configurations.empty();
        std::vector<ProgramInstance*> instances;
        for (auto& i : c.synthesized_) {
            instances.push_back(i.get());
        }
        if (!synthesized && !c.unit_.configurations[0]->resources.empty()) {
            for (ProgramInstance& i : c.unit_.configurations[0]->resources[0].programs) {
                instances.push_back(&i);
            }
        }
        // Runs after the declarations of all POUs, because the in-outs need their resolved types
        // for in_out_actual(). Instances whose program was not found have a null pou and are
        // passed over; that error has been reported.
        for (ProgramInstance* i : instances) {
            if (i->pou == nullptr) {
                continue;
            }
            ProgramInstance& inst = *i;
            // In a configuration the globals are named directly, with no VAR_EXTERNAL, so they
            // become the scope for these arguments. It is emptied again at the end.
            scope = globals;
            std::set<std::string> given;
            for (Arg& a : inst.args) {
                // An argument without a name takes the same way as an unknown one: param stays
                // null and the message shows the accepted form.
                const VarDecl* param = a.name.empty() ? nullptr : block_cell(i->pou, a.name);
                if (param == nullptr || param->section != Section::InOut || a.output) {
                    error(a.where,
                          "a program instance binds its in-out variables only: "
                          "write IN_OUT_NAME := global");
                    continue;
                }
                if (!given.insert(a.name).second) {
                    error(a.where, "'" + a.name + "' is given twice");
                    continue;
                }
                a.param = param;
                expr(*a.value);
                in_out_actual(*a.value, *param, i->pou->name);
            }
            for (const VarDecl& v : i->pou->vars) {
                if (v.section != Section::InOut || given.count(v.name) != 0) {
                    continue;
                }
                // An instance made up for sources without a CONFIGURATION has no arguments, so any
                // in-out of its program ends here. The advice differs because there is no
                // configuration line to complete.
                if (synthesized) {
                    error(v.where, "in-out '" + v.name + "' of PROGRAM '" + i->pou->name +
                                       "' names a global: run the program from a CONFIGURATION, "
                                       "PROGRAM inst WITH task : " +
                                       i->pou->name + " (" + v.name + " := global)");
                } else {
                    error(i->where, "program instance '" + i->name + "' does not bind in-out '" +
                                        v.name + "': PROGRAM " + i->name + " WITH ... : " +
                                        i->pou->name + " (" + v.name + " := global)");
                }
            }
        }
        scope.clear();
    }

    void configuration() {
        Model& m = c.model_;
        if (c.unit_.configurations.size() > 1) {
            error(c.unit_.configurations[1]->where, "a module carries one CONFIGURATION");
        }
        const Configuration* cfg =
            c.unit_.configurations.empty() ? nullptr : c.unit_.configurations[0].get();
        if (cfg == nullptr) {
            // One task at the given interval runs the one PROGRAM.
            const Pou* program = nullptr;
            for (auto& p : c.unit_.pous) {
                if (p->kind == PouKind::Program) {
                    if (program != nullptr) {
                        error(p->where,
                              "without a CONFIGURATION the sources hold one PROGRAM; "
                              "found '" +
                                  program->name + "' and '" + p->name + "'");
                    }
                    program = p.get();
                }
            }
            if (program == nullptr) {
                Location at;
                error(at, "no PROGRAM to run");
                return;
            }
            auto inst = std::make_unique<ProgramInstance>();
            inst->name = "INSTANCE0";
            inst->pou_name = program->name;
            inst->pou = program;
            inst->where = program->where;
            // The model keeps a plain pointer while c.synthesized_ owns the object. Moving the
            // unique_ptr there at the end leaves the object at its address, so the pointers in the
            // instance list and in the task stay valid.
            m.instances.push_back(inst.get());
            TaskPlan t;
            t.name = "CICLOACOPIAMASSIVA";
            t.interval_ns = c.options_.default_interval_ns;
            t.programs.push_back(inst.get());
            m.tasks.push_back(t);
            // With one task the tick is simply its interval, and the computation for several tasks
            // further down is not reached.
            m.tick_ns = static_cast<uint64_t>(t.interval_ns);
            c.synthesized_.push_back(std::move(inst));
            return;
        }
        m.configuration = cfg->name;
        if (cfg->resources.size() != 1) {
            error(cfg->where, "a module carries one RESOURCE; configuration '" + cfg->name +
                                  "' has " + std::to_string(cfg->resources.size()));
            // With several resources the check goes on with the first, to report what else is
            // wrong. With none it must stop, as resources[0] is read below.
            if (cfg->resources.empty()) {
                return;
            }
        }
        Configuration* mut = c.unit_.configurations[0].get();
        // Globals of the configuration come first, then those of the resource, so in a clash of
        // names the resource's declaration is the one reported.
        check_globals(mut->globals);
        Resource& r = mut->resources[0];
        if (!r.name.empty() && r.name != "RES0") {
            error(r.where,
                  "the module's resource is RES0 (its entry points are RES0_init__ and "
                  "RES0_run__); rename resource '" +
                      r.name + "'");
        }
        check_globals(r.globals);
        std::set<std::string> task_names;
        for (TaskDecl& t : r.tasks) {
            if (!task_names.insert(t.name).second) {
                error(t.where, "duplicate task '" + t.name + "'");
            }
            t.interval_ns = task_number(t.interval.get(), true, "INTERVAL", 0);
            if (t.interval == nullptr) {
                error(t.where,
                      "task '" + t.name + "' has no INTERVAL (event tasks are not supported)");
            } else if (t.interval_ns < 1000000 || t.interval_ns % 1000000 != 0) {
                error(t.interval->where,
                      "a task INTERVAL is a whole number of milliseconds, at least 1 ms");
                t.interval_ns = 0;
            }
            TaskPlan plan;
            plan.name = t.name;
            plan.interval_ns = t.interval_ns;
            plan.priority = task_number(t.priority.get(), false, "PRIORITY", 0);
            m.tasks.push_back(plan);
        }
        std::set<std::string> inst_names;
        for (ProgramInstance& p : r.programs) {
            if (!inst_names.insert(p.name).second) {
                error(p.where, "duplicate program instance '" + p.name + "'");
            }
            auto it = pous.find(p.pou_name);
            // The instance keeps a null pou on this path, and both program_in_outs() and run()
            // test for that before they use it.
            if (it == pous.end() || it->second->kind != PouKind::Program) {
                error(p.where, "'" + p.pou_name + "' is not a PROGRAM");
                continue;
            }
            p.pou = it->second;
            TaskPlan* plan = nullptr;
            // The pointer found here goes into m.tasks, which is complete by now. Adding a task
            // inside this loop could move the plans and leave the pointer dangling.
            for (TaskPlan& t : m.tasks) {
                if (t.name == p.task) {
                    plan = &t;
                }
            }
            if (p.task.empty()) {
                error(p.where, "program instance '" + p.name + "' has no task (WITH task)");
                continue;
            }
            if (plan == nullptr) {
                error(p.where, "task '" + p.task + "' is not declared");
                continue;
            }
            plan->programs.push_back(&p);
            m.instances.push_back(&p);
        }
        if (m.instances.empty()) {
            error(cfg->where, "the configuration runs no program");
            return;
        }
        // The tick is the greatest common divisor of the intervals; each task runs every
        // interval / tick ticks.
        uint64_t g = 0;
        for (const TaskPlan& t : m.tasks) {
            // Tasks without a program do not shorten the tick, and refused intervals are 0 and
            // must not take part.
            if (t.interval_ns > 0 && !t.programs.empty()) {
                // Euclid's algorithm, folded over the tasks. With g at 0 the first interval is
                // taken as it is. For 20 ms and 30 ms the pair runs through (20, 30), (30, 20),
                // (20, 10) and ends at 10 ms, so the tasks run every 2 and 3 ticks.
                uint64_t a = g, b = static_cast<uint64_t>(t.interval_ns);
                while (b != 0) {
                    const uint64_t k = a % b;
                    a = b;
                    b = k;
                }
                g = a;
            }
        }
        if (g != 0) {
            m.tick_ns = g;
            for (TaskPlan& t : m.tasks) {
                if (t.interval_ns > 0) {
                    t.every_ticks = static_cast<uint32_t>(static_cast<uint64_t>(t.interval_ns) / g);
                }
            }
        }
        m.instance_paths = m.instances.size() > 1 || !m.globals.empty();
    }

    // The steps build on each other: names are registered before any type is resolved, types
    // before globals, globals before the declarations of POUs, and all declarations before the
    // first body. The order of records and calls comes last, as it uses what the earlier steps
    // recorded. A step moved up would meet null types or missing entries.
    void run() {
        Model& m = c.model_;
        m.configuration = c.options_.default_name;
        // The library goes in first, so a user POU or type that takes one of its names is the
        // duplicate and gets the message.
        for (auto& lib : c.library_) {
            pous[lib->name] = lib.get();
        }
        for (auto& d : c.unit_.types) {
            if (typedecls.count(d->name) != 0 || types.by_name(d->name) != nullptr ||
                pous.count(d->name) != 0) {
                error(d->where, "duplicate type name '" + d->name + "'");
                continue;
            }
            typedecls[d->name] = d.get();
        }
        for (auto& p : c.unit_.pous) {
            if (pous.count(p->name) != 0 || typedecls.count(p->name) != 0 ||
                types.by_name(p->name) != nullptr) {
                error(p->where, "duplicate POU name '" + p->name + "'" +
                                    (pous.count(p->name) && pous[p->name]->library
                                         ? " (the library has a block of that name)"
                                         : ""));
                continue;
            }
            pous[p->name] = p.get();
            // Applied to registered POUs alone. A duplicate stays without its implicit variables,
            // and the loops below leave it out by comparing the map entry with the POU itself.
            declare_pou(*p);
        }
        for (auto& lib : c.library_) {
            for (VarDecl& v : lib->vars) {
                // Library blocks may hold instances of other blocks, hence the true. Their
                // variables must be typed before user code is checked, since calls and member
                // accesses read the types of these cells.
                resolve(v.type, true);
            }
        }
        for (auto& d : c.unit_.types) {
            resolve_decl(*d);
        }
        if (!c.unit_.configurations.empty()) {
            m.configuration = c.unit_.configurations[0]->name;
        }
        // Globals first: VAR_EXTERNAL looks them up.
        if (!c.unit_.configurations.empty()) {
            configuration_globals_only = true;
        }
        configuration();
        // Every POU's declarations before any body, so that a call finds its callee's
        // parameters typed whatever the order of the sources.
        for (auto& p : c.unit_.pous) {
            if (pous[p->name] == p.get()) {
                enter_pou(*p);
                check_declarations(*p);
            }
        }
        pou = nullptr;
        // Placed between declarations and bodies: the in-outs have their types by now, and the
        // scope it replaces is set anew by enter_pou() for each body.
        program_in_outs();
        for (auto& p : c.unit_.pous) {
            if (pous[p->name] == p.get()) {
                enter_pou(*p);
                body(p->body);
            }
        }
        pou = nullptr;
        // Needs every body checked, because the calls between functions are recorded while their
        // expressions are typed.
        order_blocks();
        order_structs();
        for (const ProgramInstance* i : m.instances) {
            if (i->pou) {
                m.python_slots += python_slots(i->pou);
            }
        }
        for (const ProgramInstance* i : m.instances) {
            if (i->pou) {
                for (const ProgramInstance* j : m.instances) {
                    // A located variable has one declaration and so one storage name, which two
                    // instances of the program would have to share. Programs without located
                    // variables may run as several instances. This is the last check, so returning
                    // after the first message skips nothing else.
                    if (j != i && j->pou == i->pou && !j->pou->vars.empty()) {
                        for (const VarDecl& v : i->pou->vars) {
                            if (!v.location.empty()) {
                                error(j->where,
                                      "program '" + i->pou->name +
                                          "' has located variables: it runs as one instance");
                                return;
                            }
                        }
                    }
                }
            }
        }
    }

    bool configuration_globals_only = false;
};

// A Unit holds unique_ptrs and cannot be copied, so the checker annotates the caller's own tree,
// which must outlive it. The library's blocks are built here, before run() enters their names.
Checker::Checker(Unit& unit, Diagnostics& diags, Options options)
    : unit_(unit), diags_(diags), options_(std::move(options)), library_(library_blocks()) {}

Checker::~Checker() = default;

// Meant to run once for a tree: another call would insert EN, ENO and the function results again
// and append to the lists already in the model.
void Checker::run() {
    Impl impl(*this);
    impl.run();
}

}  // namespace st
