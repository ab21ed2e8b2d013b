// main.cpp - metronome-translate: Structured Text sources to an application folder.
//
//   metronome-translate [-o DIR] [--interval 100ms] SOURCE.st...
//
// Writes the folder (default: the first source's stem) that add_control_module() builds into a
// module. Errors go to the standard error stream, one "file:line:column: message" per line, and
// the exit status is 2; 1 for a usage or output error; 0 when the folder is written.
#include <cstdio>
#include <string>
#include <vector>

#include "translate.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: metronome-translate [-o DIR] [--interval 100ms] SOURCE.st...\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    int64_t interval = 100000000;
    std::vector<std::string> sources;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-o" || a == "--output") && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--interval" && i + 1 < argc) {
            if (!st::parse_interval(argv[++i], interval)) {
                std::fprintf(stderr,
                             "metronome-translate: --interval %s is not a duration of "
                             "whole milliseconds\n",
                             argv[i]);
                return 1;
            }
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            sources.push_back(a);
        }
    }
    if (sources.empty()) {
        return usage();
    }
    if (out.empty()) {
        const std::string& first = sources[0];
        std::string base = first.substr(first.find_last_of('/') + 1);
        out = base.substr(0, base.find('.'));
    }
    st::Translation t = st::translate_files(sources, interval);
    if (!t.ok()) {
        std::fputs(t.diags.format_all().c_str(), stderr);
        return 2;
    }
    std::string error;
    if (!st::write_files(t.files, out, error)) {
        std::fprintf(stderr, "metronome-translate: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
