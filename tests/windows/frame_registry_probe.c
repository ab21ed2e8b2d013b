/* frame_registry_probe.c - a stand-in for GCC's libgcc_s_dw2-1.dll that counts the unwind-frame
 * registrations made with it.
 *
 * GCC's start files register a DLL's unwind tables at load, and deregister them at unload,
 * with whatever DLL of this name the process has loaded (found by name, then loaded once more
 * by name, inside the loader lock). Built under that name, this probe lets module_check see
 * whether loading a module makes those calls: a DLL linked with the usual start files does,
 * the control module must not. It is linked with the DLL start file alone, so it does not
 * register itself. */
#include <stddef.h>

__declspec(dllexport) int probe_registrations = 0;
__declspec(dllexport) int probe_deregistrations = 0;

__declspec(dllexport) void __register_frame_info(const void* eh_frame, void* object) {
    (void)eh_frame;
    (void)object;
    ++probe_registrations;
}

__declspec(dllexport) void* __deregister_frame_info(const void* eh_frame) {
    (void)eh_frame;
    ++probe_deregistrations;
    return NULL;
}
