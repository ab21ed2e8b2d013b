// python_parking_host.h - the host's Python thread, driven step by step by a white-box test.
//
// The host thread calls PythonIterator when the test asks it to. A call either returns (a text
// or null) or blocks waiting for a request; the platform seam tells the test which, so a test
// can run cycles by hand, in a known order, while the host side runs on a thread of its own as
// it does in a real host. Install the seam hooks before startPLC and keep one host per process.
#ifndef METRONOME_PYTHON_PARKING_HOST_H
#define METRONOME_PYTHON_PARKING_HOST_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_module.h"
#include "platform.h"
#include "platform_seam.h"
#include "python_test_support.h"
#include "test_support.h"

namespace python_test {

// What a host call came to.
struct Outcome {
    enum Kind { kText, kNull, kParked, kTimedOut } kind = kTimedOut;
    std::string text;
    void* id = nullptr;
    const char* pointer = nullptr;  // where the returned text lay
};

inline const char* kind_name(Outcome::Kind k) {
    switch (k) {
        case Outcome::kText:
            return "a text";
        case Outcome::kNull:
            return "null";
        case Outcome::kParked:
            return "a wait for a request";
        case Outcome::kTimedOut:
            return "no outcome within the time limit";
    }
    return "?";
}

// Shared by the seam hooks and the host thread.
struct HostSync {
    std::mutex mu;
    std::condition_variable cv;
    bool parked = false;
    std::atomic<int> wakeups{0};         // releases of python_wait_sem
    std::atomic<int> blocking_waits{0};  // waits without limit on either Python semaphore

    static HostSync& get() {
        static HostSync s;
        return s;
    }
};

inline CM_HANDLE handle_of(CM_HANDLE& h) {
    return std::atomic_ref<CM_HANDLE>(h).load(std::memory_order_acquire);
}

// A wait on python_wait_sem that finds no wake-up pending reports the host as parked before it
// blocks; one that finds a wake-up returns at once, so a stale wake-up is never taken for a park.
inline int hooked_wait(platform::Handle sem, bool forever) {
    HostSync& s = HostSync::get();
    if (forever && (sem == handle_of(python_wait_sem) || sem == handle_of(python_sem))) {
        s.blocking_waits.fetch_add(1);
    }
    if (!forever || sem != handle_of(python_wait_sem)) {
        return platform::native_calls.semaphore_wait(sem, forever);
    }
    if (platform::native_calls.semaphore_wait(sem, false) == 0) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.parked = true;
    }
    s.cv.notify_all();
    int r = platform::native_calls.semaphore_wait(sem, true);
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.parked = false;
    }
    return r;
}

inline void hooked_release(platform::Handle sem) {
    if (sem == handle_of(python_wait_sem)) {
        HostSync::get().wakeups.fetch_add(1);
    }
    platform::native_calls.semaphore_release(sem);
}

inline void install_host_hooks(platform::Calls& calls) {
    calls.semaphore_wait = hooked_wait;
    calls.semaphore_release = hooked_release;
}

class ParkingHost {
  public:
    ParkingHost() : thread_([this] { run(); }) {}
    ~ParkingHost() {
        {
            std::lock_guard<std::mutex> lock(sync().mu);
            quit_ = true;
        }
        sync().cv.notify_all();
        thread_.join();
    }
    ParkingHost(const ParkingHost&) = delete;
    ParkingHost& operator=(const ParkingHost&) = delete;

    // PythonIterator(result) on the host thread (no result: null). Returns the call's outcome,
    // or kParked when the call blocked waiting for a request; resume() then waits for it.
    Outcome call(std::optional<std::string> result) {
        std::unique_lock<std::mutex> lock(sync().mu);
        result_ = std::move(result);
        pending_ = true;
        returned_ = false;
        sync().parked = false;
        sync().cv.notify_all();
        if (!sync().cv.wait_for(lock, kLimit, [&] { return returned_ || sync().parked; })) {
            return Outcome{};
        }
        if (returned_) {
            return outcome_;
        }
        Outcome parked;
        parked.kind = Outcome::kParked;
        return parked;
    }

