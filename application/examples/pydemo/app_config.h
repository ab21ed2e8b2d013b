// app_config.h - the build-time settings of the pydemo application that the runtime is built
// with (see app_seam.h for what each one means).
#ifndef METRONOME_APP_CONFIG_H
#define METRONOME_APP_CONFIG_H

// Instances of the Python blocks that queue requests: EVALUATOR, POLLER and the PYTHON_EVAL
// inside GEAR (the gear itself queues nothing); one request-table slot each.
#define APP_PYTHON_BLOCK_COUNT 3

#endif  // METRONOME_APP_CONFIG_H
