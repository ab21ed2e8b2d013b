// run_options.cpp - checking and resolving the options of `metronome run`.
//
// Everything that can be wrong with a run's input is found here, before the module starts and
// before anything on disk changes but the state directory: names against the row list, values
// against their types, output files, addresses, the retain files' identity. A run then starts
// only with input that holds, and bad input gets one line and exit status 2.
#include "cli/run_options.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "control_module.h"
#include "module/values.h"

namespace host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultTrace[] = {"BUTTON", "LAMP", "GEN.RUNNING", "GEN.ON_TIMER.ET",
                                         "GEN.OFF_TIMER.ET"};
constexpr const char* kButton = "BUTTON";

// The IEC type shown for a base type code when no row list names it.
std::string type_name_of(uint32_t code) {
    switch (base_code(code)) {
        case CM_TYPE_BOOL:
            return "BOOL";
        case CM_TYPE_TIME:
            return "TIME";
        case CM_TYPE_SINT:
            return "SINT";
        case CM_TYPE_UINT:
            return "UINT";
        case CM_TYPE_DINT:
            return "DINT";
        case CM_TYPE_STRING:
            return "STRING";
        default:
            return "?";
    }
}

// The row list, or (when the file is missing) one made from the module's table with row
// numbers as names. A list that does not describe the module is refused: its sizes would
// split every snapshot wrongly.
bool load_rows(PreparedRun& p, std::string& error) {
    const std::string list = rows_path_for(p.module_path);
    std::vector<std::pair<uint32_t, uint32_t>> table = table_rows(p.module);
    std::error_code ec;
    if (!fs::exists(list, ec)) {
        for (const auto& [index, code] : table) {
            Row row;
            row.index = static_cast<uint32_t>(p.rows.rows.size());
            if (index != row.index) {
                error = fmt::format(
                    "no row list {} beside the module, and its table cannot be "
                    "numbered without one",
                    list);
                return false;
            }
            row.path = std::to_string(index);
            row.code = code;
            row.iec_type = type_name_of(code);
            p.rows.rows.push_back(std::move(row));
        }
        p.rows_known = false;
        p.notes.push_back(fmt::format(
            "no row list {}: the build writes it beside each module from the application's "
            "debug_rows.def; until it is copied along, variables are named by row number "
            "(0 to {}) and retained values are not checked",
            list, p.rows.rows.size() - 1));
        return true;
    }
    if (!read_rows(list, p.rows, error)) {
        return false;
    }
    std::vector<const Row*> visited;
    for (const Row& row : p.rows.rows) {
        if (row.code != TYPE_CODE_NONE) {
            visited.push_back(&row);
        }
    }
    if (visited.size() != table.size()) {
        error = fmt::format(
            "the row list {} does not belong to this module: it lists {} rows, the module's table "
            "has {}",
            list, visited.size(), table.size());
        return false;
    }
    for (size_t i = 0; i < visited.size(); ++i) {
        const Row& row = *visited[i];
        uint32_t index = table[i].first + visited.front()->index;
        if (index != row.index || table[i].second != row.code) {
            error = fmt::format(
                "the row list {} does not belong to this module: row {} ({}) has type code {} "
                "there, the module's table has {}",
                list, row.index, row.path, row.code, table[i].second);
            return false;
        }
    }
    return true;
}

// An output file must be new (unless it may be replaced) in a directory where it can be made.
bool check_output(const char* option, const std::string& given, bool overwrite, std::string& path,
                  std::string& error) {
    std::error_code ec;
    fs::path p = fs::absolute(given, ec);
    path = p.string();
    fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) {
        error = fmt::format("{} {} is a directory", option, given);
        return false;
    }
    if (fs::exists(st) && !overwrite) {
        error = fmt::format("{} {} exists: give --force-overwrite to replace it", option, given);
        return false;
    }
    fs::path dir = p.parent_path();
    if (!fs::is_directory(dir, ec)) {
        error =
            fmt::format("{} {} cannot be created: no directory {}", option, given, dir.string());
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error = fmt::format("{} {} cannot be created: {}", option, given, std::strerror(errno));
        return false;
    }
    return true;
}

bool parse_assignments(const RowList& rows, const std::vector<std::string>& texts,
                       std::vector<Force>& out, std::string& error) {
    for (const std::string& text : texts) {
        Force f;
        if (!parse_assignment(rows, text, f.row, f.value, error)) {
            return false;
        }
        out.push_back(std::move(f));
    }
    return true;
}

