// runtime_internal.h - what the runtime units share with each other and need of the application.
//
// The runtime knows the application only through config_init__, config_run__ (public header),
// the debug table dbgvardsc and the build-time sizes in the application's app_table.h. None of
// the names here is exported.
#ifndef METRONOME_RUNTIME_INTERNAL_H
#define METRONOME_RUNTIME_INTERNAL_H

#include <cstdint>

#include "app_table.h"
#include "control_module.h"

extern "C" {
// The application's debug variable table, app::kRowCount rows, generated with the application.
extern const VarDescriptor dbgvardsc[];
}

// The cycle stamp, read from another thread so that both fields come from one stamp.
TimeValue read_current_time();

// __tick as the cycle thread last stored it.
uint32_t current_tick();

#endif  // METRONOME_RUNTIME_INTERNAL_H
