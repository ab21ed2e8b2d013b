// debug_publish_test.cpp - the per-cycle snapshot and its hand-over, forcing of plain, reference
// and output reference rows, the reset, a held snapshot, and the release of a waiting host at
// stop. The module is started with a cycle period of an hour, so the cycle thread stays in its
// wait and the test runs each cycle itself with __run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "control_module.h"
#include "platform_seam.h"
#include "python_test_support.h"
#include "runtime_internal.h"
#include "test_hooks.h"
#include "test_support.h"

namespace {

using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

constexpr uint8_t D = CELL_DEBUG, F = CELL_FORCE, R = CELL_RETAIN;

// The cells behind the test's own debug table, with the variables its reference rows designate.
struct Cells {
    BOOL_CELL b0;
    TIME_CELL t1;
    SINT_CELL s2;
    DINT_CELL d3;
    BOOL_CELL b4;
    UINT_CELL u5;
    IEC_TIME time_target;
    TIME_REF_CELL r6;
    IEC_BOOL bool_target;
    BOOL_REF_CELL o7;
    uint8_t raw[16];
    STRING_CELL s10;
    IEC_STRING string_target;
    STRING_REF_CELL o11;
};

Cells g;

// Rows 0-5 plain, 6 reference, 7 output reference, 8 none, 9 a code above 60, 10 a STRING,
// 11 an output reference STRING. With short strings all of it fits debug_buffer traced.
const VarDescriptor kRows[] = {{&g.b0, 15}, {&g.t1, 10}, {&g.s2, 2},   {&g.d3, 4},
                               {&g.b4, 15}, {&g.u5, 7},  {&g.r6, 30},  {&g.o7, 55},
                               {g.raw, 60}, {g.raw, 61}, {&g.s10, 16}, {&g.o11, 56}};
constexpr uint32_t kRowCount = sizeof kRows / sizeof kRows[0];

void reset_cells() {
    std::memset(&g, 0, sizeof g);
    g.b0.value = 1;
    g.t1.value = {0x01020304, 0x05060708};
    g.s2.value = -5;
    g.d3.value = 0x11223344;
    g.u5.value = 0xBEEF;
    g.time_target = {9, 10};
    g.r6.value = &g.time_target;
    g.bool_target = 1;
    g.o7.value = &g.bool_target;
    std::memset(g.raw, 0xFF, sizeof g.raw);
    g.s10.value = python_test::iec_string("abc");
    g.string_target = python_test::iec_string("xy");
    g.o11.value = &g.string_target;
}

// The bytes a row contributes to a snapshot as it stands: the value to show, a STRING cut to
// its length byte and characters.
std::vector<uint8_t> entry_of(uint32_t row) {
    void* real = nullptr;
    uint8_t flags = 0;
    const uint8_t* shown = static_cast<const uint8_t*>(UnpackVar(&kRows[row], &real, &flags));
    uint32_t size = GetTypeSize(kRows[row].type);
    if (kRows[row].type % 20 == CM_TYPE_STRING) {
        size = static_cast<uint32_t>(shown[0]) + 1;
    }
    return shown ? std::vector<uint8_t>(shown, shown + size) : std::vector<uint8_t>{};
}

// True when a snapshot notice waits in debug_wait_sem; the notice is left in place.
bool notice_pending() {
    if (platform::semaphore_wait(debug_wait_sem, false) != 0) {
        return false;
    }
    platform::semaphore_release(debug_wait_sem);
    return true;
}

// The module started on the test's own table, with a clock the test moves.
class PublishTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_cells();
        FakeClock::install(seam_.calls());
        common_ticktime__ = 3600ULL * 1000000000ULL;
    }
    void TearDown() override {
        if (started_) {
            stopPLC();
        }
        use_debug_rows(nullptr, 0);
    }
    void start(const VarDescriptor* rows = kRows, uint32_t count = kRowCount) {
        use_debug_rows(rows, count);
        ASSERT_EQ(startPLC(0, nullptr), 0);
        started_ = true;
    }
    // Traces the given rows (forcing none) in the way a host does, with the section held.
    void trace(std::initializer_list<uint32_t> rows) {
        suspendDebug(0);
        ResetDebugVariables();
        for (uint32_t row : rows) {
            RegisterDebugVariable(row, nullptr);
        }
        resumeDebug();
    }
    // One cycle, a little more than a second after the previous one.
    void cycle() {
        FakeClock::advance(1500);
        __run();
    }
    // Collects the snapshot of the notice that must be pending.
    std::vector<uint8_t> collect() {
        const bool pending = notice_pending();
        EXPECT_TRUE(pending) << "no snapshot was handed over";
        if (!pending) {
            return {};
        }
        uint32_t tick = 0, size = 0;
        void* buffer = nullptr;
        EXPECT_EQ(GetDebugData(&tick, &size, &buffer), 0);
        EXPECT_EQ(tick, __tick) << "the snapshot reports the tick of its cycle";
        EXPECT_EQ(buffer, static_cast<void*>(debug_buffer));
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        return std::vector<uint8_t>(bytes, bytes + size);
    }

    ScopedWorkDir dir_;
    SeamGuard seam_;
    bool started_ = false;
};

