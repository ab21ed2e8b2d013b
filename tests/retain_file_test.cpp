// retain_file_test.cpp - the retain file as the module writes it: the CRC-32, the identity bytes
// taken from PLC_ID, the exact bytes of a save, the main file becoming the backup at each save,
// the save throttle, the save of the final cycle, a save whose every step may fail and changes
// nothing, a writer that is slow while the cycles go on, and nothing at all when no row is
// retained. Cycles are run by hand; the wall clock is the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control_module.h"
#include "platform_seam.h"
#include "reference_checks.h"
#include "runtime_internal.h"
#include "test_hooks.h"
#include "test_support.h"

namespace {

using reference::append_le32;
using reference::Bytes;
using reference::read_file;
using reference::write_file;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

template <class T>
void append_value(Bytes& out, const T& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

bool exists(const char* name) {
    return std::filesystem::exists(name);
}

// ---- CRC-32 -----------------------------------------------------------------------------------

TEST(Crc32Test, MatchesTheStandardCrcAndContinues) {
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(GenerateCRC32Sum(check.data(), 9, 0), 0xCBF43926u) << "the standard check value";
    EXPECT_EQ(GenerateCRC32Sum(check.data(), 0, 0), 0u);
    for (uint32_t length : {1u, 3u, 255u, 1000u}) {
        Bytes data(length);
        for (uint32_t i = 0; i < length; ++i) {
            data[i] = static_cast<uint8_t>(i * 37 + length);
        }
        EXPECT_EQ(GenerateCRC32Sum(data.data(), length, 0), reference::crc32(data)) << length;
        uint32_t half = length / 2;
        uint32_t first = GenerateCRC32Sum(data.data(), half, 0);
        EXPECT_EQ(GenerateCRC32Sum(data.data() + half, length - half, first),
                  reference::crc32(data))
            << "continued from an earlier result, length " << length;
        Bytes with_crc = data;
        append_le32(with_crc, reference::crc32(data));
        EXPECT_EQ(GenerateCRC32Sum(with_crc.data(), length + 4, 0), 0x2144DF1Cu)
            << "bytes followed by their CRC give the residue, length " << length;
    }
}

// ---- The test's own table -----------------------------------------------------------------------

struct Cells {
    BOOL_CELL b;
    TIME_CELL t;
    SINT_CELL s;
    STRING_CELL str;
    UINT_CELL u;
};

Cells g;

// Rows: BOOL, TIME and STRING retained, SINT not, UINT traced only: 1 + 8 + 127 bytes retained.
const VarDescriptor kRows[] = {{&g.b, 15}, {&g.t, 10}, {&g.s, 2}, {&g.str, 16}, {&g.u, 7}};
constexpr uint32_t kDataSize = 1 + 8 + 127;

void set_cells(uint8_t b, IEC_TIME t) {
    g.b.value = b;
    g.t.value = t;
    g.s.value = -3;
    g.str.value.len = 3;
    for (int i = 0; i < IEC_STRING_CAPACITY; ++i) {
        g.str.value.body[i] = static_cast<char>('a' + i % 26);
    }
    g.u.value = 0x1234;
}

// The value area a save of the current cells must write.
Bytes expected_values() {
    Bytes v;
    append_value(v, g.b.value);
    append_value(v, g.t.value);
    append_value(v, g.str.value);
    return v;
}

// Counts what the module does with files, passing every call on to the platform.
struct FileCalls {
    static int& opens() {
        static int n = 0;
        return n;
    }
    static int& creations() {
        static int n = 0;
        return n;
    }
    static int& renames() {
        static int n = 0;
        return n;
    }
    static FILE* open(const char* name, const char* mode) {
        ++opens();
        return platform::native_calls.file_open(name, mode);
    }
    static platform::Handle create(const char* name) {
        ++creations();
        return platform::native_calls.output_create(name);
    }
    static int rename(const char* from, const char* to) {
        ++renames();
        return platform::native_calls.file_rename(from, to);
    }
};

class RetainFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&g, 0, sizeof g);
        g.b.flags = CELL_RETAIN;
        g.t.flags = CELL_RETAIN;
        g.str.flags = CELL_RETAIN;
        g.u.flags = CELL_DEBUG;
        set_cells(1, {0x01020304, -2});
        FakeClock::install(seam_.calls());
        seam_.calls().file_open = FileCalls::open;
        seam_.calls().output_create = FileCalls::create;
        seam_.calls().file_rename = FileCalls::rename;
        // On a whole second, well past any earlier save of this process.
        base_ms_ = (FakeClock::now_ms().load() / 1000 + 100) * 1000;
        FakeClock::set(base_ms_);
        FileCalls::opens() = FileCalls::creations() = FileCalls::renames() = 0;
        PLC_shutdown = 0;  // an earlier stop in this process leaves it set
        use_debug_rows(kRows, 5);
        PLC_ID = nullptr;
    }
    void TearDown() override {
        if (initialised_) {
            __cleanup();
        }
        use_debug_rows(nullptr, 0);
        PLC_ID = nullptr;
    }
    void init(const char* plc_id) {
        PLC_ID = const_cast<char*>(plc_id);
        ASSERT_EQ(__init(0, nullptr), 0);
        initialised_ = true;
    }
    void restart(const char* plc_id) {
        __cleanup();
        initialised_ = false;
        init(plc_id);
    }
    // One cycle's publication, the given time after the previous one.
    void publish_after(int64_t ms) {
        FakeClock::advance(ms);
        __publish_debug();
    }

    ScopedWorkDir dir_;
    SeamGuard seam_;
    int64_t base_ms_ = 0;
    bool initialised_ = false;
};

