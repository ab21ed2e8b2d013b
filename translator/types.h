// types.h - the types the checks give to declarations and expressions.
//
// Elementary types carry what the generated code needs of them: the C value type, the cell type
// and the debug table's base code. Arrays, structures and block instances are built from them;
// every Type lives in a TypeTable for the whole run and is compared by address.
#ifndef METRONOME_TRANSLATOR_TYPES_H
#define METRONOME_TRANSLATOR_TYPES_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ast.h"

namespace st {

enum class TK {
    Bool,
    SInt,
    Int,
    DInt,
    LInt,
    USInt,
    UInt,
    UDInt,
    ULInt,
    Byte,
    Word,
    DWord,
    LWord,
    Real,
    LReal,
    Time,
    String,
    Array,
    Struct,
    Block,
    AnyInt,   // an integer literal (or constant expression of them) that takes its context's type
    AnyReal,  // a real literal likewise
    Void,     // a call statement's value
    Error,    // after an error: accepted everywhere, so one mistake gives one message
};

struct Type {
    TK kind = TK::Error;
    std::string name;                // as the user writes it
    const Type* element = nullptr;   // Array
    std::vector<Range> dims;         // Array
    const TypeDecl* decl = nullptr;  // Struct
    const Pou* pou = nullptr;        // Block (user or library)
};

bool is_elementary(const Type* t);
bool is_integer(const Type* t);  // SINT..ULINT and integer literals
bool is_signed_int(const Type* t);
bool is_bits(const Type* t);  // BYTE..LWORD
bool is_real(const Type* t);  // REAL, LREAL and real literals
bool is_numeric(const Type* t);
int bit_width(const Type* t);  // of an integer or bit string type

// What the generated code calls an elementary type: IEC_INT, INT_CELL, base code 3.
const char* c_type(TK k);
const char* cell_type(TK k);
int base_code(TK k);

class TypeTable {
  public:
    TypeTable();
    const Type* elementary(TK k) const { return elementary_[static_cast<int>(k)]; }
    // The elementary type of a name (INT, BOOL, ...), or null.
    const Type* by_name(const std::string& name) const;
    const Type* error() const { return elementary(TK::Error); }
    const Type* array_of(const Type* element, std::vector<Range> dims);
    const Type* structure(const TypeDecl* decl);
    const Type* block(const Pou* pou);

  private:
    std::deque<Type> all_;
    const Type* elementary_[static_cast<int>(TK::Error) + 1] = {};
};

// The type elementary value a may be used where b is wanted without a conversion: the same
// type, or one of the standard's implicit widenings (SINT to INT, UINT to DINT, REAL to LREAL,
// BYTE to WORD, ...).
bool widens_to(const Type* a, const Type* b);

}  // namespace st

#endif  // METRONOME_TRANSLATOR_TYPES_H
