// run_options.h - the options of `metronome run`, checked and resolved before the module
// starts, so that bad input gets its one line and exit status 2 with nothing changed on disk.
#ifndef METRONOME_HOST_RUN_OPTIONS_H
#define METRONOME_HOST_RUN_OPTIONS_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "session/debug_thread.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"
#include "module/module.h"
#include "module/rows.h"
#include "state/state_dir.h"
#include "module/values.h"
#include "mqtt/mqtt_settings.h"
#include "web/web_guard.h"

namespace host {

// A run as the options ask for it: the loaded module, its row list and every resolved value.
struct PreparedRun {
    std::string module_path;  // absolute
    std::string id_text;
    Bytes id;
    Module module;
    RowList rows;
    bool rows_known = true;          // false: named by row number, from the module's table
    std::vector<std::string> notes;  // said before the run starts (one line each)
    std::vector<const Row*> trace;   // in the order given
    std::vector<Force> forces;
    std::vector<Force> writes;
    const Row* button = nullptr;  // the BUTTON row, or null
    std::vector<double> presses;  // seconds from start, ascending
    double duration = 0;          // seconds; 0: until stopped
    int64_t every_ns = 0;         // 0: every change is printed
    std::chrono::milliseconds python_timeout{10000};
    int rt_priority = 0;      // SCHED_FIFO priority of the cycle thread; 0: its default class
    bool stats = false;       // the lateness histogram at exit
    bool service = false;     // lines for the journal, no live view (service/journal_lines.h)
    std::string state;        // absolute
    std::string state_given;  // as the user wrote it (or the default), for messages
    StateLock lock;
    std::string vcd_path;  // absolute, or empty
    std::string csv_path;  // absolute, or empty
    bool http = false;     // serve the web view
    ServedAddress http_address;
    ModbusMap modbus_map;  // its rows point into `rows`
    ModbusOptions modbus_options;
    std::unique_ptr<ModbusServer> modbus;  // listening, not serving yet; null without --modbus
    bool mqtt = false;                     // publish as a Sparkplug B edge node
    MqttSettings mqtt_settings;
};

// The module beside this program (<program dir>/libcontrol_module.so, a build tree), else the
// one in the installed modules' directory (<program dir>/<METRONOME_MODULE_DIR_FROM_BIN>).
std::string default_module_path();

// The state directory used when --state is not given: state/<module file name without its
// extension>, so that two modules never share one by accident.
std::string default_state_dir(const std::string& module_path);

// Checks the options, loads the module and its row list (checked against the module's own
// table), checks the output files, then creates, locks and checks the state directory. On
// failure a one-line reason; nothing has been created then but the state directory (and only
// when a later step failed). The module, if loaded, is left for the caller to drop.
bool prepare_run(const RunOptions& options, PreparedRun& run, std::string& error);

// The Modbus map of a run: the map file's, or the one derived from the row list.
bool resolve_modbus_map(const RowList& rows, const std::string& file, ModbusMap& map,
                        std::string& error);

}  // namespace host

#endif  // METRONOME_HOST_RUN_OPTIONS_H
