// translate.h - the whole translation: sources in, application folder (or errors) out.
//
// Runs the phases in order, each on the one structure the last one handed over: every file is
// lexed and parsed into one Unit, the checks annotate it and settle the model, and the code
// generator writes the folder. Errors of any phase end the run before code is generated.
#ifndef METRONOME_TRANSLATOR_TRANSLATE_H
#define METRONOME_TRANSLATOR_TRANSLATE_H

#include <string>
#include <vector>

#include "codegen.h"
#include "diagnostics.h"

namespace st {

struct Source {
    std::string name;  // as shown in messages
    std::string text;
};

struct Translation {
    Diagnostics diags;
    Files files;  // empty when diags has errors
    bool ok() const { return !diags.has_errors(); }
};

// default_interval_ns: the one task's interval when the sources declare no CONFIGURATION.
Translation translate(const std::vector<Source>& sources, int64_t default_interval_ns = 100000000);

// Reads the files and translates them; a file that cannot be read is an error of its own.
Translation translate_files(const std::vector<std::string>& paths, int64_t default_interval_ns);

// Writes the folder, leaving files whose content is unchanged untouched (so a build does not
// recompile them); false with a message when a file cannot be written.
bool write_files(const Files& files, const std::string& dir, std::string& error);

// "100ms", "T#1s", "2s" -> nanoseconds; false when it is not a duration of whole milliseconds.
bool parse_interval(const std::string& text, int64_t& ns);

}  // namespace st

#endif  // METRONOME_TRANSLATOR_TRANSLATE_H
