// run.h - `metronome run`: start a module, watch and force its variables, stop it cleanly.
#ifndef METRONOME_HOST_RUN_H
#define METRONOME_HOST_RUN_H

#include "cli/cli.h"

namespace host {

// Runs the module until Ctrl-C, SIGTERM, the --for time or the key q; returns the exit status.
int run_command(const RunOptions& options);

}  // namespace host

#endif  // METRONOME_HOST_RUN_H