// ---- Snapshot contents --------------------------------------------------------------------------

struct SnapshotCase {
    const char* name;
    std::vector<uint32_t> registered;  // in the order the host registers them
};

class SnapshotTest : public PublishTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SnapshotTest, HoldsTracedValuesInRowOrderWithNothingBetween) {
    start();
    suspendDebug(0);
    ResetDebugVariables();
    for (uint32_t row : GetParam().registered) {
        RegisterDebugVariable(row, nullptr);
    }
    resumeDebug();
    cycle();

    std::vector<uint8_t> expected;
    for (uint32_t row = 0; row < kRowCount; ++row) {
        for (uint32_t r : GetParam().registered) {
            if (r == row) {
                std::vector<uint8_t> e = entry_of(row);
                expected.insert(expected.end(), e.begin(), e.end());
                break;
            }
        }
    }
    EXPECT_EQ(collect(), expected);
    EXPECT_EQ(FreeDebugData(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotTest,
    ::testing::Values(SnapshotCase{"NothingTracedStillHandsOverAnEmptySnapshot", {}},
                      SnapshotCase{"FiveThenTwo", {5, 2}},
                      SnapshotCase{"MixedShapes", {7, 0, 3, 6}},
                      SnapshotCase{"RegisteredTwice", {2, 2, 5}},
                      SnapshotCase{"ShortStrings", {11, 10}},
                      SnapshotCase{"EveryRow", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}}),
    [](const ::testing::TestParamInfo<SnapshotCase>& info) { return info.param.name; });

TEST_F(PublishTest, StringOfLengthThreeTakesFourBytesButIsSavedWhole) {
    g.s10.flags = R;
    for (size_t i = 3; i < sizeof g.s10.value.body; ++i) {
        g.s10.value.body[i] = 'z';  // past the length: not shown, but retained
    }
    start();
    trace({10});
    cycle();
    const std::vector<uint8_t> expected = {3, 'a', 'b', 'c'};
    EXPECT_EQ(collect(), expected);

    std::vector<uint8_t> file = testing_support::saved_file(rb_file);
    ASSERT_EQ(file.size(), 12u + 127u) << "header, the whole STRING, CRC";
    EXPECT_EQ(std::memcmp(file.data() + 8, &g.s10.value, 127), 0) << "all 127 bytes saved";
}

// ---- A held snapshot --------------------------------------------------------------------------

TEST_F(PublishTest, HeldSnapshotIsKeptWhileCyclesGoOnAndRetainStillSaves) {
    g.b4.flags = R;
    start();
    trace({0});
    cycle();
    EXPECT_EQ(collect(), std::vector<uint8_t>{1});

    g.b0.value = 0;
    g.b4.value = 1;
    cycle();
    cycle();
    EXPECT_FALSE(notice_pending()) << "no notice while the host holds the snapshot";
    EXPECT_EQ(debug_snapshot_size(), 1u);
    EXPECT_EQ(debug_buffer[0], 1) << "the held snapshot is not overwritten";
    std::vector<uint8_t> file = testing_support::saved_file(rb_file);
    ASSERT_EQ(file.size(), 13u);
    EXPECT_EQ(file[8], 1) << "the retained value is saved although no snapshot is taken";

    EXPECT_EQ(FreeDebugData(), 1) << "a held snapshot is released";
    EXPECT_EQ(FreeDebugData(), 0) << "nothing is held any more";
    cycle();
    EXPECT_EQ(collect(), std::vector<uint8_t>{0}) << "the next cycle takes a new snapshot";
}

TEST_F(PublishTest, NoSnapshotWhileSnapshotsAreOffOrTheSectionIsHeld) {
    start();
    trace({0});
    suspendDebug(1);
    cycle();
    EXPECT_FALSE(notice_pending()) << "snapshots off";
    suspendDebug(0);  // the host holds the section
    cycle();
    EXPECT_FALSE(notice_pending()) << "section held by the host";
    resumeDebug();
    cycle();
    EXPECT_EQ(collect(), std::vector<uint8_t>{1});
}

// ---- Forcing ----------------------------------------------------------------------------------

struct ForceCase {
    const char* name;
    uint32_t row;
    std::vector<uint8_t> value;
    void* real;  // where the program's own value lives
    void* slot;  // the forced-value slot of a reference row, else null
};

class ForceTest : public PublishTest, public ::testing::WithParamInterface<ForceCase> {};

// Registration with a value forces at once: a plain cell takes the value itself, a reference
// cell only its slot, an output reference its slot and its real storage. The snapshot shows the
// forced value.
TEST_P(ForceTest, RegistrationForcesAndTheSnapshotShowsTheForcedValue) {
    const ForceCase& c = GetParam();
    start();
    const uint32_t size = GetTypeSize(kRows[c.row].type);
    std::vector<uint8_t> real_before(static_cast<uint8_t*>(c.real),
                                     static_cast<uint8_t*>(c.real) + size);
    std::vector<uint8_t> value = c.value;
    value.resize(size, 0);

    suspendDebug(0);
    RegisterDebugVariable(c.row, value.data());
    resumeDebug();

    void* real = nullptr;
    uint8_t flags = 0;
    void* shown = UnpackVar(&kRows[c.row], &real, &flags);
    EXPECT_EQ(flags & (D | F), D | F);
    const bool output = kRows[c.row].type >= 40;
    if (c.slot == nullptr) {
        EXPECT_EQ(std::memcmp(c.real, value.data(), size), 0) << "a plain cell takes the value";
    } else {
        EXPECT_EQ(shown, c.slot);
        EXPECT_EQ(std::memcmp(c.slot, value.data(), size), 0) << "the slot takes the value";
        const std::vector<uint8_t>& expected_real = output ? value : real_before;
        EXPECT_EQ(std::memcmp(c.real, expected_real.data(), size), 0)
            << (output ? "an output reference's storage takes the value"
                       : "a reference's variable is left as it was");
    }
    cycle();
    std::vector<uint8_t> snapshot = collect();
    std::vector<uint8_t> expected = entry_of(c.row);
    EXPECT_EQ(snapshot, expected);
    EXPECT_EQ(std::memcmp(snapshot.data(), value.data(), snapshot.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForceTest,
    ::testing::Values(
        ForceCase{"PlainBool", 0, {0}, &g.b0.value, nullptr},
        ForceCase{"PlainTime", 1, {1, 2, 3, 4, 5, 6, 7, 8}, &g.t1.value, nullptr},
        ForceCase{"PlainDint", 3, {0xAA, 0xBB, 0xCC, 0xDD}, &g.d3.value, nullptr},
        ForceCase{"ReferenceTime", 6, {8, 7, 6, 5, 4, 3, 2, 1}, &g.time_target, &g.r6.fvalue},
        ForceCase{"OutputBool", 7, {0}, &g.bool_target, &g.o7.fvalue},
        ForceCase{"OutputString", 11, {2, 'o', 'k'}, &g.string_target, &g.o11.fvalue}),
    [](const ::testing::TestParamInfo<ForceCase>& info) { return info.param.name; });

// The program writes its own value into a forced output; the forced value goes back into the
// real storage at the end of every cycle, whether the cycle takes a snapshot or not.
TEST_F(PublishTest, ForcedOutputIsWrittenBackOnEveryKindOfCycle) {
    start();
    IEC_BOOL forced = 0;
    suspendDebug(0);
    RegisterDebugVariable(7, &forced);
    resumeDebug();

    g.bool_target = 1;
    cycle();
    EXPECT_EQ(g.bool_target, 0) << "cycle with a snapshot";
    EXPECT_EQ(collect(), std::vector<uint8_t>{0});

    g.bool_target = 1;
    cycle();
    EXPECT_EQ(g.bool_target, 0) << "cycle with the snapshot still held";

    FreeDebugData();
    suspendDebug(1);
    g.bool_target = 1;
    cycle();
    EXPECT_EQ(g.bool_target, 0) << "cycle with snapshots off";
}

TEST_F(PublishTest, RegisteringAgainKeepsTheForceAndOnlyResetEndsIt) {
    g.b4.flags = R;
    start();
    IEC_TIME forced = {70, 80};
    IEC_BOOL plain_forced = 0;
    suspendDebug(0);
    RegisterDebugVariable(6, &forced);
    RegisterDebugVariable(0, &plain_forced);
    RegisterDebugVariable(6, nullptr);
    resumeDebug();
    EXPECT_EQ(g.r6.flags & (D | F), D | F) << "registration never clears a flag";
    EXPECT_EQ(g.r6.fvalue.tv_sec, 70);

    cycle();
    std::vector<uint8_t> expected = entry_of(0);
    std::vector<uint8_t> forced_bytes(reinterpret_cast<uint8_t*>(&forced),
                                      reinterpret_cast<uint8_t*>(&forced) + sizeof forced);
    expected.insert(expected.end(), forced_bytes.begin(), forced_bytes.end());
    EXPECT_EQ(collect(), expected);
    FreeDebugData();

    suspendDebug(0);
    ResetDebugVariables();
    resumeDebug();
    for (uint32_t row : {0u, 6u}) {
        void* real = nullptr;
        uint8_t flags = 0;
        UnpackVar(&kRows[row], &real, &flags);
        EXPECT_EQ(flags & (D | F), 0) << "row " << row << " untraced and unforced";
    }
    EXPECT_EQ(g.b4.flags, R) << "CELL_RETAIN stays";
    EXPECT_EQ(g.b0.value, 0) << "a plain cell keeps its forced value until the program assigns";
    void* real = nullptr;
    uint8_t flags = 0;
    EXPECT_EQ(UnpackVar(&kRows[6], &real, &flags), &g.time_target) << "shows the variable again";
    cycle();
    EXPECT_TRUE(collect().empty()) << "nothing traced after the reset";
}

// ---- The application's table --------------------------------------------------------------------

// The road of one traced variable through the carried application's own table: the LAMP row.
TEST_F(PublishTest, TracedLampRowOfTheApplicationReachesTheHost) {
    start(dbgvardsc, app::kRowCount);
    constexpr uint32_t kLampRow = 39;
    ASSERT_LT(kLampRow, app::kRowCount);
    trace({kLampRow});
    cycle();
    const uint32_t size = GetTypeSize(dbgvardsc[kLampRow].type);
    std::vector<uint8_t> expected(static_cast<uint8_t*>(dbgvardsc[kLampRow].ptr),
                                  static_cast<uint8_t*>(dbgvardsc[kLampRow].ptr) + size);
    EXPECT_EQ(collect(), expected);
}

// ---- Stop while a host waits --------------------------------------------------------------------

std::atomic<bool> g_host_waiting{false};

int watched_wait(platform::Handle sem, bool forever) {
    if (forever && sem == debug_wait_sem) {
        g_host_waiting.store(true);
    }
    return platform::native_calls.semaphore_wait(sem, forever);
}

// One GetDebugData call on a host thread of its own; its results outlive the test's frame.
struct HostCall {
    int result = -1;
    uint32_t tick = 5;
    uint32_t size = 77;
    void* buffer = &size;
    std::atomic<bool> done{false};
};

std::shared_ptr<HostCall> start_get_debug_data() {
    auto call = std::make_shared<HostCall>();
    std::thread([call] {
        call->result = GetDebugData(&call->tick, &call->size, &call->buffer);
        call->done.store(true);
    }).detach();
    return call;
}

bool returns_within(const HostCall& call, std::chrono::seconds bound) {
    return testing_support::eventually([&] { return call.done.load(); }, bound);
}

TEST_F(PublishTest, StopReleasesAWaitingHostWithAnEmptySnapshotThenWaitsFail) {
    start();
    seam_.calls().semaphore_wait = watched_wait;
    std::shared_ptr<HostCall> waiting = start_get_debug_data();
    for (int i = 0; i < 5000 && !g_host_waiting.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_host_waiting.load()) << "the host thread never started waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiting->done.load()) << "no snapshot while snapshots are off";
    stopPLC();
    started_ = false;
    ASSERT_TRUE(returns_within(*waiting, std::chrono::seconds(20))) << "stop left the host waiting";
    EXPECT_EQ(waiting->result, 0) << "the waiting host is released by the stop";
    EXPECT_EQ(waiting->size, 0u) << "with an empty snapshot";
    EXPECT_EQ(waiting->buffer, static_cast<void*>(debug_buffer));

    std::shared_ptr<HostCall> later = start_get_debug_data();
    ASSERT_TRUE(returns_within(*later, std::chrono::seconds(20)))
        << "GetDebugData after the stop did not return";
    EXPECT_EQ(later->result, 1) << "the semaphore is closed";
    EXPECT_EQ(later->tick, __tick) << "the tick is written although the wait failed";
    EXPECT_EQ(later->size, 77u) << "size untouched";
    EXPECT_EQ(later->buffer, static_cast<void*>(&later->size)) << "pointer untouched";
}

}  // namespace
