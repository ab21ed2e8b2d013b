// module.cpp - opening a control module with dlopen and resolving its exports by name.
//
// Every export is resolved at load and a missing one is named in the error, so a library that
// is not a control module (or an older one) is refused before anything of it runs.
#include "module/module.h"

#include <dlfcn.h>

namespace host {

namespace {

// Resolves one export into `slot`, typed as the header declares it; records the name if absent.
template <typename T>
void resolve(void* handle, const char* name, T& slot, std::string& missing) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        missing += missing.empty() ? name : std::string(", ") + name;
        return;
    }
    slot = reinterpret_cast<T>(symbol);
}

}  // namespace

bool load_module(const std::string& path, Module& module, std::string& error) {
    // RTLD_NOW: an unresolved dependency of the module is reported here, not at its first call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot load module: " + std::string(reason ? reason : path);
        return false;
    }
    Module m;
    m.handle = handle;
    std::string missing;
    resolve(handle, "startPLC", m.start_plc, missing);
    resolve(handle, "stopPLC", m.stop_plc, missing);
    resolve(handle, "RegisterDebugVariable", m.register_debug_variable, missing);
    resolve(handle, "ResetDebugVariables", m.reset_debug_variables, missing);
    resolve(handle, "GetDebugData", m.get_debug_data, missing);
    resolve(handle, "FreeDebugData", m.free_debug_data, missing);
    resolve(handle, "suspendDebug", m.suspend_debug, missing);
    resolve(handle, "resumeDebug", m.resume_debug, missing);
    resolve(handle, "GetLogCount", m.get_log_count, missing);
    resolve(handle, "GetLogMessage", m.get_log_message, missing);
    resolve(handle, "PythonIterator", m.python_iterator, missing);
    resolve(handle, "__for_each_variable_do", m.for_each_variable, missing);
    resolve(handle, "PLC_ID", m.plc_id, missing);
    resolve(handle, "__tick", m.tick, missing);
    resolve(handle, "__CURRENT_TIME", m.current_time, missing);
    resolve(handle, "common_ticktime__", m.common_ticktime, missing);
    resolve(handle, "GetCycleStats", m.get_cycle_stats, missing);
    resolve(handle, "GetCycleHistograms", m.get_cycle_histograms, missing);
    resolve(handle, "GetRetainStats", m.get_retain_stats, missing);
    if (!missing.empty()) {
        dlclose(handle);
        error = "module " + path + " lacks the export" +
                (missing.find(',') != std::string::npos ? "s " : " ") + missing;
        return false;
    }
    module = m;
    return true;
}

namespace {

// The visitor takes no context, so the visit collects into this list; one visit at a time.
std::vector<const VarDescriptor*>* g_visited = nullptr;

// Called by the module for each row of its table, in row order.
void CM_CALL collect_row(const VarDescriptor* row) {
    g_visited->push_back(row);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> table_rows(const Module& module) {
    std::vector<const VarDescriptor*> visited;
    g_visited = &visited;
    module.for_each_variable(collect_row);
    g_visited = nullptr;
    // The visitor gets the address of each row within the table: the distance from the first
    // visited row gives the index, counted from the first row that is visited.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const VarDescriptor* row : visited) {
        out.emplace_back(static_cast<uint32_t>(row - visited.front()), row->type);
    }
    return out;
}

void unload_module(Module& module) {
    if (module.handle != nullptr) {
        dlclose(module.handle);
    }
    module = Module{};
}

}  // namespace host
