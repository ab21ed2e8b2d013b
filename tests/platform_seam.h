// platform_seam.h - helpers for white-box tests that replace platform services.
//
// A test swaps entries of the active platform table for fakes; the guard restores the native
// table when it goes out of scope, so a failing assertion never leaks a fake into later code.
#ifndef METRONOME_PLATFORM_SEAM_H
#define METRONOME_PLATFORM_SEAM_H

#include <atomic>
#include <cstdint>

#include "platform.h"

namespace testing_support {

class SeamGuard {
  public:
    SeamGuard() = default;
    ~SeamGuard() { platform::active_calls() = platform::native_calls; }
    platform::Calls& calls() { return platform::active_calls(); }
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;
};

// A settable wall clock in milliseconds since 1970 and a steady clock beside it, for tests that
// place events in time. advance() moves both, as time passing does; set() moves the wall clock
// alone, as setting the system time does.
struct FakeClock {
    static std::atomic<int64_t>& now_ms() {
        static std::atomic<int64_t> ms{1700000000000LL};
        return ms;
    }
    static std::atomic<int64_t>& steady_ms() {
        static std::atomic<int64_t> ms{86400000LL};
        return ms;
    }
    static void sample(platform::ClockSample* out) {
        int64_t ms = now_ms().load();
        out->seconds = ms / 1000;
        out->millitm = static_cast<uint16_t>(ms % 1000);
        out->timezone = 0;
        out->dstflag = 0;
    }
    static int64_t monotonic_ns() { return steady_ms().load() * 1000000; }
    // Both clocks of the platform table.
    static void install(platform::Calls& calls) {
        calls.clock_sample = sample;
        calls.monotonic_ns = monotonic_ns;
    }
    static void set(int64_t ms) { now_ms().store(ms); }
    static void advance(int64_t ms) {
        now_ms().fetch_add(ms);
        steady_ms().fetch_add(ms);
    }
};

// A timer whose settings are recorded instead of armed.
struct RecordingTimer {
    struct Setting {
        int64_t due_100ns;
        uint32_t period_ms;
    };
    static std::atomic<int>& count() {
        static std::atomic<int> n{0};
        return n;
    }
    static Setting& last() {
        static Setting s{0, 0};
        return s;
    }
    static bool set(platform::Handle, int64_t due_100ns, uint32_t period_ms) {
        last() = Setting{due_100ns, period_ms};
        count().fetch_add(1);
        return true;
    }
};

// Semaphores made as the platform makes them, except the one of number failing() (counting
// from 0 in the order they are asked for; -1: none), for which creation fails.
struct FailingSemaphores {
    static std::atomic<int>& made() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& failing() {
        static std::atomic<int> n{-1};
        return n;
    }
    static platform::Handle create(int initial) {
        if (made().fetch_add(1) == failing().load()) {
            return nullptr;
        }
        return platform::native_calls.semaphore_create(initial);
    }
};

// A timer, thread or worker whose creation fails.
inline platform::Handle no_timer() {
    return nullptr;
}
inline platform::Handle no_thread(platform::ThreadBody) {
    return nullptr;
}

// A timer that is armed as the platform arms it, its settings counted.
struct CountingTimer {
    static std::atomic<int>& count() {
        static std::atomic<int> n{0};
        return n;
    }
    static bool set(platform::Handle timer, int64_t due_100ns, uint32_t period_ms) {
        count().fetch_add(1);
        return platform::native_calls.timer_set(timer, due_100ns, period_ms);
    }
};

}  // namespace testing_support

#endif  // METRONOME_PLATFORM_SEAM_H
