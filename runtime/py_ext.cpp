// py_ext.cpp - the Python command exchange between the cycle thread and the host's Python thread.
#include "control_module.h"
#include "runtime_internal.h"

extern "C" {

CM_EXTERN int __init_py_ext(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 0;
}
CM_EXTERN void __cleanup_py_ext(void) {}
CM_EXTERN void __retrieve_py_ext(void) {}
CM_EXTERN void __publish_py_ext(void) {}

}  // extern "C"
