// checker.h - names, types and constants: the syntax tree to a checked program.
//
// Resolves every name to its declaration (locals, VAR_EXTERNAL to VAR_GLOBAL, block cells,
// structure fields), gives every expression its type by the standard's rules (implicit
// widening only, explicit *_TO_* conversions otherwise), folds constant expressions, and
// rejects what cannot run: undeclared and duplicate names, type mismatches, assignments to
// inputs, outputs of other instances and constants, recursion, and constructs outside the
// supported set. It then settles what the module runs: the resource, its tasks and program
// instances, the cycle tick, and the order in which records must be declared.
#ifndef METRONOME_TRANSLATOR_CHECKER_H
#define METRONOME_TRANSLATOR_CHECKER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ast.h"
#include "diagnostics.h"
#include "types.h"

namespace st {

struct TaskPlan {
    std::string name;
    int64_t interval_ns = 0;
    int64_t priority = 0;
    uint32_t every_ticks = 1;  // runs when the tick count is a multiple of this
    std::vector<const ProgramInstance*> programs;
};

// What the code generator needs beside the annotated tree.
struct Model {
    std::string configuration;  // its name, or the first source's stem
    std::string resource = "RES0";
    std::vector<const TypeDecl*> structs;  // dependencies first
    std::vector<const Pou*> blocks;        // user FUNCTION_BLOCKs and PROGRAMs, dependencies first
    std::vector<const Pou*> functions;     // user FUNCTIONs, callees first
    std::vector<const ProgramInstance*> instances;  // in declaration order
    std::vector<TaskPlan> tasks;
    std::vector<const VarDecl*> globals;
    std::vector<const VarDecl*> located;  // located variables of the programs
    uint64_t tick_ns = 100000000;
    int python_slots = 0;
    bool instance_paths = false;  // several program instances: row paths start with the instance
};

struct Options {
    std::string default_name;                 // configuration name when the sources declare none
    int64_t default_interval_ns = 100000000;  // the one task's interval without a configuration
};

class Checker {
  public:
    Checker(Unit& unit, Diagnostics& diags, Options options);
    ~Checker();
    // Runs every check; the model is complete only when no error was reported.
    void run();
    const Model& model() const { return model_; }
    TypeTable& types() { return types_; }

  private:
    struct Impl;
    Unit& unit_;
    Diagnostics& diags_;
    Options options_;
    TypeTable types_;
    Model model_;
    std::vector<std::unique_ptr<Pou>> library_;
    std::vector<std::unique_ptr<ProgramInstance>> synthesized_;
    std::vector<std::unique_ptr<Configuration>> own_;
};

// The value a constant integer expression of the given type holds after wrapping to its width.
bool fits(const Type* t, int64_t value);

}  // namespace st

#endif  // METRONOME_TRANSLATOR_CHECKER_H
