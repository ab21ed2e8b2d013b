// recording_file.cpp - creating, flushing and closing a recording's file.
//
// A write error is kept until close, which reports it once: a recording that lost data must
// not end the run, but the run's exit status says the file is not whole.
#include "record/recording_file.h"

#include <fmt/format.h>

namespace host {

RecordingFile::~RecordingFile() {
    std::string ignored;
    close(ignored);
}

bool RecordingFile::create(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        error = fmt::format("cannot create {}", path);
        return false;
    }
    path_ = path;
    last_flush_ = std::chrono::steady_clock::now();
    return true;
}

void RecordingFile::flush_if_due() {
    auto now = std::chrono::steady_clock::now();
    if (file_ != nullptr && now - last_flush_ >= kFlushInterval) {
        std::fflush(file_);
        last_flush_ = now;
    }
}

bool RecordingFile::close(std::string& error) {
    if (file_ == nullptr) {
        return true;
    }
    bool ok = std::ferror(file_) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
        error = fmt::format("cannot write {}", path_);
    }
    return ok;
}

}  // namespace host
