// cycle_stamps.h - the stamps of the cycles a real cycle thread runs, for tests that check how
// far apart cycles come.
//
// Counting cycles in a window of wall time fails on a loaded machine: a cycle thread that waits
// for the processor when its timer expires loses that expiry (the timer is auto-reset), so the
// count drops while the period is right. The gaps between the cycles' own stamps show the
// period instead: a late or lost cycle changes one or two gaps, and the median gap stays.
#ifndef METRONOME_CYCLE_STAMPS_H
#define METRONOME_CYCLE_STAMPS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform_seam.h"

namespace testing_support {

// Installed into the platform table: the first clock sample after each expiry of the timer is
// that cycle's stamp. Later samples of the same cycle, and those taken on the thread that
// installed the recorder (align_tick, the test's own reads), are not recorded.
class CycleStamps {
  public:
    explicit CycleStamps(SeamGuard& seam) {
        count_ = 0;
        next_is_stamp_ = false;
        test_thread_ = std::this_thread::get_id();
        seam.calls().timer_wait = wait;
        seam.calls().clock_sample = sample;
    }

    // Stamps recorded so far: a mark for gaps().
    int count() const { return count_.load(std::memory_order_acquire); }

    // Gaps in ms between successive stamps from stamp `from` to stamp `to` (exclusive).
    std::vector<int64_t> gaps(int from, int to) const {
        std::vector<int64_t> out;
        for (int i = from + 1; i < to; ++i) {
            out.push_back(ms_[i] - ms_[i - 1]);
        }
        return out;
    }

    static int64_t median(std::vector<int64_t> gaps) {
        if (gaps.empty()) {
            return 0;
        }
        std::sort(gaps.begin(), gaps.end());
        return gaps[gaps.size() / 2];
    }

    static std::string text(const std::vector<int64_t>& gaps) {
        std::string s;
        for (int64_t g : gaps) {
            s += std::to_string(g) + " ";
        }
        return s;
    }

  private:
    static constexpr int kMax = 1024;
    static inline int64_t ms_[kMax];
    static inline std::atomic<int> count_{0};
    static inline std::atomic<bool> next_is_stamp_{false};
    static inline std::thread::id test_thread_;

    static platform::TimerWait wait(platform::Handle timer, uint64_t* periods) {
        platform::TimerWait result = platform::native_calls.timer_wait(timer, periods);
        next_is_stamp_ = true;
        return result;
    }
    static void sample(platform::ClockSample* out) {
        platform::native_calls.clock_sample(out);
        if (std::this_thread::get_id() != test_thread_ && next_is_stamp_.exchange(false)) {
            int n = count_.load(std::memory_order_relaxed);
            if (n < kMax) {
                ms_[n] = out->seconds * 1000 + out->millitm;
                count_.store(n + 1, std::memory_order_release);
            }
        }
    }
};

}  // namespace testing_support

#endif  // METRONOME_CYCLE_STAMPS_H
