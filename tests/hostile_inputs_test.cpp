// hostile_inputs_test.cpp - every bad input that a host, a forced value or the file system can
// hand the counter module, each with the sound result it must come to.
//
// Grouped by the door the input comes through: debugger registration (row index, type code,
// forced STRING length), the message log (level, length, capacity), the program identity
// (PLC_ID), the retain files' directory, the Python host's results, tick alignment, and the
// lifecycle (stopPLC after a start that failed). Most cases run cycles by hand on a started
// module whose own cycle would come only after an hour; the clock is the test's.
#include "counter_program.h"
// The program header comes first: it selects the counter program in the public header.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform_seam.h"
#include "python_test_support.h"
#include "runtime_internal.h"
#include "test_hooks.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

constexpr uint64_t kHourNs = 3600ULL * 1000000000ULL;
constexpr uint32_t kValueArea = 2 + 127 + 4;  // COUNT, TEXT, CHECK
constexpr uint32_t kRowText = 1;
constexpr uint32_t kRowPyReply = 6;
constexpr uint32_t kRowOutText = 9;

// The file once the retain writer has written every image handed to it.
Bytes read_file(const char* name) {
    wait_for_retain_writer();
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A retain file of this application as the module must write it for an identity of n bytes:
// the sizes, the identity, the 133 value bytes, and the CRC-32 of all of it last.
::testing::AssertionResult whole_retain_file(const Bytes& f, const Bytes& identity) {
    const size_t n = identity.size();
    if (f.size() != 12 + n + kValueArea) {
        return ::testing::AssertionFailure()
               << "file of " << f.size() << " bytes, expected " << 12 + n + kValueArea;
    }
    if (le32(f, 0) != kValueArea || le32(f, 4) != n) {
        return ::testing::AssertionFailure() << "header sizes " << le32(f, 0) << ", " << le32(f, 4);
    }
    if (!std::equal(identity.begin(), identity.end(), f.begin() + 8)) {
        return ::testing::AssertionFailure() << "identity bytes differ";
    }
    if (GenerateCRC32Sum(f.data(), static_cast<uint32_t>(f.size() - 4), 0) !=
        le32(f, f.size() - 4)) {
        return ::testing::AssertionFailure() << "CRC-32 does not match";
    }
    return ::testing::AssertionSuccess();
}

// COUNT as saved in a retain file of an identity of n bytes.
IEC_UINT saved_count(const Bytes& f, size_t n) {
    return static_cast<IEC_UINT>(f[8 + n] | (f[9 + n] << 8));
}

// The module state a call must not have touched: the program instance, the located storage
// behind its reference cells, and the log.
struct ModuleBytes {
    Bytes instance;
    Bytes located;
    uint64_t cursors[LOG_LEVELS];

    static ModuleBytes take() {
        ModuleBytes m;
        auto* p = reinterpret_cast<const uint8_t*>(&RES0__INSTANCE0);
        m.instance.assign(p, p + sizeof RES0__INSTANCE0);
        auto add = [&](const void* v, size_t n) {
            auto* b = static_cast<const uint8_t*>(v);
            m.located.insert(m.located.end(), b, b + n);
        };
        add(&counter_qw0, sizeof counter_qw0);
        add(&counter_qs0, sizeof counter_qs0);
        add(&counter_iw0, sizeof counter_iw0);
        for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
            m.cursors[level] = log_cursor_value(level);
        }
        return m;
    }
    bool operator==(const ModuleBytes& o) const {
        return instance == o.instance && located == o.located &&
               std::equal(std::begin(cursors), std::end(cursors), std::begin(o.cursors));
    }
};

// A snapshot as the host collects it.
struct Snapshot {
    int result = -1;
    uint32_t tick = 0;
    Bytes bytes;
};

// A started counter module whose cycles the test runs itself, in a directory of its own.
class HandDriven : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeClock::install(seam_.calls());
        FakeClock::set(1700000000000LL);
    }
    void TearDown() override {
        if (started_) {
            stopPLC();
        }
        use_debug_rows(nullptr, 0);
    }
    void start(char* id = nullptr) {
        PLC_ID = id;
        common_ticktime__ = kHourNs;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        started_ = true;
        // After a stop, PLC_shutdown stays 1 until the new cycle thread clears it; a cycle run
        // by hand before that would be taken for a final one and always save.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ForceSaveRetainReq() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(ForceSaveRetainReq(), 0) << "the cycle thread did not start";
    }
    void stop() {
        stopPLC();
        started_ = false;
    }
    // One cycle, after the clock has moved on by ms (more than 1000 makes it save); a save it
    // made is on disk when this returns, as if the writer were as fast as the cycle.
    void cycle(int64_t ms = 1) {
        FakeClock::advance(ms);
        PLC_timer_notify();
        wait_for_retain_writer();
    }
    // Snapshots on, then one cycle and the snapshot it handed over.
    Snapshot snapshot_of_next_cycle() {
        suspendDebug(0);
        resumeDebug();
        cycle();
        Snapshot s;
        uint32_t size = 0;
        void* buffer = nullptr;
        s.result = GetDebugData(&s.tick, &size, &buffer);
        if (s.result == 0) {
            auto* p = static_cast<const uint8_t*>(buffer);
            s.bytes.assign(p, p + size);
            FreeDebugData();
        }
        return s;
    }

    ScopedWorkDir dir_;
    SeamGuard seam_;
    bool started_ = false;
};

// ---- Debugger: row index ---------------------------------------------------------------------

struct RowIndexCase {
    const char* name;
    uint32_t index;
    bool with_value;
};

void PrintTo(const RowIndexCase& c, std::ostream* os) {
    *os << c.name;
}

class BadRowIndex : public HandDriven, public ::testing::WithParamInterface<RowIndexCase> {};

// An index at or past the end of the table (unsigned: 2^32-1 is not -1) changes nothing, reports
// nothing, and traces nothing: the next snapshot is empty. A forced value is never copied.
TEST_P(BadRowIndex, ChangesNothingAndTracesNothing) {
    const RowIndexCase& c = GetParam();
    ASSERT_EQ(app::kRowCount, 17u) << "the cases name the counter application's row count";
    start();
    cycle();
    uint8_t value[sizeof(IEC_STRING)];
    std::memset(value, 0xA5, sizeof value);
    const ModuleBytes before = ModuleBytes::take();

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    suspendDebug(0);
    RegisterDebugVariable(c.index, c.with_value ? value : nullptr);
    resumeDebug();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ModuleBytes::take() == before) << "a cell, the located storage or the log changed";

    Snapshot s = snapshot_of_next_cycle();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.bytes.size(), 0u) << "row " << c.index << " was traced";
}