// ---- Identity and file bytes ------------------------------------------------------------------

struct IdentityCase {
    const char* name;
    const char* plc_id;
    Bytes identity;
};

class IdentityTest : public RetainFileTest, public ::testing::WithParamInterface<IdentityCase> {};

// The identity is PLC_ID read two characters at a time as "%02X"; a pair that does not convert
// gives 0 and a last unpaired character is ignored. The file is exactly header, values, CRC.
TEST_P(IdentityTest, HeaderAndFileBytesFollowPlcId) {
    const IdentityCase& c = GetParam();
    init(c.plc_id);
    EXPECT_EQ(retain_info.data_size, kDataSize);
    ASSERT_EQ(retain_info.hash_size, c.identity.size());
    EXPECT_EQ(Bytes(retain_info.hash, retain_info.hash + retain_info.hash_size), c.identity);
    EXPECT_EQ(retain_info.header_size, 8 + c.identity.size());
    Bytes header;
    append_le32(header, kDataSize);
    append_le32(header, static_cast<uint32_t>(c.identity.size()));
    header.insert(header.end(), c.identity.begin(), c.identity.end());
    EXPECT_EQ(retain_info.header_crc, reference::crc32(header));

    publish_after(0);
    EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, c.identity, expected_values()));
    EXPECT_EQ(retain_buffer, nullptr) << "no file stays open between cycles";
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityTest,
    ::testing::Values(
        IdentityCase{"NoPlcId", nullptr, {}}, IdentityCase{"Empty", "", {}},
        IdentityCase{"OneCharacter", "A", {}}, IdentityCase{"ThreeCharacters", "ABC", {0xAB}},
        IdentityCase{"MixedCase", "abCD12", {0xAB, 0xCD, 0x12}},
        IdentityCase{"PairThatDoesNotConvert", "zz12", {0x00, 0x12}},
        IdentityCase{"PairWithOneHexDigit", "1z34", {0x01, 0x34}},
        IdentityCase{"Long",
                     "0123456789abcdefFEDCBA98",
                     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98}}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// ---- Saves --------------------------------------------------------------------------------------

