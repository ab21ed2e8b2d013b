// cli.cpp - command line parsing with CLI11; the only unit built with exceptions, all of which
// are caught here.
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace host {

// Each command's options are bound to the fields of its record; CLI11's checks (required,
// excluding, ranges) and its help text come from these declarations. The run's values are only
// collected here: run_options.cpp checks what they mean.
int parse_command_line(int argc, char** argv, CommandLine& out) {
    // Returns -1 when out holds a command to carry out; any other value is the exit code with
    // which the program should end, its text already printed.
    CLI::App app{"metronome: runs a control module, watches, writes and forces its variables"};
    // Exactly one command must be given. The choice at the end of this function relies on that.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help for every command");
    app.set_version_flag("--version", "metronome " METRONOME_VERSION);

    CLI::App* run = app.add_subcommand("run", "Start the module and show its variables and log");
    // Options write straight into out through this reference, so the record is meant to be used
    // only after a return of -1.
    RunOptions& r = out.run;
    run->add_option("--module", r.module, "Module to load (default: the one beside metronome)");
    // capture_default_str copies the field's value into the help text at this moment, so a default
    // must already be in the record before its option is declared.
    run->add_option("--id", r.id, "Program id stored in PLC_ID: even-length hex text")
        ->capture_default_str();
    run->add_option("--state", r.state,
                    "State directory for the retain files (created; default: "
                    "state/<module file name without its extension>)");
    // The option's handle is kept so that, after parsing, its count tells a list typed by the user
    // from one left to the default. The delimiter splits BUTTON,LAMP into two entries.
    CLI::Option* trace =
        run->add_option("--trace", r.trace,
                        "Variables to trace, in this order, comma-separated: names (any case), "
                        "patterns such as GEN.* or all (default: BUTTON, LAMP, GEN.RUNNING, "
                        "GEN.ON_TIMER.ET, GEN.OFF_TIMER.ET)")
            ->delimiter(',');
    // take_all keeps the value of each repetition. No delimiter is set here, unlike for --trace,
    // so a comma inside a value, as in NAME=a,b, stays part of it.
    run->add_option("--force", r.force, "Force NAME=VALUE from the start (repeatable)")->take_all();
    run->add_option("--write", r.write,
                    "Write NAME=VALUE once at the start: forced for one cycle, then released "
                    "(repeatable)")
        ->take_all();
    run->add_option("--press", r.press, "Press BUTTON at these times from start, e.g. 0.5,2s")
        ->delimiter(',');
    run->add_option("--vcd", r.vcd, "Record the traced variables as a value change dump");
    run->add_option("--csv", r.csv, "Record the traced variables, one line per snapshot");
    run->add_flag("--force-overwrite", r.force_overwrite,
                  "Replace an existing --vcd or --csv file");
    run->add_flag("--discard-retain", r.discard_retain,
                  "Move the state directory's retain files aside (time-stamped) and start from "
                  "the initial values");
    // Kept, like the trace option, to see after parsing whether it was given at all.
    CLI::Option* duration =
        run->add_option("--for", r.duration, "Stop after this long, e.g. 12s, 500ms or 1.5");
    run->add_option("--every", r.every,
                    "Without a terminal: print at most one change per variable in each such "
                    "interval, e.g. 1s");
    run->add_option("--http", r.http,
                    "Serve the web view on [ADDR:]PORT (address 127.0.0.1 unless given; port 0: "
                    "any free port)");
    // The {80} is the value a bare --rt stores. Another priority needs the equals sign, as in
    // --rt=50, since a flag does not take the following word as its value. The range check refuses
    // --rt=0 and --rt=100.
    run->add_flag("--rt{80}", r.rt_priority,
                  "Run the cycle thread SCHED_FIFO (--rt=PRIORITY, 1-99; default 80) with the "
                  "process's memory locked; every other thread stays SCHED_OTHER")
        ->check(CLI::Range(1, 99));
    run->add_flag("--stats", r.stats, "At exit, also print the cycles' lateness histogram");
    run->add_flag("--service", r.service,
                  "Run as a service: plain lines with syslog priority prefixes (<3>, <6>, ...) "
                  "for the journal, no live view, notifications to the service manager when it "
                  "listens (also when the journal reads stdout or stderr)");
    run->add_option("--python-timeout", r.python_timeout,
                    "Interrupt a Python evaluation that runs longer than this")
        ->capture_default_str();

    run->add_option("--modbus", r.modbus,
                    "Serve the variables over Modbus TCP on [ADDR:]PORT (address default "
                    "127.0.0.1), e.g. 1502");
    // These options only refine --modbus, which is declared outside the array. Collecting their
    // handles lets one loop after parsing note that at least one was used; a new Modbus option of
    // run belongs in here too, or its use goes unnoticed.
    CLI::Option* modbus_options[] = {
        run->add_flag("--modbus-write", r.modbus_write,
                      "Let Modbus clients write variables (one-shot writes); default read-only"),
        run->add_option("--modbus-map", r.modbus_map,
                        "Modbus map file: lines path,table,address (default: from the row list)"),
        run->add_option("--modbus-word-order", r.modbus_word_order,
                        "Registers of a 32/64-bit value: big (most significant first) or little")
            ->capture_default_str(),
        run->add_option("--modbus-clients", r.modbus_clients,
                        "Modbus connections served at once; more are closed at once")
            ->capture_default_str(),
        run->add_option("--modbus-idle-timeout", r.modbus_idle_timeout,
                        "Close a Modbus connection silent this long")
            ->capture_default_str(),
    };

    run->add_option("--mqtt", r.mqtt,
                    "Publish the variables as a Sparkplug B edge node to the MQTT broker at "
                    "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)");
    // The same arrangement for the options that refine --mqtt, which again is not in the array
    // itself.
    CLI::Option* mqtt_options[] = {
        run->add_option("--mqtt-ca", r.mqtt_ca,
                        "CA certificate file that the broker's certificate must be signed by "
                        "(mqtts; default: the system's CAs)"),
        run->add_option("--mqtt-cert", r.mqtt_cert,
                        "Client certificate file (mqtts, with --mqtt-key)"),
        run->add_option("--mqtt-key", r.mqtt_key, "Client key file (mqtts, with --mqtt-cert)"),
        run->add_option(
            "--mqtt-auth", r.mqtt_auth,
            "File with lines user=NAME and password=SECRET, readable by its owner only"),
        run->add_option("--mqtt-group", r.mqtt_group, "Sparkplug group id")->capture_default_str(),
        run->add_option("--mqtt-node", r.mqtt_node,
                        "Sparkplug edge node id (default: the module's name and the program id)"),
        run->add_flag("--mqtt-write", r.mqtt_write,
                      "Apply NCMD metric writes (one-shot writes); default: refused"),
    };

    CLI::App* vars = app.add_subcommand("vars", "List the module's variables (its row list)");
    // The commands other than run share out.module, while run fills its own r.module; whoever
    // reads the module path must pick the field that fits the command.
    vars->add_option("--module", out.module, "Module whose row list to show");
    vars->add_flag("--json", out.json, "One JSON object per row, in a JSON array");
    // Bound to the run record's field although the command is vars. This option is not among
    // modbus_options, so using it here leaves modbus_options_given as it was.
    vars->add_option("--modbus-map", r.modbus_map,
                     "Modbus map file whose addresses the JSON gives (default: from the row list)");

    CLI::App* retain = app.add_subcommand(
        "retain", "Decode a retain file and tell whether the module would accept it");
    retain->add_option("file", out.retain_file, "Retain file, e.g. state/retain_buffer_file")
        ->required();
    // Goes to out.id, separate from the id of run, so each shows and keeps its own default.
    retain->add_option("--id", out.id, "Program id the module would be started with")
        ->capture_default_str();
    retain->add_option("--module", out.module, "Module whose row list to use");

    CLI::App* modbus_map =
        app.add_subcommand("modbus-map", "Show which variable each Modbus address serves");
    modbus_map->add_option("--module", out.module, "Module whose row list to use");
    // This and the word order reuse the run record's fields. One field can serve several commands
    // because a command line names only one of them.
    modbus_map->add_option("--modbus-map", r.modbus_map, "Map file instead of the default map");
    modbus_map->add_option("--modbus-word-order", r.modbus_word_order, "big or little")
        ->capture_default_str();

    CLI::App* build = app.add_subcommand(
        "build", "Translate Structured Text sources and build them into a module");
    // At least one source is required here, and build_command depends on it when it takes the
    // module's name from the first entry.
    build->add_option("sources", out.build.sources, "The .st files")->required();
    build->add_option("-o,--output", out.build.output,
                      "Folder for the application, the project and the module "
                      "(default: <first source>-module)");
    // Any text is accepted at this point; build_command refuses a target other than linux or
    // win32, with the same code 2 as a parse error.
    build->add_option("--target", out.build.target, "linux or win32")->capture_default_str();
    build
        ->add_option("--interval", out.build.interval,
                     "The one task's interval when the sources have no CONFIGURATION")
        ->capture_default_str();
    build->add_option("--tree", out.build.tree,
                      "Source tree whose cmake/ControlModule.cmake builds the module");

    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stand before the general one; otherwise --help would be reported as an
        // error. For them app.exit prints the text and returns 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "metronome: %s (see metronome --help)\n", e.what());
        // A fixed 2 replaces CLI11's own exit codes, which differ by kind of error.
        return 2;
    }
    // Counting occurrences also catches an option whose given value equals the default, which
    // comparing values would miss.
    r.trace_given = trace->count() > 0;
    r.duration_given = duration->count() > 0;
    // One option used is enough, and the flag stays set once it is true.
    for (CLI::Option* o : modbus_options) {
        r.modbus_options_given = r.modbus_options_given || o->count() > 0;
    }
    for (CLI::Option* o : mqtt_options) {
        r.mqtt_options_given = r.mqtt_options_given || o->count() > 0;
    }
    // Only the command named on the command line reports itself as parsed.
    if (run->parsed()) {
        out.command = CommandLine::Command::Run;
    } else if (vars->parsed()) {
        out.command = CommandLine::Command::Vars;
    } else if (modbus_map->parsed()) {
        out.command = CommandLine::Command::ModbusMap;
    } else if (build->parsed()) {
        out.command = CommandLine::Command::Build;
    } else {
        // Retain is reached by elimination, so a newly added command needs its own branch above or
        // it would run as retain.
        out.command = CommandLine::Command::Retain;
    }
    // Not a valid exit code, so the caller can tell it from the 0 of a help request and the 2 of
    // an error.
    return -1;
}

}  // namespace host
