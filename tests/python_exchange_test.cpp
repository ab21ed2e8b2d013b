// python_exchange_test.cpp - the Python command exchange, white-box, with the module's one-slot
// request table: cycles are run by hand on the test thread (startPLC with a cycle period so long
// that no cycle runs by itself), the host side runs on a thread of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "control_module.h"
#include "python_parking_host.h"
#include "python_test_support.h"

namespace {

using python_test::digits;
using python_test::iec_string;
using python_test::Outcome;
using python_test::text_of;

constexpr int kEvaluate = 0;
constexpr int kPoll = 1;

// Two standalone blocks beside the hand-driven module.
class PythonExchange : public python_test::HandDrivenExchange {
  protected:
    void SetUp() override {
        std::memset(&a_, 0, sizeof a_);  // padding too: the command cases compare whole bytes
        std::memset(&b_, 0, sizeof b_);
        PYTHON_EVAL_init__(&a_, 0);
        PYTHON_EVAL_init__(&b_, 0);
        HandDrivenExchange::SetUp();
    }

    PYTHON_EVAL a_;
    PYTHON_EVAL b_;
};

// ---- Round trip and result texts -------------------------------------------------------------

struct ResultCase {
    const char* name;
    std::optional<std::string> result;
    std::string reply;
};

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

class ResultTexts : public PythonExchange, public ::testing::WithParamInterface<ResultCase> {};

// The result the host hands back arrives in REPLY, cut to 126 characters, a null one empty.
TEST_P(ResultTexts, ArriveInReplyWithDoneInEvaluateMode) {
    const ResultCase& c = GetParam();
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("6*7");
    a_.REPLY.value = iec_string("stale reply");

    cycle({{kEvaluate, &a_}}, [&] { EXPECT_EQ(a_.STAGE.value, 1) << "the cycle queues"; });
    Outcome o = delivered();
    ASSERT_EQ(o.kind, Outcome::kText) << "got " << python_test::kind_name(o.kind);
    EXPECT_EQ(o.text, "6*7");
    EXPECT_EQ(o.id, &a_) << "the identity is the block's address";
    EXPECT_EQ(a_.STAGE.value, 2);

    answer(c.result);
    EXPECT_EQ(a_.STAGE.value, 3) << "the stored result waits for the next cycle";
    EXPECT_EQ(a_.DONE.value, 0) << "DONE rises only when the cycle collects";

    cycle({{kEvaluate, &a_}});
    EXPECT_EQ(text_of(a_.REPLY), c.reply);
    EXPECT_EQ(a_.REPLY.value.len, static_cast<int8_t>(c.reply.size()));
    EXPECT_EQ(a_.DONE.value, 1);
    EXPECT_EQ(a_.STAGE.value, 0);
    EXPECT_EQ(a_.ARMED.value, 0) << "evaluate mode disarms when it collects";
}

INSTANTIATE_TEST_SUITE_P(Results, ResultTexts,
                         ::testing::Values(ResultCase{"short", std::string("42"), "42"},
                                           ResultCase{"empty", std::string(""), ""},
                                           ResultCase{"exactly_126", digits(126), digits(126)},
                                           ResultCase{"200_cut_to_126", digits(200), digits(126)},
                                           ResultCase{"null_is_empty", std::nullopt, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Evaluate mode ---------------------------------------------------------------------------

// REQUEST held TRUE sends exactly one request and DONE stays TRUE until REQUEST falls; the next
// rising edge sends the next request.
TEST_F(PythonExchange, EvaluateModeSendsOneRequestPerRisingEdge) {
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("first");
    cycle({{kEvaluate, &a_}});
    ASSERT_EQ(delivered().text, "first");
    answer("one");
    const int woken = wakeups();
    for (int i = 0; i < 5; ++i) {
        cycle({{kEvaluate, &a_}});
        EXPECT_EQ(a_.DONE.value, 1) << "execution " << i << ": DONE holds while REQUEST is TRUE";
        EXPECT_EQ(a_.STAGE.value, 0) << "execution " << i << ": no second request is queued";
    }
    EXPECT_EQ(wakeups(), woken) << "REQUEST held TRUE must not wake the host again";
    EXPECT_EQ(text_of(a_.REPLY), "one");

    a_.REQUEST.value = 0;
    cycle({{kEvaluate, &a_}});
    EXPECT_EQ(a_.DONE.value, 0) << "DONE falls with REQUEST";
    EXPECT_EQ(text_of(a_.REPLY), "one") << "REPLY keeps the last result";

    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("second");
    cycle({{kEvaluate, &a_}});
    EXPECT_EQ(delivered().text, "second");
}

// The text sent is COMMAND as it was at the captured edge, even when the edge came in a cycle
// without the lock and COMMAND changed before the request was queued; a rising edge while the
// request is out is ignored.
TEST_F(PythonExchange, EvaluateModeSendsTheCapturedCommandAndIgnoresEdgesWhileOut) {
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("captured");
    skipped_cycle({{kEvaluate, &a_}});
    EXPECT_EQ(a_.ARMED.value, 1) << "a trigger is captured without the lock";
    EXPECT_EQ(text_of(a_.PENDING_COMMAND), "captured");
    EXPECT_EQ(a_.STAGE.value, 0) << "but not queued";

    a_.COMMAND.value = iec_string("changed");
    cycle({{kEvaluate, &a_}});
    ASSERT_EQ(delivered().text, "captured");

    a_.REQUEST.value = 0;
    cycle({{kEvaluate, &a_}});
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("edge while out");
    cycle({{kEvaluate, &a_}});
    EXPECT_EQ(text_of(a_.PENDING_COMMAND), "captured") << "the edge while out is not captured";

    answer("done");
    const int woken = wakeups();
    cycle({{kEvaluate, &a_}});
    EXPECT_EQ(text_of(a_.REPLY), "done");
    EXPECT_EQ(a_.DONE.value, 1);
    EXPECT_EQ(a_.STAGE.value, 0) << "the ignored edge must not send a request after the collect";
    EXPECT_EQ(wakeups(), woken);
}

// With EN FALSE the block runs no exchange step: an answer that arrived is collected only in the
// first enabled execution that holds the lock.
TEST_F(PythonExchange, DisabledBlockCollectsInFirstEnabledExecutionWithTheLock) {
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("x");
    __retrieve_py_ext();
    PYTHON_EVAL_body__(&a_);
    __publish_py_ext();
    ASSERT_EQ(delivered().text, "x");
    answer("y");

    a_.EN.value = 0;
    __retrieve_py_ext();
    PYTHON_EVAL_body__(&a_);
    __publish_py_ext();
    EXPECT_EQ(a_.ENO.value, 0);
    EXPECT_EQ(a_.STAGE.value, 3) << "a disabled block does not collect";
    EXPECT_EQ(a_.DONE.value, 0);

    a_.EN.value = 1;
    LockPython();
    __retrieve_py_ext();
    PYTHON_EVAL_body__(&a_);
    __publish_py_ext();
    UnLockPython();
    EXPECT_EQ(a_.ENO.value, 1);
    EXPECT_EQ(a_.STAGE.value, 3) << "an execution without the lock does not collect";

    __retrieve_py_ext();
    PYTHON_EVAL_body__(&a_);
    __publish_py_ext();
    EXPECT_EQ(a_.STAGE.value, 0);
    EXPECT_EQ(text_of(a_.REPLY), "y");
    EXPECT_EQ(a_.DONE.value, 1);
}

// ---- Poll mode -------------------------------------------------------------------------------

// REQUEST held TRUE: the next request is queued in the execution that collects the previous
// result, with COMMAND as it was in the first execution after the previous request was queued;
// DONE is TRUE after that execution and FALSE after the next one that holds the lock.
TEST_F(PythonExchange, PollModeQueuesTheNextRequestWhereItCollects) {
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("p1");
    cycle({{kPoll, &a_}});
    ASSERT_EQ(delivered().text, "p1");
    EXPECT_EQ(a_.ARMED.value, 0) << "poll mode disarms when it queues";

    a_.COMMAND.value = iec_string("p2");
    cycle({{kPoll, &a_}});
    EXPECT_EQ(a_.ARMED.value, 1);
    EXPECT_EQ(text_of(a_.PENDING_COMMAND), "p2");
    a_.COMMAND.value = iec_string("p3");

    answer("r1");
    cycle({{kPoll, &a_}}, [&] {
        EXPECT_EQ(a_.STAGE.value, 1) << "the next request is queued in the collecting execution";
    });
    Outcome o = delivered();
    EXPECT_EQ(text_of(a_.REPLY), "r1");
    EXPECT_EQ(a_.DONE.value, 1) << "DONE is TRUE after the collecting execution";
    EXPECT_EQ(o.text, "p2") << "the command of the first execution after the previous queueing";

    skipped_cycle({{kPoll, &a_}});
    EXPECT_EQ(a_.DONE.value, 1) << "an execution without the lock leaves DONE";
    cycle({{kPoll, &a_}});
    EXPECT_EQ(a_.DONE.value, 0) << "the next execution with the lock and no result clears DONE";

    a_.REQUEST.value = 0;
    answer("r2");
    skipped_cycle({{kPoll, &a_}});
    EXPECT_EQ(a_.DONE.value, 0) << "REQUEST FALSE clears DONE at once";
    cycle({{kPoll, &a_}});
    EXPECT_EQ(text_of(a_.REPLY), "r2");
    EXPECT_EQ(a_.DONE.value, 1) << "a result collected with REQUEST FALSE still sets DONE";
}

// ---- The command text handed to the host -----------------------------------------------------

struct CommandCase {
    const char* name;
    std::string command;
    bool exchange_forced;  // EXCHANGE forced to "forced text" with junk after its length
    std::string delivered;
    bool inside_cell;  // the text lies in EXCHANGE itself
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandTexts : public PythonExchange, public ::testing::WithParamInterface<CommandCase> {};

// The host gets the command's characters followed by a NUL, and delivering changes no byte of
// the instance but STAGE: a full-length command has no room for the NUL inside its cell, and a
// forced EXCHANGE must not be written.
TEST_P(CommandTexts, ReachTheHostTerminatedWithoutChangingAnyOtherCell) {
    const CommandCase& c = GetParam();
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string(c.command);
    if (c.exchange_forced) {
        a_.EXCHANGE.value = iec_string("forced text");
        std::memset(a_.EXCHANGE.value.body + 11, 'x', IEC_STRING_CAPACITY - 11);
        a_.EXCHANGE.flags = CELL_FORCE;
    }
    PYTHON_EVAL expected;
    cycle({{kEvaluate, &a_}}, [&] {
        EXPECT_EQ(a_.STAGE.value, 1);
        std::memcpy(&expected, &a_, sizeof expected);
        expected.STAGE.value = 2;
    });

    Outcome o = delivered();
    ASSERT_EQ(o.kind, Outcome::kText);
    EXPECT_EQ(o.text, c.delivered) << "the host must read exactly the command, then a NUL";
    EXPECT_EQ(o.text.size(), c.delivered.size());
    EXPECT_EQ(std::memcmp(&a_, &expected, sizeof a_), 0)
        << "delivering the command changed a byte of the instance other than STAGE";
    EXPECT_EQ(o.pointer == a_.EXCHANGE.value.body, c.inside_cell);
    EXPECT_EQ(a_.EXCHANGE.flags, c.exchange_forced ? CELL_FORCE : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTexts,
    ::testing::Values(CommandCase{"short", "6*7", false, "6*7", true},
                      CommandCase{"empty", "", false, "", true},
                      CommandCase{"one_short_of_full", digits(125), false, digits(125), true},
                      CommandCase{"full_126", digits(126), false, digits(126), false},
                      CommandCase{"forced_exchange", "ignored", true, "forced text", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Lock taken, shutdown --------------------------------------------------------------------

// A cycle that finds python_sem taken still captures triggers but queues nothing, collects
// nothing and wakes nobody; a later cycle with the lock does both.
TEST_F(PythonExchange, CycleWithoutTheLockQueuesAndCollectsNothing) {
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("a");
    cycle({{kEvaluate, &a_}});
    ASSERT_EQ(delivered().text, "a");
    answer("ra");
    ASSERT_EQ(a_.STAGE.value, 3);

    b_.REQUEST.value = 1;
    b_.COMMAND.value = iec_string("b");
    const int woken = wakeups();
    skipped_cycle({{kEvaluate, &a_}, {kEvaluate, &b_}});
    EXPECT_EQ(a_.STAGE.value, 3) << "nothing is collected";
    EXPECT_EQ(text_of(a_.REPLY), "");
    EXPECT_EQ(a_.DONE.value, 0);
    EXPECT_EQ(b_.ARMED.value, 1) << "the trigger is still captured";
    EXPECT_EQ(text_of(b_.PENDING_COMMAND), "b");
    EXPECT_EQ(b_.STAGE.value, 0) << "nothing is queued";
    EXPECT_EQ(b_.EXCHANGE.value.len, 0);
    EXPECT_EQ(wakeups(), woken) << "no wake-up is sent";

    cycle({{kEvaluate, &a_}, {kEvaluate, &b_}});
    EXPECT_EQ(text_of(a_.REPLY), "ra");
    EXPECT_EQ(a_.DONE.value, 1);
    Outcome o = delivered();
    EXPECT_EQ(o.text, "b");
    EXPECT_EQ(o.id, &b_);
}

// Shutdown releases a call that waits for a request, with null.
TEST_F(PythonExchange, ShutdownReleasesAWaitingCall) {
    __cleanup_py_ext();
    EXPECT_EQ(host_.resume().kind, Outcome::kNull);
}

// After shutdown a call returns null at once: it neither waits nor stores its result.
TEST_F(PythonExchange, CallAfterShutdownReturnsNullWithoutWaiting) {
    a_.REQUEST.value = 1;
    a_.COMMAND.value = iec_string("a");
    cycle({{kEvaluate, &a_}});
    ASSERT_EQ(delivered().text, "a");
    __cleanup_py_ext();

    const int waits = python_test::HostSync::get().blocking_waits.load();
    Outcome o = host_.call(std::string("late result"));
    EXPECT_EQ(o.kind, Outcome::kNull) << "got " << python_test::kind_name(o.kind);
    EXPECT_EQ(python_test::HostSync::get().blocking_waits.load(), waits)
        << "the call must not wait on either Python semaphore";
    EXPECT_EQ(a_.STAGE.value, 2) << "the late result is not stored";
    void* id = nullptr;
    EXPECT_EQ(PythonIterator(nullptr, &id), nullptr);
}

}  // namespace