// The Modbus server's options, checked before anything starts.
bool prepare_modbus(const RunOptions& o, PreparedRun& p, std::string& error) {
    if (o.modbus.empty()) {
        if (o.modbus_options_given) {
            error = "the --modbus-* options need --modbus [ADDR:]PORT";
            return false;
        }
        return true;
    }
    ModbusOptions& m = p.modbus_options;
    if (!parse_listen_address(o.modbus, m.address, m.port, error) ||
        !parse_word_order(o.modbus_word_order, m.word_order, error)) {
        return false;
    }
    if (o.modbus_clients < 1 || o.modbus_clients > 1024) {
        error = fmt::format("--modbus-clients {} is not from 1 to 1024", o.modbus_clients);
        return false;
    }
    m.max_clients = o.modbus_clients;
    int64_t idle_ns = 0;
    if (!parse_duration(o.modbus_idle_timeout, idle_ns) || idle_ns < 1000000) {
        error = fmt::format("--modbus-idle-timeout '{}' is not a duration of 1ms or more, like 60s",
                            o.modbus_idle_timeout);
        return false;
    }
    m.idle_timeout = std::chrono::milliseconds(idle_ns / 1000000);
    m.write = o.modbus_write;
    if (!resolve_modbus_map(p.rows, o.modbus_map, p.modbus_map, error)) {
        return false;
    }
    if (p.modbus_map.coils.empty() && p.modbus_map.holding.empty()) {
        error = "the Modbus map serves no variable";
        return false;
    }
    // Listening now makes an address in use an error that changes nothing.
    p.modbus = std::make_unique<ModbusServer>(p.modbus_map, m);
    return p.modbus->listen(error);
}

// The edge node's options, checked before anything starts: the URL, the ids, the files.
bool prepare_mqtt(const RunOptions& o, PreparedRun& p, std::string& error) {
    if (o.mqtt.empty()) {
        if (o.mqtt_options_given) {
            error = "the --mqtt-* options need --mqtt mqtt://HOST[:PORT]";
            return false;
        }
        return true;
    }
    MqttSettings& m = p.mqtt_settings;
    if (!parse_mqtt_url(o.mqtt, m, error)) {
        return false;
    }
    if (!m.tls && (!o.mqtt_ca.empty() || !o.mqtt_cert.empty() || !o.mqtt_key.empty())) {
        error = "--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker";
        return false;
    }
    if (o.mqtt_cert.empty() != o.mqtt_key.empty()) {
        error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    for (auto [option, file, out] : {std::tuple{"--mqtt-ca", &o.mqtt_ca, &m.ca_file},
                                     std::tuple{"--mqtt-cert", &o.mqtt_cert, &m.cert_file},
                                     std::tuple{"--mqtt-key", &o.mqtt_key, &m.key_file}}) {
        if (file->empty()) {
            continue;
        }
        std::error_code ec;
        *out = fs::absolute(*file, ec).string();
        if (access(out->c_str(), R_OK) != 0 || fs::is_directory(*out, ec)) {
            error = fmt::format(
                "{} {} cannot be read: {}", option, *file,
                fs::is_directory(*out, ec) ? "it is a directory" : std::strerror(errno));
            return false;
        }
    }
    if (!o.mqtt_auth.empty() && !read_mqtt_auth(o.mqtt_auth, m, error)) {
        return false;
    }
    m.group = o.mqtt_group;
    m.node = o.mqtt_node.empty() ? default_node_id(p.module_path, p.id_text) : o.mqtt_node;
    m.write = o.mqtt_write;
    return check_sparkplug_id("--mqtt-group", m.group, error) &&
           check_sparkplug_id("--mqtt-node", m.node, error);
}

}  // namespace

bool resolve_modbus_map(const RowList& rows, const std::string& file, ModbusMap& map,
                        std::string& error) {
    if (file.empty()) {
        map = default_modbus_map(rows);
        return true;
    }
    return read_modbus_map(file, rows, map, error);
}