TEST_F(RetainFileTest, FirstStartWithoutFilesWarnsAndTheFirstCycleCreatesTheFile) {
    const uint32_t before = GetLogCount(1);
    init("0A0B");
    ASSERT_EQ(GetLogCount(1), before + 1) << "one warning at level 1";
    char text[64] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    ASSERT_EQ(GetLogMessage(1, before, text, sizeof text, &tick, &sec, &nsec), 38u);
    EXPECT_EQ(std::memcmp(text, "RETAIN memory invalid - defaults used", 38), 0) << text;
    EXPECT_FALSE(exists(rb_file)) << "start reads, it does not write";
    publish_after(0);
    EXPECT_EQ(read_file(rb_file).size(), 12u + 2u + kDataSize);
}

TEST_F(RetainFileTest, EachSaveTurnsThePreviousFileIntoTheBackup) {
    init("CAFE");
    publish_after(0);
    const Bytes first = read_file(rb_file);
    EXPECT_FALSE(exists(rb_file_bckp)) << "nothing to rename before the first save";

    set_cells(0, {5, 6});
    publish_after(1500);
    EXPECT_EQ(read_file(rb_file_bckp), first);
    EXPECT_EQ(read_file(rb_file),
              reference::retain_file(kDataSize, {0xCA, 0xFE}, expected_values()));

    const Bytes second = read_file(rb_file);
    set_cells(1, {7, 8});
    publish_after(1500);
    EXPECT_EQ(read_file(rb_file_bckp), second) << "the older backup is replaced";
}

TEST_F(RetainFileTest, NothingRetainedMeansNoFileIsEverTouched) {
    g.b.flags = 0;
    g.t.flags = CELL_DEBUG;
    g.str.flags = 0;
    const uint32_t warnings = GetLogCount(1);
    write_file(rb_file, {1, 2, 3});
    init("0102");
    EXPECT_EQ(retain_info.data_size, 0u);
    for (int i = 0; i < 3; ++i) {
        publish_after(1500);
    }
    EXPECT_EQ(FileCalls::opens() + FileCalls::creations(), 0) << "no file opened or created";
    EXPECT_EQ(FileCalls::renames(), 0) << "no file moved";
    EXPECT_EQ(GetLogCount(1), warnings) << "start logs nothing";
    EXPECT_EQ(read_file(rb_file), (Bytes{1, 2, 3}));
}

// A second start within one load counts the retained size from zero again.
TEST_F(RetainFileTest, RestartCountsTheRetainedSizeAfresh) {
    init("AA");
    EXPECT_EQ(retain_info.data_size, kDataSize);
    restart("AA");
    EXPECT_EQ(retain_info.data_size, kDataSize);
    EXPECT_EQ(GetRetainSize(), 2 * kDataSize) << "GetRetainSize itself adds";
}

struct ThrottleCase {
    const char* name;
    int64_t start_ms;           // milliseconds within the second of the first save
    std::vector<int64_t> gaps;  // time before each further cycle
    std::vector<bool> saves;    // whether that cycle saves
};

class ThrottleTest : public RetainFileTest, public ::testing::WithParamInterface<ThrottleCase> {};

