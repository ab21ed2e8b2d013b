// run_options.h - the options of `metronome run`, checked and resolved before the module
// starts, so that bad input gets its one line and exit status 2 with nothing changed on disk.
#ifndef METRONOME_HOST_RUN_OPTIONS_H
#define METRONOME_HOST_RUN_OPTIONS_H

#include <chrono>
#include <string>
#include <vector>

#include "cli.h"
#include "debug_thread.h"
#include "module.h"
#include "rows.h"

namespace host {

// A run as the options ask for it: the loaded module, its row list and every resolved value.
struct PreparedRun {
    std::string module_path;  // absolute
    std::string id_text;
    Module module;
    RowList rows;
    std::vector<const Row*> trace;  // in row order
    std::vector<Force> forces;
    const Row* button = nullptr;  // the BUTTON row, or null
    std::vector<double> presses;  // seconds from start, ascending
    double duration = 0;          // seconds; 0: until stopped
    std::chrono::milliseconds python_timeout{10000};
    std::string state;        // absolute
    std::string state_given;  // as the user wrote it, for the title
    std::string vcd_path;     // absolute, or empty
};

// The module built beside this program (<program dir>/libcontrol_module.so).
std::string default_module_path();

// Checks the options, loads the module and its row list and creates the state directory.
// On failure a one-line reason; the module, if loaded, is left for the caller to drop.
bool prepare_run(const RunOptions& options, PreparedRun& run, std::string& error);

}  // namespace host

#endif  // METRONOME_HOST_RUN_OPTIONS_H