INSTANTIATE_TEST_SUITE_P(Table, BadRowIndex,
                         ::testing::Values(RowIndexCase{"RowCount", 17, false},
                                           RowIndexCase{"RowCountForced", 17, true},
                                           RowIndexCase{"Forty", 40, false},
                                           RowIndexCase{"FortyForced", 40, true},
                                           RowIndexCase{"Largest", 0xFFFFFFFFu, false},
                                           RowIndexCase{"LargestForced", 0xFFFFFFFFu, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Debugger: type code above 59 -------------------------------------------------------------

class BadTypeCode : public HandDriven, public ::testing::WithParamInterface<uint32_t> {};

// A row whose code is above 59 has no cell shape: registration with or without a value leaves
// the cell alone, reset does not clear flags it finds there, it is never snapshotted and never
// counted as retained (so with no other retained row no file is ever written). A BOOL row beside
// it shows that the table and the snapshot work.
TEST_P(BadTypeCode, RowIsNeverTouched) {
    const uint32_t code = GetParam();
    static BOOL_CELL control;
    static STRING_CELL bad_string;
    static BOOL_CELL bad_bool;
    control = BOOL_CELL{1, 0};
    std::memset(&bad_string, 0x5C, sizeof bad_string);
    bad_string.flags = CELL_DEBUG | CELL_FORCE | CELL_RETAIN;
    bad_bool = BOOL_CELL{7, CELL_DEBUG | CELL_FORCE | CELL_RETAIN};
    static VarDescriptor table[3];  // visited until the module has stopped
    table[0] = VarDescriptor{&control, CM_TYPE_BOOL};
    table[1] = VarDescriptor{&bad_string, code};
    table[2] = VarDescriptor{&bad_bool, code};
    use_debug_rows(table, 3);
    const STRING_CELL string_before = bad_string;
    const BOOL_CELL bool_before = bad_bool;

    start();
    EXPECT_EQ(retain_info.data_size, 0u) << "code " << code << " was counted as retained";
    uint8_t value[sizeof(IEC_STRING)];
    std::memset(value, 0x11, sizeof value);
    suspendDebug(0);
    ResetDebugVariables();
    RegisterDebugVariable(0, nullptr);
    RegisterDebugVariable(1, value);
    RegisterDebugVariable(2, value);
    resumeDebug();
    EXPECT_EQ(std::memcmp(&bad_string, &string_before, sizeof bad_string), 0);
    EXPECT_EQ(std::memcmp(&bad_bool, &bool_before, sizeof bad_bool), 0);

    Snapshot s = snapshot_of_next_cycle();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.bytes, Bytes({1})) << "only the BOOL row belongs in the snapshot";
    cycle(1500);
    stop();
    EXPECT_FALSE(std::filesystem::exists(rb_file)) << "nothing is retained, nothing is saved";
}

INSTANTIATE_TEST_SUITE_P(Codes, BadTypeCode,
                         ::testing::Values(60u, 61u, 79u, 255u, 0x80000000u, 0xFFFFFFFFu));

// ---- Debugger: forced STRING with a length byte above 126 ---------------------------------------

struct StringLengthCase {
    const char* name;
    uint32_t row;
    uint8_t length_byte;
    uint32_t entry;  // snapshot bytes of the row
};

void PrintTo(const StringLengthCase& c, std::ostream* os) {
    *os << c.name;
}

class ForcedStringLength : public HandDriven,
                           public ::testing::WithParamInterface<StringLengthCase> {};

// The snapshot takes the length byte plus one and never more than the 127-byte value: the copy
// reads nothing past the value and writes nothing past the snapshot's entry, and every entry
// starts with its length byte, 255 included, so a reader finds the next one. Forcing and the
// retain file still move the whole 127 bytes, and a forced output reference leaves exactly the
// forced value in its located storage.
TEST_P(ForcedStringLength, SnapshotEntryStaysWithinTheValue) {
    const StringLengthCase& c = GetParam();
    start();
    IEC_STRING forced;
    auto* raw = reinterpret_cast<uint8_t*>(&forced);
    for (size_t i = 0; i < sizeof forced; ++i) {
        raw[i] = static_cast<uint8_t>(0x40 + i % 50);
    }
    raw[0] = c.length_byte;
    const IEC_UINT input_before = counter_iw0;

    suspendDebug(0);
    RegisterDebugVariable(c.row, &forced);
    resumeDebug();
    Snapshot s = snapshot_of_next_cycle();
    ASSERT_EQ(s.result, 0);
    ASSERT_EQ(s.bytes.size(), c.entry);
    EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), raw))
        << "the entry is the value's start";

    if (c.row == kRowOutText) {
        EXPECT_EQ(std::memcmp(&counter_qs0, raw, sizeof forced), 0);
        EXPECT_EQ(counter_iw0, input_before) << "storage beside the output was written";
    }
    cycle(1500);
    stop();
    if (c.row == kRowText) {
        const Bytes f = read_file(rb_file);
        ASSERT_TRUE(whole_retain_file(f, {}));
        EXPECT_TRUE(std::equal(raw, raw + sizeof forced, f.begin() + 8 + 2))
            << "the retain file holds all 127 forced bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForcedStringLength,
    ::testing::Values(StringLengthCase{"Text127", kRowText, 127, 127},
                      StringLengthCase{"Text128", kRowText, 128, 127},
                      StringLengthCase{"Text200", kRowText, 200, 127},
                      StringLengthCase{"Text254", kRowText, 254, 127},
                      StringLengthCase{"Text255", kRowText, 255, 127},
                      StringLengthCase{"Reply127", kRowPyReply, 127, 127},
                      StringLengthCase{"OutputReference127", kRowOutText, 127, 127},
                      StringLengthCase{"OutputReference200", kRowOutText, 200, 127},
                      StringLengthCase{"OutputReference255", kRowOutText, 255, 127}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Debugger: the per-row helpers called by a host ------------------------------------------

// Every row traced, each STRING row forced to a full 126-character value, so that one pass fills
// debug_buffer to its last byte.
void trace_every_row_in_full() {
    IEC_STRING full;
    full.len = IEC_STRING_CAPACITY;
    std::memset(full.body, 'F', sizeof full.body);
    suspendDebug(0);
    for (uint32_t row = 0; row < app::kRowCount; ++row) {
        const bool is_string = dbgvardsc[row].type % 20 == CM_TYPE_STRING;
        RegisterDebugVariable(row, is_string ? &full : nullptr);
    }
    resumeDebug();
}

struct RowPassCase {
    const char* name;
    VarVisitor visitor;
    int passes;
    bool during_save;  // the passes run between InValidateRetainBuffer and ValidateRetainBuffer
};

void PrintTo(const RowPassCase& c, std::ostream* os) {
    *os << c.name;
}

class HostRowPasses : public HandDriven, public ::testing::WithParamInterface<RowPassCase> {};

// A host may run the exported per-row helpers over the table itself, as often as it likes and
// while it holds a snapshot. The module's own pass always fits debug_buffer and the retain
// file's value area; the host's extra passes must not push the snapshot past the buffer (which
// would overwrite the state that hands the buffer back) nor a retained value past the value
// area. Afterwards the held snapshot is still released by FreeDebugData, the next cycle takes a
// whole snapshot again, the module's own saves are whole, and a start restores the last one.
TEST_P(HostRowPasses, StayWithinTheBufferAndTheValueArea) {
    const RowPassCase& c = GetParam();
    ASSERT_EQ(app::kDebugBufferSize, 7u * 127 + 21)
        << "the counter application's seven STRING rows and 21 bytes of the others";
    start();
    cycle(1500);
    trace_every_row_in_full();
    Snapshot full = snapshot_of_next_cycle();
    ASSERT_EQ(full.bytes.size(), app::kDebugBufferSize);

    cycle();  // the next snapshot, which the host holds during its passes
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    if (c.during_save) {
        FakeClock::advance(1500);
        InValidateRetainBuffer();
        ASSERT_EQ(retain_crc, retain_info.header_crc) << "a save is due: its pass has begun";
        ASSERT_EQ(retain_buffer, nullptr) << "no file is open on the cycle's side";
    }
    for (int i = 0; i < c.passes; ++i) {
        __for_each_variable_do(c.visitor);
    }
    if (c.during_save) {
        uint8_t junk[32];
        std::memset(junk, 0xEE, sizeof junk);
        Retain(retain_info.data_size - 2, 4, junk);
        Retain(0xFFFFFFF0u, sizeof junk, junk);
        ValidateRetainBuffer();
        // The host's passes do not start where the module's save pass starts, so its file need
        // not be one a start accepts; but nothing may lie past the value area.
        EXPECT_LE(read_file(rb_file).size(), 12u + kValueArea) << "written past the value area";
    }

    EXPECT_LE(debug_snapshot_size(), app::kDebugBufferSize) << "the snapshot left debug_buffer";
    EXPECT_EQ(FreeDebugData(), 1) << "the held snapshot could not be given back";
    Snapshot next = snapshot_of_next_cycle();
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.bytes.size(), app::kDebugBufferSize) << "snapshots stopped or shrank";
    cycle(1500);
    stop();
    const Bytes f = read_file(rb_file);
    ASSERT_TRUE(whole_retain_file(f, {})) << "the final save";
    const IEC_UINT final_count = RES0__INSTANCE0.COUNT.value;
    EXPECT_EQ(saved_count(f, 0), final_count);
    start();
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value, final_count) << "the final save was not restored";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRowPasses,
    ::testing::Values(RowPassCase{"DebugIteratorTwice", DebugIterator, 2, false},
                      RowPassCase{"DebugIteratorTenTimes", DebugIterator, 10, false},
                      RowPassCase{"DebugIteratorTwiceInASave", DebugIterator, 2, true},
                      RowPassCase{"RetainIteratorTwiceInASave", RetainIterator, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A host can open the last save for reading itself (CheckRetainFile) and read values out of it
// with Remind: a place that is not wholly inside the value area reads nothing (not the CRC, not
// the header), and the file is left as it was.
TEST_F(HandDriven, RemindReadsOnlyInsideTheValueArea) {
    start();
    cycle(1500);
    stop();
    const Bytes saved = read_file(rb_file);
    ASSERT_TRUE(whole_retain_file(saved, {}));
    start();
    ASSERT_EQ(CheckRetainFile(rb_file), 1);
    const uint32_t area = retain_info.data_size;
    ASSERT_EQ(area, kValueArea);
    struct Place {
        uint32_t offset;
        uint32_t count;
    };
    // Larger than the file: a module that honoured a huge count would read to the file's end.
    uint8_t out[512];
    for (const Place& p : {Place{area - 1, 4}, Place{area, 1}, Place{0xFFFFFFFFu, 2},
                           Place{1, 0xFFFFFFFFu}, Place{0x80000000u, 4}}) {
        std::memset(out, 0xA5, sizeof out);
        Remind(p.offset, p.count, out);
        EXPECT_TRUE(
            std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xA5; }))
            << "Remind(" << p.offset << ", " << p.count << ") read outside the value area";
    }
    uint8_t count[2] = {};
    Remind(0, 2, count);
    EXPECT_EQ(count[0] | (count[1] << 8), saved_count(saved, 0)) << "a place inside still reads";
    ValidateRetainBuffer();  // the one call that closes the file the host opened
    EXPECT_EQ(retain_buffer, nullptr);
    EXPECT_EQ(read_file(rb_file), saved);
}

// ---- Null pointers ---------------------------------------------------------------------------

struct NullCase {
    const char* name;
    // Makes the call with a null pointer; fails when the result is not the call's failure.
    std::function<::testing::AssertionResult()> call;
};

void PrintTo(const NullCase& c, std::ostream* os) {
    *os << c.name;
}

::testing::AssertionResult result_is(int64_t got, int64_t want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "returned " << got << ", expected " << want;
}

class NullPointer : public HandDriven, public ::testing::WithParamInterface<NullCase> {};

// A null where a call expects a buffer, a record or a word is "nothing to read or write": the
// call returns its failure (or does its work without that part) and never faults. Nothing else
// of the module changes: the program instance, the located storage and the log. A snapshot
// notice is pending, so that the waits return.
TEST_P(NullPointer, IsNothingToReadOrWrite) {
    start();
    cycle(1500);
    suspendDebug(0);
    resumeDebug();
    cycle();
    const ModuleBytes before = ModuleBytes::take();
    ::testing::internal::CaptureStdout();
    const ::testing::AssertionResult r = GetParam().call();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(r);
    EXPECT_TRUE(ModuleBytes::take() == before) << "a cell, the located storage or the log changed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NullPointer,
    ::testing::Values(
        NullCase{"LogMessage", [] { return result_is(LogMessage(2, nullptr, 5), 0); }},
        NullCase{"LogMessageOfAnyLength",
                 [] { return result_is(LogMessage(0, nullptr, 0xFFFFFFFFu), 0); }},
        NullCase{"WaitDebugData", [] { return result_is(WaitDebugData(nullptr), 0); }},
        NullCase{"GetDebugData",
                 [] { return result_is(GetDebugData(nullptr, nullptr, nullptr), 0); }},
        NullCase{"PLC_GetTime",
                 [] {
                     PLC_GetTime(nullptr);
                     return ::testing::AssertionSuccess();
                 }},
        NullCase{"AtomicCompareExchange",
                 [] {
                     return AtomicCompareExchange(nullptr, 5, 6) != 5
                                ? ::testing::AssertionSuccess()
                                : ::testing::AssertionFailure() << "reported a swap";
                 }},
        NullCase{"AtomicCompareExchange64",
                 [] {
                     return AtomicCompareExchange64(nullptr, 5, 6) != 5
                                ? ::testing::AssertionSuccess()
                                : ::testing::AssertionFailure() << "reported a swap";
                 }},
        NullCase{"GetLogMessage",
                 [] {
                     return result_is(GetLogMessage(1, 0, nullptr, 64, nullptr, nullptr, nullptr),
                                      38);
                 }},
        NullCase{"UnpackVar",
                 [] {
                     return UnpackVar(nullptr, nullptr, nullptr) == nullptr
                                ? ::testing::AssertionSuccess()
                                : ::testing::AssertionFailure() << "returned a value";
                 }},
        NullCase{"RowHelpers",
                 [] {
                     DebugIterator(nullptr);
                     RetainIterator(nullptr);
                     RemindIterator(nullptr);
                     GetRetainSizeIterator(nullptr);
                     ResetDebugVariablesIterator(nullptr);
                     __for_each_variable_do(nullptr);
                     return result_is(debug_snapshot_size(), 0);
                 }},
        NullCase{"RetainAndRemind",
                 [] {
                     Retain(0, 2, nullptr);
                     Remind(0, 2, nullptr);
                     return ::testing::AssertionSuccess();
                 }},
        NullCase{"GetCycleStats", [] { return result_is(GetCycleStats(nullptr), 1); }},
        NullCase{"CheckRetainFile", [] { return result_is(CheckRetainFile(nullptr), 0); }},
        NullCase{"CheckFileCRC", [] { return result_is(CheckFileCRC(nullptr), 0); }},
        NullCase{"GenerateCRC32Sum",
                 [] { return result_is(GenerateCRC32Sum(nullptr, 16, 0x12345678u), 0x12345678); }},
        NullCase{"ProgramAndBlocks",
                 [] {
                     COUNTERPROGRAM_init__(nullptr, 1);
                     COUNTERPROGRAM_body__(nullptr);
                     LOGGER_init__(nullptr, 1);
                     LOGGER_body__(nullptr);
                     PYTHON_EVAL_init__(nullptr, 1);
                     PYTHON_EVAL_body__(nullptr);
                     PYTHON_POLL_init__(nullptr, 1);
                     PYTHON_POLL_body__(nullptr);
                     PYTHON_GEAR_init__(nullptr, 1);
                     PYTHON_GEAR_body__(nullptr);
                     __PythonEvalFB(0, nullptr);
                     __PythonEvalFB(1, nullptr);
                     return ::testing::AssertionSuccess();
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- LOGGER: a forced TEXT length byte ---------------------------------------------------------

struct LoggerLengthCase {
    const char* name;
    uint8_t length_byte;
    uint32_t logged;  // characters stored at the LOGGER's level; 0: refused
};

void PrintTo(const LoggerLengthCase& c, std::ostream* os) {
    *os << c.name;
}

class ForcedLoggerText : public ::testing::TestWithParam<LoggerLengthCase> {};

// LOGGER logs TEXT's characters, as many as its length byte says and never more than the 126 a
// STRING holds: a forced length byte of 127 must not log the cell's flags byte as a character. A
// negative length byte widens to a length the log refuses as too big.
TEST_P(ForcedLoggerText, LogsAtMostTheStringsCharacters) {
    const LoggerLengthCase& c = GetParam();
    static LOGGER logger;
    LOGGER_init__(&logger, 0);
    auto* raw = reinterpret_cast<uint8_t*>(&logger.TEXT.value);
    for (size_t i = 1; i < sizeof(IEC_STRING); ++i) {
        raw[i] = static_cast<uint8_t>('a' + i % 26);
    }
    raw[0] = c.length_byte;
    logger.TEXT.flags = CELL_DEBUG | CELL_FORCE;
    logger.SEVERITY.value = 3;
    const uint32_t level3 = GetLogCount(3);
    const uint32_t level0 = GetLogCount(0);
    logger.WRITE.value = 1;
    LOGGER_body__(&logger);

    if (c.logged == 0) {
        EXPECT_EQ(GetLogCount(3), level3) << "a message was stored";
        EXPECT_EQ(GetLogCount(0), level0 + 1) << "no \"message too big\" notice";
        return;
    }
    ASSERT_EQ(GetLogCount(3), level3 + 1);
    char text[200];
    uint32_t tick = 0, sec = 0, nsec = 0;
    ASSERT_EQ(GetLogMessage(3, level3, text, sizeof text, &tick, &sec, &nsec), c.logged);
    EXPECT_EQ(std::memcmp(text, logger.TEXT.value.body, c.logged), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ForcedLoggerText,
                         ::testing::Values(LoggerLengthCase{"Full126", 126, 126},
                                           LoggerLengthCase{"Forced127", 127, 126},
                                           LoggerLengthCase{"Negative128", 128, 0},
                                           LoggerLengthCase{"Negative255", 255, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Message log: level, length, capacity ------------------------------------------------------

// One message at each real level first, so that a stray write into any ring or cursor shows.
void log_one_per_level() {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        const char text[] = "level marker";
        ASSERT_EQ(LogMessage(level, text, sizeof text - 1), 1);
    }
}

Bytes all_rings() {
    Bytes b;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        const uint8_t* r = log_ring_bytes(level);
        b.insert(b.end(), r, r + LOG_BUFFER_SIZE);
    }
    return b;
}

// Levels 4 to 255 name no ring. The module refuses them: the call reports that nothing was
// stored, the level has no messages to count or deliver, no output is written, and none of the
// four rings and cursors changes.
TEST(BadLogLevel, EveryLevelFromFourTo255IsRefusedAndTouchesNothing) {
    log_one_per_level();
    const Bytes rings = all_rings();
    uint64_t cursors[LOG_LEVELS];
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        cursors[l] = log_cursor_value(l);
    }
    for (unsigned level = 4; level <= 255; ++level) {
        const uint8_t lv = static_cast<uint8_t>(level);
        const char text[] = "nowhere";
        EXPECT_EQ(LogMessage(lv, text, sizeof text), 0) << "level " << level;
        EXPECT_EQ(GetLogCount(lv), 0u) << "level " << level;
        char out[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
        uint32_t tick = 77, sec = 77, nsec = 77;
        EXPECT_EQ(GetLogMessage(lv, 0, out, sizeof out, &tick, &sec, &nsec), 0u);
        EXPECT_EQ(std::string(out, sizeof out), "untouchd");
        EXPECT_EQ(tick + sec + nsec, 3u * 77u) << "level " << level << " wrote an out-pointer";
    }
    EXPECT_TRUE(all_rings() == rings) << "a ring changed";
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        EXPECT_EQ(log_cursor_value(l), cursors[l]) << "cursor of level " << int(l);
    }
}

struct LengthCase {
    const char* name;
    uint8_t level;
    uint32_t length;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class OversizeMessage : public ::testing::TestWithParam<LengthCase> {};

// Longer than 16363 bytes, however much longer: refused with 0, the level's count unchanged, and
// level 0 gains exactly one 32-byte "Logging error : message too big" with its NUL. The text
// handed in is only 8 bytes long: a module that read the claimed length would run off it.
TEST_P(OversizeMessage, IsRefusedAndLevelZeroGetsTheOverflowMessage) {
    const LengthCase& c = GetParam();
    log_one_per_level();
    uint32_t before[LOG_LEVELS];
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        before[l] = GetLogCount(l);
    }
    const char eight[8] = {'s', 'h', 'o', 'r', 't', 'b', 'u', 'f'};
    EXPECT_EQ(LogMessage(c.level, eight, c.length), 0);
    for (uint8_t l = 1; l < LOG_LEVELS; ++l) {
        EXPECT_EQ(GetLogCount(l), before[l]) << "level " << int(l);
    }
    ASSERT_EQ(GetLogCount(0), before[0] + 1);
    char text[64] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    ASSERT_EQ(GetLogMessage(0, before[0], text, sizeof text, &tick, &sec, &nsec), 32u);
    EXPECT_EQ(std::memcmp(text, "Logging error : message too big\0", 32), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OversizeMessage,
                         ::testing::Values(LengthCase{"OneTooLongAtLevel2", 2, 16364},
                                           LengthCase{"LargestAtLevel2", 2, 0xFFFFFFFFu},
                                           LengthCase{"SignBitAtLevel3", 3, 0x80000000u},
                                           LengthCase{"OneTooLongAtLevel0", 0, 16364},
                                           LengthCase{"LargestAtLevel0", 0, 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CapacityCase {
    const char* name;
    uint32_t length;
    bool null_destination;
};

void PrintTo(const CapacityCase& c, std::ostream* os) {
    *os << c.name;
}

class ZeroCapacity : public ::testing::TestWithParam<CapacityCase> {};

// Capacity 0 copies no byte, yet the record is found: its tick and stamp are written and the
// result is the full stored length.
TEST_P(ZeroCapacity, CopiesNothingButReportsTheRecord) {
    const CapacityCase& c = GetParam();
    SeamGuard seam;
    FakeClock::install(seam.calls());
    FakeClock::set(1700000000123LL);
    __tick = 4242;
    std::string message(c.length, 'm');
    ASSERT_EQ(LogMessage(3, message.data(), c.length), 1);
    char dst[4] = {'k', 'e', 'e', 'p'};
    uint32_t tick = 0, sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(3, 0, c.null_destination ? nullptr : dst, 0, &tick, &sec, &nsec),
              c.length);
    EXPECT_EQ(std::string(dst, 4), "keep");
    EXPECT_EQ(tick, 4242u);
    EXPECT_EQ(sec, 1700000000u);
    EXPECT_EQ(nsec, 123000000u);
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroCapacity,
                         ::testing::Values(CapacityCase{"EmptyMessage", 0, false},
                                           CapacityCase{"ShortMessage", 7, false},
                                           CapacityCase{"LongestMessage", 16363, false},
                                           CapacityCase{"NullDestination", 7, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Program identity ------------------------------------------------------------------------

struct IdCase {
    const char* name;
    std::string id;
    Bytes identity;     // bytes the identity must come to
    std::string alias;  // another text with the same bytes: its start accepts the file
    std::string other;  // a text with other bytes: its start rejects the file
    bool alias_is_null = false;
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

// "0123456789ABCDEF" over and over, n characters; lower case when asked.
std::string hex_run(size_t n, bool lower = false) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = digits[i % 16];
    }
    return s;
}

Bytes hex_run_bytes(size_t pairs) {
    Bytes b(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        b[i] = static_cast<uint8_t>(((2 * i) % 16) << 4 | ((2 * i + 1) % 16));
    }
    return b;
}

IdCase long_id_case() {
    std::string other = hex_run(100000);
    other[other.size() - 1] = 'E';  // last pair "EE" instead of "EF"
    return IdCase{"HundredThousandDigits", hex_run(100000), hex_run_bytes(50000),
                  hex_run(100000, true), other};
}

class ProgramIdentity : public HandDriven, public ::testing::WithParamInterface<IdCase> {
  protected:
    // Starts with the text as PLC_ID (null when asked); the text must outlive the run.
    void start_with(std::string& text, bool null = false) {
        buffer_.assign(text.begin(), text.end());
        buffer_.push_back('\0');
        start(null ? nullptr : buffer_.data());
    }
    std::vector<char> buffer_;
};

// Whatever the text, the identity is one byte per pair of characters ("%02X" of the pair, 0 when
// it does not convert, a last unpaired character ignored). The file carries exactly those bytes
// and a good CRC; a start whose text gives the same bytes restores from it without a warning,
// one with other bytes is refused with the warning and keeps the defaults.
TEST_P(ProgramIdentity, IdentityBytesDecideWhichFileIsAccepted) {
    IdCase c = GetParam();
    const uint32_t warnings = GetLogCount(1);
    start_with(c.id);
    ASSERT_EQ(retain_info.hash_size, c.identity.size());
    if (!c.identity.empty()) {
        EXPECT_TRUE(std::equal(c.identity.begin(), c.identity.end(), retain_info.hash));
    }
    EXPECT_EQ(retain_info.header_size, c.identity.size() + 8);
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "no file yet: the defaults are used";
    cycle(1500);
    cycle(1500);
    stop();
    const IEC_UINT saved = RES0__INSTANCE0.COUNT.value;
    const Bytes f = read_file(rb_file);
    ASSERT_TRUE(whole_retain_file(f, c.identity));
    EXPECT_EQ(saved_count(f, c.identity.size()), saved);

    start_with(c.alias, c.alias_is_null);
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "'" << c.alias.substr(0, 40) << "' was refused";
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value, saved);
    stop();

    start_with(c.other);
    EXPECT_EQ(GetLogCount(1), warnings + 2) << "'" << c.other.substr(0, 40) << "' was accepted";
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value, 0) << "the defaults stay";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramIdentity,
    ::testing::Values(IdCase{"OddLength", "ABC", {0xAB}, "ABD", "ACB"},
                      IdCase{
                          "NotHex", "ZZ1GG9a1", {0x00, 0x01, 0x00, 0xA1}, "YY1HH9A1", "ZZ1GG9a2"},
                      IdCase{"Empty", "", {}, "", "00", true}, long_id_case()),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Retain files that cannot be written
// ----------------------------------------------------------

enum class InTheWay { kMainIsADirectory, kBackupIsADirectory };

struct DirectoryCase {
    const char* name;
    InTheWay in_the_way;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.name;
}

class RetainInTheWay : public HandDriven, public ::testing::WithParamInterface<DirectoryCase> {
  protected:
    void SetUp() override {
        HandDriven::SetUp();
        id_ = "5EED";
    }
    // A run that leaves a valid main file and a valid backup; returns the final COUNT.
    IEC_UINT good_run() {
        start(id_.data());
        cycle(1500);
        cycle(1500);
        stop();
        return RES0__INSTANCE0.COUNT.value;
    }
    static void directory_in_place_of(const char* name) {
        std::filesystem::remove(name);
        std::filesystem::create_directory(name);
        std::ofstream(std::filesystem::path(name) / "occupant") << "x";
    }
    std::string id_;
};

// A directory where the main file should be: it cannot be read as a file, so the start keeps it
// aside under another name (saying so once in the log), restores from the backup, and the saves
// work from then on. A directory where the backup goes: the main file cannot become the backup,
// so every save fails and changes nothing; the failure is reported once on the standard error
// stream and once in the log, and the next start restores the main file as it was.
TEST_P(RetainInTheWay, LastGoodFileSurvivesAndIsRestored) {
    const DirectoryCase& c = GetParam();
    const Bytes identity = {0x5E, 0xED};
    good_run();
    const Bytes backup = read_file(rb_file_bckp);
    const Bytes main_before = read_file(rb_file);
    ASSERT_TRUE(whole_retain_file(backup, identity));
    const IEC_UINT backup_count = saved_count(backup, identity.size());
    const IEC_UINT main_count = saved_count(main_before, identity.size());
    directory_in_place_of(c.in_the_way == InTheWay::kMainIsADirectory ? rb_file : rb_file_bckp);

    const uint32_t warnings = GetLogCount(1);
    ::testing::internal::CaptureStderr();
    start(id_.data());
    const IEC_UINT restored = RES0__INSTANCE0.COUNT.value;
    cycle(1500);
    cycle(500);  // not due
    cycle(600);
    stop();
    const IEC_UINT final_count = RES0__INSTANCE0.COUNT.value;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(GetLogCount(1), warnings + 1) << "one warning";
    char text[128] = {};
    GetLogMessage(1, warnings, text, sizeof text, nullptr, nullptr, nullptr);

    if (c.in_the_way == InTheWay::kMainIsADirectory) {
        EXPECT_EQ(restored, backup_count) << "restored from the backup";
        EXPECT_STREQ(text,
                     "RETAIN retain_buffer_file unreadable - kept as "
                     "retain_buffer_file.unreadable");
        EXPECT_EQ(err, "") << "the saves work";
        EXPECT_TRUE(std::filesystem::exists("retain_buffer_file.unreadable/occupant"))
            << "the directory is kept, with what it holds";
        const Bytes main_file = read_file(rb_file);
        ASSERT_TRUE(whole_retain_file(main_file, identity));
        EXPECT_EQ(saved_count(main_file, identity.size()), final_count);
    } else {
        EXPECT_EQ(restored, main_count) << "restored from the main file";
        EXPECT_STREQ(text, "RETAIN save failed - previous values kept");
        EXPECT_EQ(err.rfind("Failed to save retain file : rename retain_buffer_file error: ", 0),
                  0u)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "reported once: " << err;
        EXPECT_EQ(read_file(rb_file), main_before) << "the main file is as it was";
        EXPECT_TRUE(std::filesystem::is_directory(rb_file_bckp));
    }
    start(id_.data());
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value,
              c.in_the_way == InTheWay::kMainIsADirectory ? final_count : main_count);
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "the next start finds a valid main file";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetainInTheWay,
    ::testing::Values(DirectoryCase{"MainIsADirectory", InTheWay::kMainIsADirectory},
                      DirectoryCase{"BackupIsADirectory", InTheWay::kBackupIsADirectory}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Python results longer than a STRING --------------------------------------------------------

// Waits up to 10 s for pred.
template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class LongPythonResult : public ::testing::TestWithParam<size_t> {};

// The counter's PYTHON_POLL on the real cycle thread, answered by a host thread with a result
// of n characters: REPLY holds its first 126 (all of it up to 126), and the result never spills
// into the cells after EXCHANGE.
TEST_P(LongPythonResult, ArrivesCutTo126Characters) {
    const size_t n = GetParam();
    ScopedWorkDir dir;
    const std::string result = python_test::digits(n);
    const std::string expected = python_test::digits(n < 126 ? n : 126);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    std::atomic<int> commands{0};
    std::thread host([&] {
        void* id = nullptr;
        for (const char* cmd = PythonIterator(nullptr, &id); cmd != nullptr;
             cmd = PythonIterator(result.c_str(), &id)) {
            commands.fetch_add(1);
        }
    });
    // In poll mode the cycle that collects an answer queues the next request, so the fourth
    // command shows three answers collected; the cells are read once the cycles have ended.
    const bool answered = eventually([&] { return commands.load() >= 4; });
    stopPLC();
    host.join();
    ASSERT_TRUE(answered) << "only " << commands.load() << " requests after 10 s";
    EXPECT_GE(RES0__INSTANCE0.PY_ANSWERS.value, 3);
    const PYTHON_POLL& p = RES0__INSTANCE0.POLLER;
    EXPECT_EQ(python_test::text_of(RES0__INSTANCE0.PY_REPLY), expected);
    EXPECT_EQ(python_test::text_of(p.REPLY), expected);
    EXPECT_EQ(p.EXCHANGE.flags, 0);
    EXPECT_EQ(p.PENDING_COMMAND.flags, 0);
    EXPECT_EQ(python_test::text_of(p.PENDING_COMMAND).rfind("count=", 0), 0u)
        << "PENDING_COMMAND was overwritten: " << python_test::text_of(p.PENDING_COMMAND);
    EXPECT_LE(p.REQUEST_LAST.value, 1);
    EXPECT_LE(p.ARMED.value, 1);
    EXPECT_EQ(p.REQUEST_LAST.flags | p.ARMED.flags, 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPythonResult,
                         ::testing::Values(size_t{126}, size_t{127}, size_t{200}, size_t{4096},
                                           size_t{100000}));

// ---- Tick alignment: a calibration that measures a period of 0 or less
// ---------------------------

std::atomic<int> g_timer_settings{0};
bool counting_timer_set(platform::Handle t, int64_t due_100ns, uint32_t period_ms) {
    g_timer_settings.fetch_add(1);
    return platform::native_calls.timer_set(t, due_100ns, period_ms);
}

struct AlignEvent {
    int64_t at_ms;  // clock time of the event, from the start of the case
    int32_t ratio;  // negative: calibration
};

struct CalibrationCase {
    const char* name;
    std::vector<AlignEvent> events;
};

void PrintTo(const CalibrationCase& c, std::ostream* os) {
    *os << c.name;
}

class ZeroPeriodCalibration : public ::testing::TestWithParam<CalibrationCase> {};

// A calibration finished in the millisecond it started, or with the clock set back, measures
// nothing: align_tick must not fault (no division by a zero period) and must leave the running
// timer as it is; the cycles go on at their period.
TEST_P(ZeroPeriodCalibration, DoesNotFaultAndLeavesTheTimerRunning) {
    const CalibrationCase& c = GetParam();
    ScopedWorkDir dir;
    SeamGuard seam;
    FakeClock::install(seam.calls());
    seam.calls().timer_set = counting_timer_set;
    FakeClock::set(1700000000000LL);
    ASSERT_EQ(startPLC(0, nullptr), 0);
    ASSERT_EQ(g_timer_settings.load(), 1) << "startPLC arms the timer once";
    ASSERT_TRUE(eventually([] { return std::atomic_ref<uint32_t>(__tick).load() >= 3; }));
    for (const AlignEvent& e : c.events) {
        FakeClock::set(1700000000000LL + 5000 + e.at_ms);
        align_tick(e.ratio);
    }
    EXPECT_EQ(g_timer_settings.load(), 1) << "the timer was re-armed from a meaningless period";
    const uint32_t tick = std::atomic_ref<uint32_t>(__tick).load();
    const bool going_on =
        eventually([&] { return std::atomic_ref<uint32_t>(__tick).load() >= tick + 20; });
    stopPLC();
    EXPECT_TRUE(going_on) << "the cycles stopped after the calibration";
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroPeriodCalibration,
                         ::testing::Values(CalibrationCase{"SameMillisecond", {{0, -1}, {0, 0}}},
                                           CalibrationCase{"ManyEventsInOneMillisecond",
                                                           {{0, -1}, {0, -1}, {0, -1}, {0, 50}}},
                                           CalibrationCase{"ClockSetBack", {{0, -1}, {-40, 30}}},
                                           CalibrationCase{
                                               "RecalibrationInOneMillisecond",
                                               {{0, -1}, {0, 100}, {10, -1}, {10, 100}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lifecycle: stopPLC after a start that failed
// -------------------------------------------------

std::atomic<int> g_semaphores_made{0};
int g_failing_semaphore = -1;

platform::Handle nth_semaphore_fails(int initial) {
    if (g_semaphores_made.fetch_add(1) == g_failing_semaphore) {
        return nullptr;
    }
    return platform::native_calls.semaphore_create(initial);
}
platform::Handle no_timer() {
    return nullptr;
}
platform::Handle no_thread(platform::ThreadBody) {
    return nullptr;
}

enum class Failure { kSemaphore, kTimer, kThread, kWriter, kNeverStarted, kStoppedTwice };

struct StartCase {
    const char* name;
    Failure failure;
    int semaphore;  // for kSemaphore: which one (0 debug_sem ... 3 python_wait_sem)
    int start_result;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class StopAfterFailedStart : public ::testing::TestWithParam<StartCase> {};

// Whatever a start left behind, stopPLC returns, closes every handle that exists, and leaves a
// module that starts and runs again; until that stop, a further start returns 1 at once. A start
// whose thread could not be created still reports success (the thread is not examined), but no
// cycle runs and the stop does not wait for one. A start whose retain writer could not be
// created says so and runs its cycles; no file is written, and the log says once that the saves
// fail.
TEST_P(StopAfterFailedStart, StopReturnsAndTheNextStartRuns) {
    const StartCase& c = GetParam();
    ScopedWorkDir dir;
    {
        SeamGuard seam;
        g_failing_semaphore = c.semaphore;
        seam.calls().semaphore_create = nth_semaphore_fails;
        if (c.failure == Failure::kTimer) {
            seam.calls().timer_create = no_timer;
        }
        if (c.failure == Failure::kThread) {
            seam.calls().thread_create = no_thread;
        }
        if (c.failure == Failure::kWriter) {
            seam.calls().worker_create = no_thread;
        }
        const uint32_t warnings = GetLogCount(1);
        ::testing::internal::CaptureStdout();
        if (c.failure == Failure::kStoppedTwice) {
            ASSERT_EQ(startPLC(0, nullptr), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopPLC();
        } else if (c.failure != Failure::kNeverStarted) {
            EXPECT_EQ(startPLC(0, nullptr), c.start_result);
        }
        if (c.failure != Failure::kNeverStarted && c.failure != Failure::kStoppedTwice) {
            // The start is in effect until the stop: another start refuses and creates nothing.
            const int made = g_semaphores_made.load();
            EXPECT_EQ(startPLC(0, nullptr), 1) << "a second start before the stop";
            EXPECT_EQ(g_semaphores_made.load(), made) << "the second start created semaphores";
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        const uint32_t tick = std::atomic_ref<uint32_t>(__tick).load();
        if (c.failure == Failure::kThread) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(__tick, tick) << "no cycle without a thread";
        }
        if (c.failure == Failure::kWriter) {
            EXPECT_EQ(out.rfind("startPLC CreateThread retain writer error: ", 0), 0u) << out;
            EXPECT_TRUE(eventually([&] { return std::atomic_ref<uint32_t>(__tick).load() > 5; }))
                << "the cycles run";
            stopPLC();
            EXPECT_FALSE(std::filesystem::exists(rb_file)) << "nothing saved without a writer";
            // Level 1 also carries the cycle monitor's overrun notes on a loaded machine.
            int failed = 0;
            for (uint32_t i = warnings; i < GetLogCount(1); ++i) {
                char text[128] = {};
                GetLogMessage(1, i, text, sizeof text, nullptr, nullptr, nullptr);
                failed += std::strcmp(text, "RETAIN save failed - previous values kept") == 0;
            }
            EXPECT_EQ(failed, 1) << "the saves failing, said once";
        } else {
            stopPLC();
            EXPECT_EQ(__tick, tick) << "a stop without a cycle thread runs no cycle";
        }
    }
    for (CM_HANDLE h :
         {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
        EXPECT_EQ(h, nullptr) << "a handle is left after the stop";
    }

    ASSERT_EQ(startPLC(0, nullptr), 0);
    const uint32_t from = std::atomic_ref<uint32_t>(__tick).load();
    const bool runs =
        eventually([&] { return std::atomic_ref<uint32_t>(__tick).load() > from + 5; });
    stopPLC();
    EXPECT_TRUE(runs) << "no cycles after the restart";
    EXPECT_TRUE(whole_retain_file(read_file(rb_file), {})) << "the final cycle saved";
}

INSTANTIATE_TEST_SUITE_P(Table, StopAfterFailedStart,
                         ::testing::Values(StartCase{"DebugSem", Failure::kSemaphore, 0, 1},
                                           StartCase{"DebugWaitSem", Failure::kSemaphore, 1, 1},
                                           StartCase{"PythonSem", Failure::kSemaphore, 2, 1},
                                           StartCase{"PythonWaitSem", Failure::kSemaphore, 3, 1},
                                           StartCase{"Timer", Failure::kTimer, -1, 1},
                                           StartCase{"ThreadNotCreated", Failure::kThread, -1, 0},
                                           StartCase{"WriterNotCreated", Failure::kWriter, -1, 0},
                                           StartCase{"NeverStarted", Failure::kNeverStarted, -1, 0},
                                           StartCase{"StoppedTwice", Failure::kStoppedTwice, -1,
                                                     0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lifecycle: a second start, concurrent and repeated stops -----------------------------------

// A start while the module runs returns 1 and touches nothing: no second cycle thread, timer or
// semaphore, no new init of the program or the retain state, nothing printed. The stop then runs
// exactly one final cycle, after which no cycle runs.
TEST_F(HandDriven, SecondStartWhileRunningReturnsOneAndTouchesNothing) {
    start();
    cycle(1500);
    const ModuleBytes before = ModuleBytes::take();
    const CM_HANDLE handles[] = {debug_sem,       debug_wait_sem, python_sem,
                                 python_wait_sem, PLC_timer,      PLC_thread};
    const uint32_t tick = __tick;
    seam_.calls().timer_set = counting_timer_set;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startPLC(0, nullptr), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_timer_settings.load(), 0) << "the timer was armed again";
    EXPECT_TRUE(ModuleBytes::take() == before) << "the second start changed the module";
    const CM_HANDLE after[] = {debug_sem,       debug_wait_sem, python_sem,
                               python_wait_sem, PLC_timer,      PLC_thread};
    EXPECT_TRUE(std::equal(std::begin(handles), std::end(handles), std::begin(after)))
        << "a handle was replaced";

    stop();
    EXPECT_EQ(__tick, tick + 1) << "one final cycle, of one cycle thread";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(__tick, tick + 1) << "a cycle ran after stopPLC returned";
    EXPECT_TRUE(whole_retain_file(read_file(rb_file), {}));
    EXPECT_TRUE(whole_retain_file(read_file(rb_file_bckp), {}));
}

struct StopsCase {
    const char* name;
    int threads;  // calling stopPLC at once
    int rounds;   // starts, each ended so
};

void PrintTo(const StopsCase& c, std::ostream* os) {
    *os << c.name;
}

class ConcurrentStops : public ::testing::TestWithParam<StopsCase> {};

// Several threads call stopPLC at once on a running module: one performs the stop, the others
// return once it is done, and none hangs. Each call returns with the stop complete: every handle
// closed, the final cycle run and its save whole. A further stop returns at once, and the module
// starts again.
TEST_P(ConcurrentStops, OneStopsTheOthersReturnWhenItIsDone) {
    const StopsCase& c = GetParam();
    ScopedWorkDir dir;
    common_ticktime__ = 5000000;
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        const uint32_t from = std::atomic_ref<uint32_t>(__tick).load();
        ASSERT_TRUE(
            eventually([&] { return std::atomic_ref<uint32_t>(__tick).load() >= from + 2; }));

        std::atomic<int> ready{0};
        std::atomic<int> returned{0};
        std::atomic<int> returned_early{0};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < c.threads; ++i) {
            stoppers.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < c.threads) {
                    std::this_thread::yield();
                }
                stopPLC();
                const bool done = std::atomic_ref<CM_HANDLE>(PLC_thread).load() == nullptr &&
                                  std::atomic_ref<CM_HANDLE>(PLC_timer).load() == nullptr &&
                                  ForceSaveRetainReq() == 1;
                returned_early.fetch_add(done ? 0 : 1);
                returned.fetch_add(1);
            });
        }
        if (!eventually([&] { return returned.load() == c.threads; })) {
            // The stops hang; joining them, or the exit that would stop the module, would too.
            ADD_FAILURE() << returned.load() << " of " << c.threads
                          << " stopPLC calls returned in 10 s";
            std::fflush(stdout);
            std::_Exit(1);
        }
        for (std::thread& t : stoppers) {
            t.join();
        }
        EXPECT_EQ(returned_early.load(), 0) << "stopPLC returned before the stop was done";
        for (CM_HANDLE h :
             {debug_sem, debug_wait_sem, python_sem, python_wait_sem, PLC_timer, PLC_thread}) {
            EXPECT_EQ(h, nullptr) << "a handle is left after the stops";
        }
        const uint32_t tick = __tick;
        EXPECT_TRUE(whole_retain_file(read_file(rb_file), {}));
        stopPLC();
        EXPECT_EQ(__tick, tick) << "a repeated stop ran a cycle";
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrentStops,
                         ::testing::Values(StopsCase{"TwoThreadsTwentyTimes", 2, 20},
                                           StopsCase{"EightThreadsThreeTimes", 8, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lifecycle: a wait for the timer that fails ----------------------------------------------

constexpr char kWaitFailedPrefix[] = "Cycle timer wait failed (";

// The level-0 messages logged since `from`, each without its trailing NUL.
std::vector<std::string> level0_messages(uint32_t from) {
    std::vector<std::string> out;
    for (uint32_t id = from; id < GetLogCount(0); ++id) {
        char text[128] = {};
        uint32_t tick = 0, sec = 0, nsec = 0;
        const uint32_t n = GetLogMessage(0, id, text, sizeof text, &tick, &sec, &nsec);
        out.emplace_back(text, n > 0 && text[n - 1] == '\0' ? n - 1 : n);
    }
    return out;
}

std::string wait_failed(uint32_t code) {
    return std::string(kWaitFailedPrefix) + std::to_string(code) + ") - cycles stopped";
}

// Waits up to 10 s until __tick has not moved for 100 ms; false if it kept moving.
bool ticks_settle() {
    uint32_t seen = std::atomic_ref<uint32_t>(__tick).load();
    for (int still = 0, i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint32_t now = std::atomic_ref<uint32_t>(__tick).load();
        still = now == seen ? still + 1 : 0;
        seen = now;
        if (still >= 10) {
            return true;
        }
    }
    return false;
}

// A timer wait that plays a script of results, each failure with the error code that
// last_error then gives; past the script's end, the real wait on the real timer (or the last
// step over and over). The first wait holds until the test lets it go, so that the start has
// seen the thread begin.
struct WaitStep {
    platform::TimerWait result;
    uint32_t error;
};
std::vector<WaitStep> g_wait_script;
bool g_wait_repeat_last = false;
std::atomic<bool> g_wait_go{false};
std::atomic<size_t> g_waits{0};
// As the platform's, the error code is the calling thread's: the retain writer's file calls on
// their own thread see their own errors.
thread_local uint32_t t_wait_error = 0;

platform::TimerWait scripted_wait(platform::Handle timer, uint64_t* periods) {
    while (!g_wait_go.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t i = g_waits.fetch_add(1);
    if (i >= g_wait_script.size()) {
        if (!g_wait_repeat_last) {
            return platform::native_calls.timer_wait(timer, periods);
        }
        i = g_wait_script.size() - 1;
    }
    const WaitStep& step = g_wait_script[i];
    if (step.result == platform::TimerWait::kExpired) {
        *periods = 1;
    } else {
        t_wait_error = step.error;
    }
    return step.result;
}
uint32_t scripted_last_error() {
    return t_wait_error != 0 ? t_wait_error : platform::native_calls.last_error();
}

struct WaitFailureCase {
    const char* name;
    std::vector<WaitStep> script;
    bool repeat_last;
    uint32_t cycles;   // cycles the cycle thread runs before the stop, a final one included
    uint32_t failure;  // error code of the one message; 0: no message, the cycles go on
};

void PrintTo(const WaitFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TimerWaitFailure : public HandDriven,
                         public ::testing::WithParamInterface<WaitFailureCase> {};

constexpr WaitStep kExpiry{platform::TimerWait::kExpired, 0};
constexpr WaitStep try_again(uint32_t e) {
    return WaitStep{platform::TimerWait::kTryAgain, e};
}
constexpr WaitStep failed(uint32_t e) {
    return WaitStep{platform::TimerWait::kFailed, e};
}

// A wait that fails for a passing cause is made again, and the cycles go on without a word; one
// that fails for good, or keeps failing for a passing cause for about a second (1000 waits in a
// row), ends the cycle thread as a stop does, final cycle and save included, and says so once:
// one line on the console and one level-0 message, each with the platform's error code. The
// later stopPLC runs no further cycle and says nothing more.
TEST_P(TimerWaitFailure, IsRetriedOrEndsTheCyclesWithOneMessage) {
    const WaitFailureCase& c = GetParam();
    g_wait_script = c.script;
    g_wait_repeat_last = c.repeat_last;
    seam_.calls().timer_wait = scripted_wait;
    seam_.calls().last_error = scripted_last_error;
    const uint32_t level0 = GetLogCount(0);
    ::testing::internal::CaptureStdout();
    start();
    // Read as the cycle thread writes it (atomically) until the thread has ended.
    const auto tick_now = [] { return std::atomic_ref<uint32_t>(__tick).load(); };
    const uint32_t from = tick_now();
    g_wait_go.store(true);
    ASSERT_TRUE(eventually([&] { return tick_now() >= from + c.cycles; }))
        << "only " << tick_now() - from << " cycles";
    ASSERT_TRUE(ticks_settle());
    const uint32_t ran = tick_now() - from;
    const bool ended = ForceSaveRetainReq() == 1;
    const std::vector<std::string> logged = level0_messages(level0);
    stop();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(ran, c.cycles);
    if (c.failure == 0) {
        EXPECT_FALSE(ended) << "the cycle thread ended";
        EXPECT_EQ(out, "");
        EXPECT_TRUE(logged.empty()) << logged.front();
        EXPECT_EQ(__tick - from, c.cycles + 1) << "the stop's final cycle";
        return;
    }
    EXPECT_TRUE(ended) << "the cycle thread goes on after a failure for good";
    EXPECT_EQ(out, wait_failed(c.failure) + "\n");
    EXPECT_EQ(logged, std::vector<std::string>{wait_failed(c.failure)});
    EXPECT_EQ(__tick - from, c.cycles) << "stopPLC ran a cycle after the thread had ended";
    EXPECT_TRUE(whole_retain_file(read_file(rb_file), {})) << "the final cycle's save";
    if (c.repeat_last) {
        EXPECT_EQ(g_waits.load(), c.script.size() - 1 + 1000)
            << "waits made before the failure counted for good";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimerWaitFailure,
    ::testing::Values(
        WaitFailureCase{"FailsForGood", {kExpiry, kExpiry, kExpiry, failed(5)}, false, 4, 5},
        WaitFailureCase{"FailsForGoodAtOnce", {failed(9)}, false, 1, 9},
        WaitFailureCase{"PassingFailuresAreWaitedThrough",
                        {try_again(12), try_again(11), kExpiry, try_again(12), kExpiry},
                        false,
                        2,
                        0},
        WaitFailureCase{"PassingFailureThatLasts", {kExpiry, try_again(12)}, true, 2, 12}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// ---- Real interruptions of the cycle thread's sleep --------------------------------------------

std::vector<int> task_ids() {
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

long voluntary_switches(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string status(std::istreambuf_iterator<char>(in), {});
    const size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 24);
}

// The cycle thread: of the threads that are not among `before`, the one that wakes most often
// (once per cycle) over 200 ms. 0 when no new thread exists.
int cycle_thread_id(const std::vector<int>& before) {
    std::vector<std::pair<int, long>> fresh;
    for (int tid : task_ids()) {
        if (std::find(before.begin(), before.end(), tid) == before.end()) {
            fresh.emplace_back(tid, voluntary_switches(tid));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int best = 0;
    long most = -1;
    for (const auto& [tid, then] : fresh) {
        const long woken = voluntary_switches(tid) - then;
        if (then >= 0 && woken > most) {
            best = tid;
            most = woken;
        }
    }
    return best;
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) {
    g_interruptions.fetch_add(1);
}

// Signals that a host's own handler catches, without SA_RESTART, sent to the cycle thread while
// it sleeps to its next due time (every one interrupts a futex wait of the kernel's, EINTR): a
// passing failure of the wait, slept through; the cycles go on at their pace and nothing is
// said. (The sleep is a condition variable's futex, which strace cannot fail without failing
// the C library's own locking around it, so the failures for good are shown through the seam.)
TEST(TimerWaitInterrupted, BySignalsToTheCycleThreadGoesOnWithoutAWord) {
    ScopedWorkDir dir;
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    common_ticktime__ = 2000000;
    const uint32_t level0 = GetLogCount(0);
    const std::vector<int> before = task_ids();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(startPLC(0, nullptr), 0);
    const int tid = cycle_thread_id(before);
    const uint32_t from = std::atomic_ref<uint32_t>(__tick).load();
    for (int i = 0; tid != 0 && i < 300; ++i) {
        syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    const bool going_on =
        eventually([&] { return std::atomic_ref<uint32_t>(__tick).load() >= from + 150; });
    const bool still_cycling = ForceSaveRetainReq() == 0;
    stopPLC();
    const std::string out = ::testing::internal::GetCapturedStdout();
    sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_NE(tid, 0) << "the cycle thread was not found";
    EXPECT_GE(g_interruptions.load(), 100) << "the signals did not reach the cycle thread";
    EXPECT_TRUE(going_on) << "the cycles stopped";
    EXPECT_TRUE(still_cycling) << "the cycle thread ended";
    EXPECT_EQ(out.find(kWaitFailedPrefix), std::string::npos) << out;
    EXPECT_TRUE(level0_messages(level0).empty());
}
#endif  // _WIN32

}  // namespace
