// library.h - the blocks of the application library, as the checks see them.
//
// Each library block is described as a FUNCTION_BLOCK declaration without a body: its cells in
// record order (EN and ENO first) with their sections, so that calls, outputs and debug rows of
// an instance are checked and laid out exactly as for a block of the user's own. The records and
// the init and body functions themselves are the library's (application/library/); nothing of a
// library block is generated.
#ifndef METRONOME_TRANSLATOR_LIBRARY_H
#define METRONOME_TRANSLATOR_LIBRARY_H

#include <memory>
#include <vector>

#include "ast.h"

namespace st {

// The library's blocks, built once per run; TypeRef names are resolved by the checks.
std::vector<std::unique_ptr<Pou>> library_blocks();

}  // namespace st

#endif  // METRONOME_TRANSLATOR_LIBRARY_H
