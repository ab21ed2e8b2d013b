// python_ring_test.cpp - the request table of an application with several Python blocks,
// white-box: the pydemo module sizes it to three slots. Several blocks that queue in one cycle,
// or while the host is busy with another, are all served in turn and none is lost or overwritten.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pydemo_program.h"
#include "app_seam.h"
#include "python_parking_host.h"
#include "python_test_support.h"

namespace {

using python_test::evaluate;
using python_test::iec_string;
using python_test::Outcome;
using python_test::text_of;

static_assert(app::kPythonBlockCount == 3, "the pydemo table has one slot per queuing block");

constexpr int kEvaluate = 0;

class PythonRing : public python_test::HandDrivenExchange {
  protected:
    void SetUp() override {
        for (PYTHON_EVAL& b : blocks_) {
            PYTHON_EVAL_init__(&b, 0);
        }
        HandDrivenExchange::SetUp();
    }

    void cycle_all() {
        cycle({{kEvaluate, &blocks_[0]}, {kEvaluate, &blocks_[1]}, {kEvaluate, &blocks_[2]}});
    }

    static std::string command(int block, int round) {
        return std::string(1, static_cast<char>('a' + block)) + "-" + std::to_string(round);
    }

    PYTHON_EVAL blocks_[3] = {};  // zeroed as static instances are: init never clears a flag
};

struct RoundsCase {
    const char* name;
    std::vector<std::vector<int>> rounds;  // per round, the blocks that raise a request
};

void PrintTo(const RoundsCase& c, std::ostream* os) {
    *os << c.name;
}

class Rounds : public PythonRing, public ::testing::WithParamInterface<RoundsCase> {};

// Each round the chosen blocks queue in the same cycle; the host gets every one of them in the
// order they queued, and each block collects its own answer. Rounds of different sizes move the
// ring's indices round, so both sides wrap at different slots.
TEST_P(Rounds, EveryBlockQueuedInOneCycleIsServedInTurn) {
    const auto& rounds = GetParam().rounds;
    for (size_t r = 0; r < rounds.size(); ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        for (PYTHON_EVAL& b : blocks_) {
            b.REQUEST.value = 0;
        }
        cycle_all();
        for (int i : rounds[r]) {
            blocks_[i].REQUEST.value = 1;
            blocks_[i].COMMAND.value = iec_string(command(i, static_cast<int>(r)));
        }
        const int woken = wakeups();
        cycle_all();
        ASSERT_EQ(wakeups(), woken + 1) << "one wake-up for the whole cycle";

        std::vector<Outcome> served = serve_all();
        ASSERT_EQ(served.size(), rounds[r].size()) << "every queued request reaches the host";
        for (size_t k = 0; k < served.size(); ++k) {
            const int i = rounds[r][k];
            EXPECT_EQ(served[k].text, command(i, static_cast<int>(r))) << "delivery " << k;
            EXPECT_EQ(served[k].id, &blocks_[i]) << "delivery " << k;
        }

        cycle_all();
        for (int i : rounds[r]) {
            EXPECT_EQ(text_of(blocks_[i].REPLY),
                      evaluate(command(i, static_cast<int>(r)), answers_[&blocks_[i]]))
                << "block " << i << " must collect the answer to its own request";
            EXPECT_EQ(blocks_[i].DONE.value, 1) << "block " << i;
            EXPECT_EQ(blocks_[i].STAGE.value, 0) << "block " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rounds,
    ::testing::Values(RoundsCase{"all_three_twice", {{0, 1, 2}, {0, 1, 2}}},
                      RoundsCase{"shifting_sizes", {{1, 2}, {2}, {0, 1, 2}, {0, 2}, {0, 1, 2}}},
                      RoundsCase{"one_by_one", {{2}, {0}, {1}, {0, 1}, {1, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests queued while the host evaluates another wait their turn; a block that queues again
// after its answer was collected takes the slot freed by its previous request.
TEST_F(PythonRing, RequestsQueuedWhileTheHostIsBusyAreNotLost) {
    PYTHON_EVAL& a = blocks_[0];
    PYTHON_EVAL& b = blocks_[1];
    PYTHON_EVAL& c = blocks_[2];
    a.REQUEST.value = 1;
    a.COMMAND.value = iec_string("a1");
    cycle_all();
    Outcome o = delivered();
    ASSERT_EQ(o.text, "a1");

    b.REQUEST.value = 1;
    b.COMMAND.value = iec_string("b1");
    c.REQUEST.value = 1;
    c.COMMAND.value = iec_string("c1");
    cycle_all();  // the host holds a1 meanwhile

    o = host_.call(std::string("A1"));
    ASSERT_EQ(o.kind, Outcome::kText) << "b1 is waiting: the host must not wait";
    EXPECT_EQ(o.text, "b1");

    a.REQUEST.value = 0;
    cycle_all();
    EXPECT_EQ(text_of(a.REPLY), "A1");
    a.REQUEST.value = 1;
    a.COMMAND.value = iec_string("a2");
    cycle_all();

    std::vector<std::string> texts;
    for (const char* answer : {"B1", "C1", "A2"}) {
        o = host_.call(std::string(answer));
        if (o.kind != Outcome::kText) {
            break;
        }
        texts.push_back(o.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"c1", "a2"}));
    EXPECT_EQ(o.kind, Outcome::kParked) << "got " << python_test::kind_name(o.kind);

    cycle_all();
    EXPECT_EQ(text_of(a.REPLY), "A2");
    EXPECT_EQ(text_of(b.REPLY), "B1");
    EXPECT_EQ(text_of(c.REPLY), "C1");
}

}  // namespace
