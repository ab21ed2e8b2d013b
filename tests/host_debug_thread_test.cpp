// host_debug_thread_test.cpp - the host's debug thread against the running counter module
// (loaded with dlopen, as the host loads it): a write holds where the program does not assign
// and gives way where it does, a force holds until released, requests from several threads at
// once always leave snapshots laid out as the set they were taken with, and a refused request
// says why and changes nothing.
#include "counter_program.h"  // counter_check

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "session/debug_thread.h"
#include "module/module.h"
#include "module/rows.h"
#include "test_support.h"
#include "module/values.h"

namespace {

using host::Bytes;
using host::DebugThread;
using host::Row;
using host::Snapshot;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

constexpr auto kPatience = std::chrono::seconds(20);

uint32_t u32_of(const Bytes& b) {
    uint32_t v = 0;
    std::memcpy(&v, b.data(), std::min(b.size(), sizeof v));
    return v;
}

class HostDebugThread : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host::load_module(METRONOME_COUNTER_MODULE, module_, error)) << error;
        ASSERT_TRUE(host::read_rows(host::rows_path_for(METRONOME_COUNTER_MODULE), rows_, error))
            << error;
        *module_.plc_id = id_;
        ASSERT_EQ(module_.start_plc(0, nullptr), 0);
        started_ = true;
        debug_ = std::make_unique<DebugThread>(module_, rows_);
        debug_->begin({row("COUNT"), row("STEP"), row("CHECK")}, {});
        debug_->start();
    }
    void TearDown() override {
        if (started_) {
            debug_->stop_changes();
            module_.stop_plc();
            debug_->join();
        }
        debug_.reset();
        host::unload_module(module_);
    }
    const Row* row(const char* path) const { return rows_.find(path); }

    // The first snapshot that satisfies `ok`, waiting for it; null after kPatience.
    SnapshotPtr wait_for(const std::function<bool(const Snapshot&)>& ok) const {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            SnapshotPtr s = debug_->latest();
            if (s && ok(*s)) {
                return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
    // A snapshot taken `snapshots` snapshots or more after the change with `ticket` was
    // registered. Snapshots are counted, not ticks: the debug thread takes the next step of a
    // change (a write's release) at each snapshot, and on a loaded machine several cycles may
    // pass between two snapshots.
    SnapshotPtr after(uint64_t ticket, uint32_t snapshots) const {
        if (!debug_->wait_applied(ticket, kPatience)) {
            return nullptr;
        }
        SnapshotPtr s = debug_->latest();
        for (uint32_t i = 0; i < snapshots && s != nullptr; ++i) {
            s = debug_->wait_newer(s.get(), kPatience);
        }
        return s;
    }
    static bool forced(const Snapshot& s, const Row* r) {
        return std::find(s.forced.begin(), s.forced.end(), r->index) != s.forced.end();
    }

    testing_support::ScopedWorkDir dir_;
    char id_[3] = "01";
    host::Module module_;
    host::RowList rows_;
    bool started_ = false;
    std::unique_ptr<DebugThread> debug_;
};

// ---- Write versus force ---------------------------------------------------------------------

struct ChangeCase {
    const char* name;
    bool force;         // force, else write
    const char* path;   // STEP: the program never assigns it; CHECK: it does, every cycle
    const char* value;  // given as text
    bool program_wins;  // the value reverts to the program's own after one cycle
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class HostDebugChange : public HostDebugThread, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(HostDebugChange, ValueHoldsOrGivesWay) {
    const ChangeCase& c = GetParam();
    const Row* target = row(c.path);
    Bytes expected;
    std::string error;
    ASSERT_TRUE(host::parse_value(*target, c.value, expected, error)) << error;
    uint64_t ticket = 0;
    ASSERT_TRUE(c.force ? debug_->force(c.path, c.value, error, &ticket)
                        : debug_->write(c.path, c.value, error, &ticket))
        << error;

    // Fifty snapshots on (the counter runs every millisecond), the value still stands or has
    // given way; a write is never shown as a force.
    SnapshotPtr s = after(ticket, 50);
    ASSERT_NE(s, nullptr) << "no snapshot came";
    const Bytes* got = s->value_of(*target);
    ASSERT_NE(got, nullptr) << c.path << " is not in the snapshot";
    EXPECT_EQ(forced(*s, target), c.force);
    if (c.program_wins) {
        uint32_t count = u32_of(*s->value_of(*row("COUNT"))) & 0xFFFF;
        EXPECT_EQ(static_cast<int32_t>(u32_of(*got)), counter_check(static_cast<IEC_UINT>(count)))
            << "CHECK did not return to the program's value";
    } else {
        EXPECT_EQ(*got, expected) << c.path << " did not keep " << c.value;
    }
    if (std::string(c.path) == "STEP") {
        // The program counts with the value: COUNT moves by 5 per cycle.
        SnapshotPtr a = wait_for([&](const Snapshot& x) { return x.tick > s->tick; });
        ASSERT_NE(a, nullptr);
        uint32_t before = u32_of(*s->value_of(*row("COUNT")));
        uint32_t later = u32_of(*a->value_of(*row("COUNT")));
        EXPECT_EQ((later - before) & 0xFFFF, (5 * (a->tick - s->tick)) & 0xFFFF)
            << "COUNT " << before << " at tick " << s->tick << ", " << later << " at tick "
            << a->tick;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDebugChange,
    ::testing::Values(ChangeCase{"write_unassigned_stays", false, "STEP", "5", false},
                      ChangeCase{"force_unassigned_stays", true, "STEP", "5", false},
                      ChangeCase{"write_assigned_gives_way", false, "CHECK", "0", true},
                      ChangeCase{"force_assigned_holds", true, "CHECK", "0", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A released force gives the program its variable back; the force list is empty again.
TEST_F(HostDebugThread, ReleaseEndsAForce) {
    std::string error;
    uint64_t ticket = 0;
    ASSERT_TRUE(debug_->force("CHECK", "7", error, &ticket)) << error;
    SnapshotPtr s = after(ticket, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(u32_of(*s->value_of(*row("CHECK"))), 7u);
    ASSERT_TRUE(debug_->release("CHECK", error, &ticket)) << error;
    s = after(ticket, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(forced(*s, row("CHECK")));
    uint32_t count = u32_of(*s->value_of(*row("COUNT"))) & 0xFFFF;
    EXPECT_EQ(static_cast<int32_t>(u32_of(*s->value_of(*row("CHECK")))),
              counter_check(static_cast<IEC_UINT>(count)));
    EXPECT_TRUE(debug_->forces().empty());
}

// A follower waiting for the next snapshot gets each newer one as it comes, never the one it
// holds; and the wait ends, with nothing, once the thread has ended.
TEST_F(HostDebugThread, FollowerWakesForEachNewerSnapshot) {
    SnapshotPtr seen = debug_->wait_newer(nullptr, kPatience);
    ASSERT_NE(seen, nullptr) << "no first snapshot";
    for (int i = 0; i < 5; ++i) {
        SnapshotPtr next = debug_->wait_newer(seen.get(), kPatience);
        ASSERT_NE(next, nullptr) << "no snapshot after tick " << seen->tick;
        EXPECT_GT(next->tick, seen->tick);
        seen = next;
    }
    debug_->stop_changes();
    module_.stop_plc();
    debug_->join();
    started_ = false;
    auto t0 = std::chrono::steady_clock::now();
    SnapshotPtr last = debug_->latest();
    EXPECT_EQ(debug_->wait_newer(last.get(), kPatience), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPatience / 2)
        << "a follower waited its whole time after the thread ended";
}

// Rows kept for another thread are in every snapshot but not in the traced set; a row both
// traced and kept is in the snapshot once, and stays in it when untraced.
TEST_F(HostDebugThread, KeptRowsStayOutOfTheTracedSet) {
    uint64_t ticket = 0;
    debug_->keep({row("COUNT"), row("PY_ANSWERS"), row("IN_OFFSET")}, &ticket);
    SnapshotPtr s = after(ticket, 2);
    ASSERT_NE(s, nullptr);
    std::vector<const Row*> want = {row("COUNT"), row("CHECK"), row("STEP"), row("PY_ANSWERS"),
                                    row("IN_OFFSET")};
    std::sort(want.begin(), want.end(),
              [](const Row* a, const Row* b) { return a->index < b->index; });
    EXPECT_EQ(s->layout, want);
    EXPECT_EQ(debug_->traced(), (std::vector<const Row*>{row("COUNT"), row("STEP"), row("CHECK")}));
    std::string error;
    ASSERT_TRUE(debug_->untrace("COUNT", error, &ticket)) << error;
    s = after(ticket, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->value_of(*row("COUNT")), nullptr) << "a kept row left the snapshot";
    EXPECT_EQ(debug_->malformed(), 0u);
    debug_->keep({}, &ticket);
    s = after(ticket, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->layout, (std::vector<const Row*>{row("CHECK"), row("STEP")}));
}

// ---- Requests from several threads ---------------------------------------------------------

// Four threads trace, untrace, force, write and release while a fifth reads every snapshot:
// each snapshot holds exactly the rows of some registered set (in row order, each forced row
// among them), none is malformed, and the last one is laid out as the final set.
TEST_F(HostDebugThread, ConcurrentRequestsKeepSnapshotsWhole) {
    const char* const kPaths[] = {"STEP", "PY_ENABLE", "PY_ANSWERS", "TEXT", "IN_OFFSET"};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::string first_bad;
    std::thread reader([&] {
        while (!done.load()) {
            SnapshotPtr s = debug_->latest();
            std::this_thread::yield();
            if (!s) {
                continue;
            }
            bool ok =
                s->layout.size() == s->entries.size() &&
                std::is_sorted(s->layout.begin(), s->layout.end(),
                               [](const Row* a, const Row* b) { return a->index < b->index; });
            for (uint32_t f : s->forced) {
                ok = ok && s->value_of(rows_.rows[f]) != nullptr;
            }
            if (!ok && bad.fetch_add(1) == 0) {
                first_bad = "tick " + std::to_string(s->tick);
            }
        }
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            std::string error;
            for (int i = 0; i < 300; ++i) {
                const char* path = kPaths[(t + i) % 5];
                switch ((t * 7 + i) % 5) {
                    case 0:
                        debug_->trace(path, error);
                        break;
                    case 1:
                        debug_->untrace(path, error);
                        break;
                    case 2:
                        debug_->force(path, std::string(path) == "TEXT" ? "'x'" : "1", error);
                        break;
                    case 3:
                        debug_->write(path, std::string(path) == "TEXT" ? "'y'" : "0", error);
                        break;
                    default:
                        debug_->release(path, error);
                        break;
                }
                if (i % 50 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    uint64_t ticket = 0;
    std::string error;
    ASSERT_TRUE(debug_->trace("PY_REPLY", error, &ticket)) << error;
    // Once the last writes have had their cycle, snapshots hold exactly the final set.
    ASSERT_TRUE(debug_->wait_applied(ticket, kPatience));
    const std::vector<const Row*> final_rows =
        host::snapshot_rows(debug_->traced(), debug_->forces());
    SnapshotPtr last = wait_for([&](const Snapshot& x) { return x.layout == final_rows; });
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "first bad snapshot: " << first_bad;
    EXPECT_EQ(debug_->malformed(), 0u);
    EXPECT_NE(last, nullptr) << "no snapshot was laid out as the final set";
}

// ---- Refused requests ----------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::function<bool(DebugThread&, std::string&)> request;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class HostDebugRefused : public HostDebugThread,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HostDebugRefused, SaysWhyAndChangesNothing) {
    const RefusedCase& c = GetParam();
    auto traced = debug_->traced();
    ASSERT_TRUE(debug_->caught_up());
    std::string error;
    EXPECT_FALSE(c.request(*debug_, error));
    EXPECT_NE(error.find(c.message), std::string::npos)
        << "expected '" << c.message << "' in: " << error;
    EXPECT_TRUE(debug_->caught_up()) << "a refused request was counted";
    EXPECT_EQ(debug_->traced(), traced);
    EXPECT_TRUE(debug_->forces().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDebugRefused,
    ::testing::Values(
        RefusedCase{"unknown_name",
                    [](DebugThread& d, std::string& e) { return d.force("NOPE", "1", e); },
                    "unknown variable 'NOPE' (metronome vars lists them)"},
        RefusedCase{"value_out_of_range",
                    [](DebugThread& d, std::string& e) { return d.write("STEP", "70000", e); },
                    "'70000' does not fit STEP (UINT): expected an integer from 0 to 65535"},
        RefusedCase{"value_not_a_bool",
                    [](DebugThread& d, std::string& e) { return d.force("PY_ENABLE", "on", e); },
                    "'on' is not a BOOL for PY_ENABLE"},
        RefusedCase{"bytes_of_another_size",
                    [](DebugThread& d, std::string& e) {
                        return d.force(*d.traced()[1], Bytes{1}, e);  // STEP is 2 bytes
                    },
                    "a value of STEP (UINT) has 2 bytes, not 1"},
        RefusedCase{"release_of_an_unforced_row",
                    [](DebugThread& d, std::string& e) { return d.release("STEP", e); },
                    "STEP is not forced"},
        RefusedCase{"untrace_of_an_untraced_row",
                    [](DebugThread& d, std::string& e) { return d.untrace("PY_ENABLE", e); },
                    "PY_ENABLE is not traced"},
        RefusedCase{"trace_twice",
                    [](DebugThread& d, std::string& e) { return d.trace("COUNT", e); },
                    "COUNT is traced already"},
        RefusedCase{"after_the_stop_began",
                    [](DebugThread& d, std::string& e) {
                        d.stop_changes();
                        return d.force("STEP", "2", e);
                    },
                    "the run is stopping"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
