// debug_table_test.cpp - type codes and their sizes, UnpackVar on plain, reference and output
// reference cells of each value shape, the table visit (code 60 skipped, higher codes visited),
// and rows without a cell shape left alone by every per-row action.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "control_module.h"
#include "runtime_internal.h"
#include "test_hooks.h"

namespace {

// Reference cells of the 8-byte number codes, declared as translated code declares them: the
// value pointer, the flags byte, then the forced slot aligned as the value.
struct LINT_REF_CELL {
    int64_t* value;
    uint8_t flags;
    int64_t fvalue;
};
struct LREAL_REF_CELL {
    double* value;
    uint8_t flags;
    double fvalue;
};

// Cells of every shape the tests look at, with the variables the reference cells designate.
struct Cells {
    BOOL_CELL b;
    TIME_CELL t;
    STRING_CELL str;
    SINT_CELL s;
    IEC_TIME time_target;
    TIME_REF_CELL tref;
    IEC_BOOL bool_target;
    BOOL_REF_CELL bref;
    IEC_STRING string_target;
    STRING_REF_CELL sref;
    IEC_SINT sint_target;
    SINT_REF_CELL siref;
    IEC_UINT uint_target;
    UINT_REF_CELL uref;
    IEC_DINT dint_target;
    DINT_REF_CELL dref;
    int64_t lint_target;
    LINT_REF_CELL lref;
    double lreal_target;
    LREAL_REF_CELL lrref;
    // The widest value size in the type table is 127 bytes, so a row wrongly treated as any known
    // type at this address would still stay inside the array.
    uint8_t raw[160];  // stands behind rows that have no cell shape
};

// The test rows hold addresses into this one object, and it is shared by every test here. A test
// that depends on its contents therefore resets it first.
Cells g;

void reset_cells() {
    // The clearing comes first because it also wipes the reference pointers bound below. It zeroes
    // the padding too, which the whole-object memcmp further down includes.
    std::memset(&g, 0, sizeof g);
    g.tref.value = &g.time_target;
    g.bref.value = &g.bool_target;
    g.sref.value = &g.string_target;
    g.siref.value = &g.sint_target;
    g.uref.value = &g.uint_target;
    g.dref.value = &g.dint_target;
    g.lref.value = &g.lint_target;
    g.lrref.value = &g.lreal_target;
    // With every byte at 0xFF, any position taken for a flags byte would read as forced, traced
    // and retained at once, so an action that wrongly trusts such a row has a reason to act.
    std::memset(g.raw, 0xFF, sizeof g.raw);
}

// ---- Sizes ------------------------------------------------------------------------------------

struct SizeCase {
    uint32_t code;
    uint32_t size;
};

TEST(TypeSizeTest, CodesGiveTheirValueSizesAndHigherCodesZero) {
    // Codes from 0 to 59 repeat in steps of 20: 36 and 56 both reduce to 16 and give 127. From 60
    // on the remainder must no longer count: 61 would reduce to 1 and give 8, but the size is 0.
    const SizeCase cases[] = {{0, 4},  {1, 8},    {2, 1},    {3, 2},         {7, 2},
                              {10, 8}, {15, 1},   {16, 127}, {19, 8},        {20, 4},
                              {35, 1}, {36, 127}, {42, 1},   {56, 127},      {59, 8},
                              {60, 0}, {61, 0},   {1000, 0}, {UINT32_MAX, 0}};
    for (const SizeCase& c : cases) {
        EXPECT_EQ(GetTypeSize(c.code), c.size) << "code " << c.code;
    }
    // Bases 0 to 19 with 20 and 40 added reach each code up to 59, so the reference and output
    // ranges are compared in full, not only at the samples above.
    for (uint32_t base = 0; base < 20; ++base) {
        EXPECT_EQ(GetTypeSize(base + 20), GetTypeSize(base)) << "reference code " << base + 20;
        EXPECT_EQ(GetTypeSize(base + 40), GetTypeSize(base)) << "output code " << base + 40;
    }
}

struct EntryCase {
    uint32_t code;
    // Signed, as in the STRING itself: -1 is the byte 255 and -128 is the byte 128.
    int8_t length;
    uint32_t bytes;
};

// A STRING's entry is its length byte and as many characters, never more than the whole value:
// a length byte from 127 to 255 gives the whole value, so every entry starts with its length.
TEST(SnapshotEntryTest, StringEntryFollowsItsLengthWithinTheValue) {
    // Length 125 gives 1 + 125 = 126 bytes, and 126 gives exactly the full 127. Length 127 would
    // need 128 and is held at 127, as is -1, read as 255. Codes 15, 10 and 30 are not STRING, so
    // the length byte does not affect their sizes, and 61 has no value at all.
    const EntryCase cases[] = {{16, 0, 1},     {16, 3, 4},     {36, 3, 4},    {56, 125, 126},
                               {16, 126, 127}, {16, 127, 127}, {56, -1, 127}, {16, -128, 127},
                               {15, 3, 1},     {10, 3, 8},     {30, 127, 8},  {61, 3, 0}};
    for (const EntryCase& c : cases) {
        // One STRING stands in for the value of every code. It is 127 bytes long, at least as
        // large as any size expected here.
        IEC_STRING value{};
        value.len = c.length;
        EXPECT_EQ(cm_snapshot_entry_size(c.code, &value), c.bytes)
            << "code " << c.code << " with length byte " << int(c.length);
    }
}

// ---- UnpackVar --------------------------------------------------------------------------------

struct Unpacked {
    VarDescriptor row;
    uint8_t stored_flags;  // written into the cell's flags byte before the call
    uint8_t* flags_byte;
    void* shown;
    void* real;
    // Differs from stored_flags only for output reference codes, where CELL_OUTPUT is added to the
    // report.
    uint8_t reported;
};

struct UnpackCase {
    const char* name;
    // Called when the test runs, after SetUp, not when the table of cases is built.
    std::function<Unpacked()> make;
};

class UnpackVarTest : public ::testing::TestWithParam<UnpackCase> {
  protected:
    // Several cases share a cell, such as g.tref, so each starts from cleared flags and bound
    // pointers instead of what the previous case stored.
    void SetUp() override { reset_cells(); }
};

TEST_P(UnpackVarTest, ReportsValueToShowRealValueAndFlags) {
    // make() only collects addresses and expectations; the flags reach the cell through flags_byte
    // afterwards, before UnpackVar reads them.
    Unpacked u = GetParam().make();
    *u.flags_byte = u.stored_flags;
    void* real = nullptr;
    // A preset that is not zero, so that a call which failed to write the flags would show up even
    // where 0 is expected.
    uint8_t flags = 0x77;
    void* shown = UnpackVar(&u.row, &real, &flags);
    EXPECT_EQ(shown, u.shown) << "value to show";
    EXPECT_EQ(real, u.real) << "real value";
    EXPECT_EQ(flags, u.reported) << "reported flags";
}

constexpr uint8_t D = CELL_DEBUG, F = CELL_FORCE, R = CELL_RETAIN, O = CELL_OUTPUT;

// Case for a reference cell: shown is the slot when forced, else the target.
template <class Cell, class Target>
Unpacked ref_case(Cell& cell, Target& target, uint32_t code, uint8_t stored) {
    // Forcing moves only the value to show. The real value stays the target in both cases, which
    // is how a caller can reach the program's variable behind a forced slot.
    bool forced = (stored & F) != 0;
    // Code 55 with D stored must report D | O, while code 35 reports the stored byte unchanged,
    // including an O already in it.
    bool output = code >= 40;
    // Both arms become void* so the template also compiles where the slot and the variable have
    // different types.
    void* shown = forced ? static_cast<void*>(&cell.fvalue) : static_cast<void*>(&target);
    return {{&cell, code}, stored,  &cell.flags,
            shown,         &target, static_cast<uint8_t>(output ? stored | O : stored)};
}

// The reference cases vary the value's alignment because it moves the forced slot. With 8-byte
// pointers the flags byte is at offset 8, and the slot follows at 9 for SINT, 10 for UINT, 12 for
// DINT and 16 for LINT. A slot address computed without that padding would fail for the wider
// types.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackVarTest,
    ::testing::Values(
        UnpackCase{"PlainBoolUntouched",
                   [] {
                       // A plain cell has no separate slot: its value sits at the start of the
                       // cell, so the value to show and the real value are both the cell's own
                       // address.
                       return Unpacked{{&g.b, 15}, 0, &g.b.flags, &g.b, &g.b, 0};
                   }},
        UnpackCase{"PlainBoolForcedShowsTheCellItself",
                   [] {
                       return Unpacked{{&g.b, 15}, D | F, &g.b.flags, &g.b, &g.b, D | F};
                   }},
        UnpackCase{"PlainTimeRetained",
                   [] {
                       return Unpacked{{&g.t, 10}, R, &g.t.flags, &g.t, &g.t, R};
                   }},
        UnpackCase{"PlainStringFlagsAfter127Bytes",
                   [] {
                       // The flags byte follows the whole 127-byte value, whatever length the
                       // STRING currently has.
                       return Unpacked{{&g.str, 16}, D, &g.str.flags, &g.str, &g.str, D};
                   }},
        UnpackCase{"PlainKeepsAStoredOutputBit",
                   [] {
                       return Unpacked{{&g.s, 2}, D | O, &g.s.flags, &g.s, &g.s, D | O};
                   }},
        UnpackCase{"ReferenceTimeNotForced", [] { return ref_case(g.tref, g.time_target, 30, D); }},
        UnpackCase{"ReferenceTimeForcedShowsTheSlot",
                   [] { return ref_case(g.tref, g.time_target, 30, D | F); }},
        UnpackCase{"ReferenceKeepsAStoredOutputBit",
                   [] { return ref_case(g.bref, g.bool_target, 35, D | O); }},
        UnpackCase{"ReferenceLintForced", [] { return ref_case(g.lref, g.lint_target, 25, F); }},
        UnpackCase{"OutputBoolNotForcedAddsOutput",
                   [] { return ref_case(g.bref, g.bool_target, 55, D); }},
        UnpackCase{"OutputStringForced",
                   [] { return ref_case(g.sref, g.string_target, 56, D | F | R); }},
        UnpackCase{"OutputSintForced", [] { return ref_case(g.siref, g.sint_target, 42, D | F); }},
        UnpackCase{"OutputUintForced", [] { return ref_case(g.uref, g.uint_target, 47, D | F); }},
        UnpackCase{"OutputDintForced", [] { return ref_case(g.dref, g.dint_target, 44, D | F); }},
        UnpackCase{"OutputLintForced", [] { return ref_case(g.lref, g.lint_target, 45, D | F); }},
        UnpackCase{"OutputLrealForced",
                   [] { return ref_case(g.lrref, g.lreal_target, 41, D | F); }},
        UnpackCase{"OutputTimeForced", [] { return ref_case(g.tref, g.time_target, 50, F); }}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return info.param.name; });

