// host_values_test.cpp - the host's reading of a debug snapshot against the module's own.
//
// The module decides how many bytes a traced STRING takes in a snapshot; the host must split the
// snapshot the same way, or it refuses every snapshot once some host forces an odd length byte.
// Each case forces a STRING cell to a length byte, lets one cycle take the snapshot and splits
// what GetDebugData hands over with the host's reader. The counter module serves: its snapshot
// buffer is sized for several whole STRING rows, more than the test's table can fill.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control_module.h"
#include "platform_seam.h"
#include "module/rows.h"
#include "runtime_internal.h"
#include "test_hooks.h"
#include "test_support.h"
#include "module/values.h"

namespace {

using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

struct Cells {
    STRING_CELL text;
    BOOL_CELL after;  // a BOOL traced behind the STRING: the split must find it whole
};
Cells g;
const VarDescriptor kRows[] = {{&g.text, CM_TYPE_STRING}, {&g.after, CM_TYPE_BOOL}};

struct ForcedLength {
    const char* name;
    uint8_t length_byte;
    size_t entry_bytes;  // what the snapshot carries for the STRING row
};

void PrintTo(const ForcedLength& c, std::ostream* os) {
    *os << c.name;
}

class HostSnapshotSplit : public ::testing::TestWithParam<ForcedLength> {
  protected:
    void SetUp() override {
        std::memset(&g, 0, sizeof g);
        g.after.value = 1;
        FakeClock::install(seam_.calls());
        common_ticktime__ = 3600ULL * 1000000000ULL;
        use_debug_rows(kRows, 2);
        ASSERT_EQ(startPLC(0, nullptr), 0);
    }
    void TearDown() override {
        stopPLC();
        use_debug_rows(nullptr, 0);
    }
    ScopedWorkDir dir_;
    SeamGuard seam_;
};

TEST_P(HostSnapshotSplit, TakesTheModulesEntryForAForcedStringLength) {
    const ForcedLength c = GetParam();
    IEC_STRING forced{};
    std::memset(forced.body, 'x', sizeof forced.body);
    forced.len = static_cast<int8_t>(c.length_byte);
    suspendDebug(0);
    ResetDebugVariables();
    RegisterDebugVariable(0, &forced);
    RegisterDebugVariable(1, nullptr);
    resumeDebug();
    FakeClock::advance(1500);
    __run();

    uint32_t tick = 0;
    uint32_t size = 0;
    void* buffer = nullptr;
    ASSERT_EQ(GetDebugData(&tick, &size, &buffer), 0);
    ASSERT_EQ(size, c.entry_bytes + 1) << "the module's snapshot: the STRING entry, then the BOOL";

    host::Row text_row;
    text_row.index = 0;
    text_row.code = CM_TYPE_STRING;
    host::Row bool_row;
    bool_row.index = 1;
    bool_row.code = CM_TYPE_BOOL;
    std::vector<host::Bytes> entries;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    ASSERT_TRUE(host::split_snapshot({&text_row, &bool_row}, {bytes, size}, entries))
        << "the host refused the module's snapshot";
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size(), c.entry_bytes);
    EXPECT_EQ(entries[1], host::Bytes{1}) << "the BOOL behind the STRING";
    FreeDebugData();
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostSnapshotSplit,
                         ::testing::Values(ForcedLength{"empty", 0, 1}, ForcedLength{"short", 5, 6},
                                           ForcedLength{"full", 126, 127},
                                           ForcedLength{"one_past_full", 127, 127},
                                           ForcedLength{"far_past_full", 200, 127},
                                           ForcedLength{"largest_held", 254, 127},
                                           ForcedLength{"length_byte_255", 255, 127}));

}  // namespace
