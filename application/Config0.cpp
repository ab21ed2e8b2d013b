// Config0.cpp - placeholder until the application lands.
#include "control_module.h"
#include "app_table.h"
extern "C" {
// The cycle period in nanoseconds: 100000000 is 100 ms, or ten cycles a second.
CM_EXTERN uint64_t common_ticktime__ = 100000000ULL;
CM_EXTERN uint32_t greatest_tick_count__ = 0;
CM_EXTERN void config_init__(void) {}
CM_EXTERN void config_run__(uint32_t tick) { (void)tick; }
// Empty braces leave all kRowCount rows value-initialised.
const VarDescriptor dbgvardsc[app::kRowCount] = {};
}
