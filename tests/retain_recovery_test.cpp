// retain_recovery_test.cpp - the restore at start: the round trip of the application's retained
// cells across restarts, the backup taken silently when the main file is bad, a table of
// damaged files that must all be rejected with the level-1 warning and the defaults kept, and a
// table of files that cannot be read for a while or at all: tried again, else kept aside.
// "Restarts" are __cleanup and __init in one process; a cycle's save is __publish_debug, which
// saves the cells exactly as the test set them (the program does not run in between).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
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

constexpr char kWarning[] = "RETAIN memory invalid - defaults used";

void remove_files() {
    std::error_code ec;
    std::filesystem::remove(rb_file, ec);
    std::filesystem::remove(rb_file_bckp, ec);
}

using reference::warning_since;

const std::string kWarningStored(kWarning, sizeof kWarning);  // 38 bytes with the NUL

class RecoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeClock::install(seam_.calls());
        FakeClock::set((FakeClock::now_ms().load() / 1000 + 100) * 1000);
        PLC_shutdown = 0;
    }
    void TearDown() override {
        if (initialised_) {
            __cleanup();
        }
        use_debug_rows(nullptr, 0);
        PLC_ID = nullptr;
    }
    // A start: cleanup of the previous one, then __init, which runs the application's init and
    // the restore. Returns what the start logged at level 1.
    std::string start(const char* plc_id) {
        if (initialised_) {
            __cleanup();
        }
        PLC_ID = const_cast<char*>(plc_id);
        const uint32_t before = GetLogCount(1);
        EXPECT_EQ(__init(0, nullptr), 0);
        initialised_ = true;
        EXPECT_EQ(retain_buffer, nullptr) << "the restore leaves no file open";
        return warning_since(before);
    }
    // One cycle's save, more than a second after the previous one.
    void save() {
        FakeClock::advance(1500);
        __publish_debug();
    }

    ScopedWorkDir dir_;
    SeamGuard seam_;
    bool initialised_ = false;
};

// ---- The application's retained cells ---------------------------------------------------------

BOOL_CELL& bool_cell(uint32_t row) {
    return *static_cast<BOOL_CELL*>(dbgvardsc[row].ptr);
}

// The rows the application marks retained: the M cells of its two R_TRIG blocks.
std::vector<uint32_t> retained_rows() {
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < app::kRowCount; ++i) {
        void* real = nullptr;
        uint8_t flags = 0;
        UnpackVar(&dbgvardsc[i], &real, &flags);
        if (flags & CELL_RETAIN) {
            rows.push_back(i);
        }
    }
    return rows;
}

TEST_F(RecoveryTest, ApplicationMCellsSurviveRestarts) {
    EXPECT_EQ(start("0123abCD"), kWarningStored) << "no file at the first start";
    ASSERT_EQ(retained_rows(), (std::vector<uint32_t>{32, 37}));
    ASSERT_EQ(dbgvardsc[32].type, static_cast<uint32_t>(CM_TYPE_BOOL));
    ASSERT_EQ(dbgvardsc[37].type, static_cast<uint32_t>(CM_TYPE_BOOL));
    EXPECT_EQ(retain_info.data_size, 2u);

    const IEC_BOOL patterns[][2] = {{1, 0}, {0, 1}, {1, 1}};
    for (const auto& p : patterns) {
        bool_cell(32).value = p[0];
        bool_cell(37).value = p[1];
        save();
        Bytes file = read_file(rb_file);
        ASSERT_EQ(file.size(), 12u + 4u + 2u);
        EXPECT_EQ(file[12], p[0]) << "row 32 first in the value area, after 8 + 4 header bytes";
        EXPECT_EQ(file[13], p[1]) << "row 37 second";

        EXPECT_EQ(start("0123abCD"), "") << "a valid file: nothing logged";
        EXPECT_EQ(retain_info.data_size, 2u) << "counted afresh at each start";
        EXPECT_EQ(bool_cell(32).value, p[0]);
        EXPECT_EQ(bool_cell(37).value, p[1]);
    }
    EXPECT_EQ(start("0123abCE"), kWarningStored) << "another program's file is not used";
    EXPECT_EQ(bool_cell(32).value, 0) << "the initial value";
    EXPECT_EQ(bool_cell(37).value, 0);
}

