// reliability_interrupted_save_test.cpp - a retain save cut short at every point, then a restart.
//
// A child process runs the counter module with a file layer that lets the save in progress reach
// the disk byte by byte and kills the process (_exit: no close, no CRC) once k bytes are there,
// or right after the main file was renamed to the backup. A fresh child then starts the module
// and reports what it restored. Whatever k, the restored values must be exactly those of the
// last complete save, from the main file or the backup, never a mixture and never garbage;
// defaults (with the level-1 warning) only when no complete save exists.
#include "counter_program.h"
// The program header comes first: it selects the counter program in the public header.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_seam.h"
#include "reliability_support.h"
#include "test_support.h"

namespace {

using namespace reliability;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;

// 8 bytes of sizes, 4 identity bytes, COUNT 2 + TEXT 127 + CHECK 4, the CRC 4.
constexpr long long kFileSize = 8 + 4 + 133 + 4;

// Where the save in progress is cut.
struct Cut {
    bool after_rename;  // right after the main file became the backup, before the new one exists
    long long bytes;    // else: once this many bytes of the new main file have reached the disk
};

#ifndef _WIN32

char kPlcId[] = "C0FFEE42";

std::string describe(const Cut& c) {
    static_assert(kFileSize == 149, "the cut points below follow this layout");
    return c.after_rename
               ? std::string("right after the rename")
               : "after byte " + std::to_string(c.bytes) + " of " + std::to_string(kFileSize);
}

// ---- The cutting file layer (children only) ---------------------------------------------------

FILE* g_main_writer = nullptr;  // the main file being written by the current save
long long g_written = 0;
Cut g_cut{false, -1};  // bytes -1 and no rename: not armed

FILE* cutting_open(const char* name, const char* mode) {
    const bool creating_main = mode[0] == 'w' && std::strcmp(name, rb_file) == 0;
    if (creating_main && g_cut.after_rename) {
        _exit(kDiedAsPlanned);  // a save that renames nothing: the same moment, before the file
    }
    FILE* f = platform::native_calls.file_open(name, mode);
    if (f != nullptr && creating_main) {
        g_main_writer = f;
        g_written = 0;
        if (!g_cut.after_rename && g_cut.bytes == 0) {
            _exit(kDiedAsPlanned);  // created and truncated, nothing written
        }
    }
    return f;
}

// Armed, every write of the save goes to the disk at once, and the process dies as soon as the
// cut is reached: the file then holds exactly the first k bytes of the save.
size_t cutting_write(const void* data, size_t n, FILE* f) {
    if (f != g_main_writer || g_cut.after_rename || g_cut.bytes < 0) {
        return platform::native_calls.file_write(data, n, f);
    }
    long long room = g_cut.bytes - g_written;
    size_t now = static_cast<long long>(n) < room ? n : static_cast<size_t>(room);
    size_t done = platform::native_calls.file_write(data, now, f);
    platform::native_calls.file_flush(f);
    g_written += static_cast<long long>(done);
    if (g_written >= g_cut.bytes) {
        _exit(kDiedAsPlanned);
    }
    return done;
}

int cutting_rename(const char* from, const char* to) {
    int r = platform::native_calls.file_rename(from, to);
    if (g_cut.after_rename) {
        _exit(kDiedAsPlanned);
    }
    return r;
}

// Starts the module with no cycle of its own (the test runs them) and the retain identity.
void start_by_hand() {
    PLC_ID = kPlcId;
    common_ticktime__ = 3600ULL * 1000000000ULL;
    if (startPLC(0, nullptr) != 0) {
        _exit(kSurvived + 1);
    }
}

// One cycle that saves: the clock moves on by more than the save interval first.
void saving_cycle() {
    FakeClock::advance(1500);
    PLC_timer_notify();
}

// Child: start (restoring whatever is on disk), complete `complete_saves` saves, then cut the
// next one. Returns only if the cut was never reached.
void save_then_cut(int complete_saves, Cut cut) {
    platform::Calls& calls = platform::active_calls();
    FakeClock::install(calls);
    calls.file_open = cutting_open;
    calls.file_write = cutting_write;
    calls.file_rename = cutting_rename;
    start_by_hand();
    for (int i = 0; i < complete_saves; ++i) {
        saving_cycle();
    }
    g_cut = cut;
    saving_cycle();
}

// Child: start with the native file layer and report the restored values.
void restart_and_report(int fd) {
    start_by_hand();
    send(fd, probe_retained());
    _exit(kReported);
}

std::vector<Cut> every_cut() {
    std::vector<Cut> cuts{{true, 0}};
    for (long long k = 0; k <= kFileSize; ++k) {
        cuts.push_back({false, k});
    }
    return cuts;
}

void remove_retain_files() {
    std::remove(rb_file);
    std::remove(rb_file_bckp);
}

// Runs the child that dies and checks that it died where it was told to: the main file then
// holds the first k bytes of the save, or, cut at the rename, is as the rename left it
// (renamed_main_size: -1 when it was renamed away or never existed).
::testing::AssertionResult die_at(int complete_saves, const Cut& cut,
                                  long long renamed_main_size = -1) {
    ChildEnd end = run_child([&](int) { save_then_cut(complete_saves, cut); });
    if (!end.exited || end.exit_code != kDiedAsPlanned) {
        return ::testing::AssertionFailure()
               << "the child cut " << describe(cut) << " ended with exit code " << end.exit_code
               << " / signal " << end.signal << ", expected its planned death";
    }
    long long main_size = file_size_or_missing(rb_file);
    long long expected = cut.after_rename ? renamed_main_size : cut.bytes;
    if (main_size != expected) {
        return ::testing::AssertionFailure()
               << "cut " << describe(cut) << ": the main file holds " << main_size
               << " bytes (-1: missing), expected " << expected;
    }
    return ::testing::AssertionSuccess();
}

// Restarts in a fresh child and compares with the last complete save (0: none).
::testing::AssertionResult restores(IEC_UINT last_complete) {
    ChildEnd end = run_child(restart_and_report);
    std::vector<Retained> got = records_of<Retained>(end.bytes);
    if (!end.exited || end.exit_code != kReported || got.size() != 1) {
        return ::testing::AssertionFailure() << "the restarted child ended with exit code "
                                             << end.exit_code << " / signal " << end.signal;
    }
    const Retained& r = got[0];
    const uint32_t warnings = last_complete == 0 ? 1 : 0;
    if (r.count != last_complete || !r.consistent || r.warnings != warnings) {
        return ::testing::AssertionFailure()
               << "restored " << reliability::describe(r) << "; expected count " << last_complete
               << " with TEXT/CHECK matching and " << warnings << " warning(s)";
    }
    return ::testing::AssertionSuccess();
}

#endif  // _WIN32

// ---- One interrupted save ---------------------------------------------------------------------

// The parameter is the number of saves completed before the one that is cut: 0 (the first save
// of a fresh directory: no file to fall back to), 1 (the backup does not exist yet when the main
// file is renamed) and 2 (both files exist).
class InterruptedSave : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedSave, RestartRestoresTheLastCompleteSaveWhereverTheSaveWasCut) {
    RELIABILITY_SKIP_WITHOUT_FORK();
#ifndef _WIN32
    ScopedWorkDir dir;
    const int before = GetParam();
    int failures = 0;
    for (const Cut& cut : every_cut()) {
        remove_retain_files();
        ASSERT_TRUE(die_at(before, cut));
        // The cut save is complete only when every byte, its CRC included, reached the disk.
        const bool complete = !cut.after_rename && cut.bytes == kFileSize;
        const IEC_UINT last_complete = static_cast<IEC_UINT>(complete ? before + 1 : before);
        ::testing::AssertionResult r = restores(last_complete);
        if (!r && ++failures <= 5) {
            ADD_FAILURE() << "save #" << before + 1 << " cut " << describe(cut) << ": "
                          << r.message();
        }
    }
    EXPECT_EQ(failures, 0) << "cuts whose restart did not restore the last complete save";
#endif
}

