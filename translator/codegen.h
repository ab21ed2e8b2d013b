// codegen.h - the checked program to an application folder for the module's seam.
//
// Writes app_config.h, debug_rows.def, st_program.h (the records of every POU and structure,
// the exported POU functions, the program instances), Config0.cpp and Res0.cpp, in the shape
// the runtime takes from any application: records of cells in declaration order with EN and ENO
// first in a block's, embedded instances, init functions with their retain argument, a
// force-guarded store for every assignment (a forced target skips the store and the call that
// computes it), TIME arithmetic through the library, and one debug row per cell in record
// order, arrays and structures expanded in place.
#ifndef METRONOME_TRANSLATOR_CODEGEN_H
#define METRONOME_TRANSLATOR_CODEGEN_H

#include <map>
#include <string>

#include "ast.h"
#include "checker.h"

namespace st {

// File name -> content of the application folder.
using Files = std::map<std::string, std::string>;

// sources: the names of the translated files, for the generated files' heading.
Files generate(const Unit& unit, const Model& model, const std::string& sources);

}  // namespace st

#endif  // METRONOME_TRANSLATOR_CODEGEN_H
