// recording_file.h - the file of a recording (--vcd, --csv): created at the start, flushed at
// least every kFlushInterval so that a killed run leaves it readable up to then, and closed
// with any write error reported.
#ifndef METRONOME_HOST_RECORDING_FILE_H
#define METRONOME_HOST_RECORDING_FILE_H

#include <chrono>
#include <cstdio>
#include <string>

namespace host {

class RecordingFile {
  public:
    RecordingFile() = default;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    static constexpr std::chrono::milliseconds kFlushInterval{100};

    // Creates (or replaces) the file; false with "cannot create <path>".
    bool create(const std::string& path, std::string& error);
    std::FILE* get() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    // Writes what is buffered when kFlushInterval has passed since the last time.
    void flush_if_due();
    // False with "cannot write <path>" when any write failed.
    bool close(std::string& error);

  private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::chrono::steady_clock::time_point last_flush_{};
};

}  // namespace host

#endif  // METRONOME_HOST_RECORDING_FILE_H
