// types.cpp - elementary type facts and the implicit widenings between them.
#include "types.h"

namespace st {
namespace {

// Keeps one table of facts about the elementary types, answers naming and classification queries,
// and builds array, structure and block types on request. The type store is filled with one entry
// per TK when constructed; later requests search it before adding, so equal types share one
// address. The widening check relies on that by comparing pointers first and kinds second. Several
// predicates test ranges of TK, so the order of its enumerators is part of their logic.
struct Elementary {
    TK kind;
    const char* name;
    const char* c_type;
    const char* cell;
    int code;
    // 0 for STRING, which has no fixed width here.
    int bits;
};

// Base codes as the debug table numbers them (REAL 0 ... BOOL 15, STRING 16).
constexpr Elementary kElementary[] = {
    {TK::Bool, "BOOL", "IEC_BOOL", "BOOL_CELL", 15, 1},
    {TK::SInt, "SINT", "IEC_SINT", "SINT_CELL", 2, 8},
    {TK::Int, "INT", "IEC_INT", "INT_CELL", 3, 16},
    {TK::DInt, "DINT", "IEC_DINT", "DINT_CELL", 4, 32},
    {TK::LInt, "LINT", "IEC_LINT", "LINT_CELL", 5, 64},
    {TK::USInt, "USINT", "IEC_USINT", "USINT_CELL", 6, 8},
    {TK::UInt, "UINT", "IEC_UINT", "UINT_CELL", 7, 16},
    {TK::UDInt, "UDINT", "IEC_UDINT", "UDINT_CELL", 8, 32},
    {TK::ULInt, "ULINT", "IEC_ULINT", "ULINT_CELL", 9, 64},
    {TK::Byte, "BYTE", "IEC_BYTE", "BYTE_CELL", 11, 8},
    {TK::Word, "WORD", "IEC_WORD", "WORD_CELL", 12, 16},
    {TK::DWord, "DWORD", "IEC_DWORD", "DWORD_CELL", 13, 32},
    {TK::LWord, "LWORD", "IEC_LWORD", "LWORD_CELL", 14, 64},
    {TK::Real, "REAL", "IEC_REAL", "REAL_CELL", 0, 32},
    {TK::LReal, "LREAL", "IEC_LREAL", "LREAL_CELL", 1, 64},
    {TK::Time, "TIME", "IEC_TIME", "TIME_CELL", 10, 64},
    {TK::String, "STRING", "IEC_STRING", "STRING_CELL", 16, 0},
};

// Null means that the kind has no row, as with arrays, structures, blocks and literals; the
// callers use this to tell elementary types apart or to choose a fallback.
const Elementary* info(TK k) {
    for (const Elementary& e : kElementary) {
        if (e.kind == k) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

bool is_elementary(const Type* t) {
    return t != nullptr && info(t->kind) != nullptr;
}
bool is_integer(const Type* t) {
    // Needs SInt to ULInt to stay contiguous in TK: a kind inserted between them would count as an
    // integer. AnyInt lies outside that range and is tested by itself.
    return t != nullptr && ((t->kind >= TK::SInt && t->kind <= TK::ULInt) || t->kind == TK::AnyInt);
}
bool is_signed_int(const Type* t) {
    // An integer literal (AnyInt) is not counted as signed, although is_integer accepts it.
    return t != nullptr && t->kind >= TK::SInt && t->kind <= TK::LInt;
}
bool is_bits(const Type* t) {
    // BOOL lies outside this range, so it is not a bit string here despite its width of 1.
    return t != nullptr && t->kind >= TK::Byte && t->kind <= TK::LWord;
}
bool is_real(const Type* t) {
    return t != nullptr && (t->kind == TK::Real || t->kind == TK::LReal || t->kind == TK::AnyReal);
}
bool is_numeric(const Type* t) {
    return is_integer(t) || is_real(t);
}
int bit_width(const Type* t) {
    const Elementary* e = t != nullptr ? info(t->kind) : nullptr;
    // Null and kinds without a row, such as AnyInt, get 64, the widest width in the table.
    return e != nullptr ? e->bits : 64;
}

const char* c_type(TK k) {
    const Elementary* e = info(k);
    return e != nullptr ? e->c_type : "void";
}
const char* cell_type(TK k) {
    const Elementary* e = info(k);
    return e != nullptr ? e->cell : "void";
}
int base_code(TK k) {
    const Elementary* e = info(k);
    // No row uses 60, so the fallback cannot be confused with an elementary type's code.
    return e != nullptr ? e->code : 60;
}

TypeTable::TypeTable() {
    // Error must stay the last enumerator, because both this loop and the size of elementary_
    // depend on it.
    for (int k = 0; k <= static_cast<int>(TK::Error); ++k) {
        Type t;
        t.kind = static_cast<TK>(k);
        const Elementary* e = info(t.kind);
        t.name = e != nullptr            ? e->name
                 : t.kind == TK::AnyInt  ? "integer literal"
                 : t.kind == TK::AnyReal ? "real literal"
                 : t.kind == TK::Void    ? "no value"
                                         : "?";
        all_.push_back(t);
        // Adding at the end of a deque leaves existing elements in place, so these pointers
        // survive later growth; a vector could move them.
        elementary_[k] = &all_.back();
    }
}

const Type* TypeTable::by_name(const std::string& name) const {
    for (const Elementary& e : kElementary) {
        // The match is exact and case-sensitive: "INT" is found, "int" is not.
        if (name == e.name) {
            return elementary(e.kind);
        }
    }
    return nullptr;
}

const Type* TypeTable::array_of(const Type* element, std::vector<Range> dims) {
    for (const Type& t : all_) {
        // Comparing elements by address is enough because they come from this same store; bounds
        // are then compared dimension by dimension, so [0..9] and [1..10] are different types.
        if (t.kind == TK::Array && t.element == element && t.dims.size() == dims.size()) {
            bool same = true;
            for (size_t i = 0; i < dims.size(); ++i) {
                same = same && t.dims[i].lo == dims[i].lo && t.dims[i].hi == dims[i].hi;
            }
            if (same) {
                return &t;
            }
        }
    }
    Type t;
    t.kind = TK::Array;
    t.element = element;
    t.dims = std::move(dims);
    t.name = "ARRAY [";
    // Reads t.dims because dims has been moved from. Bounds 1..10 and 0..3 over INT give "ARRAY
    // [1..10, 0..3] OF INT".
    for (size_t i = 0; i < t.dims.size(); ++i) {
        t.name +=
            (i ? ", " : "") + std::to_string(t.dims[i].lo) + ".." + std::to_string(t.dims[i].hi);
    }
    t.name += "] OF " + element->name;
    all_.push_back(std::move(t));
    return &all_.back();
}

const Type* TypeTable::structure(const TypeDecl* decl) {
    for (const Type& t : all_) {
        // The key is the declaration's address, not its name, so the declaration must outlive the
        // table.
        if (t.kind == TK::Struct && t.decl == decl) {
            return &t;
        }
    }
    Type t;
    t.kind = TK::Struct;
    t.decl = decl;
    t.name = decl->name;
    all_.push_back(std::move(t));
    return &all_.back();
}

const Type* TypeTable::block(const Pou* pou) {
    for (const Type& t : all_) {
        // Instances of one Pou share a type, again found by address.
        if (t.kind == TK::Block && t.pou == pou) {
            return &t;
        }
    }
    Type t;
    t.kind = TK::Block;
    t.pou = pou;
    t.name = pou->name;
    all_.push_back(std::move(t));
    return &all_.back();
}

bool widens_to(const Type* a, const Type* b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    // Checked before the kinds, so an expression that has already failed does not cause a second
    // mismatch message.
    if (a->kind == TK::Error || b->kind == TK::Error) {
        return true;
    }
    const TK to = b->kind;
    auto any = [to](std::initializer_list<TK> ks) {
        for (TK k : ks) {
            if (k == to) {
                return true;
            }
        }
        return false;
    };
    switch (a->kind) {
        case TK::SInt:
            return any({TK::Int, TK::DInt, TK::LInt, TK::Real, TK::LReal});
        case TK::Int:
            return any({TK::DInt, TK::LInt, TK::Real, TK::LReal});
        case TK::DInt:
            // REAL is left out because its 24-bit significand cannot hold every DINT: 16777217
            // would be rounded. LREAL holds all 32-bit values exactly.
            return any({TK::LInt, TK::LReal});
        case TK::USInt:
            // Unsigned types go to signed ones only when those are wider: 255 fits INT but not
            // SINT.
            return any(
                {TK::UInt, TK::UDInt, TK::ULInt, TK::Int, TK::DInt, TK::LInt, TK::Real, TK::LReal});
        case TK::UInt:
            return any({TK::UDInt, TK::ULInt, TK::DInt, TK::LInt, TK::Real, TK::LReal});
        case TK::UDInt:
            return any({TK::ULInt, TK::LInt, TK::LReal});
        case TK::Real:
            return any({TK::LReal});
        case TK::Byte:
            return any({TK::Word, TK::DWord, TK::LWord});
        case TK::Word:
            return any({TK::DWord, TK::LWord});
        case TK::DWord:
            return any({TK::LWord});
        case TK::AnyInt:
            // Looks only at the kind of the target; whether the literal's value fits is not tested
            // here.
            return is_integer(b) || is_bits(b) || is_real(b);
        case TK::AnyReal:
            return is_real(b);
        default:
            // Kinds without a case, such as BOOL, LINT, TIME and arrays, match only themselves or
            // Error, both handled above.
            return false;
    }
}

}  // namespace st
