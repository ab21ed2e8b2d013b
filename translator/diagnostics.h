// diagnostics.h - where a piece of source text is and what is wrong with it.
//
// Every phase reports into one Diagnostics list instead of stopping: the parser recovers at the
// next statement or declaration, the checks go on with the next name, so one run shows every
// error it can. A message reads "file:line:column: message", and the offending text is quoted
// in the message itself, so that a user finds it without the source at hand.
#ifndef METRONOME_TRANSLATOR_DIAGNOSTICS_H
#define METRONOME_TRANSLATOR_DIAGNOSTICS_H

#include <string>
#include <vector>

namespace st {

// A place in a source file: 1-based line and column (columns count bytes).
struct Location {
    int file = 0;  // index into Diagnostics::files
    int line = 1;
    int column = 1;
};

struct Diagnostic {
    Location where;
    std::string message;
};

class Diagnostics {
  public:
    // Registers a file name and returns its index for Location::file.
    int add_file(std::string name);
    const std::string& file_name(int file) const { return files_[file]; }

    void error(Location where, std::string message);
    bool has_errors() const { return !errors_.empty(); }
    const std::vector<Diagnostic>& errors() const { return errors_; }

    // "file:line:column: message", one line per error, in the order they were found.
    std::string format(const Diagnostic& d) const;
    std::string format_all() const;

  private:
    std::vector<std::string> files_;
    std::vector<Diagnostic> errors_;
};

}  // namespace st

#endif  // METRONOME_TRANSLATOR_DIAGNOSTICS_H
