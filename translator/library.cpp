// library.cpp - the cells of the library's blocks, in the order of their records.
#include "library.h"

namespace st {
namespace {

struct Cell {
    const char* name;
    const char* type;
    Section section;
    bool retain;
};

struct Block {
    const char* name;
    int python_slots;
    std::vector<Cell> cells;  // after EN and ENO
};

constexpr Section In = Section::Input;
constexpr Section Out = Section::Output;
constexpr Section Var = Section::Var;

const std::vector<Block>& blocks() {
    static const std::vector<Block> b = {
        {"TON",
         0,
         {{"IN", "BOOL", In, false},
          {"PT", "TIME", In, false},
          {"Q", "BOOL", Out, false},
          {"ET", "TIME", Out, false},
          {"PHASE", "SINT", Var, false},
          {"IN_LAST", "BOOL", Var, false},
          {"NOW", "TIME", Var, false},
          {"T_START", "TIME", Var, false}}},
        {"TOF",
         0,
         {{"IN", "BOOL", In, false},
          {"PT", "TIME", In, false},
          {"Q", "BOOL", Out, false},
          {"ET", "TIME", Out, false},
          {"PHASE", "SINT", Var, false},
          {"IN_LAST", "BOOL", Var, false},
          {"NOW", "TIME", Var, false},
          {"T_START", "TIME", Var, false}}},
        {"TP",
         0,
         {{"IN", "BOOL", In, false},
          {"PT", "TIME", In, false},
          {"Q", "BOOL", Out, false},
          {"ET", "TIME", Out, false},
          {"PHASE", "SINT", Var, false},
          {"IN_LAST", "BOOL", Var, false},
          {"NOW", "TIME", Var, false},
          {"T_START", "TIME", Var, false}}},
        {"R_TRIG",
         0,
         {{"CLK", "BOOL", In, false}, {"Q", "BOOL", Out, false}, {"M", "BOOL", Var, true}}},
        {"F_TRIG",
         0,
         {{"CLK", "BOOL", In, false}, {"Q", "BOOL", Out, false}, {"M", "BOOL", Var, true}}},
        {"SR",
         0,
         {{"S1", "BOOL", In, false}, {"R", "BOOL", In, false}, {"Q1", "BOOL", Out, false}}},
        {"RS",
         0,
         {{"S", "BOOL", In, false}, {"R1", "BOOL", In, false}, {"Q1", "BOOL", Out, false}}},
        {"CTU",
         0,
         {{"CU", "BOOL", In, false},
          {"R", "BOOL", In, false},
          {"PV", "INT", In, false},
          {"Q", "BOOL", Out, false},
          {"CV", "INT", Out, false},
          {"CU_LAST", "BOOL", Var, false}}},
        {"CTD",
         0,
         {{"CD", "BOOL", In, false},
          {"LD", "BOOL", In, false},
          {"PV", "INT", In, false},
          {"Q", "BOOL", Out, false},
          {"CV", "INT", Out, false},
          {"CD_LAST", "BOOL", Var, false}}},
        {"CTUD",
         0,
         {{"CU", "BOOL", In, false},
          {"CD", "BOOL", In, false},
          {"R", "BOOL", In, false},
          {"LD", "BOOL", In, false},
          {"PV", "INT", In, false},
          {"QU", "BOOL", Out, false},
          {"QD", "BOOL", Out, false},
          {"CV", "INT", Out, false},
          {"CU_LAST", "BOOL", Var, false},
          {"CD_LAST", "BOOL", Var, false}}},
        {"LOGGER",
         0,
         {{"WRITE", "BOOL", In, false},
          {"TEXT", "STRING", In, false},
          {"SEVERITY", "DINT", In, false},
          {"WRITE_LAST", "BOOL", Var, false}}},
        {"PYTHON_EVAL",
         1,
         {{"REQUEST", "BOOL", In, false},
          {"COMMAND", "STRING", In, false},
          {"DONE", "BOOL", Out, false},
          {"REPLY", "STRING", Out, false},
          {"STAGE", "DINT", Var, false},
          {"EXCHANGE", "STRING", Var, false},
          {"PENDING_COMMAND", "STRING", Var, false},
          {"REQUEST_LAST", "BOOL", Var, false},
          {"ARMED", "BOOL", Var, false}}},
        {"PYTHON_POLL",
         1,
         {{"REQUEST", "BOOL", In, false},
          {"COMMAND", "STRING", In, false},
          {"DONE", "BOOL", Out, false},
          {"REPLY", "STRING", Out, false},
          {"STAGE", "DINT", Var, false},
          {"EXCHANGE", "STRING", Var, false},
          {"PENDING_COMMAND", "STRING", Var, false},
          {"REQUEST_LAST", "BOOL", Var, false},
          {"ARMED", "BOOL", Var, false}}},
        {"PYTHON_GEAR",
         0,
         {{"RATIO", "UINT", In, false},
          {"REQUEST", "BOOL", In, false},
          {"COMMAND", "STRING", In, false},
          {"DONE", "BOOL", Out, false},
          {"REPLY", "STRING", Out, false},
          {"INNER_EVAL", "PYTHON_EVAL", Var, false},
          {"CYCLE_COUNT", "UINT", Var, false},
          {"COUNT_PLUS_ONE", "UINT", Var, false},
          {"AT_RATIO", "BOOL", Var, false},
          {"COUNT_NEXT", "UINT", Var, false},
          {"FIRE", "BOOL", Var, false}}},
    };
    return b;
}

VarDecl cell(const char* name, const char* type, Section section, bool retain) {
    VarDecl d;
    d.name = name;
    d.type.name = type;
    d.section = section;
    d.retain = retain;
    return d;
}

}  // namespace

std::vector<std::unique_ptr<Pou>> library_blocks() {
    std::vector<std::unique_ptr<Pou>> out;
    for (const Block& b : blocks()) {
        auto p = std::make_unique<Pou>();
        p->kind = PouKind::FunctionBlock;
        p->name = b.name;
        p->library = true;
        p->python_slots = b.python_slots;
        p->vars.push_back(cell("EN", "BOOL", Section::Input, false));
        p->vars.push_back(cell("ENO", "BOOL", Section::Output, false));
        p->vars[0].implicit = p->vars[1].implicit = true;
        for (const Cell& c : b.cells) {
            p->vars.push_back(cell(c.name, c.type, c.section, c.retain));
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace st
