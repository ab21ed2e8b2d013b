// python_cycle_test.cpp - the Python bridge of the pydemo module through its real cycle thread,
// black-box: a host thread calls PythonIterator in a loop and answers every text, as a host's
// Python thread does. Cells are read after stopPLC (the cycle thread has ended) or, for the
// exchange cells that python_sem guards, while the test holds python_sem.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pydemo_program.h"
#include "python_test_support.h"
#include "test_support.h"

namespace {

using python_test::evaluate;
using python_test::text_of;
using testing_support::eventually;
using testing_support::read_shared;
using namespace std::chrono_literals;

const std::string kEvalCommand = "6*7";
const std::string kPollCommand = "__import__('time').time()";
const std::string kGearCommand = "sum(range(10))";

// The host's Python thread: PythonIterator in a loop, each text answered with evaluate(); the
// loop ends when PythonIterator returns null.
class EvaluatingHost {
  public:
    struct Request {
        void* id;
        std::string text;
        uint32_t tick;  // __tick when the text arrived
    };

    EvaluatingHost() : thread_([this] { run(); }) {}
    ~EvaluatingHost() { thread_.join(); }

    // Waits until pred holds for the requests so far.
    bool wait_until(const std::function<bool(const std::vector<Request>&)>& pred,
                    std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return pred(requests_); });
    }

    bool ended_within(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }

    std::vector<Request> requests_from(const void* id) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Request> out;
        for (const Request& r : requests_) {
            if (r.id == id) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    void run() {
        std::string answer;
        bool answered = false;
        for (;;) {
            void* id = nullptr;
            const char* text = PythonIterator(answered ? answer.c_str() : nullptr, &id);
            if (text == nullptr) {
                break;
            }
            std::string t(text);
            int n = 0;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(Request{id, t, read_shared(__tick)});
                n = ++answers_[id];
            }
            cv_.notify_all();
            answer = evaluate(t, n);
            answered = true;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::map<void*, int> answers_;
    bool ended_ = false;
    std::thread thread_;
};

size_t count_from(const std::vector<EvaluatingHost::Request>& rs, const void* id) {
    size_t n = 0;
    for (const auto& r : rs) {
        n += r.id == id ? 1 : 0;
    }
    return n;
}

// The answer number n of a reply "TEXT#n", or -1.
int answer_number(const std::string& reply) {
    size_t hash = reply.rfind('#');
    return hash == std::string::npos ? -1 : std::atoi(reply.c_str() + hash + 1);
}

class PydemoCycles : public ::testing::Test {
  protected:
    void start(uint64_t period_ns) {
        common_ticktime__ = period_ns;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        started_ = true;
    }
    void stop() {
        if (started_) {
            stopPLC();
            started_ = false;
        }
    }
    // The host thread starts after startPLC, which creates the semaphores it waits on.
    EvaluatingHost& start_host() { return host_.emplace(); }
    // The module stops before the host goes, so a failed test never leaves the host blocked.
    void TearDown() override {
        stop();
        host_.reset();
    }

    testing_support::ScopedWorkDir dir_;
    bool started_ = false;
    std::optional<EvaluatingHost> host_;
};

// Requests of all three blocks go out and their answers come back: the evaluator asks once (its
// trigger stays TRUE) and keeps DONE; the poller asks again and again; the gear asks once every
// ten executions, so its count after the run is the run's length modulo ten.
TEST_F(PydemoCycles, HostAnswersEveryBlockThroughTheCycleThread) {
    start(20000000ULL);
    PYDEMO& p = RES0__INSTANCE0;
    EvaluatingHost& host = start_host();
    ASSERT_TRUE(host.wait_until(
        [&](const auto& rs) { return count_from(rs, &p.GEAR.INNER_EVAL) >= 3; }, 60s))
        << "the gear's third request did not reach the host";
    stop();
    ASSERT_TRUE(host.ended_within(20s)) << "PythonIterator must return null after stopPLC";
    const uint32_t executions = __tick;

    auto evals = host.requests_from(&p.EVALUATOR);
    ASSERT_EQ(evals.size(), 1u) << "a trigger held TRUE sends exactly one request";
    EXPECT_EQ(evals[0].text, kEvalCommand);
    EXPECT_EQ(text_of(p.EVAL_REPLY), evaluate(kEvalCommand, 1));
    EXPECT_EQ(p.EVAL_DONE.value, 1);

    auto polls = host.requests_from(&p.POLLER);
    ASSERT_GE(polls.size(), 2u);
    for (const auto& r : polls) {
        EXPECT_EQ(r.text, kPollCommand);
    }
    const int poll_reply = answer_number(text_of(p.POLL_REPLY));
    EXPECT_EQ(text_of(p.POLL_REPLY), evaluate(kPollCommand, poll_reply));
    EXPECT_GE(poll_reply, static_cast<int>(polls.size()) - 1)
        << "POLL_REPLY must hold one of the last two answers of " << polls.size();
    EXPECT_LE(poll_reply, static_cast<int>(polls.size()));

    auto gears = host.requests_from(&p.GEAR.INNER_EVAL);
    EXPECT_LE(gears.size(), executions / 10) << "at most one request per ten executions";
    for (size_t i = 0; i < gears.size(); ++i) {
        EXPECT_EQ(gears[i].text, kGearCommand);
        EXPECT_GE(gears[i].tick, 10 * (i + 1)) << "gear request " << i + 1 << " came too early";
    }
    EXPECT_EQ(p.GEAR.CYCLE_COUNT.value, executions % 10) << "after " << executions << " runs";
    const int gear_reply = answer_number(text_of(p.GEAR_REPLY));
    EXPECT_EQ(text_of(p.GEAR_REPLY), evaluate(kGearCommand, gear_reply));
    EXPECT_GE(gear_reply, static_cast<int>(gears.size()) - 1);
    EXPECT_LE(gear_reply, static_cast<int>(gears.size()));
}

// stopPLC releases the host thread waiting in PythonIterator with null, and every call after
// it returns null at once.
TEST_F(PydemoCycles, StopReleasesAWaitingPythonIterator) {
    start(100000000ULL);
    EvaluatingHost& host = start_host();
    ASSERT_TRUE(host.wait_until([](const auto& rs) { return rs.size() >= 3; }, 30s));
    std::this_thread::sleep_for(30ms);  // the answers are instant: the host now waits
    stop();
    EXPECT_TRUE(host.ended_within(20s)) << "the waiting PythonIterator was not released";
    void* id = nullptr;
    EXPECT_EQ(PythonIterator("late", &id), nullptr);
}

// The exchange cells of the three blocks, which only a holder of python_sem changes.
struct ExchangeCells {
    IEC_DINT stage[3];
    IEC_STRING exchange[3];
    IEC_STRING reply[3];

    static ExchangeCells read() {
        PYDEMO& p = RES0__INSTANCE0;
        PYTHON_EVAL* blocks[3] = {&p.EVALUATOR, &p.POLLER, &p.GEAR.INNER_EVAL};
        ExchangeCells c;
        for (int i = 0; i < 3; ++i) {
            c.stage[i] = blocks[i]->STAGE.value;
            c.exchange[i] = blocks[i]->EXCHANGE.value;
            c.reply[i] = blocks[i]->REPLY.value;
        }
        return c;
    }
    bool operator==(const ExchangeCells& o) const {
        return std::memcmp(stage, o.stage, sizeof stage) == 0 &&
               std::memcmp(exchange, o.exchange, sizeof exchange) == 0 &&
               std::memcmp(reply, o.reply, sizeof reply) == 0;
    }
};

// Whether a cycle has collected the answer of a block that sends one request per edge: STAGE
// back to 0 with DONE set. Read while holding python_sem, without which no cycle changes them.
bool collected_within(PYTHON_EVAL& b, std::chrono::seconds limit) {
    return eventually(
        [&] {
            LockPython();
            const bool collected = b.STAGE.value == 0 && b.DONE.value == 1;
            UnLockPython();
            return collected;
        },
        limit);
}

// A host thread holding python_sem makes the cycles skip the exchange, it does not hold them up:
// the ticks go on, no block queues or collects, and the triggers captured meanwhile are sent
// once the lock is free.
TEST_F(PydemoCycles, HoldingPythonSemOnlyMakesCyclesSkipTheExchange) {
    start(20000000ULL);
    LockPython();
    const ExchangeCells before = ExchangeCells::read();
    const uint32_t t0 = read_shared(__tick);
    eventually([&] { return read_shared(__tick) >= t0 + 25; }, 30s);
    const uint32_t t1 = read_shared(__tick);
    const ExchangeCells after = ExchangeCells::read();
    UnLockPython();
    ASSERT_GE(t1, t0 + 25) << "the cycles stopped while python_sem was held";
    EXPECT_TRUE(before == after) << "a cycle queued or collected without python_sem";

    PYDEMO& p = RES0__INSTANCE0;
    EvaluatingHost& host = start_host();
    EXPECT_TRUE(host.wait_until(
        [&](const auto& rs) {
            return count_from(rs, &p.EVALUATOR) >= 1 && count_from(rs, &p.GEAR.INNER_EVAL) >= 1;
        },
        30s))
        << "the evaluator's and the gear's captured triggers must be sent after the release";
    // The answer goes back through the host's next PythonIterator call and is collected by a
    // later cycle that takes python_sem; the final cycle may find the host holding it.
    EXPECT_TRUE(collected_within(p.EVALUATOR, 30s)) << "the evaluator's answer was not collected";
    stop();
    EXPECT_TRUE(host.ended_within(20s));
    EXPECT_EQ(text_of(p.EVAL_REPLY), evaluate(kEvalCommand, 1));
}

}  // namespace
