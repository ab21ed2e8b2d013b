// journal_lines.h - `metronome run` as a service: plain lines with syslog priority prefixes.
//
// Under a service manager the program's standard output and error go to the journal, which
// reads a leading "<N>" (N the syslog priority, 0-7) as the line's priority and strips it. In
// service mode both streams are replaced by line streams that put the prefix before each line:
// the module's log messages at their level's priority, value changes at debug, the rest of
// standard output at info and standard error at err. A line that already starts with a prefix
// keeps it.
#ifndef METRONOME_HOST_SERVICE_JOURNAL_LINES_H
#define METRONOME_HOST_SERVICE_JOURNAL_LINES_H

#include <string_view>

namespace host {

// Syslog priorities the lines use.
inline constexpr int kPriorityCritical = 2;
inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;
inline constexpr int kPriorityDebug = 7;

// The priority of one line (without its newline) written to standard output, or to standard
// error when `error_stream`; -1 when the line already starts with a priority prefix.
int journal_priority(std::string_view line, bool error_stream);

// True when the journal reads standard output or standard error: JOURNAL_STREAM, which the
// service manager sets, names the device and inode of one of them.
bool journal_attached();

// Replaces stdout and stderr with line streams to the same descriptors that prefix every line.
// Returns false (and leaves both as they were) when a stream cannot be made.
bool use_journal_lines();

}  // namespace host

#endif  // METRONOME_HOST_SERVICE_JOURNAL_LINES_H