// A row with no cell shape reports flags 0 and returns the address the caller preset, which it
// leaves as it was.
TEST(UnpackVarShapelessTest, ReportsNothingAndReturnsThePresetAddress) {
    reset_cells();
    // The last row has a valid code but no cell, so the code alone does not make a row usable.
    const VarDescriptor rows[] = {
        {g.raw, 60}, {g.raw, 61}, {g.raw, 1000}, {g.raw, UINT32_MAX}, {nullptr, 15}};
    for (const VarDescriptor& row : rows) {
        // The address of a local matches neither g.raw nor null, so getting it back proves that it
        // came from the caller's preset.
        int marker = 0;
        void* real = &marker;
        uint8_t flags = 0x77;
        EXPECT_EQ(UnpackVar(&row, &real, &flags), &marker) << "code " << row.type;
        EXPECT_EQ(real, &marker) << "code " << row.type;
        EXPECT_EQ(flags, 0) << "code " << row.type;
        // The second call presets null, showing that the result follows the preset and that a
        // caller who wants to detect such rows can start from null.
        real = nullptr;
        EXPECT_EQ(UnpackVar(&row, &real, &flags), nullptr) << "code " << row.type;
    }
}

// ---- Reset of one row ---------------------------------------------------------------------------

TEST(ResetIteratorTest, ClearsTraceAndForceButKeepsRetainAndValues) {
    reset_cells();
    g.b.value = 1;
    g.t.value = {4, 5};
    g.tref.fvalue = {6, 7};
    // Different from the slot's {6, 7}, so a reset that copied the forced value into the variable,
    // or the reverse, would be noticed.
    g.time_target = {8, 9};
    g.sref.fvalue.len = 2;
    struct Row {
        VarDescriptor row;
        uint8_t* flags;
    };
    const Row rows[] = {{{&g.b, 15}, &g.b.flags},
                        {{&g.t, 10}, &g.t.flags},
                        {{&g.tref, 30}, &g.tref.flags},
                        {{&g.sref, 56}, &g.sref.flags}};
    for (const Row& r : rows) {
        *r.flags = D | F | R;
    }
    // Taken after the flags are set and before any reset. The pointers in the copy still lead into
    // g, so the variables must be compared through the copy's own time_target, not through its
    // tref.value.
    const Cells before = g;
    for (const Row& r : rows) {
        ResetDebugVariablesIterator(&r.row);
        EXPECT_EQ(*r.flags, R) << "code " << r.row.type;
    }
    EXPECT_EQ(g.b.value, before.b.value);
    EXPECT_EQ(std::memcmp(&g.t.value, &before.t.value, sizeof g.t.value), 0);
    EXPECT_EQ(std::memcmp(&g.tref.fvalue, &before.tref.fvalue, sizeof g.tref.fvalue), 0);
    EXPECT_EQ(std::memcmp(&g.time_target, &before.time_target, sizeof g.time_target), 0);
    EXPECT_EQ(g.sref.fvalue.len, 2);
}

