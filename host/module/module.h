// module.h - a control module loaded at run time, and the exports the host calls.
//
// The host never links a module: it opens the shared library with dlopen and resolves each
// export by name, typed from the declarations in control_module.h, so a module built from
// another application (or a newer build) can be chosen on the command line.
#ifndef METRONOME_HOST_MODULE_H
#define METRONOME_HOST_MODULE_H

#include <cstdint>
#include <string>
#include <vector>

#include "control_module.h"

namespace host {

// The operations and variables of a loaded module that the host uses.
struct Module {
    void* handle = nullptr;
    decltype(&startPLC) start_plc = nullptr;
    decltype(&stopPLC) stop_plc = nullptr;
    decltype(&RegisterDebugVariable) register_debug_variable = nullptr;
    decltype(&ResetDebugVariables) reset_debug_variables = nullptr;
    decltype(&GetDebugData) get_debug_data = nullptr;
    decltype(&FreeDebugData) free_debug_data = nullptr;
    decltype(&suspendDebug) suspend_debug = nullptr;
    decltype(&resumeDebug) resume_debug = nullptr;
    decltype(&GetLogCount) get_log_count = nullptr;
    decltype(&GetLogMessage) get_log_message = nullptr;
    decltype(&PythonIterator) python_iterator = nullptr;
    decltype(&__for_each_variable_do) for_each_variable = nullptr;
    decltype(&PLC_ID) plc_id = nullptr;                      // char**
    decltype(&__tick) tick = nullptr;                        // uint32_t*
    decltype(&__CURRENT_TIME) current_time = nullptr;        // TimeValue*
    decltype(&common_ticktime__) common_ticktime = nullptr;  // uint64_t*
    decltype(&GetCycleStats) get_cycle_stats = nullptr;
    decltype(&GetCycleHistograms) get_cycle_histograms = nullptr;
    decltype(&GetRetainStats) get_retain_stats = nullptr;
};

// Opens the module at `path` and resolves every export the host uses. On failure returns false
// with a one-line reason: the loader's own message, or the names of the missing exports.
bool load_module(const std::string& path, Module& module, std::string& error);

// The type code of each row of the module's own table, as __for_each_variable_do visits it:
// (row index, type code) in row order. Rows of type 60 are not visited, so they are missing.
std::vector<std::pair<uint32_t, uint32_t>> table_rows(const Module& module);

// Closes a module opened by load_module; no thread may still be inside it.
void unload_module(Module& module);

}  // namespace host

#endif  // METRONOME_HOST_MODULE_H