// A cycle saves when strictly more than one second has passed since the previous save.
TEST_P(ThrottleTest, SavesOnlyMoreThanOneSecondAfterThePreviousSave) {
    const ThrottleCase& c = GetParam();
    FakeClock::set(base_ms_ + c.start_ms);
    init("01");
    publish_after(0);
    ASSERT_EQ(FileCalls::creations(), 1) << "the first cycle after load saves";
    for (size_t i = 0; i < c.gaps.size(); ++i) {
        const int before = FileCalls::creations();
        publish_after(c.gaps[i]);
        EXPECT_EQ(FileCalls::creations() - before, c.saves[i] ? 1 : 0)
            << "cycle " << i + 1 << ", " << c.gaps[i] << " ms later";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThrottleTest,
    ::testing::Values(
        ThrottleCase{"ExactlyOneSecond", 0, {1000}, {false}},
        ThrottleCase{"OneMillisecondMore", 0, {1001}, {true}},
        ThrottleCase{"JustUnder", 0, {999}, {false}},
        ThrottleCase{"MoreAcrossASecondBoundary", 999, {1001}, {true}},
        ThrottleCase{"ExactlyAcrossASecondBoundary", 500, {1000}, {false}},
        ThrottleCase{"UnsavedCyclesDoNotRestartTheInterval", 0, {600, 401}, {false, true}},
        ThrottleCase{"EleventhCycleAtTenPerSecond",
                     0,
                     {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
                     {false, false, false, false, false, false, false, false, false, false, true}}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return info.param.name; });

struct WallClockCase {
    const char* name;
    int64_t wall_ms;  // the wall clock at the first save
    int step_at;      // the cycle before which the wall clock is set, or -1
    int64_t step_ms;  // by how much
};

class SaveCadenceTest : public RetainFileTest,
                        public ::testing::WithParamInterface<WallClockCase> {};

// Saves are paced by the steady clock: with a cycle every 400 ms, every third cycle saves,
// whatever the wall clock does meanwhile (the 32-bit seconds wrap, the system time is set back
// an hour or forward a day).
TEST_P(SaveCadenceTest, EveryThirdCycleOf400MsSavesWhateverTheWallClockDoes) {
    const WallClockCase& c = GetParam();
    FakeClock::set(c.wall_ms);
    init("01");
    publish_after(0);
    ASSERT_EQ(FileCalls::creations(), 1) << "the first cycle after load saves";
    for (int cycle = 1; cycle <= 12; ++cycle) {
        if (cycle == c.step_at) {
            FakeClock::set(FakeClock::now_ms().load() + c.step_ms);
        }
        const int before = FileCalls::creations();
        publish_after(400);
        EXPECT_EQ(FileCalls::creations() - before, cycle % 3 == 0 ? 1 : 0)
            << "cycle " << cycle << ", " << 400 * cycle << " ms after the first save";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveCadenceTest,
    ::testing::Values(WallClockCase{"SteadyWallClock", 1700000000000LL, -1, 0},
                      WallClockCase{"WallClockCrosses2038", 2147483646000LL, -1, 0},
                      WallClockCase{"StartedAfter2038", 2200000000000LL, -1, 0},
                      WallClockCase{"WallClockSetBackAnHour", 1700000000000LL, 4, -3600000},
                      WallClockCase{"WallClockSetBackOverThe2038Wrap", 2147483648000LL, 2, -5000},
                      WallClockCase{"WallClockSetForwardADay", 1700000000000LL, 4, 86400000}),
    [](const ::testing::TestParamInfo<WallClockCase>& info) { return info.param.name; });

// The final cycle of a stop saves however soon it comes after the previous save.
TEST_F(RetainFileTest, FinalCycleSavesAQuarterSecondAfterASave) {
    common_ticktime__ = 3600ULL * 1000000000ULL;
    PLC_ID = const_cast<char*>("5A");
    ASSERT_EQ(startPLC(0, nullptr), 0);
    __run();
    wait_for_retain_writer();
    ASSERT_EQ(FileCalls::creations(), 1);
    const Bytes first = read_file(rb_file);
    set_cells(0, {11, 12});
    FakeClock::advance(250);
    stopPLC();
    EXPECT_EQ(FileCalls::creations(), 2) << "the final cycle saved before stopPLC returned";
    EXPECT_EQ(ForceSaveRetainReq(), 1);
    EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0x5A}, expected_values()));
    EXPECT_EQ(read_file(rb_file_bckp), first);
}

// ---- A save whose steps fail --------------------------------------------------------------

// The step of a save that a case makes fail, each through the platform call that does it.
enum class Step { kCreate, kWrite, kSync, kClose, kRenameMain, kRenameTemp, kSyncDirectory };

std::atomic<int> g_failing_step{-1};
constexpr uint32_t kInjectedError = 5;

// The platform's error is the injected one right after an injected failure, else the real one
// (a rename of a main file that a failed save left missing must still say so).
std::atomic<bool> g_injected{false};

