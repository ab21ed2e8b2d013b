// Config0.cpp - the configuration of the bench application: a 1 ms cycle period, the tick wrap
// modulus, the entry points that the runtime calls once at start and once per cycle, and the
// debug variable table, generated from debug_rows.def and checked row by row against the cells
// it names (app_seam.h).
#include "bench_program.h"
#include "app_seam.h"

extern "C" {

CM_EXTERN uint64_t common_ticktime__ = 1000000ULL;
CM_EXTERN uint32_t greatest_tick_count__ = 0;

CM_EXTERN void config_init__(void) {
    RES0_init__();
}

CM_EXTERN void config_run__(uint32_t tick) {
    RES0_run__(tick);
}

// One row per cell of RES0__INSTANCE0 in record order; the row index is the host's handle.
const VarDescriptor dbgvardsc[app::kRowCount] = {
#define DBG_ROW APP_DEBUG_ROW
#include "debug_rows.def"
#undef DBG_ROW
};

}  // extern "C"
