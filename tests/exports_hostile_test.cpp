// exports_hostile_test.cpp - a null pointer handed to every exported call of the counter module
// that takes one: the call's failure, or its work without that part, never a fault, and nothing
// else of the module changed.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using namespace counter_test;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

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
        NullCase{"GetCycleHistograms", [] { return result_is(GetCycleHistograms(nullptr), 1); }},
        NullCase{"GetRetainStats", [] { return result_is(GetRetainStats(nullptr), 1); }},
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

}  // namespace
