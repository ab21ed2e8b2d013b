// cli.h - the command line of metronome, parsed into plain records.
//
// The parser library reports errors by throwing, so cli.cpp alone is compiled with exceptions
// and nothing thrown leaves it: the rest of the program sees only these records.
#ifndef METRONOME_HOST_CLI_H
#define METRONOME_HOST_CLI_H

#include <string>
#include <vector>

#include "build/build.h"

namespace host {

// The program id used when --id is not given: "METR1" in hex, a fixed even-length id of the
// carried application, so that retain files of earlier runs are accepted.
inline constexpr const char* kDefaultPlcId = "4D45545231";

struct RunOptions {
    std::string module;  // empty: the module built beside the program
    std::string id = kDefaultPlcId;
    std::string state;               // empty: state/<module file name without its extension>
    std::vector<std::string> trace;  // names, patterns or "all"; empty: the default set
    bool trace_given = false;
    std::vector<std::string> force;  // NAME=VALUE, forced from the first cycle
    std::vector<std::string> write;  // NAME=VALUE, written once at the first cycle
    std::vector<std::string> press;  // durations from start
    std::string vcd;
    std::string csv;
    bool force_overwrite = false;  // an existing --vcd or --csv file may be replaced
    bool discard_retain = false;   // move the retain files aside before starting
    std::string duration;          // --for
    bool duration_given = false;
    std::string every;  // --every: at most one printed change per variable per interval
    std::string python_timeout = "10s";
    std::string http;  // --http [ADDR:]PORT; empty: no web view
    // The Modbus server: off unless `modbus` ([ADDR:]PORT) is given.
    std::string modbus;
    bool modbus_write = false;
    std::string modbus_map;  // map file; empty: the map derived from the row list
    std::string modbus_word_order = "big";
    unsigned modbus_clients = 8;
    std::string modbus_idle_timeout = "60s";
    bool modbus_options_given = false;  // any --modbus-* option
    // The Sparkplug B edge node: off unless `mqtt` (mqtt://HOST[:PORT], mqtts://...) is given.
    std::string mqtt;
    std::string mqtt_ca;
    std::string mqtt_cert;
    std::string mqtt_key;
    std::string mqtt_auth;  // the file with the user name and password
    std::string mqtt_group = "metronome";
    std::string mqtt_node;  // empty: from the module's file name and the program id
    bool mqtt_write = false;
    bool mqtt_options_given = false;  // any --mqtt-* option
    int rt_priority = 0;   // --rt: SCHED_FIFO priority of the cycle thread; 0: not asked for
    bool stats = false;    // --stats: the lateness histogram at exit
    bool service = false;  // --service (or a journal on stdout/stderr): journal lines, no live view
};

struct CommandLine {
    enum class Command { Run, Vars, Retain, ModbusMap, Build };
    Command command = Command::Run;
    RunOptions run;
    std::string module;              // vars, retain, modbus-map (which also reads run's
                                     // modbus_map and modbus_word_order)
    bool json = false;               // vars
    std::string id = kDefaultPlcId;  // retain
    std::string retain_file;         // retain
    BuildOptions build;              // build
};

// Parses argv. Returns -1 when a command is to run, otherwise the exit status to end with
// (0 after --help; non-zero after an error, which has been printed as one line).
int parse_command_line(int argc, char** argv, CommandLine& out);

}  // namespace host

#endif  // METRONOME_HOST_CLI_H
