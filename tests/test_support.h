// test_support.h - small fixtures shared by the suites.
#ifndef METRONOME_TEST_SUPPORT_H
#define METRONOME_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "reference_checks.h"
#ifdef CM_TEST_SEAM
#include "test_hooks.h"
#endif

#ifdef _WIN32
#include <process.h>
#define METRONOME_GETPID _getpid
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#define METRONOME_GETPID getpid
#endif

namespace testing_support {

// A module variable that the cycle thread writes (__tick, say), read the way a host must while
// the module runs: as one atomic load.
template <class T>
T read_shared(const volatile T& v) {
    return static_cast<T>(__atomic_load_n(&v, __ATOMIC_ACQUIRE));
}

// The cycle monitor's figures as a host reads them now; the read must succeed.
inline CycleStats stats_now() {
    CycleStats s{};
    EXPECT_EQ(GetCycleStats(&s), 0);
    return s;
}

#ifndef _WIN32
// The ids of this process's threads, as /proc lists them.
inline std::vector<int> task_ids() {
    std::vector<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                ids.push_back(std::atoi(e->d_name));
            }
        }
        closedir(d);
    }
    return ids;
}
#endif

// A retain file as the module must write it for this identity and value area size, or what
// is wrong with it (reference::retain_file_fault).
inline ::testing::AssertionResult whole_retain_file(const reference::Bytes& f,
                                                    const reference::Bytes& identity,
                                                    uint32_t data_size) {
    const std::string fault = reference::retain_file_fault(f, identity, data_size);
    if (!fault.empty()) {
        return ::testing::AssertionFailure() << fault;
    }
    return ::testing::AssertionSuccess();
}

// Polls pred every millisecond until it holds; false when it still does not after `limit`.
// For what another thread does in its own time (a cycle thread's ticks, a host thread's
// answers): generous limits, so that a loaded machine only makes the wait longer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fresh empty directory that the process works in while the object lives: the retain files
// are relative to the current directory, and tests run in parallel.
class ScopedWorkDir {
  public:
    ScopedWorkDir() {
        namespace fs = std::filesystem;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "t";
        for (char& c : name) {
            if (c == '/' || c == '\\') {
                c = '_';
            }
        }
        dir_ = fs::temp_directory_path() /
               ("metronome-" + name + "-" + std::to_string(METRONOME_GETPID()));
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_);
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~ScopedWorkDir() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};

#ifdef CM_TEST_SEAM
// White-box suites: a retain file once the module's writer has written every image the cycles
// handed it, as if the writer were as fast as the cycle.
inline reference::Bytes saved_file(const char* name) {
    wait_for_retain_writer();
    return reference::read_file(name);
}
#endif

}  // namespace testing_support

#endif  // METRONOME_TEST_SUPPORT_H
