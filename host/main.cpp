// main.cpp - metronome: runs a control module (run), lists its variables (vars), decodes its
// retain files (retain), shows its Modbus map (modbus-map) and builds a module from
// Structured Text (build).
#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "cli/cli.h"
#include "modbus/modbus_map.h"
#include "state/retain_file.h"
#include "module/rows.h"
#include "run.h"
#include "cli/run_options.h"
#include "module/values.h"
#include "cli/vars.h"

namespace {

// The row list of the module at `module` (default: the one beside the program).
bool read_module_rows(const std::string& module, host::RowList& rows) {
    std::error_code ec;
    std::string path =
        std::filesystem::absolute(module.empty() ? host::default_module_path() : module, ec);
    std::string error;
    if (!host::read_rows(host::rows_path_for(path), rows, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return false;
    }
    return true;
}

// The row list; in JSON each row the Modbus map serves (the map file's, or the default one)
// also has "modbus": {"table", "address", "count"}.
int vars_command(const std::string& module, bool json, const std::string& modbus_map) {
    host::RowList rows;
    if (!read_module_rows(module, rows)) {
        return 2;
    }
    host::ModbusMap map;
    std::string error;
    if (!host::resolve_modbus_map(rows, modbus_map, map, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    host::RowFields modbus = [&map](const host::Row& row, host::Json& object) {
        if (const host::ModbusEntry* e = map.of_row(row.index); e != nullptr) {
            object["modbus"] = {{"table", e->table == host::ModbusTable::Coil ? "coil" : "holding"},
                                {"address", e->address},
                                {"count", e->count}};
        }
    };
    fmt::print("{}", json ? host::vars_json(rows, {modbus}) : host::vars_table(rows));
    return 0;
}

// Exit status 0 when the module would accept the file, 1 when not, 2 when it cannot be read.
int retain_command(const std::string& file, const std::string& id_text, const std::string& module) {
    host::Bytes id;
    std::string error;
    if (!host::parse_plc_id(id_text, id, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    host::RowList rows;
    if (!read_module_rows(module, rows)) {
        return 2;
    }
    host::RetainVerdict v = host::check_retain_file(file, rows, id);
    if (!v.readable) {
        fmt::print(stderr, "metronome: {}\n", v.report);
        return 2;
    }
    fmt::print("{}", v.report);
    return v.valid ? 0 : 1;
}

// The Modbus map of the module (the map file's, or the default one) as a table.
int modbus_map_command(const std::string& module, const host::RunOptions& o) {
    host::RowList rows;
    if (!read_module_rows(module, rows)) {
        return 2;
    }
    host::ModbusMap map;
    host::WordOrder order = host::WordOrder::Big;
    std::string error;
    if (!host::parse_word_order(o.modbus_word_order, order, error) ||
        !host::resolve_modbus_map(rows, o.modbus_map, map, error)) {
        fmt::print(stderr, "metronome: {}\n", error);
        return 2;
    }
    fmt::print("{}", host::format_modbus_map(map, order));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The time zone is read once, before any thread: the first local time shown would
    // otherwise set it up while the Python thread's interpreter reads it.
    tzset();
    host::CommandLine cl;
    int status = host::parse_command_line(argc, argv, cl);
    if (status >= 0) {
        return status;
    }
    switch (cl.command) {
        case host::CommandLine::Command::Run:
            return host::run_command(cl.run);
        case host::CommandLine::Command::Vars:
            return vars_command(cl.module, cl.json, cl.run.modbus_map);
        case host::CommandLine::Command::Retain:
            return retain_command(cl.retain_file, cl.id, cl.module);
        case host::CommandLine::Command::ModbusMap:
            return modbus_map_command(cl.module, cl.run);
        case host::CommandLine::Command::Build:
            return host::build_command(cl.build);
    }
    return 2;
}
