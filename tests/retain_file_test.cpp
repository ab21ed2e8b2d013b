// retain_file_test.cpp - the retain file as the module writes it: the CRC-32, the identity bytes
// taken from PLC_ID, the exact bytes of a save, the rename to the backup before each save, the
// save throttle, the save of the final cycle, a file that cannot be created, and nothing at all
// when no row is retained. Cycles are run by hand; the wall clock is the test's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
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

// A retain file: data_size, hash_size, identity, values, then the CRC of all of it.
Bytes make_retain_file(uint32_t data_size, const Bytes& identity, const Bytes& values) {
    return reference::retain_file(data_size, static_cast<uint32_t>(identity.size()), identity,
                                  values);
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
        if (std::strcmp(mode, "wb+") == 0) {
            ++creations();
        }
        return platform::native_calls.file_open(name, mode);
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
    EXPECT_EQ(read_file(rb_file), make_retain_file(kDataSize, c.identity, expected_values()));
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
    EXPECT_EQ(read_file(rb_file), make_retain_file(kDataSize, {0xCA, 0xFE}, expected_values()));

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
    EXPECT_EQ(FileCalls::opens(), 0) << "no file opened or created";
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
    ASSERT_EQ(FileCalls::creations(), 1);
    const Bytes first = read_file(rb_file);
    set_cells(0, {11, 12});
    FakeClock::advance(250);
    stopPLC();
    EXPECT_EQ(FileCalls::creations(), 2) << "the final cycle saved";
    EXPECT_EQ(ForceSaveRetainReq(), 1);
    EXPECT_EQ(read_file(rb_file), make_retain_file(kDataSize, {0x5A}, expected_values()));
    EXPECT_EQ(read_file(rb_file_bckp), first);
}

// ---- A file that cannot be created --------------------------------------------------------------

FILE* refuse_creation(const char* name, const char* mode) {
    if (std::strcmp(mode, "wb+") == 0) {
        return nullptr;
    }
    return platform::native_calls.file_open(name, mode);
}
int refuse_rename(const char*, const char*) {
    return -1;
}

struct CreationCase {
    const char* name;
    bool rename_fails;  // as in a directory that cannot be written
};

class CreationFailureTest : public RetainFileTest,
                            public ::testing::WithParamInterface<CreationCase> {};

// Each due save reports the failure on the standard error stream and saves nothing; the files
// are moved only as far as the rename went, so the last good file survives as main or backup.
TEST_P(CreationFailureTest, ReportsEachDueSaveAndKeepsTheLastGoodFile) {
    const CreationCase& c = GetParam();
    const Bytes main_file = {1, 1, 1};
    const Bytes backup = {2, 2};
    write_file(rb_file, main_file);
    write_file(rb_file_bckp, backup);
    init("01");
    seam_.calls().file_open = refuse_creation;
    if (c.rename_fails) {
        seam_.calls().file_rename = refuse_rename;
    }
    ::testing::internal::CaptureStderr();
    publish_after(0);
    publish_after(500);  // not due: no second report
    publish_after(600);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Failed to create retain file : retain_buffer_file\n"
              "Failed to create retain file : retain_buffer_file\n");
    EXPECT_EQ(retain_buffer, nullptr);
    if (c.rename_fails) {
        EXPECT_EQ(read_file(rb_file), main_file);
        EXPECT_EQ(read_file(rb_file_bckp), backup) << "the backup is kept";
    } else {
        EXPECT_FALSE(exists(rb_file));
        EXPECT_EQ(read_file(rb_file_bckp), main_file) << "the last good file, as the backup";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CreationFailureTest,
                         ::testing::Values(CreationCase{"DirectoryNotWritable", true},
                                           CreationCase{"OnlyCreationFails", false}),
                         [](const ::testing::TestParamInfo<CreationCase>& info) {
                             return info.param.name;
                         });

}  // namespace
