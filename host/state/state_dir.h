// state_dir.h - the state directory of a run: where the module keeps its retain files.
//
// A run holds an exclusive lock on the directory from before the module starts until after it
// has stopped, so two runs never save into the same files. Before starting, the retain files
// found there are read with the host's decoder: a file written whole for another program id or
// another layout of retained values would be replaced by the module's defaults, so the run is
// refused unless the user asks for the files to be moved aside.
#ifndef METRONOME_HOST_STATE_DIR_H
#define METRONOME_HOST_STATE_DIR_H

#include <string>
#include <vector>

#include "module/rows.h"
#include "module/values.h"

namespace host {

// The retain files the module names relative to its current directory.
inline constexpr const char* kRetainFile = "retain_buffer_file";
inline constexpr const char* kRetainBackup = "retain_buffer_file.bak";
// The file in the state directory whose lock a run holds.
inline constexpr const char* kLockFile = "metronome.lock";

// Creates the directory if needed and proves that files can be created in it.
bool prepare_state_dir(const std::string& dir, std::string& error);

// An exclusive lock on the state directory's lock file, held while the object lives (and
// released by the system however the process ends). The file also holds the holder's process
// id, for people.
class StateLock {
  public:
    StateLock() = default;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    ~StateLock();

    // False with "state directory S is in use by process N" when another run holds it.
    bool acquire(const std::string& dir, const std::string& shown_as, std::string& error);

  private:
    int fd_ = -1;
};

// Checks the retain files in `dir` against the row list and the program id. A file written
// whole for another id or another size of values refuses the run (with whose file it is and how
// to go on); damaged files are left to the module, which falls back to the backup or the
// defaults. With `discard`, every retain file present is first renamed aside with a time stamp,
// and `notes` says where each went.
bool check_retain_files(const std::string& dir, const std::string& shown_as, const RowList& rows,
                        bool rows_known, const Bytes& id, bool discard,
                        std::vector<std::string>& notes, std::string& error);

// Notices each completed save of the main retain file, through inotify on the state directory,
// without reading anything on the cycle's side: the module renames its new file to the main
// file's name (a module that writes the main file in place closes it instead).
class SaveWatch {
  public:
    SaveWatch() = default;
    SaveWatch(const SaveWatch&) = delete;
    SaveWatch& operator=(const SaveWatch&) = delete;
    ~SaveWatch();

    // False when the system cannot watch the directory (the run goes on without it).
    bool start(const std::string& dir);
    // The saves completed since the last call (0 when none); never waits.
    uint64_t poll();

  private:
    int fd_ = -1;
};

}  // namespace host

#endif  // METRONOME_HOST_STATE_DIR_H
