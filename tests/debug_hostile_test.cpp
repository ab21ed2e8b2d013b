// debug_hostile_test.cpp - what a host can hand the debugger of the counter module, and the
// sound result each must come to: row indexes past the table, type codes above 59, forced STRING
// length bytes above 126, and the per-row helpers run by the host itself, also during a save and
// on a file it opened for reading.
//
// Cycles run by hand on a started module whose own cycle would come only after an hour; the
// clock is the test's.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

namespace {

using namespace counter_test;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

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
        const Bytes f = saved_file(rb_file);
        ASSERT_TRUE(whole_retain_file(f, {}, kValueArea));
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
        EXPECT_LE(saved_file(rb_file).size(), 12u + kValueArea) << "written past the value area";
    }

    EXPECT_LE(debug_snapshot_size(), app::kDebugBufferSize) << "the snapshot left debug_buffer";
    EXPECT_EQ(FreeDebugData(), 1) << "the held snapshot could not be given back";
    Snapshot next = snapshot_of_next_cycle();
    EXPECT_EQ(next.result, 0);
    EXPECT_EQ(next.bytes.size(), app::kDebugBufferSize) << "snapshots stopped or shrank";
    cycle(1500);
    stop();
    const Bytes f = saved_file(rb_file);
    ASSERT_TRUE(whole_retain_file(f, {}, kValueArea)) << "the final save";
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
    const Bytes saved = saved_file(rb_file);
    ASSERT_TRUE(whole_retain_file(saved, {}, kValueArea));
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
    EXPECT_EQ(saved_file(rb_file), saved);
}

}  // namespace
