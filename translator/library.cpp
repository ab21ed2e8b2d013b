// library.cpp - the cells of the library's blocks, in the order of their records.
#include "library.h"

namespace st {
namespace {

// Describes the library's function blocks as data and turns each description into a Pou without a
// body. A table holds for each block its name, a slot count and its cells; library_blocks() walks
// it, puts EN and ENO in front and adds the cells behind them as variable declarations. Types are
// given by name only, so a cell can have another block as its type, as INNER_EVAL has PYTHON_EVAL.
// The order of cells in the table is the order of the resulting variables.
struct Cell {
    const char* name;
    const char* type;
    Section section;
    bool retain = false;
};

struct Block {
    const char* name;
    // Nonzero only for PYTHON_EVAL and PYTHON_POLL. PYTHON_GEAR has 0 of its own, although its
    // INNER_EVAL cell is a PYTHON_EVAL, whose entry carries the 1.
    int python_slots;
    std::vector<Cell> cells;  // after EN and ENO
};

constexpr Section In = Section::Input;
constexpr Section Out = Section::Output;
constexpr Section Var = Section::Var;

const std::vector<Block>& blocks() {
    // Records several blocks share: the three timers, the two edge detectors (M retained),
    // and the two Python request blocks.
    static const std::vector<Cell> timer = {{"IN", "BOOL", In},     {"PT", "TIME", In},
                                            {"Q", "BOOL", Out},     {"ET", "TIME", Out},
                                            {"PHASE", "SINT", Var}, {"IN_LAST", "BOOL", Var},
                                            {"NOW", "TIME", Var},   {"T_START", "TIME", Var}};
    // Rows with three values leave retain at its default, false; M is the only cell that gives the
    // fourth.
    static const std::vector<Cell> edge = {
        {"CLK", "BOOL", In}, {"Q", "BOOL", Out}, {"M", "BOOL", Var, true}};
    static const std::vector<Cell> python_request = {{"REQUEST", "BOOL", In},
                                                     {"COMMAND", "STRING", In},
                                                     {"DONE", "BOOL", Out},
                                                     {"REPLY", "STRING", Out},
                                                     {"STAGE", "DINT", Var},
                                                     {"EXCHANGE", "STRING", Var},
                                                     {"PENDING_COMMAND", "STRING", Var},
                                                     {"REQUEST_LAST", "BOOL", Var},
                                                     {"ARMED", "BOOL", Var}};
    // The shared cell lists are copied into the entries, so they must be declared before this
    // table. A change to a shared list reaches each block that uses it.
    static const std::vector<Block> b = {
        {"TON", 0, timer},
        {"TOF", 0, timer},
        {"TP", 0, timer},
        {"R_TRIG", 0, edge},
        {"F_TRIG", 0, edge},
        {"SR", 0, {{"S1", "BOOL", In}, {"R", "BOOL", In}, {"Q1", "BOOL", Out}}},
        {"RS", 0, {{"S", "BOOL", In}, {"R1", "BOOL", In}, {"Q1", "BOOL", Out}}},
        {"CTU",
         0,
         {{"CU", "BOOL", In},
          {"R", "BOOL", In},
          {"PV", "INT", In},
          {"Q", "BOOL", Out},
          {"CV", "INT", Out},
          {"CU_LAST", "BOOL", Var}}},
        {"CTD",
         0,
         {{"CD", "BOOL", In},
          {"LD", "BOOL", In},
          {"PV", "INT", In},
          {"Q", "BOOL", Out},
          {"CV", "INT", Out},
          {"CD_LAST", "BOOL", Var}}},
        {"CTUD",
         0,
         {{"CU", "BOOL", In},
          {"CD", "BOOL", In},
          {"R", "BOOL", In},
          {"LD", "BOOL", In},
          {"PV", "INT", In},
          {"QU", "BOOL", Out},
          {"QD", "BOOL", Out},
          {"CV", "INT", Out},
          {"CU_LAST", "BOOL", Var},
          {"CD_LAST", "BOOL", Var}}},
        {"LOGGER",
         0,
         {{"WRITE", "BOOL", In},
          {"TEXT", "STRING", In},
          {"SEVERITY", "DINT", In},
          {"WRITE_LAST", "BOOL", Var}}},
        {"PYTHON_EVAL", 1, python_request},
        {"PYTHON_POLL", 1, python_request},
        {"PYTHON_GEAR",
         0,
         {{"RATIO", "UINT", In},
          {"REQUEST", "BOOL", In},
          {"COMMAND", "STRING", In},
          {"DONE", "BOOL", Out},
          {"REPLY", "STRING", Out},
          {"INNER_EVAL", "PYTHON_EVAL", Var},
          {"CYCLE_COUNT", "UINT", Var},
          {"COUNT_PLUS_ONE", "UINT", Var},
          {"AT_RATIO", "BOOL", Var},
          {"COUNT_NEXT", "UINT", Var},
          {"FIRE", "BOOL", Var}}},
    };
    return b;
}

// Sets only what the table knows. The other fields, such as the source location, keep their
// defaults, as a library cell has no source text to point at.
VarDecl cell(const char* name, const char* type, Section section, bool retain) {
    VarDecl d;
    d.name = name;
    d.type.name = type;
    d.section = section;
    d.retain = retain;
    return d;
}

}  // namespace

// Each call builds new Pou objects that the caller owns, while the table behind them is built
// once, on first use.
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
        // Relies on EN and ENO having been pushed first, at indexes 0 and 1. The flag sets them
        // apart from the cells of the table. For SR the variables end up as EN, ENO, S1, R, Q1.
        p->vars[0].implicit = p->vars[1].implicit = true;
        for (const Cell& c : b.cells) {
            p->vars.push_back(cell(c.name, c.type, c.section, c.retain));
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace st
