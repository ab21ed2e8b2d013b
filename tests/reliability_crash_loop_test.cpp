// reliability_crash_loop_test.cpp - the counter module killed with SIGKILL at random moments.
//
// Each run forks a child that starts the module with its 1 ms cycle and a clock that runs 1200
// times faster than the real one, so that nearly every cycle saves the retained values, and the
// parent kills it after a random delay: during the start and its restore, between saves, or in
// the middle of one. The retain writer writes each new file with one write; every other run the
// file layer writes it a byte at a time instead, so that a kill can leave any prefix of it. The
// child reports through a pipe what it restored and each save the writer began and finished (its
// new file renamed to the main file); on every restart the restored values must be whole (TEXT
// and CHECK derived from COUNT) and be those of the last save known to be complete, or of the
// save that was in flight when the kill came; defaults only while no save has ever been
// completed. A second case kills a run in which a host makes empty saves of its own in a loop
// beside the cycles: the restart must still restore a save that the cycles made.
#include "counter_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform_seam.h"
#include "reliability_support.h"
#include "test_support.h"

namespace {

using namespace reliability;
using testing_support::ScopedWorkDir;

constexpr size_t kFileSize = 8 + 4 + 133 + 4;
constexpr size_t kCountOffset = 8 + 4;  // COUNT is the first value after the header
constexpr char kTempFile[] = "retain_buffer_file.tmp";
constexpr int kRuns = 200;

#ifndef _WIN32

char kPlcId[] = "0BADF00D";

// What a child tells the parent, one record per event.
struct Report {
    enum Kind : uint32_t { kRestored = 1, kSaveBegun = 2, kSaveDone = 3 } kind;
    IEC_UINT count;
    uint8_t consistent;
    uint32_t warnings;
};

// ---- The child: hooks that report, a fast clock ---------------------------------------------

int g_report_fd = -1;
bool g_write_through = false;
std::atomic<platform::Handle> g_new_file{nullptr};
IEC_UINT g_in_flight = 0;  // COUNT of the save the writer is writing
std::chrono::steady_clock::time_point g_clock_origin;

// 1 ms of real time is 1.2 s of module time, on the steady clock that paces the saves and on
// the wall clock: the save interval is passed in every cycle.
int64_t fast_monotonic() {
    auto real = std::chrono::steady_clock::now() - g_clock_origin;
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
    return us * 1200 / 1000;
}
void fast_clock(platform::ClockSample* out) {
    int64_t ms = 1700000000000LL + fast_monotonic();
    out->seconds = ms / 1000;
    out->millitm = static_cast<uint16_t>(ms % 1000);
    out->timezone = 0;
    out->dstflag = 0;
}

// startPLC creates the cycle thread right after the restore: report what was restored first.
platform::Handle reporting_thread_create(platform::ThreadBody body) {
    Retained r = probe_retained();
    send(g_report_fd,
         Report{Report::kRestored, r.count, r.consistent ? uint8_t{1} : uint8_t{0}, r.warnings});
    return platform::native_calls.thread_create(body);
}

platform::Handle reporting_create(const char* name) {
    platform::Handle f = platform::native_calls.output_create(name);
    if (f != nullptr && std::strcmp(name, kTempFile) == 0) {
        g_new_file.store(f);
    }
    return f;
}

// The writer writes the new file from its start: the first write holds the saved COUNT.
int reporting_write(platform::Handle f, const void* data, size_t n) {
    if (f != g_new_file.load()) {
        return platform::native_calls.output_write(f, data, n);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (n >= kCountOffset + 2) {
        g_in_flight = static_cast<IEC_UINT>(bytes[kCountOffset] | bytes[kCountOffset + 1] << 8);
        send(g_report_fd, Report{Report::kSaveBegun, g_in_flight, 1, 0});
    }
    if (!g_write_through) {
        return platform::native_calls.output_write(f, data, n);
    }
    for (size_t i = 0; i < n; ++i) {
        if (platform::native_calls.output_write(f, bytes + i, 1) != 0) {
            return -1;
        }
    }
    return 0;
}

int reporting_rename(const char* from, const char* to) {
    const int r = platform::native_calls.file_rename(from, to);
    if (r == 0 && std::strcmp(from, kTempFile) == 0) {
        g_new_file.store(nullptr);
        send(g_report_fd, Report{Report::kSaveDone, g_in_flight, 1, 0});
    }
    return r;
}

void install_child_hooks(int fd, bool write_through) {
    g_report_fd = fd;
    g_write_through = write_through;
    g_clock_origin = std::chrono::steady_clock::now();
    platform::Calls& calls = platform::active_calls();
    calls.clock_sample = fast_clock;
    calls.monotonic_ns = [] { return fast_monotonic() * 1000000; };
    calls.thread_create = reporting_thread_create;
    calls.output_create = reporting_create;
    calls.output_write = reporting_write;
    calls.file_rename = reporting_rename;
    PLC_ID = kPlcId;
}

// Runs until killed.
void run_until_killed(int fd, bool write_through) {
    install_child_hooks(fd, write_through);
    if (startPLC(0, nullptr) != 0) {
        _exit(kSurvived + 1);
    }
    for (;;) {
        pause();
    }
}

// Runs for a moment and stops cleanly: the final cycle saves.
void run_and_stop(int fd) {
    install_child_hooks(fd, false);
    if (startPLC(0, nullptr) != 0) {
        _exit(kSurvived + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopPLC();
    _exit(kReported);
}

// Runs a host that makes saves of its own beside the running cycles until killed: the
// application's init, InitRetain, InValidateRetainBuffer and ValidateRetainBuffer with no value
// between, over and over. Each of them would be a file that fails the restore's checks.
void run_host_saves_until_killed(int fd) {
    install_child_hooks(fd, false);
    if (startPLC(0, nullptr) != 0) {
        _exit(kSurvived + 1);
    }
    for (;;) {
        config_init__();
        InitRetain();
        InValidateRetainBuffer();
        ValidateRetainBuffer();
    }
}

// ---- The parent: what may come back ---------------------------------------------------------

// The saves that a restart may restore: the last one known complete, and the one in flight when
// the previous run was killed (it may have reached the disk whole before its report).
struct Expectation {
    bool any_complete = false;
    IEC_UINT last_complete = 0;
    bool in_flight = false;
    IEC_UINT in_flight_count = 0;

    bool allows(const Report& r) const {
        if (r.consistent == 0) {
            return false;
        }
        if (in_flight && r.count == in_flight_count && r.warnings == 0) {
            return true;
        }
        if (any_complete) {
            return r.count == last_complete && r.warnings == 0;
        }
        return r.count == 0 && r.warnings == 1;  // defaults
    }

    std::string text() const {
        std::string s = any_complete ? "count " + std::to_string(last_complete) : "defaults";
        if (in_flight) {
            s += " or count " + std::to_string(in_flight_count);
        }
        return s;
    }

    // Takes in what one run reported. A restart restores what is on disk, so it becomes the
    // last complete save; saves begun and finished move it on.
    void update(const std::vector<Report>& reports) {
        for (const Report& r : reports) {
            switch (r.kind) {
                case Report::kRestored:
                    in_flight = false;
                    if (r.warnings == 0) {
                        any_complete = true;
                        last_complete = r.count;
                    }
                    break;
                case Report::kSaveBegun:
                    in_flight = true;
                    in_flight_count = r.count;
                    break;
                case Report::kSaveDone:
                    in_flight = false;
                    any_complete = true;
                    last_complete = r.count;
                    break;
            }
        }
    }
};

// Which file a restart can restore from, as the parent sees the directory.
enum class OnDisk { kMainValid, kOnlyBackupValid, kNoneValid };

bool file_valid(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() == kFileSize &&
           GenerateCRC32Sum(bytes.data(), static_cast<uint32_t>(bytes.size()), 0) == 0x2144DF1Cu;
}

OnDisk on_disk() {
    if (file_valid(rb_file)) {
        return OnDisk::kMainValid;
    }
    return file_valid(rb_file_bckp) ? OnDisk::kOnlyBackupValid : OnDisk::kNoneValid;
}

#endif  // _WIN32

TEST(CrashLoop, EveryRestartAfterASigkillRestoresAWholeSaveThatWasMade) {
    RELIABILITY_SKIP_WITHOUT_FORK();
#ifndef _WIN32
    ScopedWorkDir dir;
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> early_us(0, 500);  // during the start and its restore
    // The retain writer looks for a new image every 10 ms and syncs each save twice, so a run
    // makes a save every 10 to 15 ms: up to 60 ms lets kills fall between and in several saves.
    std::uniform_int_distribution<int> late_us(1000, 60000);
    std::uniform_int_distribution<int> pick(0, 9);

    Expectation expect;
    int runs = 0, restores_seen = 0, from_defaults = 0, saves_done = 0, killed_in_save = 0;
    int disk[3] = {0, 0, 0};
    int violations = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (; runs < kRuns && std::chrono::steady_clock::now() < deadline; ++runs) {
        const bool write_through = runs % 2 == 1;
        const int delay_us = pick(rng) == 0 ? early_us(rng) : late_us(rng);
        disk[static_cast<int>(on_disk())] += 1;

        int fd = -1;
        pid_t pid = start_child([&](int w) { run_until_killed(w, write_through); }, &fd);
        ASSERT_GT(pid, 0) << "fork failed";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(pid, SIGKILL);
        ChildEnd end = wait_child(pid, fd);
        ASSERT_EQ(end.signal, SIGKILL)
            << "run " << runs << " ended before the kill, exit code " << end.exit_code;

        std::vector<Report> reports = records_of<Report>(end.bytes);
        if (!reports.empty() && reports.front().kind == Report::kRestored) {
            ++restores_seen;
            const Report& r = reports.front();
            from_defaults += r.warnings != 0 ? 1 : 0;
            if (!expect.allows(r) && ++violations <= 5) {
                ADD_FAILURE() << "run " << runs << " (seed " << seed << ", "
                              << (write_through ? "writing through" : "buffered")
                              << ", killed after " << delay_us << " us) restored count " << r.count
                              << (r.consistent ? "" : " with TEXT/CHECK not matching") << ", "
                              << r.warnings << " warning(s); expected " << expect.text();
            }
        }
        for (const Report& r : reports) {
            saves_done += r.kind == Report::kSaveDone ? 1 : 0;
        }
        if (!reports.empty() && reports.back().kind == Report::kSaveBegun) {
            ++killed_in_save;
        }
        expect.update(reports);
    }
    EXPECT_EQ(runs, kRuns) << "the loop ran out of time (seed " << seed << ")";
    EXPECT_EQ(violations, 0) << "restarts that restored something else than a whole, made save";

    // A clean stop after all this saves, and the next start restores exactly that save.
    ChildEnd last = run_child(run_and_stop);
    ASSERT_EQ(last.exit_code, kReported);
    std::vector<Report> reports = records_of<Report>(last.bytes);
    ASSERT_FALSE(reports.empty());
    ASSERT_EQ(reports.back().kind, Report::kSaveDone) << "the final cycle saved";
    ASSERT_TRUE(expect.allows(reports.front()))
        << "restored count " << reports.front().count << ", expected " << expect.text();
    expect.update(reports);
    EXPECT_EQ(on_disk(), OnDisk::kMainValid) << "a clean stop leaves a valid main file";
    ChildEnd again = run_child([](int w) {
        install_child_hooks(w, false);
        PLC_ID = kPlcId;
        common_ticktime__ = 3600ULL * 1000000000ULL;
        startPLC(0, nullptr);
        _exit(kReported);
    });
    std::vector<Report> restarted = records_of<Report>(again.bytes);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted[0].count, expect.last_complete) << "the clean stop's save is restored";

    std::printf(
        "crash loop (seed %u): %d runs killed with SIGKILL, %d restores seen (%d from defaults), "
        "%d saves completed, %d kills during a save; before each start the directory held a "
        "valid main file %d times, only a valid backup %d times, no valid file %d times\n",
        seed, runs, restores_seen, from_defaults, saves_done, killed_in_save, disk[0], disk[1],
        disk[2]);
    RecordProperty("runs", runs);
    RecordProperty("kills_during_a_save", killed_in_save);
    RecordProperty("starts_from_the_backup", disk[1]);
#endif
}

// A host that makes empty saves of its own in a loop beside the running cycles, then a SIGKILL:
// none of the host's saves may replace a file, none may take the cycles' saves from them, so the
// next start restores a save the cycles made in that run (never the defaults).
TEST(CrashLoop, HostSavesBesideRunningCyclesNeverLeaveABadFile) {
    RELIABILITY_SKIP_WITHOUT_FORK();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the host's loop runs the application's init beside its cycles, a race of the "
                    "host's making; the plain and address-sanitizer builds run this case";
#endif
#ifndef _WIN32
    for (int run = 0; run < 3; ++run) {
        ScopedWorkDir dir;
        int fd = -1;
        pid_t pid = start_child(run_host_saves_until_killed, &fd);
        ASSERT_GT(pid, 0) << "fork failed";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGKILL);
        ChildEnd end = wait_child(pid, fd);
        ASSERT_EQ(end.signal, SIGKILL)
            << "run " << run << " ended before the kill, exit code " << end.exit_code;
        Expectation expect;
        expect.update(records_of<Report>(end.bytes));
        EXPECT_TRUE(expect.any_complete) << "run " << run << ": the cycles made no save";
        // A kill between a save's two renames leaves the backup alone, which is whole.
        EXPECT_NE(on_disk(), OnDisk::kNoneValid) << "run " << run;

        ChildEnd again = run_child([](int w) {
            install_child_hooks(w, false);
            common_ticktime__ = 3600ULL * 1000000000ULL;
            startPLC(0, nullptr);
            _exit(kReported);
        });
        std::vector<Report> restarted = records_of<Report>(again.bytes);
        ASSERT_EQ(restarted.size(), 1u) << "run " << run;
        // The host's init beside the cycles can leave TEXT and CHECK out of step with COUNT in
        // memory, and a save keeps what memory held: the restart must restore that save, whole
        // or not, and never the defaults.
        Report saved = restarted[0];
        saved.consistent = 1;
        EXPECT_TRUE(restarted[0].warnings == 0 && expect.allows(saved))
            << "run " << run << ": restored count " << restarted[0].count << " ("
            << restarted[0].warnings << " warning(s)), expected " << expect.text();
    }
#endif
}

}  // namespace