std::string default_module_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "libcontrol_module.so";
    }
    // In a build tree the module sits beside the program; in an installed tree it is in the
    // modules' directory, found from the program's own place so that any prefix works.
    fs::path beside = exe.parent_path() / "libcontrol_module.so";
    if (fs::exists(beside, ec)) {
        return beside.string();
    }
    fs::path installed = exe.parent_path() / METRONOME_MODULE_DIR_FROM_BIN / "libcontrol_module.so";
    if (fs::exists(installed, ec)) {
        return installed.lexically_normal().string();
    }
    return beside.string();
}

std::string default_state_dir(const std::string& module_path) {
    return (fs::path("state") / fs::path(module_path).stem()).string();
}

bool prepare_run(const RunOptions& o, PreparedRun& p, std::string& error) {
    std::error_code ec;
    p.module_path = fs::absolute(o.module.empty() ? default_module_path() : o.module, ec).string();
    if (!parse_plc_id(o.id, p.id, error)) {
        return false;
    }
    p.id_text = o.id;
    int64_t ns = 0;
    if (o.duration_given) {
        if (!parse_option_duration("--for", o.duration, false, ns, error)) {
            return false;
        }
        p.duration = static_cast<double>(ns) / 1e9;
    }
    if (!o.every.empty() && !parse_option_duration("--every", o.every, false, p.every_ns, error)) {
        return false;
    }
    if (!parse_option_duration("--python-timeout", o.python_timeout, false, ns, error)) {
        return false;
    }
    p.python_timeout = std::chrono::milliseconds(std::max<int64_t>(1, ns / 1000000));
    if (!o.http.empty()) {
        if (!parse_served_address(o.http, p.http_address, error)) {
            return false;
        }
        p.http = true;
    }
    p.rt_priority = o.rt_priority;
    p.stats = o.stats;
    p.service = o.service;
    for (const std::string& t : o.press) {
        if (!parse_option_duration("--press", t, true, ns, error)) {
            return false;
        }
        p.presses.push_back(static_cast<double>(ns) / 1e9);
    }
    std::sort(p.presses.begin(), p.presses.end());

    if (!load_module(p.module_path, p.module, error) || !load_rows(p, error)) {
        return false;
    }
    p.button = p.rows.find(kButton);

    std::vector<std::string> names = o.trace;
    if (!o.trace_given) {
        // The default set, as far as this module has it; a module without any of it shows all.
        for (const char* n : kDefaultTrace) {
            if (p.rows.find(n) != nullptr) {
                names.push_back(n);
            }
        }
        if (names.empty()) {
            names.push_back("all");
        }
    }
    if (!p.rows.select(names, p.trace, error)) {
        return false;
    }
    // Rows the debugger skips cannot be traced: named, they are an error; in a pattern or
    // "all", they are passed over.
    std::erase_if(p.trace, [&](const Row* row) { return row->code >= TYPE_CODE_NONE; });
    for (const std::string& n : names) {
        const Row* row = p.rows.find(trim(n));
        if (row != nullptr && row->code >= TYPE_CODE_NONE) {
            error = fmt::format("variable '{}' cannot be traced", row->path);
            return false;
        }
    }
    if (!parse_assignments(p.rows, o.force, p.forces, error) ||
        !parse_assignments(p.rows, o.write, p.writes, error)) {
        return false;
    }
    if (!prepare_modbus(o, p, error)) {
        return false;
    }
    if (!prepare_mqtt(o, p, error)) {
        return false;
    }
    p.mqtt = !o.mqtt.empty();
    if (!p.presses.empty() && p.button == nullptr) {
        error = "--press needs a BUTTON variable, which this module does not have";
        return false;
    }
    if (!o.vcd.empty() && !check_output("--vcd", o.vcd, o.force_overwrite, p.vcd_path, error)) {
        return false;
    }
    if (!o.csv.empty() && !check_output("--csv", o.csv, o.force_overwrite, p.csv_path, error)) {
        return false;
    }
    if (!p.vcd_path.empty() && p.vcd_path == p.csv_path) {
        error = "--vcd and --csv name the same file";
        return false;
    }

    // Only now is anything created: the state directory, its lock, moved retain files.
    p.state_given = o.state.empty() ? default_state_dir(p.module_path) : o.state;
    if (!prepare_state_dir(p.state_given, error)) {
        return false;
    }
    p.state = fs::absolute(p.state_given, ec).string();
    return p.lock.acquire(p.state, p.state_given, error) &&
           check_retain_files(p.state, p.state_given, p.rows, p.rows_known, p.id, o.discard_retain,
                              p.notes, error);
}

}  // namespace host