bool failing(Step s) {
    const bool fail = g_failing_step.load() == static_cast<int>(s);
    g_injected = fail;
    return fail;
}
uint32_t injected_error() {
    return g_injected ? kInjectedError : platform::native_calls.last_error();
}
platform::Handle failing_create(const char* name) {
    return failing(Step::kCreate) ? nullptr : platform::native_calls.output_create(name);
}
int failing_write(platform::Handle f, const void* d, size_t n) {
    return failing(Step::kWrite) ? -1 : platform::native_calls.output_write(f, d, n);
}
int failing_sync(platform::Handle f) {
    return failing(Step::kSync) ? -1 : platform::native_calls.output_sync(f);
}
int failing_close(platform::Handle f) {
    const int r = platform::native_calls.output_close(f);
    return failing(Step::kClose) ? -1 : r;
}
int failing_rename(const char* from, const char* to) {
    const bool main_to_backup = std::strcmp(from, rb_file) == 0;
    if (failing(main_to_backup ? Step::kRenameMain : Step::kRenameTemp)) {
        return -1;
    }
    return platform::native_calls.file_rename(from, to);
}
int failing_dir_sync() {
    return failing(Step::kSyncDirectory) ? -1 : platform::native_calls.dir_sync();
}

// Where main and backup are after the failed saves.
enum class After {
    kUnchanged,        // as they were
    kMainIsTheBackup,  // the main file had become the backup when the new one failed to follow
    kNewSaveInPlace,   // both renames were done: only the directory sync failed
};

struct StepCase {
    const char* name;
    Step step;
    const char* report;  // the one line on the standard error stream, whole
    After after;
};

class SaveFailureTest : public RetainFileTest, public ::testing::WithParamInterface<StepCase> {};