TEST_F(RecoveryTest, DamagedMainFileGivesWayToTheBackupSilently) {
    start("77");
    bool_cell(32).value = 1;
    bool_cell(37).value = 0;
    save();
    bool_cell(32).value = 0;
    bool_cell(37).value = 1;
    save();  // the first save is now the backup
    Bytes main_file = read_file(rb_file);
    main_file[main_file.size() / 2] ^= 0x10;
    write_file(rb_file, main_file);

    EXPECT_EQ(start("77"), "") << "the backup is used without a message";
    EXPECT_EQ(bool_cell(32).value, 1);
    EXPECT_EQ(bool_cell(37).value, 0);
}

// ---- Damaged files, on the test's own table ---------------------------------------------------

struct Cells {
    BOOL_CELL b;
    SINT_CELL s;
    TIME_CELL t;
};

Cells g;
const VarDescriptor kRows[] = {{&g.b, 15}, {&g.s, 2}, {&g.t, 10}};
constexpr char kPlcId[] = "C0FFEE";
const Bytes kIdentity = {0xC0, 0xFF, 0xEE};
constexpr uint32_t kDataSize = 1 + 8;

// Defaults before each start; the values every good file holds are different.
void set_defaults() {
    g.b.value = 0;
    g.s.value = 0;
    g.t.value = {0, 0};
}

Bytes saved_values() {
    Bytes v = {1};
    const IEC_TIME t = {7, 8};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
    v.insert(v.end(), p, p + sizeof t);
    return v;
}

struct Variant {
    std::string name;
    bool missing;
    Bytes bytes;
};

// Every kind of bad file: missing, empty, each truncation, each byte changed, another identity
// or identity count, sizes that lie, garbage with and without a right CRC.
std::vector<Variant> bad_files(const Bytes& good) {
    std::vector<Variant> v;
    v.push_back({"missing", true, {}});
    v.push_back({"empty", false, {}});
    for (size_t n = 1; n < good.size(); ++n) {
        v.push_back(
            {"truncated to " + std::to_string(n), false, Bytes(good.begin(), good.begin() + n)});
    }
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes b = good;
            b[i] ^= mask;
            v.push_back({"byte " + std::to_string(i) + " xor " + std::to_string(mask), false, b});
        }
    }
    Bytes longer = good;
    longer.push_back(0);
    v.push_back({"one byte appended", false, longer});
    const Bytes values = saved_values();
    v.push_back({"other identity", false,
                 reference::retain_file(kDataSize, 3, {0xC0, 0xFF, 0xEF}, values)});
    v.push_back({"identity one byte longer", false,
                 reference::retain_file(kDataSize, 4, {0xC0, 0xFF, 0xEE, 0x00}, values)});
    v.push_back({"identity one byte shorter", false,
                 reference::retain_file(kDataSize, 2, {0xC0, 0xFF}, values)});
    v.push_back({"no identity", false, reference::retain_file(kDataSize, 0, {}, values)});
    v.push_back({"huge hash_size", false,
                 reference::retain_file(kDataSize, 0xFFFFFFF0u, kIdentity, values)});
    v.push_back({"hash_size beyond the file", false,
                 reference::retain_file(kDataSize, 200, kIdentity, values)});
    Bytes more_values = values;
    more_values.push_back(1);
    v.push_back({"more data than this table retains", false,
                 reference::retain_file(kDataSize + 1, 3, kIdentity, more_values)});
    v.push_back({"data_size says less", false,
                 reference::retain_file(kDataSize - 1, 3, kIdentity, values)});
    v.push_back(
        {"value area shorter than data_size", false,
         reference::retain_file(kDataSize, 3, kIdentity, Bytes(values.begin(), values.end() - 1))});
    v.push_back({"value area longer than data_size", false,
                 reference::retain_file(kDataSize, 3, kIdentity, more_values)});
    uint32_t seed = 99;
    for (size_t length : {1u, 4u, 12u, 24u, 100u, 5000u}) {
        Bytes garbage(length);
        for (uint8_t& byte : garbage) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(seed >> 16);
        }
        v.push_back({"garbage of " + std::to_string(length), false, garbage});
        Bytes with_crc = garbage;
        append_le32(with_crc, reference::crc32(garbage));
        v.push_back(
            {"garbage of " + std::to_string(length) + " with a right CRC", false, with_crc});
    }
    return v;
}

