// python_pydemo_test.cpp - the pydemo application run cycle by cycle through __run, white-box,
// with a host thread that answers every request before the next cycle: which block asks in which
// cycle, what comes back into the program's variables, and the heartbeat it logs by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pydemo_program.h"
#include "python_parking_host.h"
#include "python_test_support.h"

namespace {

using python_test::evaluate;
using python_test::Outcome;
using python_test::text_of;

// Runs the program cycle by cycle and records, per run (from 1), what the host was asked.
class PydemoByHand : public python_test::HandDrivenExchange {
  protected:
    struct Run {
        std::vector<Outcome> served;
        bool gear_done = false;
        bool beat = false;
    };

    void run_cycles(int n) {
        for (int i = 0; i < n; ++i) {
            const int woken = wakeups();
            __run();
            Run r;
            if (wakeups() > woken) {
                r.served = serve_all();
            }
            r.gear_done = RES0__INSTANCE0.GEAR_DONE.value != 0;
            r.beat = RES0__INSTANCE0.BEAT.value != 0;
            runs_.push_back(r);
        }
    }

    // The runs (from 1) in which the block with this identity was asked.
    std::vector<int> runs_asking(const void* id, const std::string& text) {
        std::vector<int> out;
        for (size_t i = 0; i < runs_.size(); ++i) {
            for (const Outcome& o : runs_[i].served) {
                if (o.id == id) {
                    EXPECT_EQ(o.text, text) << "run " << i + 1;
                    out.push_back(static_cast<int>(i) + 1);
                }
            }
        }
        return out;
    }

    template <class Pick>
    std::vector<int> runs_where(Pick pick) {
        std::vector<int> out;
        for (size_t i = 0; i < runs_.size(); ++i) {
            if (pick(runs_[i])) {
                out.push_back(static_cast<int>(i) + 1);
            }
        }
        return out;
    }

    std::vector<Run> runs_;
};

struct GearCase {
    const char* name;
    IEC_UINT ratio;
    int runs;
    std::vector<int> gear_asks;  // runs in which the gear's request reaches the host
    std::vector<int> gear_done;  // runs after which GEAR_DONE is TRUE
};

void PrintTo(const GearCase& c, std::ostream* os) {
    *os << c.name;
}

class GearCadence : public PydemoByHand, public ::testing::WithParamInterface<GearCase> {};

// The gear asks once every GEAR_RATIO executions and its answer is in GEAR_REPLY with
// GEAR_DONE TRUE for one execution (ratio 1: one request, DONE held); beside it the evaluator
// asks once at start-up and the poller in every execution, each collecting its own answers.
TEST_P(GearCadence, GearAsksEveryRatioExecutionsBesideTheOtherBlocks) {
    const GearCase& c = GetParam();
    RES0__INSTANCE0.GEAR_RATIO.value = c.ratio;
    run_cycles(c.runs);
    PYDEMO& p = RES0__INSTANCE0;

    EXPECT_EQ(runs_asking(&p.GEAR.INNER_EVAL, "sum(range(10))"), c.gear_asks);
    EXPECT_EQ(runs_where([](const Run& r) { return r.gear_done; }), c.gear_done);
    EXPECT_EQ(text_of(p.GEAR_REPLY), evaluate("sum(range(10))", answers_[&p.GEAR.INNER_EVAL]));
    EXPECT_EQ(p.GEAR.CYCLE_COUNT.value, c.runs % c.ratio);

    EXPECT_EQ(runs_asking(&p.EVALUATOR, "6*7"), std::vector<int>{1});
    EXPECT_EQ(text_of(p.EVAL_REPLY), "6*7#1");
    EXPECT_EQ(p.EVAL_DONE.value, 1) << "EVAL_TRIGGER stays TRUE, so DONE holds";

    std::vector<int> every_run;
    for (int i = 1; i <= c.runs; ++i) {
        every_run.push_back(i);
    }
    const std::string poll = "__import__('time').time()";
    EXPECT_EQ(runs_asking(&p.POLLER, poll), every_run);
    EXPECT_EQ(text_of(p.POLL_REPLY), evaluate(poll, c.runs - 1))
        << "the last collected answer is the one to the previous run's request";
    EXPECT_EQ(p.POLL_DONE.value, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, GearCadence,
                         ::testing::Values(GearCase{"ratio_10", 10, 25, {10, 20}, {11, 21}},
                                           GearCase{"ratio_3", 3, 10, {3, 6, 9}, {4, 7, 10}},
                                           GearCase{"ratio_1", 1, 5, {1}, {2, 3, 4, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The heartbeat runs by itself, whatever the host does: a one-execution BEAT every 50
// executions, counted in BEATS and logged at level 2 with the tick of its cycle.
TEST_F(PydemoByHand, HeartbeatIsLoggedEveryFiftyExecutions) {
    const uint32_t logged_before = GetLogCount(2);
    run_cycles(120);
    EXPECT_EQ(runs_where([](const Run& r) { return r.beat; }), (std::vector<int>{50, 100}));
    EXPECT_EQ(RES0__INSTANCE0.BEATS.value, 2);
    ASSERT_EQ(GetLogCount(2), logged_before + 2);
    for (uint32_t k = 0; k < 2; ++k) {
        char buf[64] = {};
        uint32_t tick = 0;
        uint32_t n = GetLogMessage(2, logged_before + k, buf, sizeof buf, &tick, nullptr, nullptr);
        EXPECT_EQ(std::string(buf, n), "pydemo heartbeat") << "message " << k;
        EXPECT_EQ(tick, 50u * (k + 1)) << "message " << k;
    }
}

}  // namespace