// While a step fails, main and backup stay as they were, no temporary file is left, and the
// failure is reported once: one warning in the log and one line on the standard error stream,
// however many saves fail. The line starts exactly with "Failed to create retain file :
// retain_buffer_file", as tools that watch the console look for it, and names the step, its file
// and the platform's error after that. Two steps come after a rename: when the new
// file cannot follow the main file, the last completed save is whole as the backup; when only the
// directory sync fails, the save is in place. The first save that completes again says so once
// at level 2, and leaves the main file this save and the backup the last one before it.
TEST_P(SaveFailureTest, FailedSavesChangeNothingAndAreReportedOnceUntilOneSucceeds) {
    const StepCase& c = GetParam();
    init("01");
    publish_after(0);
    set_cells(0, {21, 22});
    publish_after(1500);
    const Bytes main_file = read_file(rb_file);
    const Bytes backup = read_file(rb_file_bckp);
    ASSERT_EQ(main_file.size(), 12u + 1u + kDataSize);

    seam_.calls().output_create = failing_create;
    seam_.calls().output_write = failing_write;
    seam_.calls().output_sync = failing_sync;
    seam_.calls().output_close = failing_close;
    seam_.calls().file_rename = failing_rename;
    seam_.calls().dir_sync = failing_dir_sync;
    seam_.calls().last_error = injected_error;
    g_failing_step = static_cast<int>(c.step);
    const uint32_t warnings = GetLogCount(1);
    const uint32_t infos = GetLogCount(2);
    RetainStats before{};
    ASSERT_EQ(GetRetainStats(&before), 0);
    ::testing::internal::CaptureStderr();
    set_cells(1, {31, 32});
    publish_after(1500);
    publish_after(500);  // not due
    set_cells(0, {41, 42});
    publish_after(600);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.report);
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "one warning for the run of failed saves";
    char text[64] = {};
    EXPECT_GT(GetLogMessage(1, warnings, text, sizeof text, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(text, "RETAIN save failed - previous values kept");
    RetainStats failed{};
    ASSERT_EQ(GetRetainStats(&failed), 0);
    EXPECT_EQ(failed.failures, before.failures + 2) << "each failed save counted, reported or not";
    EXPECT_EQ(failed.saves, before.saves);
    EXPECT_FALSE(exists("retain_buffer_file.tmp")) << "the temporary file is removed";
    switch (c.after) {
        case After::kUnchanged:
            EXPECT_EQ(read_file(rb_file), main_file) << "the main file is as it was";
            EXPECT_EQ(read_file(rb_file_bckp), backup) << "the backup is as it was";
            break;
        case After::kMainIsTheBackup:
            EXPECT_FALSE(exists(rb_file));
            EXPECT_EQ(read_file(rb_file_bckp), main_file) << "the last completed save, whole";
            break;
        case After::kNewSaveInPlace:
            EXPECT_EQ(read_file(rb_file),
                      reference::retain_file(kDataSize, {0x01}, expected_values()));
            break;
    }
    const Bytes last_complete = read_file(exists(rb_file) ? rb_file : rb_file_bckp);

    g_failing_step = -1;
    seam_.calls().last_error = platform::native_calls.last_error;
    set_cells(1, {51, 52});
    publish_after(1500);
    EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0x01}, expected_values()));
    EXPECT_EQ(read_file(rb_file_bckp), last_complete) << "the backup is the save before";
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "no further warning";
    ASSERT_EQ(GetLogCount(2), infos + 1) << "one notice that saving works again";
    EXPECT_GT(GetLogMessage(2, infos, text, sizeof text, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(text, "RETAIN save works again");
    publish_after(1500);
    EXPECT_EQ(GetLogCount(2), infos + 1) << "an ordinary save says nothing";
    RetainStats after{};
    ASSERT_EQ(GetRetainStats(&after), 0);
    EXPECT_EQ(after.saves, failed.saves + 2);
    EXPECT_EQ(after.failures, failed.failures);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveFailureTest,
    ::testing::Values(
        StepCase{"Create", Step::kCreate,
                 "Failed to create retain file : retain_buffer_file - create "
                 "retain_buffer_file.tmp error: 5\n",
                 After::kUnchanged},
        StepCase{"Write", Step::kWrite,
                 "Failed to create retain file : retain_buffer_file - write retain_buffer_file.tmp "
                 "error: 5\n",
                 After::kUnchanged},
        StepCase{"Sync", Step::kSync,
                 "Failed to create retain file : retain_buffer_file - sync retain_buffer_file.tmp "
                 "error: 5\n",
                 After::kUnchanged},
        StepCase{"Close", Step::kClose,
                 "Failed to create retain file : retain_buffer_file - close retain_buffer_file.tmp "
                 "error: 5\n",
                 After::kUnchanged},
        StepCase{"NewFileToMain", Step::kRenameTemp,
                 "Failed to create retain file : retain_buffer_file - rename "
                 "retain_buffer_file.tmp error: 5\n",
                 After::kMainIsTheBackup},
        StepCase{"SyncDirectory", Step::kSyncDirectory,
                 "Failed to create retain file : retain_buffer_file - sync directory error: 5\n",
                 After::kNewSaveInPlace}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// ---- A backup that cannot be replaced ------------------------------------------------------

std::string log_text_at(uint8_t level, uint32_t index) {
    char text[160] = {};
    GetLogMessage(level, index, text, sizeof text, nullptr, nullptr, nullptr);
    return text;
}

// While the main file cannot become the backup (the platform's rename fails; a directory in the
// backup's place is the hostile inputs' case), every save still replaces the main file, the
// backup stays the older file it was, and the lost backup is logged once with the platform's
// error; no save is reported failed. Once the rename works again the saves rotate as before, and
// a later run of such failures is logged again, once.
TEST_F(RetainFileTest, StuckBackupCostsTheBackupNeverTheSave) {
    init("01");
    publish_after(0);
    set_cells(0, {21, 22});
    publish_after(1500);
    const Bytes backup = read_file(rb_file_bckp);
    seam_.calls().file_rename = failing_rename;
    seam_.calls().last_error = injected_error;
    g_failing_step = static_cast<int>(Step::kRenameMain);
    const uint32_t warnings = GetLogCount(1);
    ::testing::internal::CaptureStderr();
    for (uint8_t i = 0; i < 3; ++i) {
        set_cells(i % 2, {100 + i, 0});
        publish_after(1500);
        EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0x01}, expected_values()))
            << "save " << i << " is the main file";
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no save failed";
    EXPECT_EQ(read_file(rb_file_bckp), backup) << "the backup is the older file it was";
    EXPECT_FALSE(exists("retain_buffer_file.tmp"));
    ASSERT_EQ(GetLogCount(1), warnings + 1) << "one message for the run";
    EXPECT_EQ(log_text_at(1, warnings),
              "RETAIN retain_buffer_file.bak cannot be replaced (error 5) - saved without it");

    g_failing_step = -1;
    const Bytes last = read_file(rb_file);
    set_cells(1, {200, 0});
    publish_after(1500);
    EXPECT_EQ(read_file(rb_file_bckp), last) << "the saves rotate again";
    g_failing_step = static_cast<int>(Step::kRenameMain);
    publish_after(1500);
    publish_after(1500);
    EXPECT_EQ(GetLogCount(1), warnings + 2) << "a new run of them, logged once";
    EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0x01}, expected_values()));
}

