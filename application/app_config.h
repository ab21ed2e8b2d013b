// app_config.h - the build-time settings of the carried application that the runtime is built
// with (see app_seam.h for what each one means).
#ifndef METRONOME_APP_CONFIG_H
#define METRONOME_APP_CONFIG_H

// Instances of the Python blocks that queue requests: none.
#define APP_PYTHON_BLOCK_COUNT 0

#endif  // METRONOME_APP_CONFIG_H
