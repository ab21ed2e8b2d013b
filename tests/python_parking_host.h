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
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control_module.h"
#include "platform.h"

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

}  // namespace python_test

#endif  // METRONOME_PYTHON_PARKING_HOST_H