class DamagedFileTest : public RecoveryTest {
  protected:
    void SetUp() override {
        RecoveryTest::SetUp();
        std::memset(&g, 0, sizeof g);
        g.b.flags = CELL_RETAIN;
        g.t.flags = CELL_RETAIN;
        use_debug_rows(kRows, 3);
    }
    // A good file written by the module itself.
    Bytes good_file() {
        remove_files();
        set_defaults();
        start(kPlcId);
        g.b.value = 1;
        g.t.value = {7, 8};
        save();
        Bytes good = read_file(rb_file);
        EXPECT_EQ(good, reference::retain_file(kDataSize, 3, kIdentity, saved_values()));
        remove_files();
        return good;
    }
    void place(const char* name, const Variant& v) {
        if (!v.missing) {
            write_file(name, v.bytes);
        }
    }
    bool restored() const {
        return g.b.value == 1 && g.t.value.tv_sec == 7 && g.t.value.tv_nsec == 8;
    }
    bool defaults() const {
        return g.b.value == 0 && g.t.value.tv_sec == 0 && g.t.value.tv_nsec == 0;
    }
};

TEST_F(DamagedFileTest, EveryBadFileIsRejectedWithTheWarningAndDefaultsKept) {
    const Bytes good = good_file();
    {
        write_file(rb_file, good);
        set_defaults();
        ASSERT_EQ(start(kPlcId), "") << "the good file itself is accepted";
        ASSERT_TRUE(restored());
        remove_files();
    }
    for (const Variant& v : bad_files(good)) {
        // The bad file alone, as main or as backup: rejected, warning, defaults.
        for (const char* name : {rb_file, rb_file_bckp}) {
            remove_files();
            place(name, v);
            set_defaults();
            EXPECT_EQ(start(kPlcId), kWarningStored) << v.name << " as " << name;
            EXPECT_TRUE(defaults()) << v.name << " as " << name << ": a value was restored";
        }
        // Bad main file, good backup: the backup's values, silently.
        remove_files();
        place(rb_file, v);
        write_file(rb_file_bckp, good);
        set_defaults();
        EXPECT_EQ(start(kPlcId), "") << v.name << " as main with a good backup";
        EXPECT_TRUE(restored()) << v.name << " as main with a good backup";
    }
}

// Both files valid: the main file is used and the backup is not even opened.
FILE* record_open(const char* name, const char* mode);
std::vector<std::string> g_opened;
FILE* record_open(const char* name, const char* mode) {
    g_opened.push_back(name);
    return platform::native_calls.file_open(name, mode);
}

TEST_F(DamagedFileTest, MainFileComesFirstWhenBothAreValid) {
    const Bytes good = good_file();
    write_file(rb_file, good);
    Bytes other_values = {0};
    const IEC_TIME t = {3, 4};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
    other_values.insert(other_values.end(), p, p + sizeof t);
    write_file(rb_file_bckp, reference::retain_file(kDataSize, 3, kIdentity, other_values));
    g_opened.clear();
    seam_.calls().file_open = record_open;
    set_defaults();
    EXPECT_EQ(start(kPlcId), "");
    EXPECT_TRUE(restored()) << "the main file's values";
    EXPECT_EQ(g_opened, std::vector<std::string>{rb_file});
}

// ---- Files that cannot be read ----------------------------------------------------------------

// How a file fails: its next `opens` opens fail as with an I/O error, and the reads of its next
// `reads` opened streams fail until the stream is closed. -1: for ever.
struct Unreadable {
    int opens = 0;
    int reads = 0;
};

std::map<std::string, Unreadable> g_unreadable;
std::map<FILE*, bool> g_failing_streams;
bool g_refuse_keep_aside = false;
thread_local bool g_injected = false;  // the last file call failed here, not in the platform

