// reliability_support.h - child processes and retained-value probes for the reliability suites.
//
// A test that kills the module must do it in a process of its own: each case forks a child that
// runs the module (and dies, or reports what it restored through a pipe), while the parent keeps
// a module that it never starts, so every child begins from the state of a fresh load. Fork is
// POSIX only; on Windows the suites that need it skip.
#ifndef METRONOME_RELIABILITY_SUPPORT_H
#define METRONOME_RELIABILITY_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "counter_program.h"

namespace reliability {

#define RELIABILITY_SKIP_WITHOUT_FORK() \
    do {                                \
    } while (0)
#ifdef _WIN32
#undef RELIABILITY_SKIP_WITHOUT_FORK
#define RELIABILITY_SKIP_WITHOUT_FORK() GTEST_SKIP() << "needs fork(): POSIX only"
#endif

// What a restarted module holds in its retained cells right after the restore.
struct Retained {
    IEC_UINT count = 0;
    bool consistent = false;  // TEXT and CHECK are the ones COUNT gives
    uint32_t warnings = 0;    // level-1 messages: "RETAIN memory invalid - defaults used"
};

inline Retained probe_retained() {
    Retained r;
    r.count = RES0__INSTANCE0.COUNT.value;
    r.consistent =
        counter_consistent(r.count, RES0__INSTANCE0.TEXT.value, RES0__INSTANCE0.CHECK.value);
    r.warnings = GetLogCount(1);
    return r;
}

inline std::string describe(const Retained& r) {
    return "count " + std::to_string(r.count) + (r.consistent ? "" : " (TEXT/CHECK do not match)") +
           ", " + std::to_string(r.warnings) + " warning(s)";
}

// Size of a file, or -1 when it does not exist.
inline long long file_size_or_missing(const char* name) {
    std::error_code ec;
    auto n = std::filesystem::file_size(name, ec);
    return ec ? -1 : static_cast<long long>(n);
}

#ifndef _WIN32

// Exit codes of the children, so that the parent can tell an intended death from anything else.
constexpr int kDiedAsPlanned = 71;
constexpr int kReported = 72;
constexpr int kSurvived = 73;

// One child's end: how it ended and the bytes it wrote into its pipe.
struct ChildEnd {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::vector<uint8_t> bytes;
};

// Reads a pipe until every writer has closed it.
inline std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

inline ChildEnd wait_child(pid_t pid, int read_fd) {
    ChildEnd end;
    end.bytes = drain(read_fd);
    close(read_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.exited = WIFEXITED(status);
    end.exit_code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

// Forks; the child runs body(write_fd) and then leaves with _exit(kSurvived) if body returned.
// The child never returns into the test framework and never runs exit handlers.
template <class Body>
pid_t start_child(Body body, int* read_fd) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    fflush(nullptr);  // nothing buffered in the parent is written twice
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(kSurvived);
    }
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
}

template <class Body>
ChildEnd run_child(Body body) {
    int fd = -1;
    pid_t pid = start_child(body, &fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return ChildEnd{};
    }
    return wait_child(pid, fd);
}

// Whole writes of small records into a pipe (atomic below PIPE_BUF).
template <class T>
void send(int fd, const T& record) {
    ssize_t n = write(fd, &record, sizeof record);
    (void)n;
}

template <class T>
std::vector<T> records_of(const std::vector<uint8_t>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    }
    return out;
}

#endif  // _WIN32

}  // namespace reliability

#endif  // METRONOME_RELIABILITY_SUPPORT_H
