// csv_log.h - recording traced variables as comma-separated values, one line per snapshot.
//
// The first line names the columns: t (seconds since the run started, from the cycle stamp),
// tick, then one column per variable in the order traced. BOOL is 0 or 1, integers and REALs
// are numbers, TIME a number of seconds, STRING its text (quoted as CSV quotes). A variable
// missing from a snapshot leaves its field empty. Flushed as RecordingFile says.
#ifndef METRONOME_HOST_CSV_LOG_H
#define METRONOME_HOST_CSV_LOG_H

#include <string>
#include <vector>

#include "session/debug_thread.h"
#include "record/recording_file.h"
#include "module/rows.h"

namespace host {

class CsvLog {
  public:
    CsvLog() = default;
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    bool open(const std::string& path, const std::vector<const Row*>& columns, std::string& error);
    void sample(double t, const Snapshot& snapshot);
    void flush_if_due() { out_.flush_if_due(); }
    bool close(std::string& error) { return out_.close(error); }
    bool is_open() const { return out_.is_open(); }

  private:
    RecordingFile out_;
    std::vector<const Row*> columns_;
};

// One CSV field for a value (quoted when it holds a comma, a quote or a line break).
std::string csv_field(const Row& row, const Bytes& value);

}  // namespace host

#endif  // METRONOME_HOST_CSV_LOG_H
