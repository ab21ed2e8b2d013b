// vcd.h - recording traced variables as an IEEE 1364 value change dump.
//
// One signal per variable, nested in scopes by the dots of its path: BOOL as a 1-bit wire,
// integers as vectors of their width, TIME as a real number of seconds. Time 0 is the cycle
// stamp of the first snapshot; the time scale is 1 ms, the stamp's resolution. Variables that
// a VCD cannot hold (STRING, REAL) are named in a $comment and left out. The file is flushed
// as RecordingFile says, so a run that is killed leaves a dump readable up to then.
#ifndef METRONOME_HOST_VCD_H
#define METRONOME_HOST_VCD_H

#include <cstdio>
#include <string>
#include <vector>

#include "record/recording_file.h"
#include "module/rows.h"
#include "module/values.h"

namespace host {

class VcdWriter {
  public:
    VcdWriter() = default;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Creates the file and writes the header for these variables (in row order).
    bool open(const std::string& path, const std::vector<const Row*>& variables,
              std::string& error);

    // Records one snapshot taken at `time_ms` after the first; `layout` and `entries` are the
    // snapshot's rows and values. Variables missing from the snapshot keep their last value.
    // The first call writes the initial values ($dumpvars).
    void sample(int64_t time_ms, const std::vector<const Row*>& layout,
                const std::vector<Bytes>& entries);

    void flush_if_due() { out_.flush_if_due(); }

    // Finishes the file at `end_ms` after the first snapshot (the time the run stopped, so a
    // viewer shows the last values held until then; initial values as unknown if no snapshot
    // came); false on a write error.
    bool close(int64_t end_ms, std::string& error);

    bool is_open() const { return out_.is_open(); }

  private:
    struct Signal {
        const Row* row;
        std::string id;
        unsigned width;    // 0: a real (TIME in seconds)
        std::string last;  // last value written, in VCD notation
    };
    std::string encode(const Signal& s, const Bytes& value) const;
    static std::string unknown(const Signal& s);

    RecordingFile out_;
    std::FILE* file_ = nullptr;  // out_'s, while it is open
    std::vector<Signal> signals_;
    bool dumped_ = false;
    int64_t last_time_ = -1;
};

}  // namespace host

#endif  // METRONOME_HOST_VCD_H
