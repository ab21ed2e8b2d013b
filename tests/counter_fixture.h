// counter_fixture.h - the counter module driven by hand, for the white-box suites that hand it
// bad input (debugger rows, program identity, retain files in the way, the lifecycle's failures).
//
// The counter application changes its retained cells in every cycle, so each save shows. Most
// cases start it with a cycle an hour long and run the cycles themselves on a clock of their own;
// a save a cycle made is on disk before the next step.
#ifndef METRONOME_COUNTER_FIXTURE_H
#define METRONOME_COUNTER_FIXTURE_H

#include "counter_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "platform_seam.h"
#include "reference_checks.h"
#include "runtime_internal.h"
#include "test_hooks.h"
#include "test_support.h"

namespace counter_test {

using Bytes = reference::Bytes;

constexpr uint64_t kHourNs = 3600ULL * 1000000000ULL;
// The retained values' bytes in a retain file of this application: COUNT, TEXT, CHECK. A file
// is whole when whole_retain_file(f, identity, kValueArea).
constexpr uint32_t kValueArea = 2 + 127 + 4;
constexpr uint32_t kRowText = 1;
constexpr uint32_t kRowPyReply = 6;
constexpr uint32_t kRowOutText = 9;

using testing_support::saved_file;

using testing_support::whole_retain_file;

// COUNT as saved in a retain file of an identity of n bytes.
inline IEC_UINT saved_count(const Bytes& f, size_t n) {
    return static_cast<IEC_UINT>(f[8 + n] | (f[9 + n] << 8));
}

// The module state a call must not have touched: the program instance, the located storage
// behind its reference cells, and the log.
struct ModuleBytes {
    Bytes instance;
    Bytes located;
    uint64_t cursors[LOG_LEVELS];

    static ModuleBytes take() {
        ModuleBytes m;
        auto* p = reinterpret_cast<const uint8_t*>(&RES0__INSTANCE0);
        m.instance.assign(p, p + sizeof RES0__INSTANCE0);
        auto add = [&](const void* v, size_t n) {
            auto* b = static_cast<const uint8_t*>(v);
            m.located.insert(m.located.end(), b, b + n);
        };
        add(&counter_qw0, sizeof counter_qw0);
        add(&counter_qs0, sizeof counter_qs0);
        add(&counter_iw0, sizeof counter_iw0);
        for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
            m.cursors[level] = log_cursor_value(level);
        }
        return m;
    }
    bool operator==(const ModuleBytes& o) const {
        return instance == o.instance && located == o.located &&
               std::equal(std::begin(cursors), std::end(cursors), std::begin(o.cursors));
    }
};

// A snapshot as the host collects it.
struct Snapshot {
    int result = -1;
    uint32_t tick = 0;
    Bytes bytes;
};

// A started counter module whose cycles the test runs itself, in a directory of its own.
class HandDriven : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::FakeClock::install(seam_.calls());
        testing_support::FakeClock::set(1700000000000LL);
    }
    void TearDown() override {
        if (started_) {
            stopPLC();
        }
        use_debug_rows(nullptr, 0);
    }
    void start(char* id = nullptr) {
        PLC_ID = id;
        common_ticktime__ = kHourNs;
        ASSERT_EQ(startPLC(0, nullptr), 0);
        started_ = true;
        // After a stop, PLC_shutdown stays 1 until the new cycle thread clears it; a cycle run
        // by hand before that would be taken for a final one and always save.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ForceSaveRetainReq() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(ForceSaveRetainReq(), 0) << "the cycle thread did not start";
    }
    void stop() {
        stopPLC();
        started_ = false;
    }
    // One cycle, after the clock has moved on by ms (more than 1000 makes it save); a save it
    // made is on disk when this returns, as if the writer were as fast as the cycle.
    void cycle(int64_t ms = 1) {
        testing_support::FakeClock::advance(ms);
        PLC_timer_notify();
        wait_for_retain_writer();
    }
    // Snapshots on, then one cycle and the snapshot it handed over.
    Snapshot snapshot_of_next_cycle() {
        suspendDebug(0);
        resumeDebug();
        cycle();
        Snapshot s;
        uint32_t size = 0;
        void* buffer = nullptr;
        s.result = GetDebugData(&s.tick, &size, &buffer);
        if (s.result == 0) {
            auto* p = static_cast<const uint8_t*>(buffer);
            s.bytes.assign(p, p + size);
            FreeDebugData();
        }
        return s;
    }

    testing_support::ScopedWorkDir dir_;
    testing_support::SeamGuard seam_;
    bool started_ = false;
};

}  // namespace counter_test

#endif  // METRONOME_COUNTER_FIXTURE_H