constexpr uint32_t kIoError = 5;  // not "no such file" on any platform

bool take(int& count) {
    if (count == 0) {
        return false;
    }
    if (count > 0) {
        --count;
    }
    return true;
}
uint32_t injected_last_error() {
    return g_injected ? kIoError : platform::native_calls.last_error();
}
FILE* unreadable_open(const char* name, const char* mode) {
    g_injected = false;
    auto it = g_unreadable.find(name);
    if (it != g_unreadable.end() && take(it->second.opens)) {
        g_injected = true;
        return nullptr;
    }
    FILE* f = platform::native_calls.file_open(name, mode);
    if (f != nullptr && it != g_unreadable.end() && take(it->second.reads)) {
        g_failing_streams[f] = true;
    }
    return f;
}
bool failing_stream(FILE* f) {
    return g_failing_streams.count(f) != 0;
}
int unreadable_getc(FILE* f) {
    return failing_stream(f) ? EOF : platform::native_calls.file_getc(f);
}
size_t unreadable_read(void* d, size_t n, FILE* f) {
    return failing_stream(f) ? 0 : platform::native_calls.file_read(d, n, f);
}
int unreadable_error(FILE* f) {
    return failing_stream(f) ? 1 : platform::native_calls.file_error(f);
}
int unreadable_close(FILE* f) {
    g_failing_streams.erase(f);
    return platform::native_calls.file_close(f);
}
int passing_rename(const char* from, const char* to) {
    g_injected = false;
    return platform::native_calls.file_rename(from, to);
}
int keep_aside_rename(const char* from, const char* to) {
    g_injected = g_refuse_keep_aside;
    return g_refuse_keep_aside ? -1 : platform::native_calls.file_rename_new(from, to);
}