INSTANTIATE_TEST_SUITE_P(CompleteSavesBefore, InterruptedSave, ::testing::Values(0, 1, 2));

// ---- A second interrupted save, in the run that restarted from the backup ---------------------

// Save #3 is cut, so the restart restores save #2 from the backup; the restarted run's first save
// is cut as well. Save #2 is still the last complete save and must come back: that save must not
// begin by renaming the broken main file over the good backup.
struct TwoCuts {
    const char* name;
    Cut first;
};

void PrintTo(const TwoCuts& c, std::ostream* os) {
    *os << c.name;
}

// The second save is cut at each of its boundaries and inside each part: after the rename, in
// the sizes, the identity, COUNT, TEXT, CHECK and the CRC.
#ifndef _WIN32
std::vector<Cut> second_cuts() {
    std::vector<Cut> cuts{{true, 0}};
    for (long long k : {0, 1, 4, 8, 10, 12, 13, 14, 15, 80, 140, 141, 143, 144, 145, 146, 148}) {
        cuts.push_back({false, k});
    }
    return cuts;
}
#endif

class InterruptedTwice : public ::testing::TestWithParam<TwoCuts> {};

TEST_P(InterruptedTwice, SecondRunCutInItsFirstSaveStillRestoresTheLastCompleteSave) {
    RELIABILITY_SKIP_WITHOUT_FORK();
#ifndef _WIN32
    ScopedWorkDir dir;
    const Cut first = GetParam().first;
    int failures = 0;
    for (const Cut& second : second_cuts()) {
        remove_retain_files();
        ASSERT_TRUE(die_at(2, first));
        ASSERT_TRUE(restores(2)) << "after the first cut " << describe(first);
        // The main file is broken (or missing), so the second save renames nothing.
        ASSERT_TRUE(die_at(0, second, first.after_rename ? -1 : first.bytes));
        ::testing::AssertionResult r = restores(2);
        if (!r && ++failures <= 5) {
            ADD_FAILURE() << "first cut " << describe(first) << ", second cut " << describe(second)
                          << ": " << r.message();
        }
    }
    EXPECT_EQ(failures, 0) << "second cuts after which the last complete save was lost";
#endif
}

INSTANTIATE_TEST_SUITE_P(FirstCut, InterruptedTwice,
                         ::testing::Values(TwoCuts{"after_rename", {true, 0}},
                                           TwoCuts{"empty", {false, 0}},
                                           TwoCuts{"header_only", {false, 12}},
                                           TwoCuts{"all_but_the_crc", {false, kFileSize - 4}},
                                           TwoCuts{"all_but_one_byte", {false, kFileSize - 1}}),
                         [](const ::testing::TestParamInfo<TwoCuts>& info) {
                             return info.param.name;
                         });

}  // namespace
