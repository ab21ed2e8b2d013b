// python_hostile_test.cpp - Python results longer than a STRING, handed by a host thread to the
// counter module's PYTHON_POLL on the real cycle thread.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "python_test_support.h"

namespace {

using namespace counter_test;
using testing_support::eventually;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

// ---- Python results longer than a STRING --------------------------------------------------------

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

}  // namespace
