// file_read.cpp - whole-file reads with bounded size and bounded retries.
#include "state/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace host {

namespace {

// Reads a whole regular file into memory under a size limit, riding out calls interrupted by
// signals. read_bounded() opens the file, checks its kind and then reads in blocks, with one
// Interruptions object counting across both open and read. read_text_file() wraps it for text and
// puts the caller's name for the file before the reason.
constexpr long kRetryPauseMs[kReadAttempts - 1] = {10, 30, 60};

void pause_ms(long ms) {
    // `ms` must stay below 1000, because tv_nsec has to be under one second. An interrupted sleep
    // resumes with the time left.
    timespec left{0, ms * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Counts the interruptions of one file's open and reads; true while another try is allowed,
// after the pause that belongs to it.
class Interruptions {
  public:
    bool retry() {
        // With kReadAttempts at 4, interruptions 1 to 3 pause 10, 30 and 60 ms, and the fourth
        // gives up before the table is indexed past its end.
        if (++count_ >= kReadAttempts) {
            return false;
        }
        pause_ms(kRetryPauseMs[count_ - 1]);
        return true;
    }
    std::string gave_up(const std::string& path) const {
        return fmt::format("cannot read {}: {} (interrupted {} times, given up)", path,
                           std::strerror(EINTR), count_);
    }

  private:
    int count_ = 0;
};

}  // namespace

bool read_bounded(const std::string& path, uint64_t limit, Bytes& bytes, std::string& error,
                  ReadFailure* failure) {
    Interruptions interrupted;
    ReadFailure ignored = ReadFailure::None;
    ReadFailure& why = failure != nullptr ? *failure : ignored;
    // Preset so that the exits below that set no reason of their own report CannotRead.
    why = ReadFailure::CannotRead;
    int fd = -1;
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the file type check
    // then refuses it.
    while ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) < 0) {
        if (errno != EINTR) {
            why = errno == ENOENT ? ReadFailure::Missing : ReadFailure::CannotRead;
            error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
            return false;
        }
        if (!interrupted.retry()) {
            error = interrupted.gave_up(path);
            return false;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = ReadFailure::NotAFile;
        error = fmt::format("{} is {}, not a file", path,
                            S_ISDIR(st.st_mode) ? "a directory" : "a device or pipe");
        return false;
    }
    bytes.clear();
    uint8_t buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            if (interrupted.retry()) {
                continue;
            }
            error = interrupted.gave_up(path);
            close(fd);
            return false;
        }
        if (n < 0) {
            // The message is built before close(), which may change errno.
            error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        // Checked after each block, so a file of exactly `limit` bytes passes and memory use
        // exceeds the limit by at most one buffer.
        if (bytes.size() > limit) {
            close(fd);
            error = fmt::format("{} is longer than {} bytes", path, limit);
            why = ReadFailure::TooLong;
            return false;
        }
    }
    close(fd);
    why = ReadFailure::None;
    return true;
}

bool read_text_file(const std::string& path, const std::string& what, uint64_t limit,
                    std::string& text, std::string& error) {
    Bytes bytes;
    std::string why;
    if (!read_bounded(path, limit, bytes, why)) {
        error = fmt::format("cannot read {}: {}", what, why);
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace host
