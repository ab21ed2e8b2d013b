// ast.h - the syntax tree: what the parser builds and the checks annotate.
//
// One tree per run, holding every file's declarations. The parser fills in what the source says;
// the checks (checker.cpp) then resolve each name to its declaration and give each expression
// its type, writing into the fields marked "checked"; the code generator reads the annotated
// tree and never resolves a name again.
#ifndef METRONOME_TRANSLATOR_AST_H
#define METRONOME_TRANSLATOR_AST_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lexer.h"

namespace st {

struct Type;
struct VarDecl;
struct Pou;

struct Range {
    int64_t lo = 0;
    int64_t hi = 0;
};

// A type as written in a declaration: a name (elementary, a block, a structure or an alias),
// STRING[n], or ARRAY [lo..hi, ...] OF element.
struct TypeRef {
    Location where;
    std::string name;  // empty for an ARRAY
    int string_length = -1;
    std::vector<Range> dims;
    std::unique_ptr<TypeRef> element;
    const Type* type = nullptr;  // checked
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind { Literal, Name, Member, Index, Unary, Binary, Call };

// One argument of a call: positional (name empty), formal input "NAME := value", or formal
// output "NAME => variable" (output true; negated for "NOT NAME => variable").
struct Arg {
    Location where;
    std::string name;
    bool output = false;
    bool negated = false;
    ExprPtr value;
    const VarDecl* param = nullptr;  // checked: the parameter it binds (user POUs)
    int param_index = -1;            // checked: position among the callee's parameters
};

struct Expr {
    ExprKind kind = ExprKind::Literal;
    Location where;
    Token literal;     // Literal: the token (TRUE/FALSE come as Int with type_prefix BOOL)
    std::string name;  // Name: the variable; Member: the field; Call: the callee's name
    std::string op;    // Unary and Binary: NOT - + AND OR XOR & = <> < <= > >= + - * / MOD **
    ExprPtr lhs;       // Unary operand; Binary left; Member object; Index array
    ExprPtr rhs;       // Binary right
    std::vector<ExprPtr> indices;  // Index
    std::vector<Arg> args;         // Call

    // checked
    const Type* type = nullptr;
    const VarDecl* var = nullptr;  // Name: the declaration; Member: the field or block cell
    const Pou* callee = nullptr;   // Call of a user FUNCTION
    std::string builtin;           // Call of a standard function: its name
    bool constant = false;         // a constant expression with a known value
    int64_t ivalue = 0;            // its value (integers, BOOL, TIME in ns)
    double rvalue = 0;             // its value (reals)
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

enum class StmtKind { Assign, Call, If, Case, For, While, Repeat, Exit, Continue, Return, Empty };

struct CaseLabel {
    ExprPtr lo;
    ExprPtr hi;  // null unless a range lo..hi
};

struct CaseElement {
    std::vector<CaseLabel> labels;
    Body body;
};

struct Stmt {
    StmtKind kind = StmtKind::Empty;
    Location where;
    ExprPtr target;              // Assign: the variable; For: the control variable
    ExprPtr value;               // Assign: the value; Call: the call; If/While/Repeat: first
                                 // condition (If: also in conds); Case: selector; For: start
    ExprPtr to;                  // For
    ExprPtr by;                  // For (may be null)
    std::vector<ExprPtr> conds;  // If and ELSIF conditions
    std::vector<Body> bodies;    // If: one per condition; For/While/Repeat: bodies[0]
    Body else_body;              // If, Case
    std::vector<CaseElement> cases;
};

// An initial value: one expression, an array list [a, b, n(c)], or a structure (x := a, ...).
struct Initializer {
    Location where;
    ExprPtr value;
    struct Item {
        int64_t repeat = 1;
        std::unique_ptr<Initializer> value;
    };
    std::vector<Item> items;  // array
    bool is_array = false;
    std::vector<std::pair<std::string, std::unique_ptr<Initializer>>> fields;  // structure
    bool is_struct = false;
};

enum class Section { Var, Input, Output, InOut, Temp, Global, External };

struct VarDecl {
    Location where;
    std::string name;
    Section section = Section::Var;
    bool retain = false;
    bool non_retain = false;
    bool constant = false;
    std::string location;  // "%QW0" for AT %QW0, else empty
    TypeRef type;
    std::unique_ptr<Initializer> init;
    bool implicit = false;            // EN and ENO of a block, the result of a function
    const VarDecl* global = nullptr;  // checked: what a VAR_EXTERNAL names
    std::string storage;              // checked: the located storage's C name (AT)
};

enum class PouKind { Program, FunctionBlock, Function };

struct Pou {
    PouKind kind = PouKind::Program;
    Location where;
    std::string name;
    TypeRef return_type;  // Function
    std::vector<VarDecl> vars;
    Body body;
    bool library = false;  // a block of the application library: record and functions exist
    int python_slots = 0;  // request-table slots one instance takes (library Python blocks)
};

// A FUNCTION's parameters in call order: its inputs, in-outs and outputs as declared.
inline std::vector<const VarDecl*> parameters(const Pou& f) {
    std::vector<const VarDecl*> out;
    for (const VarDecl& v : f.vars) {
        if (v.section == Section::Input || v.section == Section::InOut ||
            v.section == Section::Output) {
            out.push_back(&v);
        }
    }
    return out;
}

// TYPE name : STRUCT ... END_STRUCT; or TYPE name : other_type; END_TYPE
struct TypeDecl {
    Location where;
    std::string name;
    bool is_struct = false;
    std::vector<VarDecl> fields;
    TypeRef alias;
    std::unique_ptr<Initializer> init;  // for an alias with an initial value
    const Type* type = nullptr;         // checked
};

struct TaskDecl {
    Location where;
    std::string name;
    ExprPtr interval;
    ExprPtr priority;
    int64_t interval_ns = 0;  // checked
};

struct ProgramInstance {
    Location where;
    std::string name;
    std::string task;  // empty: no WITH
    std::string pou_name;
    std::vector<Arg> args;                // the program's in-out variables bound to globals
    const Pou* pou = nullptr;             // checked
    const TaskDecl* task_decl = nullptr;  // checked
};

struct Resource {
    Location where;
    std::string name;
    std::vector<VarDecl> globals;
    std::vector<TaskDecl> tasks;
    std::vector<ProgramInstance> programs;
};

struct Configuration {
    Location where;
    std::string name;
    std::vector<VarDecl> globals;
    std::vector<Resource> resources;
};

// Everything the sources declare, in source order.
struct Unit {
    std::vector<std::unique_ptr<Pou>> pous;
    std::vector<std::unique_ptr<TypeDecl>> types;
    std::vector<std::unique_ptr<Configuration>> configurations;
};

}  // namespace st

#endif  // METRONOME_TRANSLATOR_AST_H