struct UnreadableCase {
    const char* name;
    Unreadable main;
    Unreadable backup;
    bool older_aside;                   // a file of the first aside name exists already
    bool refuse_aside;                  // the file cannot be moved aside either
    const char* restored;               // "main", "backup" or "defaults"
    std::vector<std::string> warnings;  // in order
    std::vector<std::pair<const char*, const char*>> kept;  // the aside name of main / backup
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableFileTest : public DamagedFileTest,
                           public ::testing::WithParamInterface<UnreadableCase> {};

// An I/O error at start is tried again a few times; a file that still cannot be read is taken
// out of the saves' way under a name no file has (and the log says where), the other file is
// tried, and the defaults come only when no whole file could be read. The saves of the run
// never touch a file kept aside; a file that could be neither read nor moved is never saved over.
TEST_P(UnreadableFileTest, IoErrorsAreTriedAgainAndAFileThatStaysUnreadableIsKeptAside) {
    const UnreadableCase& c = GetParam();
    const Bytes good = good_file();
    Bytes other_values = saved_values();
    other_values[0] = 0;  // the backup holds b = 0
    const Bytes other = reference::retain_file(kDataSize, 3, kIdentity, other_values);
    write_file(rb_file, good);
    write_file(rb_file_bckp, other);
    const Bytes older = {9, 9, 9};
    if (c.older_aside) {
        write_file("retain_buffer_file.unreadable", older);
    }
    g_unreadable = {{rb_file, c.main}, {rb_file_bckp, c.backup}};
    g_failing_streams.clear();
    g_refuse_keep_aside = c.refuse_aside;
    seam_.calls().file_open = unreadable_open;
    seam_.calls().file_getc = unreadable_getc;
    seam_.calls().file_read = unreadable_read;
    seam_.calls().file_error = unreadable_error;
    seam_.calls().file_close = unreadable_close;
    seam_.calls().file_rename = passing_rename;
    seam_.calls().file_rename_new = keep_aside_rename;
    seam_.calls().last_error = injected_last_error;
    seam_.calls().sleep_ms = [](uint32_t) {};

    set_defaults();
    const uint32_t before = GetLogCount(1);
    start(kPlcId);
    std::vector<std::string> warnings;
    for (const std::string& stored : reference::log_messages(1, before)) {
        warnings.push_back(stored.c_str());  // stored with its NUL
    }
    EXPECT_EQ(warnings, c.warnings);
    const bool from_backup = g.b.value == 0 && g.t.value.tv_sec == 7 && g.t.value.tv_nsec == 8;
    const std::string got = restored() ? "main" : from_backup ? "backup" : "defaults";
    EXPECT_EQ(got, c.restored);
    for (const auto& [name, aside] : c.kept) {
        const Bytes& bytes = std::strcmp(name, rb_file) == 0 ? good : other;
        EXPECT_EQ(read_file(aside), bytes) << name << " kept as " << aside;
        EXPECT_FALSE(std::filesystem::exists(name)) << name << " moved out of the way";
    }
    if (c.older_aside) {
        EXPECT_EQ(read_file("retain_buffer_file.unreadable"), older) << "the older one stays";
    }

    // Two saves of the run: the files kept aside stay as they are.
    g_unreadable.clear();
    g.b.value = 1;
    g.t.value = {7, 8};
    const uint32_t before_saves = GetLogCount(1);
    save();
    save();
    for (const auto& [name, aside] : c.kept) {
        const Bytes& bytes = std::strcmp(name, rb_file) == 0 ? good : other;
        EXPECT_EQ(read_file(aside), bytes) << aside << " after the saves";
    }
    if (c.refuse_aside) {
        EXPECT_EQ(read_file(rb_file), good) << "a file that could not be moved is not saved over";
        EXPECT_EQ(GetLogCount(1), before_saves + 1) << "the saves fail, reported once";
        EXPECT_EQ(warning_since(before_saves),
                  std::string("RETAIN save failed - previous values kept", 42));
    } else {
        EXPECT_EQ(read_file(rb_file), good)
            << "the saves work: the saved values are the good file's";
        EXPECT_EQ(GetLogCount(1), before_saves) << "and say nothing";
    }
}

const char kDefaultsWarning[] = "RETAIN memory invalid - defaults used";
const char kMainAside[] =
    "RETAIN retain_buffer_file unreadable - kept as "
    "retain_buffer_file.unreadable";
const char kBackupAside[] =
    "RETAIN retain_buffer_file.bak unreadable - kept as "
    "retain_buffer_file.bak.unreadable";

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableFileTest,
    ::testing::Values(
        UnreadableCase{"MainReadFailsOnce", {0, 1}, {}, false, false, "main", {}, {}},
        UnreadableCase{"MainOpenFailsOnce", {1, 0}, {}, false, false, "main", {}, {}},
        UnreadableCase{"MainFailsUntilTheLastTry", {2, 1}, {}, false, false, "main", {}, {}},
        UnreadableCase{"MainNeverReadable",
                       {0, -1},
                       {},
                       false,
                       false,
                       "backup",
                       {kMainAside},
                       {{rb_file, "retain_buffer_file.unreadable"}}},
        UnreadableCase{"MainNeverOpens",
                       {-1, 0},
                       {},
                       false,
                       false,
                       "backup",
                       {kMainAside},
                       {{rb_file, "retain_buffer_file.unreadable"}}},
        UnreadableCase{"MainNeverReadableAndItsAsideNameTaken",
                       {0, -1},
                       {},
                       true,
                       false,
                       "backup",
                       {"RETAIN retain_buffer_file unreadable - kept as "
                        "retain_buffer_file.unreadable.2"},
                       {{rb_file, "retain_buffer_file.unreadable.2"}}},
        UnreadableCase{"BothNeverReadable",
                       {0, -1},
                       {-1, 0},
                       false,
                       false,
                       "defaults",
                       {kMainAside, kBackupAside, kDefaultsWarning},
                       {{rb_file, "retain_buffer_file.unreadable"},
                        {rb_file_bckp, "retain_buffer_file.bak.unreadable"}}},
        UnreadableCase{"MainNeverReadableAndCannotBeMoved",
                       {0, -1},
                       {},
                       false,
                       true,
                       "backup",
                       {"RETAIN retain_buffer_file unreadable - left in place, never saved over"},
                       {}}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });
}  // namespace
