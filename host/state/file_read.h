// file_read.h - reading the host's input files (row list, Modbus map, retain files) whole, with
// a bound on their size and on the retries of interrupted calls.
//
// An open or read interrupted by a signal (EINTR) is tried again, as the module's restore tries
// a file that gave an I/O error: at most kReadAttempts times in all, with pauses of 10, 30 and
// 60 ms in between. A file whose every read is interrupted is given up with one reason, not
// retried for ever.
#ifndef METRONOME_HOST_FILE_READ_H
#define METRONOME_HOST_FILE_READ_H

#include <cstdint>
#include <string>

#include "module/values.h"

namespace host {

constexpr int kReadAttempts = 4;
// The largest row list or Modbus map read.
constexpr uint64_t kMaxInputFile = 16 * 1024 * 1024;

// Why a read failed.
enum class ReadFailure { None, Missing, CannotRead, NotAFile, TooLong };

// Reads a regular file of at most `limit` bytes. False with a one-line reason when it cannot be
// read (an open or read failed, interruptions retried as above), is not a regular file, or is
// longer; `failure`, when given, says which.
bool read_bounded(const std::string& path, uint64_t limit, Bytes& bytes, std::string& error,
                  ReadFailure* failure = nullptr);

// The same for a text file, its error in the caller's words: `what` names it ("the row list").
bool read_text_file(const std::string& path, const std::string& what, uint64_t limit,
                    std::string& text, std::string& error);

}  // namespace host

#endif  // METRONOME_HOST_FILE_READ_H
