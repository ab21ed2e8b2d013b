// process_stop.h - stopping a whole process with SIGSTOP for a measured while, as an outside
// observer does it (Linux).
//
// A stop takes effect only once a thread of the process runs to take the signal, which on a
// loaded machine can take milliseconds, and a cycle thread keeps cycling meanwhile. So the hold
// is timed from the moment every thread of the target shows as stopped in /proc, by a helper
// process (SCHED_FIFO where permitted, so that load cannot stretch the hold), which also makes
// it possible to stop the calling process itself.
#ifndef METRONOME_PROCESS_STOP_H
#define METRONOME_PROCESS_STOP_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// True when the thread whose stat file is at `path` is stopped (or gone). Only
// async-signal-safe calls: it runs in the child of a threaded process.
inline bool thread_stopped(const char* path) {
    char buf[512];
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return true;
    }
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        return true;
    }
    // "<tid> (<name>) <state> ...": the state follows the last ')'.
    ssize_t i = n - 1;
    while (i > 0 && buf[i] != ')') {
        --i;
    }
    return i + 2 < n && (buf[i + 2] == 'T' || buf[i + 2] == 't');
}

// Stops `target` (any process of ours, this one included), holds it stopped for `hold` and
// continues it. Returns how long it was held, in ns of CLOCK_MONOTONIC (the module's clock):
// from the moment all its threads were stopped to just before SIGCONT. -1 on failure.
inline int64_t stop_process_for(pid_t target, std::chrono::milliseconds hold) {
    std::vector<std::string> stat_files;
    std::error_code ec;
    const std::string task_dir = "/proc/" + std::to_string(target) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task_dir, ec)) {
        stat_files.push_back(task_dir + "/" + entry.path().filename().string() + "/stat");
    }
    std::vector<const char*> paths;
    for (const std::string& f : stat_files) {
        paths.push_back(f.c_str());
    }
    int fds[2];
    if (paths.empty() || pipe(fds) != 0) {
        return -1;
    }
    const pid_t helper = fork();
    if (helper == 0) {
        sched_param fifo{};
        fifo.sched_priority = 30;
        sched_setscheduler(0, SCHED_FIFO, &fifo);
        kill(target, SIGSTOP);
        const timespec poll_step{0, 100000};
        for (int round = 0; round < 50000; ++round) {
            bool all = true;
            for (const char* path : paths) {
                all = all && thread_stopped(path);
            }
            if (all) {
                break;
            }
            nanosleep(&poll_step, nullptr);
        }
        timespec a{}, b{};
        const timespec pause{static_cast<time_t>(hold.count() / 1000),
                             static_cast<long>(hold.count() % 1000) * 1000000L};
        clock_gettime(CLOCK_MONOTONIC, &a);
        nanosleep(&pause, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &b);
        kill(target, SIGCONT);
        const int64_t held = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
        ssize_t ignored = write(fds[1], &held, sizeof held);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    int64_t held = -1;
    if (helper > 0) {
        int status = 0;
        while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
        if (read(fds[0], &held, sizeof held) != sizeof held) {
            held = -1;
        }
    }
    close(fds[0]);
    return held;
}

}  // namespace testing_support

#endif  // METRONOME_PROCESS_STOP_H