// ---- A save of the host's own ---------------------------------------------------------------

struct HostSaveCase {
    const char* name;
    // What the host writes between InValidateRetainBuffer and ValidateRetainBuffer.
    void (*values)();
    bool whole;  // every value, in file order
};

void retain_bool() {
    Retain(0, 1, &g.b.value);
}
void retain_time() {
    Retain(1, 8, &g.t.value);
}
void retain_string() {
    Retain(9, 127, &g.str.value);
}

class HostSaveTest : public RetainFileTest, public ::testing::WithParamInterface<HostSaveCase> {};

// A host may make a save itself, before any start (config_init__, InitRetain,
// InValidateRetainBuffer, its values, ValidateRetainBuffer). Only an image whose every value it
// wrote, in file order, replaces the main file, which becomes the backup. Any other would be a
// file that fails the restore's checks: it is refused with one message in the log however often
// the host tries, no file changes, and the save stays due, so the next cycle's save is made.
TEST_P(HostSaveTest, OnlyAWholeImageReplacesTheMainFile) {
    const HostSaveCase& c = GetParam();
    PLC_ID = const_cast<char*>("C3");
    set_cells(0, {7, 8});
    const Bytes old_main = reference::retain_file(kDataSize, {0xC3}, expected_values());
    const Bytes old_backup = reference::retain_file(kDataSize, {0xC3}, Bytes(kDataSize, 0x11));
    write_file(rb_file, old_main);
    write_file(rb_file_bckp, old_backup);
    set_cells(1, {31, 32});
    const uint32_t warnings = GetLogCount(1);
    RetainStats before{};
    ASSERT_EQ(GetRetainStats(&before), 0);
    for (int attempt = 0; attempt < (c.whole ? 1 : 3); ++attempt) {
        FakeClock::advance(1500);
        config_init__();
        InitRetain();
        InValidateRetainBuffer();
        c.values();
        ValidateRetainBuffer();
    }
    if (c.whole) {
        EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0xC3}, expected_values()));
        EXPECT_EQ(read_file(rb_file_bckp), old_main);
        EXPECT_EQ(GetLogCount(1), warnings) << "nothing to say";
    } else {
        EXPECT_EQ(read_file(rb_file), old_main) << "the main file is as it was";
        EXPECT_EQ(read_file(rb_file_bckp), old_backup) << "the backup is as it was";
        EXPECT_FALSE(exists("retain_buffer_file.tmp"));
        ASSERT_EQ(GetLogCount(1), warnings + 1) << "one message for three refused saves";
        EXPECT_EQ(log_text_at(1, warnings), "RETAIN save refused - incomplete image, files kept");
        RetainStats refused{};
        ASSERT_EQ(GetRetainStats(&refused), 0);
        EXPECT_EQ(refused.refused, before.refused + 3) << "each refused image counted";
        EXPECT_EQ(refused.saves, before.saves);
        const int creations = FileCalls::creations();
        __publish_debug();  // at once: the refused save did not take the due save
        EXPECT_EQ(FileCalls::creations(), creations + 1) << "the cycle's save was still due";
        EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0xC3}, expected_values()));
        EXPECT_EQ(read_file(rb_file_bckp), old_main);
    }
    CleanupRetain();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostSaveTest,
    ::testing::Values(HostSaveCase{"NothingWritten", [] {}, false},
                      HostSaveCase{"FirstValueOnly", retain_bool, false},
                      HostSaveCase{"LastValueMissing",
                                   [] {
                                       retain_bool();
                                       retain_time();
                                   },
                                   false},
                      HostSaveCase{"ValuesOutOfOrder",
                                   [] {
                                       retain_time();
                                       retain_bool();
                                       retain_string();
                                   },
                                   false},
                      HostSaveCase{"AValueTwice",
                                   [] {
                                       retain_bool();
                                       retain_bool();
                                       retain_time();
                                       retain_string();
                                   },
                                   false},
                      HostSaveCase{"EveryValueInFileOrder",
                                   [] {
                                       retain_bool();
                                       retain_time();
                                       retain_string();
                                   },
                                   true},
                      HostSaveCase{"RowPass", [] { __for_each_variable_do(RetainIterator); },
                                   true}),
    [](const ::testing::TestParamInfo<HostSaveCase>& info) { return info.param.name; });