// ---- Table visit ------------------------------------------------------------------------------

std::vector<const VarDescriptor*> g_visited;
// The visit takes a plain function pointer with no context argument, so the rows go into a global
// list. Addresses are stored, which lets the tests check that the table's own rows are passed and
// not copies.
void record_visit(const VarDescriptor* row) {
    g_visited.push_back(row);
}

class TableVisitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_cells();
        g_visited.clear();
    }
    // The rows a test installs are its locals, so the table must stop pointing at them before the
    // next test, which may rely on the application's table being in use.
    void TearDown() override { use_debug_rows(nullptr, 0); }
};

TEST_F(TableVisitTest, SkipsCode60AndVisitsHigherCodesInRowOrder) {
    // Code 60 stands both near the start and between usable rows, so the visit has to continue
    // after a skipped row instead of taking it for the end.
    const VarDescriptor rows[] = {{&g.b, 15},    {g.raw, 60}, {g.raw, 61},
                                  {&g.tref, 30}, {g.raw, 60}, {&g.bref, 55}};
    use_debug_rows(rows, 6);
    __for_each_variable_do(record_visit);
    std::vector<const VarDescriptor*> expected = {&rows[0], &rows[2], &rows[3], &rows[5]};
    EXPECT_EQ(g_visited, expected);
}

