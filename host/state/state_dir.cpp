// state_dir.cpp - creating, locking and checking the state directory of a run.
//
// The lock is a record lock (fcntl) on the directory's lock file, held from before the module
// starts until the process ends, so a second run on the same directory is refused, with the
// holder's process id, instead of saving over the first one's files.
#include "state/state_dir.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "state/retain_file.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// Local time as YYYYMMDD-HHMMSS: the suffix of a retain file moved aside, sortable by name.
std::string time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Whose file it is, in the words of the refusal.
std::string owner_of(const RetainImage& im) {
    return fmt::format("program id {}, {} bytes of retained values",
                       im.identity.empty() ? std::string("(none)") : to_hex(im.identity),
                       im.data_size);
}

}  // namespace

bool prepare_state_dir(const std::string& dir, std::string& error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
        error = fmt::format("state directory {} cannot be created: {}", dir,
                            ec ? ec.message() : "not a directory");
        return false;
    }
    fs::path probe = fs::path(dir) / ".metronome-write-test";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (f == nullptr) {
        error = fmt::format("state directory {} is not writable: {}", dir, std::strerror(errno));
        return false;
    }
    std::fclose(f);
    fs::remove(probe, ec);
    return true;
}

StateLock::~StateLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool StateLock::acquire(const std::string& dir, const std::string& shown_as, std::string& error) {
    std::string path = (fs::path(dir) / kLockFile).string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = fmt::format("cannot open the lock file {}: {}", path, std::strerror(errno));
        return false;
    }
    // A record lock, because the system then names its holder (F_GETLK), where a process id
    // written into the file could still be the previous holder's. The process holds it until
    // it ends, however it ends; it opens the file nowhere else, which would drop the lock.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (int attempt = 0; fcntl(fd, F_SETLK, &whole) != 0; ++attempt) {
        int why = errno;
        struct flock holder = whole;
        if ((why != EACCES && why != EAGAIN) || fcntl(fd, F_GETLK, &holder) != 0) {
            error = fmt::format("cannot lock {}: {}", path, std::strerror(why));
            close(fd);
            return false;
        }
        if (holder.l_type != F_UNLCK || attempt == 3) {
            close(fd);
            error = holder.l_type != F_UNLCK
                        ? fmt::format("state directory {} is in use by process {}", shown_as,
                                      holder.l_pid)
                        : fmt::format("state directory {} is in use by another process", shown_as);
            return false;
        }
        // The holder let go between the two calls: try again.
    }
    std::string pid = fmt::format("{}\n", getpid());
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = fmt::format("cannot write the lock file {}: {}", path, std::strerror(errno));
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool check_retain_files(const std::string& dir, const std::string& shown_as, const RowList& rows,
                        bool rows_known, const Bytes& id, bool discard,
                        std::vector<std::string>& notes, std::string& error) {
    const uint32_t expected = retained_size(rows);
    for (const char* name : {kRetainFile, kRetainBackup}) {
        fs::path path = fs::path(dir) / name;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            continue;
        }
        if (discard) {
            std::string stamp = time_stamp();
            fs::path aside = fs::path(dir) / fmt::format("{}.discarded-{}", name, stamp);
            for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
                aside = fs::path(dir) / fmt::format("{}.discarded-{}-{}", name, stamp, n);
            }
            fs::rename(path, aside, ec);
            if (ec) {
                error = fmt::format("cannot move {} aside: {}", path.string(), ec.message());
                return false;
            }
            notes.push_back(fmt::format("moved {} aside to {}",
                                        (fs::path(shown_as) / name).string(),
                                        (fs::path(shown_as) / aside.filename()).string()));
            continue;
        }
        Bytes bytes;
        std::string unreadable;
        ReadFailure failure = ReadFailure::None;
        if (!read_retain_file(path.string(), rows, bytes, unreadable, &failure)) {
            // Not a file the module could have written whole, or one that cannot be read now:
            // the module falls back as it does for any damaged or unreadable file. A read that
            // failed is said, since the module's own restore will meet it too.
            if (failure == ReadFailure::CannotRead) {
                notes.push_back(fmt::format("{}; left to the module's restore", unreadable));
            }
            continue;
        }
        RetainImage im = decode_retain(bytes);
        if (!im.intact()) {
            continue;
        }
        bool other_id = im.identity != id;
        bool other_layout = rows_known && im.data_size != expected;
        if (!other_id && !other_layout) {
            continue;
        }
        std::string how = other_id ? fmt::format("start with --id {}, ", to_hex(im.identity)) : "";
        error = fmt::format(
            "state directory {} holds the retain file {} of another program ({}; this one is "
            "{}, {} bytes): {}choose another --state, or give --discard-retain to move the "
            "files aside and start from the initial values",
            shown_as, name, owner_of(im), to_hex(id), expected, how);
        return false;
    }
    return true;
}

SaveWatch::~SaveWatch() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool SaveWatch::start(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    if (inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

// A completed save is the retain file closed after writing or renamed into place; inotify
// reports both without the host reading the file. Other files of the directory (the journal,
// the backup) are not saves.
uint64_t SaveWatch::poll() {
    uint64_t saves = 0;
    if (fd_ < 0) {
        return 0;
    }
    alignas(inotify_event) char buf[4096];
    while (true) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            return saves;
        }
        for (ssize_t pos = 0; pos < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + pos);
            if (e->len > 0 && std::strcmp(e->name, kRetainFile) == 0) {
                ++saves;
            }
            pos += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

}  // namespace host
