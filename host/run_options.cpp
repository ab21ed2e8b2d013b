// run_options.cpp - checking and resolving the options of `metronome run`.
#include "run_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "values.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// Turns the raw text of the run options into a PreparedRun, or stops at the first bad value with a
// one-line reason. Option texts that need no module are parsed first; then the module and its row
// list are loaded, because trace names, forces and the button can only be resolved against those
// rows. The state directory comes last, so a failure in an earlier check returns before it is
// created. Trace entries and the button are row pointers obtained from the run's own row list,
// which therefore has to stay in place while they are used.
constexpr const char* kDefaultTrace[] = {"BUTTON", "LAMP", "GEN.RUNNING", "GEN.ON_TIMER.ET",
                                         "GEN.OFF_TIMER.ET"};
constexpr const char* kButton = "BUTTON";

bool parse_seconds(const std::string& text, double& seconds) {
    char* end = nullptr;
    // The whole text must be consumed to count as plain seconds: "2.5" gives 2.5, while "500ms"
    // stops at the "m" and goes on to parse_duration, whose 500000000 ns become 0.5. Infinities
    // and NaN are turned away here too.
    double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(v)) {
        seconds = v;
        return true;
    }
    int64_t ns = 0;
    if (parse_duration(text, ns)) {
        seconds = static_cast<double>(ns) / 1e9;
        return true;
    }
    return false;
}

// Creates the directory if needed and proves that files can be created in it.
bool prepare_state_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
        error = fmt::format("state directory {} cannot be created: {}", dir,
                            ec ? ec.message() : "not a directory");
        return false;
    }
    // An existing directory passes the check above even when it is read-only, so only creating a
    // file shows that it can be written to.
    fs::path probe = fs::path(dir) / ".metronome-write-test";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (f == nullptr) {
        error = fmt::format("state directory {} is not writable: {}", dir, std::strerror(errno));
        return false;
    }
    std::fclose(f);
    fs::remove(probe, ec);
    return true;
}

}  // namespace

std::string default_module_path() {
    std::error_code ec;
    // The link names the running executable, so the result does not depend on the working
    // directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        // Without the link a bare file name is returned, which prepare_run makes absolute against
        // the working directory.
        return "libcontrol_module.so";
    }
    return (exe.parent_path() / "libcontrol_module.so").string();
}

bool prepare_run(const RunOptions& o, PreparedRun& p, std::string& error) {
    std::error_code ec;
    p.module_path = fs::absolute(o.module.empty() ? default_module_path() : o.module, ec).string();
    Bytes id;
    if (!parse_plc_id(o.id, id, error)) {
        return false;
    }
    p.id_text = o.id;
    // Without --for the duration keeps its 0, which means until stopped; an explicit zero is
    // therefore refused.
    if (!o.duration.empty()) {
        int64_t ns = 0;
        if (!parse_duration(o.duration, ns) || ns <= 0) {
            error = fmt::format("--for '{}' is not a duration like 12s or 500ms", o.duration);
            return false;
        }
        p.duration = static_cast<double>(ns) / 1e9;
    }
    int64_t limit_ns = 0;
    if (!parse_duration(o.python_timeout, limit_ns) || limit_ns <= 0) {
        error = fmt::format("--python-timeout '{}' is not a duration like 10s", o.python_timeout);
        return false;
    }
    // The division drops fractions of a millisecond, so a limit of 500000 ns would become 0; the
    // lower bound keeps it at 1 ms.
    p.python_timeout = std::chrono::milliseconds(std::max<int64_t>(1, limit_ns / 1000000));
    for (const std::string& t : o.press) {
        double s = 0;
        if (!parse_seconds(t, s) || s < 0) {
            error = fmt::format("--press '{}' is not a time in seconds from start", t);
            return false;
        }
        p.presses.push_back(s);
    }
    std::sort(p.presses.begin(), p.presses.end());

    if (!load_module(p.module_path, p.module, error)) {
        return false;
    }
    if (!read_rows(rows_path_for(p.module_path), p.rows, error)) {
        return false;
    }
    p.button = p.rows.find(kButton);

    std::vector<std::string> names = o.trace;
    // An explicitly given trace list is used as it is, even when empty.
    if (!o.trace_given) {
        // The default set, as far as this module has it; a module without any of it shows all.
        for (const char* n : kDefaultTrace) {
            if (p.rows.find(n) != nullptr) {
                names.push_back(n);
            }
        }
        if (names.empty()) {
            for (const Row& row : p.rows.rows) {
                names.push_back(row.path);
            }
        }
    }
    for (const std::string& n : names) {
        const Row* row = p.rows.lookup(n, error);
        if (row == nullptr) {
            return false;
        }
        if (row->code >= TYPE_CODE_NONE) {
            error = fmt::format("variable '{}' cannot be traced", n);
            return false;
        }
        // Rows are compared by address, so two names that resolve to the same row are traced once.
        if (std::find(p.trace.begin(), p.trace.end(), row) == p.trace.end()) {
            p.trace.push_back(row);
        }
    }
    std::sort(p.trace.begin(), p.trace.end(),
              [](const Row* a, const Row* b) { return a->index < b->index; });
    for (const std::string& assignment : o.force) {
        Force f;
        if (!parse_assignment(p.rows, assignment, f.row, f.value, error)) {
            return false;
        }
        p.forces.push_back(std::move(f));
    }
    // A missing button matters only when presses were asked for.
    if (!p.presses.empty() && p.button == nullptr) {
        error = "--press needs a BUTTON variable, which this module does not have";
        return false;
    }
    if (!prepare_state_dir(o.state, error)) {
        return false;
    }
    p.state = fs::absolute(o.state, ec).string();
    p.state_given = o.state;
    if (!o.vcd.empty()) {
        p.vcd_path = fs::absolute(o.vcd, ec).string();
    }
    return true;
}

}  // namespace host
