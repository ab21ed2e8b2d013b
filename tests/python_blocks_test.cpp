// python_blocks_test.cpp - the Python blocks PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR as the
// module exports them, black-box, on instances of the test's own. The module is not started, so
// no execution holds the Python lock: the blocks capture triggers but never queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_module.h"
#include "python_test_support.h"

namespace {

using python_test::iec_string;
using python_test::text_of;

// Calls the init and body functions of the blocks directly on local instances and compares the
// cells they leave behind with expected values. A test zeroes or junk-fills an instance, runs
// init, writes the input cells, runs the body once or more and then reads outputs and internal
// cells. The init tests walk an instance through two overloaded helpers, one listing the flags
// bytes and one checking initial values. The counting and forcing tests are tables whose rows
// carry the inputs and the exact executions that must fire. Instances are local to each test, so
// no block state passes between tests.
constexpr uint8_t kJunkFlags = CELL_FORCE | CELL_DEBUG | 0x40;

// Compares the whole string structure, not just its length, so text left behind a zero length also
// counts as not empty. The reference object is static and therefore starts out zeroed.
bool is_empty(const IEC_STRING& s) {
    static const IEC_STRING zero{};
    return std::memcmp(&s, &zero, sizeof s) == 0;
}

// The pointers lead into the caller's instance, so they serve both to set the flags and to read
// them back, and they are valid only while that instance lives. A cell missing from this list
// would have its flags neither set nor checked by the init test.
std::vector<uint8_t*> flags_of(PYTHON_EVAL& b) {
    return {&b.EN.flags,           &b.ENO.flags,      &b.REQUEST.flags,
            &b.COMMAND.flags,      &b.DONE.flags,     &b.REPLY.flags,
            &b.STAGE.flags,        &b.EXCHANGE.flags, &b.PENDING_COMMAND.flags,
            &b.REQUEST_LAST.flags, &b.ARMED.flags};
}

// Lists the gear's own cells and those of the inner block: 7 outer cells, 11 from the inner
// evaluator and 5 counting cells, 23 in total.
std::vector<uint8_t*> flags_of(PYTHON_GEAR& g) {
    std::vector<uint8_t*> f = {&g.EN.flags,      &g.ENO.flags,  &g.RATIO.flags, &g.REQUEST.flags,
                               &g.COMMAND.flags, &g.DONE.flags, &g.REPLY.flags};
    // The overload for the evaluator supplies the inner cells, so a cell added to that list is
    // covered here as well.
    for (uint8_t* p : flags_of(g.INNER_EVAL)) {
        f.push_back(p);
    }
    for (uint8_t* p : {&g.CYCLE_COUNT.flags, &g.COUNT_PLUS_ONE.flags, &g.AT_RATIO.flags,
                       &g.COUNT_NEXT.flags, &g.FIRE.flags}) {
        f.push_back(p);
    }
    return f;
}

// Checks values only; the flags are compared separately through flags_of. A new cell needs a line
// here too, or a wrong initial value would go unnoticed. The text in where names the case in a
// failure message.
void expect_initial(const PYTHON_EVAL& b, const std::string& where) {
    EXPECT_EQ(b.EN.value, 1) << where;
    EXPECT_EQ(b.ENO.value, 1) << where;
    EXPECT_EQ(b.REQUEST.value, 0) << where;
    EXPECT_TRUE(is_empty(b.COMMAND.value)) << where << ": COMMAND must be 127 zero bytes";
    EXPECT_EQ(b.DONE.value, 0) << where;
    EXPECT_TRUE(is_empty(b.REPLY.value)) << where << ": REPLY";
    EXPECT_EQ(b.STAGE.value, 0) << where;
    EXPECT_TRUE(is_empty(b.EXCHANGE.value)) << where << ": EXCHANGE";
    EXPECT_TRUE(is_empty(b.PENDING_COMMAND.value)) << where << ": PENDING_COMMAND";
    EXPECT_EQ(b.REQUEST_LAST.value, 0) << where;
    EXPECT_EQ(b.ARMED.value, 0) << where;
}

void expect_initial(const PYTHON_GEAR& g, const std::string& where) {
    EXPECT_EQ(g.EN.value, 1) << where;
    EXPECT_EQ(g.ENO.value, 1) << where;
    EXPECT_EQ(g.RATIO.value, 0) << where;
    EXPECT_EQ(g.REQUEST.value, 0) << where;
    EXPECT_TRUE(is_empty(g.COMMAND.value)) << where << ": COMMAND";
    EXPECT_EQ(g.DONE.value, 0) << where;
    EXPECT_TRUE(is_empty(g.REPLY.value)) << where << ": REPLY";
    // The inner block must start exactly like a standalone evaluator, so the same check is reused,
    // with a longer label to tell its failures from the outer cells'.
    expect_initial(g.INNER_EVAL, where + ", INNER_EVAL");
    EXPECT_EQ(g.CYCLE_COUNT.value, 0) << where;
    EXPECT_EQ(g.COUNT_PLUS_ONE.value, 0) << where;
    EXPECT_EQ(g.AT_RATIO.value, 0) << where;
    EXPECT_EQ(g.COUNT_NEXT.value, 0) << where;
    EXPECT_EQ(g.FIRE.value, 0) << where;
}

// ---- Initialisation --------------------------------------------------------------------------

enum class Block { kEval, kPoll, kGear };

struct InitCase {
    const char* name;
    // Selects the init function and the instance type: kEval and kPoll both run on a PYTHON_EVAL
    // object, kGear on a PYTHON_GEAR.
    Block block;
    IEC_BOOL retain;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of InitCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

class Init : public ::testing::TestWithParam<InitCase> {};

// Every cell gets its initial value whatever it held and however it was flagged; retain TRUE
// adds CELL_RETAIN to every flags byte (EN and the inner block's cells included) and no flag bit
// is ever cleared.
TEST_P(Init, GivesEveryCellItsInitialValueAndOnlyAddsRetain) {
    const InitCase& c = GetParam();
    // With retain 0 the flags must come back exactly as they were set, neither cleared nor
    // extended; with retain 1 they must be the same bits plus CELL_RETAIN.
    const uint8_t want = static_cast<uint8_t>(kJunkFlags | (c.retain ? CELL_RETAIN : 0));
    if (c.block == Block::kGear) {
        PYTHON_GEAR g;
        // The fill makes every value nonzero before init, so a cell that init skips cannot pass as
        // correctly zeroed. The flags are overwritten after the fill because their expected result
        // depends on a known starting value.
        std::memset(&g, 0x5A, sizeof g);
        for (uint8_t* f : flags_of(g)) {
            *f = kJunkFlags;
        }
        PYTHON_GEAR_init__(&g, c.retain);
        expect_initial(g, c.name);
        for (uint8_t* f : flags_of(g)) {
            EXPECT_EQ(*f, want) << "cell " << (f - &g.EN.flags) << " bytes after EN's flags";
        }
        return;
    }
    PYTHON_EVAL b;
    std::memset(&b, 0x5A, sizeof b);
    for (uint8_t* f : flags_of(b)) {
        *f = kJunkFlags;
    }
    // Evaluator and poller share one layout, so only the init call differs and the same checks
    // follow for both.
    if (c.block == Block::kEval) {
        PYTHON_EVAL_init__(&b, c.retain);
    } else {
        PYTHON_POLL_init__(&b, c.retain);
    }
    expect_initial(b, c.name);
    for (uint8_t* f : flags_of(b)) {
        EXPECT_EQ(*f, want) << "cell " << (f - &b.EN.flags) << " bytes after EN's flags";
    }
}

// Runs each of the three blocks with retain 0 and 1. The lambda turns the row name into the test
// name, so names must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Blocks, Init,
                         ::testing::Values(InitCase{"eval", Block::kEval, 0},
                                           InitCase{"eval_retained", Block::kEval, 1},
                                           InitCase{"poll", Block::kPoll, 0},
                                           InitCase{"poll_retained", Block::kPoll, 1},
                                           InitCase{"gear", Block::kGear, 0},
                                           InitCase{"gear_retained", Block::kGear, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Entry and capture -----------------------------------------------------------------------

// With EN FALSE a block sets ENO FALSE and changes nothing else: no capture, no count.
TEST(PythonBlocks, DisabledBlocksChangeOnlyEno) {
    // Zeroed as static instances are: init never clears a flag.
    PYTHON_EVAL eval{};
    PYTHON_POLL poll{};
    PYTHON_GEAR gear{};
    PYTHON_EVAL_init__(&eval, 0);
    PYTHON_POLL_init__(&poll, 0);
    PYTHON_GEAR_init__(&gear, 0);
    // Sets inputs that would leave traces if a body ran: REQUEST TRUE after REQUEST_LAST 0 is a
    // trigger to capture. The inner block is primed too and its EN stays 1, so the gear itself has
    // to refrain from running it.
    for (PYTHON_EVAL* b : {&eval, &poll, &gear.INNER_EVAL}) {
        b->REQUEST.value = 1;
        b->DONE.value = 1;
        b->COMMAND.value = iec_string("x");
    }
    gear.REQUEST.value = 1;
    // With RATIO 1 an enabled gear would fire in its very first execution, so a count or a firing
    // that slips through shows at once.
    gear.RATIO.value = 1;
    eval.EN.value = poll.EN.value = gear.EN.value = 0;

    // The snapshots must be taken after the inputs are written and before the bodies run. Only ENO
    // is then changed in them, from the 1 that init gave it to 0, so they hold the one permitted
    // difference.
    PYTHON_EVAL eval_want = eval;
    PYTHON_POLL poll_want = poll;
    PYTHON_GEAR gear_want = gear;
    eval_want.ENO.value = poll_want.ENO.value = gear_want.ENO.value = 0;
    PYTHON_EVAL_body__(&eval);
    PYTHON_POLL_body__(&poll);
    PYTHON_GEAR_body__(&gear);
    // A bytewise comparison covers values and flags of every cell, including ones no other check
    // names.
    EXPECT_EQ(std::memcmp(&eval, &eval_want, sizeof eval), 0)
        << "PYTHON_EVAL changed more than ENO";
    EXPECT_EQ(std::memcmp(&poll, &poll_want, sizeof poll), 0)
        << "PYTHON_POLL changed more than ENO";
    EXPECT_EQ(std::memcmp(&gear, &gear_want, sizeof gear), 0)
        << "PYTHON_GEAR changed more than ENO";
}

// Without the lock an execution still captures a trigger (ARMED, the command of that moment) and
// clears DONE when REQUEST is FALSE, but queues nothing.
TEST(PythonBlocks, ExecutionWithoutTheLockCapturesButDoesNotQueue) {
    for (int poll : {0, 1}) {
        SCOPED_TRACE(poll ? "PYTHON_POLL" : "PYTHON_EVAL");
        PYTHON_EVAL b{};
        PYTHON_EVAL_init__(&b, 0);
        // DONE is set by hand, as if an earlier request had finished, so that the first execution
        // has something to clear.
        b.DONE.value = 1;
        poll ? PYTHON_POLL_body__(&b) : PYTHON_EVAL_body__(&b);
        EXPECT_EQ(b.DONE.value, 0) << "REQUEST FALSE clears DONE";
        EXPECT_EQ(b.ARMED.value, 0);

        b.REQUEST.value = 1;
        b.COMMAND.value = iec_string("print(1)");
        poll ? PYTHON_POLL_body__(&b) : PYTHON_EVAL_body__(&b);
        // The command changes while REQUEST stays TRUE and the first capture is still waiting. The
        // next execution must not replace the pending text, which is why print(1) is expected
        // below and not later.
        b.COMMAND.value = iec_string("later");
        poll ? PYTHON_POLL_body__(&b) : PYTHON_EVAL_body__(&b);
        EXPECT_EQ(b.ENO.value, 1);
        EXPECT_EQ(b.ARMED.value, 1);
        EXPECT_EQ(text_of(b.PENDING_COMMAND), "print(1)") << "the first capture stands";
        EXPECT_EQ(b.REQUEST_LAST.value, 1);
        EXPECT_EQ(b.STAGE.value, 0) << "nothing is queued without the lock";
        EXPECT_TRUE(is_empty(b.EXCHANGE.value));
    }
}

// ---- PYTHON_GEAR counting --------------------------------------------------------------------

struct GearCase {
    const char* name;
    IEC_UINT ratio;
    // Written into CYCLE_COUNT after init, so a row can begin close to the 16-bit wrap or above
    // its ratio.
    IEC_UINT start_count;
    int executions;
    IEC_BOOL request;
    std::vector<int> fires;  // executions (from 1) after which FIRE is TRUE
    IEC_UINT final_count;
};

void PrintTo(const GearCase& c, std::ostream* os) {
    *os << c.name;
}

class GearCounting : public ::testing::TestWithParam<GearCase> {};

// FIRE is TRUE in every RATIO-th execution while REQUEST is TRUE; the count wraps at 16 bits, so
// RATIO 0 fires once every 65536 executions and a RATIO lowered below the count fires only after
// the wrap. The inner block gets FIRE as its REQUEST and the gear's COMMAND.
TEST_P(GearCounting, FiresEveryRatioExecutions) {
    const GearCase& c = GetParam();
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.RATIO.value = c.ratio;
    g.REQUEST.value = c.request;
    g.COMMAND.value = iec_string("tick()");
    g.CYCLE_COUNT.value = c.start_count;
    std::vector<int> fires;
    for (int i = 1; i <= c.executions; ++i) {
        PYTHON_GEAR_body__(&g);
        if (g.FIRE.value) {
            fires.push_back(i);
        }
        // Checked in each execution because the inner REQUEST has to follow FIRE down as well as
        // up. The loop stops at the first mismatch, since one row runs 65533 executions and could
        // otherwise report as many failures.
        if (g.INNER_EVAL.REQUEST.value != g.FIRE.value) {
            ADD_FAILURE() << "execution " << i << ": the inner REQUEST must be FIRE";
            break;
        }
    }
    EXPECT_EQ(fires, c.fires);
    EXPECT_EQ(g.CYCLE_COUNT.value, c.final_count);
    // Holds for the row that never fires too: the command is handed to the inner block whether or
    // not there is a firing.
    EXPECT_EQ(text_of(g.INNER_EVAL.COMMAND), "tick()");
    // Nothing can be queued without the lock, so ARMED stays set after the first firing and can
    // still be read once the loop has ended.
    EXPECT_EQ(g.INNER_EVAL.ARMED.value, c.fires.empty() ? 0 : 1)
        << "the inner block captures the first firing";
}

// In ratio_0_wraps the count goes 65534, 65535, then wraps to 0, which equals RATIO and fires in
// execution 3; execution 4 leaves 1. In ratio_lowered_below_count the count starts at 7, needs
// 65529 executions to wrap to 0 and 3 more to reach the ratio, so it fires in execution 65532.
// With REQUEST FALSE the count still restarts at 3 and 6, which leaves 2 after 8 executions.
INSTANTIATE_TEST_SUITE_P(
    Table, GearCounting,
    ::testing::Values(GearCase{"ratio_3", 3, 0, 9, 1, {3, 6, 9}, 0},
                      GearCase{"ratio_1", 1, 0, 4, 1, {1, 2, 3, 4}, 0},
                      GearCase{"ratio_0_wraps", 0, 65533, 4, 1, {3}, 1},
                      GearCase{"ratio_lowered_below_count", 3, 7, 65533, 1, {65532}, 1},
                      GearCase{"request_false_counts_only", 3, 0, 8, 0, {}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// With REQUEST FALSE the gear keeps the inner block's last answer and DONE.
TEST(PythonBlocks, GearWithoutRequestKeepsTheLastReply) {
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.RATIO.value = 2;
    // Placed directly in the inner block after init, which would have emptied it. The gear must
    // pass it on to its own REPLY although it never fires here.
    g.INNER_EVAL.REPLY.value = iec_string("last answer");
    for (int i = 0; i < 5; ++i) {
        PYTHON_GEAR_body__(&g);
    }
    EXPECT_EQ(text_of(g.REPLY), "last answer");
    EXPECT_EQ(g.DONE.value, 0);
    // With RATIO 2 the count runs 1, 0, 1, 0, 1 over the five executions, so counting goes on
    // without a request.
    EXPECT_EQ(g.CYCLE_COUNT.value, 1);
}

// ---- PYTHON_GEAR with forced cells -----------------------------------------------------------

struct ForcedCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It sets
    // both the value and the force flag of one cell.
    void (*force)(PYTHON_GEAR&);
    IEC_UINT ratio;
    IEC_BOOL request;
    std::vector<int> fires;
    IEC_UINT final_count;
    // Stated per row and not derived from fires, because a forced inner REQUEST leaves the inner
    // block unarmed even though the gear fires.
    IEC_BOOL inner_armed;
};

void PrintTo(const ForcedCase& c, std::ostream* os) {
    *os << c.name;
}

class GearForced : public ::testing::TestWithParam<ForcedCase> {};

// A forced cell keeps its forced value and the rest of the gear computes from it: a forced target
// of a standard function is not assigned, a forced inner REQUEST hides every firing.
TEST_P(GearForced, ComputesFromTheForcedValue) {
    const ForcedCase& c = GetParam();
    PYTHON_GEAR g{};
    PYTHON_GEAR_init__(&g, 0);
    g.RATIO.value = c.ratio;
    g.REQUEST.value = c.request;
    // Must come after init, which resets the value of a cell even when it is flagged as forced.
    c.force(g);
    std::vector<int> fires;
    for (int i = 1; i <= 3; ++i) {
        PYTHON_GEAR_body__(&g);
        if (g.FIRE.value) {
            fires.push_back(i);
        }
    }
    EXPECT_EQ(fires, c.fires);
    EXPECT_EQ(g.CYCLE_COUNT.value, c.final_count);
    EXPECT_EQ(g.INNER_EVAL.ARMED.value, c.inner_armed);
}

INSTANTIATE_TEST_SUITE_P(Table, GearForced,
                         ::testing::Values(ForcedCase{"count_plus_one_at_ratio",
                                                      [](PYTHON_GEAR& g) {
                                                          // The sum stays at 2 and equals RATIO in each
                                                          // execution, so the gear fires three times and the
                                                          // count returns to 0 each time.
                                                          g.COUNT_PLUS_ONE.value = 2;
                                                          g.COUNT_PLUS_ONE.flags = CELL_FORCE;
                                                      },
                                                      2,
                                                      1,
                                                      {1, 2, 3},
                                                      0,
                                                      1},
                                           ForcedCase{"at_ratio_false",
                                                      [](PYTHON_GEAR& g) {
                                                          // RATIO 1 would fire in each execution, but the
                                                          // forced comparison result prevents both the firing
                                                          // and the restart, so the count climbs to 3.
                                                          g.AT_RATIO.value = 0;
                                                          g.AT_RATIO.flags = CELL_FORCE;
                                                      },
                                                      1,
                                                      1,
                                                      {},
                                                      3,
                                                      0},
                                           ForcedCase{"fire_true_without_request",
                                                      [](PYTHON_GEAR& g) {
                                                          // FIRE stays TRUE although REQUEST is FALSE, and the
                                                          // inner block arms from it. The count is unaffected
                                                          // and goes 1, 2, 3, below RATIO 5.
                                                          g.FIRE.value = 1;
                                                          g.FIRE.flags = CELL_FORCE;
                                                      },
                                                      5,
                                                      0,
                                                      {1, 2, 3},
                                                      3,
                                                      1},
                                           ForcedCase{"cycle_count_held",
                                                      [](PYTHON_GEAR& g) {
                                                          // 4 plus 1 equals RATIO 5 in each execution, so the
                                                          // gear fires every time, while the restart to 0
                                                          // cannot overwrite the held 4.
                                                          g.CYCLE_COUNT.value = 4;
                                                          g.CYCLE_COUNT.flags = CELL_FORCE;
                                                      },
                                                      5,
                                                      1,
                                                      {1, 2, 3},
                                                      4,
                                                      1},
                                           ForcedCase{"inner_request_false",
                                                      [](PYTHON_GEAR& g) {
                                                          // The gear fires normally in execution 3 and its
                                                          // count restarts, but the inner block keeps seeing
                                                          // REQUEST FALSE and so never captures.
                                                          g.INNER_EVAL.REQUEST.value = 0;
                                                          g.INNER_EVAL.REQUEST.flags = CELL_FORCE;
                                                      },
                                                      3,
                                                      1,
                                                      {3},
                                                      0,
                                                      0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