// ---- A slow writer ------------------------------------------------------------------------------

// The writer's output blocks until the test lets it go, as on a disk that stalls.
struct StalledDisk {
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static bool& held() {
        static bool h = false;
        return h;
    }
    static int& writes() {
        static int n = 0;
        return n;
    }
    static int write(platform::Handle f, const void* d, size_t n) {
        std::unique_lock<std::mutex> lock(mu());
        ++writes();
        cv().notify_all();
        cv().wait(lock, [] { return !held(); });
        lock.unlock();
        return platform::native_calls.output_write(f, d, n);
    }
};

// While the writer is stuck in a save, cycles go on and never wait for it; of the images they
// hand over meanwhile only the newest is written, and stopPLC returns once it is on disk.
TEST_F(RetainFileTest, CyclesGoOnWhileTheWriterIsStuckAndOnlyTheNewestImageFollows) {
    common_ticktime__ = 3600ULL * 1000000000ULL;
    PLC_ID = const_cast<char*>("7E");
    StalledDisk::held() = true;
    StalledDisk::writes() = 0;
    seam_.calls().output_write = StalledDisk::write;
    ASSERT_EQ(startPLC(0, nullptr), 0);
    __run();  // the first save: the writer takes it and stalls
    {
        std::unique_lock<std::mutex> lock(StalledDisk::mu());
        ASSERT_TRUE(StalledDisk::cv().wait_for(lock, std::chrono::seconds(30),
                                               [] { return StalledDisk::writes() == 1; }));
    }
    std::atomic<bool> cycles_done{false};
    std::thread cycles([&] {
        for (uint8_t i = 0; i < 5; ++i) {
            set_cells(i % 2, {100 + i, 0});
            FakeClock::advance(1500);
            __run();
        }
        cycles_done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cycles_done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(cycles_done.load()) << "saving cycles waited for the stalled writer";
    {
        std::lock_guard<std::mutex> lock(StalledDisk::mu());
        StalledDisk::held() = false;
    }
    StalledDisk::cv().notify_all();
    cycles.join();
    wait_for_retain_writer();
    EXPECT_EQ(StalledDisk::writes(), 2) << "the stalled save and the newest image, nothing between";
    EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0x7E}, expected_values()));
    set_cells(1, {200, 0});
    FakeClock::advance(100);
    stopPLC();
    EXPECT_EQ(read_file(rb_file), reference::retain_file(kDataSize, {0x7E}, expected_values()))
        << "the final cycle's image is on disk when stopPLC returns";
}

}  // namespace