    // Waits until the call that parked has returned.
    Outcome resume() {
        std::unique_lock<std::mutex> lock(sync().mu);
        if (!sync().cv.wait_for(lock, kLimit, [&] { return returned_; })) {
            return Outcome{};
        }
        return outcome_;
    }

  private:
    static constexpr std::chrono::seconds kLimit{20};
    static HostSync& sync() { return HostSync::get(); }

    void run() {
        std::unique_lock<std::mutex> lock(sync().mu);
        for (;;) {
            sync().cv.wait(lock, [&] { return pending_ || quit_; });
            if (!pending_) {
                return;
            }
            pending_ = false;
            std::optional<std::string> result = result_;
            lock.unlock();
            void* id = nullptr;
            const char* r = PythonIterator(result ? result->c_str() : nullptr, &id);
            Outcome o;
            if (r != nullptr) {
                o.kind = Outcome::kText;
                o.text = r;
                o.id = id;
                o.pointer = r;
            } else {
                o.kind = Outcome::kNull;
            }
            lock.lock();
            outcome_ = o;
            returned_ = true;
            sync().cv.notify_all();
        }
    }

    std::optional<std::string> result_;
    bool pending_ = false;
    bool returned_ = false;
    bool quit_ = false;
    Outcome outcome_;
    std::thread thread_;
};

// A started module whose cycles the test runs itself (the cycle period is an hour, so no cycle
// runs by itself before stopPLC), with the host thread parked in its first PythonIterator call.
class HandDrivenExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        install_host_hooks(seam_.calls());
        common_ticktime__ = 3600ULL * 1000000000ULL;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        ASSERT_EQ(host_.call(std::nullopt).kind, Outcome::kParked)
            << "the first PythonIterator call must wait while nothing is queued";
    }
    void TearDown() override { stopPLC(); }

    // One cycle's Python exchange: retrieve, the given blocks' exchange steps, publish. A queued
    // request wakes the host at publish, so what the cycle queued is looked at before that.
    void cycle(std::initializer_list<std::pair<int, PYTHON_EVAL*>> blocks,
               const std::function<void()>& before_publish = nullptr) {
        __retrieve_py_ext();
        for (const auto& [mode, block] : blocks) {
            __PythonEvalFB(mode, block);
        }
        if (before_publish) {
            before_publish();
        }
        __publish_py_ext();
    }

    // A cycle that finds python_sem taken by another holder.
    void skipped_cycle(std::initializer_list<std::pair<int, PYTHON_EVAL*>> blocks) {
        LockPython();
        cycle(blocks);
        UnLockPython();
    }

    static int wakeups() { return HostSync::get().wakeups.load(); }

    // The host, parked, is woken by a cycle and returns the queued text.
    Outcome delivered() { return host_.resume(); }

    // Answers the delivered request; with nothing else queued the host waits again.
    void answer(std::optional<std::string> result) {
        Outcome o = host_.call(std::move(result));
        ASSERT_EQ(o.kind, Outcome::kParked)
            << "after storing a result with nothing queued the host must wait, it returned "
            << kind_name(o.kind);
    }

    // After a cycle that woke the host: takes every queued request in the order the host gets
    // them, answers each with evaluate(text, n), n counting the answers to that block, and ends
    // with the host waiting again.
    std::vector<Outcome> serve_all() {
        std::vector<Outcome> served;
        Outcome o = host_.resume();
        while (o.kind == Outcome::kText) {
            served.push_back(o);
            o = host_.call(evaluate(o.text, ++answers_[o.id]));
        }
        EXPECT_EQ(o.kind, Outcome::kParked)
            << "the host must end up waiting, it got " << kind_name(o.kind);
        return served;
    }

    testing_support::ScopedWorkDir dir_;
    testing_support::SeamGuard seam_;
    ParkingHost host_;
    std::map<void*, int> answers_;
};

}  // namespace python_test

#endif  // METRONOME_PYTHON_PARKING_HOST_H
