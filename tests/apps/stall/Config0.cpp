// Config0.cpp - the configuration of the stall test application: a 100 ms cycle period, the
// entry points and the debug variable table from debug_rows.def (app_seam.h).
#include "stall_program.h"
#include "app_seam.h"

extern "C" {

CM_EXTERN uint64_t common_ticktime__ = 100000000ULL;
CM_EXTERN uint32_t greatest_tick_count__ = 0;

CM_EXTERN void config_init__(void) {
    RES0_init__();
}

CM_EXTERN void config_run__(uint32_t tick) {
    RES0_run__(tick);
}

const VarDescriptor dbgvardsc[app::kRowCount] = {
#define DBG_ROW APP_DEBUG_ROW
#include "debug_rows.def"
#undef DBG_ROW
};

}  // extern "C"
