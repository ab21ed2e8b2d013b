// app_config.h - the build-time settings of the stall test application (see app_seam.h).
#ifndef METRONOME_APP_CONFIG_H
#define METRONOME_APP_CONFIG_H

// No Python blocks.
#define APP_PYTHON_BLOCK_COUNT 0

#endif  // METRONOME_APP_CONFIG_H
