// build.h - metronome build: Structured Text sources to a module.
//
// Translates the sources (translator/) into an application folder, writes a CMake project
// beside it that includes the tree's cmake/ControlModule.cmake, and builds the module with
// CMake and Ninja for Linux or, with the tree's mingw toolchain file, for 32-bit Windows. The
// module and its row list are copied into the output folder, ready for metronome run --module.
#ifndef METRONOME_HOST_BUILD_H
#define METRONOME_HOST_BUILD_H

#include <string>
#include <vector>

namespace host {

struct BuildOptions {
    std::vector<std::string> sources;
    std::string output;              // empty: <first source's stem>-module
    std::string target = "linux";    // linux or win32
    std::string interval = "100ms";  // the one task's interval without a CONFIGURATION
    std::string tree;                // empty: the tree this program was built from
};

// 0 when the module is built; 2 after translation errors (printed as file:line:column:
// message) or bad options; 1 when writing or building failed.
int build_command(const BuildOptions& options);

}  // namespace host

#endif  // METRONOME_HOST_BUILD_H