TEST_F(TableVisitTest, VisitsTheApplicationTableByDefault) {
    __for_each_variable_do(record_visit);
    std::vector<const VarDescriptor*> expected;
    // The expectation applies the same single exclusion to the application's rows, in index order,
    // so both a missing row and a changed order fail the comparison.
    for (uint32_t i = 0; i < app::kRowCount; ++i) {
        if (dbgvardsc[i].type != TYPE_CODE_NONE) {
            expected.push_back(&dbgvardsc[i]);
        }
    }
    EXPECT_EQ(g_visited, expected);
    __for_each_variable_do(nullptr);  // no callback: nothing to call
}

// ---- Rows that no action touches --------------------------------------------------------------

struct Action {
    const char* name;
    // The registration actions ignore this argument and use index 0, which means the same row
    // because the table is set to that single row before each run.
    std::function<void(const VarDescriptor*)> run;
};

// A row with a code above 60, a row without a cell, and a reference cell not bound to a
// variable: no per-row action reads or writes anything for them, and registration by an index
// past the table's end changes nothing either.
TEST_F(TableVisitTest, ActionsLeaveRowsWithoutACellShapeAlone) {
    // Static storage lets the lambdas below use the array without capturing it. At 160 bytes it
    // covers the longest value, so a registration that did copy from it would not read past its
    // end.
    static uint8_t forced[160];
    std::memset(forced, 0x11, sizeof forced);
    const Action actions[] = {
        {"RegisterWithValue", [](const VarDescriptor*) { RegisterDebugVariable(0, forced); }},
        {"RegisterWithoutValue", [](const VarDescriptor*) { RegisterDebugVariable(0, nullptr); }},
        {"RegisterPastTheEnd",
         [](const VarDescriptor*) {
             // The table has one row, so 1 is the first index past the end. UINT32_MAX catches a
             // bounds check that adds one to the index, since the sum would wrap to 0.
             RegisterDebugVariable(1, forced);
             RegisterDebugVariable(UINT32_MAX, forced);
         }},
        {"DebugIterator", [](const VarDescriptor* row) { DebugIterator(row); }},
        {"RetainIterator", [](const VarDescriptor* row) { RetainIterator(row); }},
        {"RemindIterator", [](const VarDescriptor* row) { RemindIterator(row); }},
        {"GetRetainSizeIterator", [](const VarDescriptor* row) { GetRetainSizeIterator(row); }},
        {"ResetIterator", [](const VarDescriptor* row) { ResetDebugVariablesIterator(row); }},
    };
    // SetUp has bound this pointer, so the unbound reference has to be made here. With all three
    // flags set as well, tracing, forcing and retaining would each have something to do if the
    // null pointer were not checked.
    g.tref.value = nullptr;
    g.tref.flags = D | F | R;
    const VarDescriptor rows[] = {{g.raw, 61}, {g.raw, UINT32_MAX}, {nullptr, 15}, {&g.tref, 50}};
    for (const VarDescriptor& row : rows) {
        for (const Action& action : actions) {
            Cells before;
            // Copied as raw bytes because the check below is a memcmp over the whole object, and a
            // struct assignment need not carry the padding over.
            std::memcpy(&before, &g, sizeof g);
            // Both sizes are compared with their values just before the action, so the result does
            // not depend on what earlier tests left in them.
            const uint32_t snapshot_before = debug_snapshot_size();
            const uint32_t retain_before = retain_size;
            use_debug_rows(&row, 1);
            action.run(&row);
            // The comparison includes the flags of the unbound reference: even the reset must
            // leave its D | F | R in place, and registration must not mark any cell.
            EXPECT_EQ(std::memcmp(&g, &before, sizeof g), 0)
                << action.name << " changed a cell for a row with code " << row.type;
            EXPECT_EQ(debug_snapshot_size(), snapshot_before) << action.name;
            EXPECT_EQ(retain_size, retain_before) << action.name;
        }
    }
}

}  // namespace
