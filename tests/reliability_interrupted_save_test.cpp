// reliability_interrupted_save_test.cpp - a retain save cut short at every point, then a restart.
//
// A child process runs the counter module with a file layer that lets the new file of the save
// in progress reach the disk byte by byte and kills the process (_exit: no close, no rename) once
// k bytes are there, or right after the main file became the backup, or right after the new file
// became the main file. A fresh child then starts the module and reports what it restored.
// Wherever the cut, the restored values must be exactly those of the last complete save (the
// cut save once the new file is the main file), from the main file or the backup, never a
// mixture and never garbage; defaults (with the level-1 warning) only when no complete save
// exists; and the restart leaves no temporary file behind.
#include "counter_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_seam.h"
#include "reliability_support.h"
#include "test_hooks.h"
#include "test_support.h"

namespace {

using namespace reliability;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;

// 8 bytes of sizes, 4 identity bytes, COUNT 2 + TEXT 127 + CHECK 4, the CRC 4.
constexpr long long kFileSize = 8 + 4 + 133 + 4;

// Where the save in progress is cut.
enum class CutAt {
    kNewFileBytes,       // once `bytes` bytes of the new (temporary) file have reached the disk
    kMainBecameBackup,   // right after the main file was renamed to the backup
    kNewFileBecameMain,  // right after the new file was renamed to the main file
    kNever,
};

struct Cut {
    CutAt at;
    long long bytes;
};

constexpr char kTempFile[] = "retain_buffer_file.tmp";

#ifndef _WIN32

char kPlcId[] = "C0FFEE42";

std::string describe(const Cut& c) {
    static_assert(kFileSize == 149, "the cut points below follow this layout");
    switch (c.at) {
        case CutAt::kNewFileBytes:
            return "after byte " + std::to_string(c.bytes) + " of " + std::to_string(kFileSize) +
                   " of the new file";
        case CutAt::kMainBecameBackup:
            return "right after the main file became the backup";
        case CutAt::kNewFileBecameMain:
            return "right after the new file became the main file";
        case CutAt::kNever:
            break;
    }
    return "nowhere";
}

// ---- The cutting file layer (children only) ---------------------------------------------------

platform::Handle g_new_file = nullptr;  // the temporary file being written by the current save
long long g_written = 0;
Cut g_cut{CutAt::kNever, 0};

platform::Handle cutting_create(const char* name) {
    platform::Handle f = platform::native_calls.output_create(name);
    if (f != nullptr && std::strcmp(name, kTempFile) == 0) {
        g_new_file = f;
        g_written = 0;
        if (g_cut.at == CutAt::kNewFileBytes && g_cut.bytes == 0) {
            _exit(kDiedAsPlanned);  // created and empty
        }
    }
    return f;
}

// Armed, the new file's bytes go to the disk as they are written, and the process dies as soon
// as the cut is reached: the file then holds exactly the first k bytes of the save.
int cutting_write(platform::Handle f, const void* data, size_t n) {
    if (f != g_new_file || g_cut.at != CutAt::kNewFileBytes) {
        return platform::native_calls.output_write(f, data, n);
    }
    const long long room = g_cut.bytes - g_written;
    const size_t now = static_cast<long long>(n) < room ? n : static_cast<size_t>(room);
    const int r = platform::native_calls.output_write(f, data, now);
    g_written += static_cast<long long>(now);
    if (g_written >= g_cut.bytes) {
        _exit(kDiedAsPlanned);
    }
    return r;
}

int cutting_rename(const char* from, const char* to) {
    const int r = platform::native_calls.file_rename(from, to);
    const bool main_to_backup = std::strcmp(from, rb_file) == 0;
    if ((main_to_backup && g_cut.at == CutAt::kMainBecameBackup) ||
        (!main_to_backup && g_cut.at == CutAt::kNewFileBecameMain)) {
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

// One cycle that saves: the clock moves on by more than the save interval first; the save is
// written (or cut) by the retain writer before this returns.
void saving_cycle() {
    FakeClock::advance(1500);
    PLC_timer_notify();
    wait_for_retain_writer();
}

// Child: start (restoring whatever is on disk), complete `complete_saves` saves, then cut the
// next one. Returns only if the cut was never reached.
void save_then_cut(int complete_saves, Cut cut) {
    platform::Calls& calls = platform::active_calls();
    FakeClock::install(calls);
    calls.output_create = cutting_create;
    calls.output_write = cutting_write;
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
    std::vector<Cut> cuts{{CutAt::kMainBecameBackup, 0}, {CutAt::kNewFileBecameMain, 0}};
    for (long long k = 0; k <= kFileSize; ++k) {
        cuts.push_back({CutAt::kNewFileBytes, k});
    }
    return cuts;
}

void remove_retain_files() {
    std::remove(rb_file);
    std::remove(rb_file_bckp);
    std::remove(kTempFile);
}

// Runs the child that dies and checks that it died where it was told to: the new file then holds
// the first k bytes of the save and the main file is as it was (main_size bytes, -1: missing), or
// the renames were made as far as the cut.
::testing::AssertionResult die_at(int complete_saves, const Cut& cut, long long main_size) {
    ChildEnd end = run_child([&](int) { save_then_cut(complete_saves, cut); });
    if (!end.exited || end.exit_code != kDiedAsPlanned) {
        return ::testing::AssertionFailure()
               << "the child cut " << describe(cut) << " ended with exit code " << end.exit_code
               << " / signal " << end.signal << ", expected its planned death";
    }
    long long main_now = file_size_or_missing(rb_file);
    long long new_now = file_size_or_missing(kTempFile);
    long long main_expected = main_size;
    long long new_expected = -1;
    switch (cut.at) {
        case CutAt::kNewFileBytes:
            new_expected = cut.bytes;
            break;
        case CutAt::kMainBecameBackup:
            main_expected = -1;
            new_expected = kFileSize;
            break;
        case CutAt::kNewFileBecameMain:
            main_expected = kFileSize;
            break;
        case CutAt::kNever:
            break;
    }
    if (main_now != main_expected || new_now != new_expected) {
        return ::testing::AssertionFailure()
               << "cut " << describe(cut) << ": the main file holds " << main_now
               << " bytes and the new file " << new_now << " (-1: missing), expected "
               << main_expected << " and " << new_expected;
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
    if (file_size_or_missing(kTempFile) != -1) {
        return ::testing::AssertionFailure() << "the restart left the temporary file in place";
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
        ASSERT_TRUE(die_at(before, cut, before > 0 ? kFileSize : -1));
        // The cut save is complete once the new file is the main file.
        const bool complete = cut.at == CutAt::kNewFileBecameMain;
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

// Save #3 is cut where no main file is left (right after the main file became the backup), so
// the restart restores save #2 from the backup; the restarted run's first save is cut as well,
// at every point. Save #2 is still the last complete save until that save's new file is the main
// file, and must come back.
struct TwoCuts {
    const char* name;
    Cut first;
};

void PrintTo(const TwoCuts& c, std::ostream* os) {
    *os << c.name;
}

class InterruptedTwice : public ::testing::TestWithParam<TwoCuts> {};

TEST_P(InterruptedTwice, SecondRunCutInItsFirstSaveStillRestoresTheLastCompleteSave) {
    RELIABILITY_SKIP_WITHOUT_FORK();
#ifndef _WIN32
    ScopedWorkDir dir;
    const Cut first = GetParam().first;
    int failures = 0;
    for (const Cut& second : every_cut()) {
        remove_retain_files();
        ASSERT_TRUE(die_at(2, first, kFileSize));
        ASSERT_TRUE(restores(2)) << "after the first cut " << describe(first);
        const long long main_size = first.at == CutAt::kMainBecameBackup ? -1 : kFileSize;
        ASSERT_TRUE(die_at(0, second, main_size));
        // The restarted run's first save is COUNT 3: the cycle after the restore of COUNT 2.
        const bool complete = second.at == CutAt::kNewFileBecameMain;
        ::testing::AssertionResult r = restores(complete ? 3 : 2);
        if (!r && ++failures <= 5) {
            ADD_FAILURE() << "first cut " << describe(first) << ", second cut " << describe(second)
                          << ": " << r.message();
        }
    }
    EXPECT_EQ(failures, 0) << "second cuts after which the last complete save was lost";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    FirstCut, InterruptedTwice,
    ::testing::Values(TwoCuts{"main_became_backup", {CutAt::kMainBecameBackup, 0}},
                      TwoCuts{"new_file_empty", {CutAt::kNewFileBytes, 0}},
                      TwoCuts{"new_file_header_only", {CutAt::kNewFileBytes, 12}},
                      TwoCuts{"new_file_all_but_the_crc", {CutAt::kNewFileBytes, kFileSize - 4}},
                      TwoCuts{"new_file_whole", {CutAt::kNewFileBytes, kFileSize}}),
    [](const ::testing::TestParamInfo<TwoCuts>& info) { return info.param.name; });

}  // namespace
