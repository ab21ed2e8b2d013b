// plc_debugger.cpp - the debug variable table, the per-cycle snapshot and forcing, and the
// table side of retained memory.
#include "control_module.h"
#include "runtime_internal.h"

extern "C" {

CM_EXTERN void __init_debug(void) {}
CM_EXTERN void __cleanup_debug(void) {}
CM_EXTERN void __retrieve_debug(void) {}
CM_EXTERN void __publish_debug(void) {}

}  // extern "C"
