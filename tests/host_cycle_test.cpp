// host_cycle_test.cpp - `metronome run` and the module's cycle monitor, on a pipe: the summary
// line at exit gives the period, cycles, overruns, lateness and execution time; --stats adds the
// lateness histogram; a host process stopped by SIGSTOP for 50 ms comes back with the stopped
// periods counted in the summary and said once in the log; --rt runs the cycle thread, and only
// it, SCHED_FIFO, or says in one line that it may not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host_program_test.h"
#include "process_stop.h"
#include "test_support.h"

namespace {

using host_test::cycle_line;
using host_test::CycleLine;

// "summary: <seconds> s, ...": how long the run was.
double run_seconds(const std::string& out) {
    const size_t at = out.find("summary: ");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 9, nullptr);
}

// The periods that each "Cycle overrun" log line reports.
std::vector<unsigned long long> overrun_lines(const std::string& out) {
    std::vector<unsigned long long> said;
    const std::string key = "Cycle overrun: ";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        said.push_back(std::strtoull(out.c_str() + at + key.size(), nullptr, 10));
    }
    return said;
}

class HostCycle : public ::testing::Test {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// The carried module at 100 ms: every cycle but the final one is measured, and the histogram's
// buckets add up to the cycles measured.
TEST_F(HostCycle, SummaryLineGivesTheFiguresAndStatsTheHistogram) {
    host_test::Outcome o = host_test::run({"run", "--for", "1.5s", "--state", "st", "--stats"});
    ASSERT_EQ(o.status, 0) << o.err;
    const CycleLine c = cycle_line(o.out);
    ASSERT_TRUE(c.found) << o.out;
    EXPECT_EQ(c.period_ms, 100u);
    EXPECT_GE(c.cycles, 5u) << o.out;
    EXPECT_LE(c.cycles, 20u) << o.out;
    EXPECT_LE(c.lateness[1], c.lateness[2]);
    EXPECT_LT(c.lateness[2], 100000.0) << "below one period";
    EXPECT_GT(c.exec[2], 0.0);

    const size_t head = o.out.find("lateness of ");
    ASSERT_NE(head, std::string::npos) << o.out;
    unsigned long long measured = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str() + head, "lateness of %llu cycles measured:", &measured), 1);
    EXPECT_EQ(measured, c.cycles - 1) << "the final cycle is not measured";
    std::istringstream rest(o.out.substr(o.out.find('\n', head) + 1));
    unsigned long long sum = 0;
    for (std::string l; std::getline(rest, l) && l.rfind("  ", 0) == 0;) {
        // "  <range> us  <count>  <share> %"
        std::istringstream fields(l.substr(l.find(" us") + 3));
        unsigned long long n = 0;
        fields >> n;
        sum += n;
    }
    EXPECT_EQ(sum, measured) << o.out;

    host_test::Outcome plain = host_test::run({"run", "--for", "0.5s", "--state", "st"});
    EXPECT_TRUE(cycle_line(plain.out).found) << plain.out;
    EXPECT_EQ(plain.out.find("lateness of "), std::string::npos) << "histogram only with --stats";
}

// The counter module cycles every millisecond. Stopped for 50 ms, the host comes back with about
// 50 overruns in its summary and one log line saying them; never more periods than its run had,
// whatever else a loaded machine makes the cycle thread lose.
TEST_F(HostCycle, AHostStoppedFor50MsCountsTheStoppedPeriodsAndSaysThemOnce) {
    host_test::Process p(METRONOME_PROGRAM, {"run", "--module", METRONOME_COUNTER_MODULE, "--trace",
                                             "PY_ENABLE", "--rt", "--for", "2s", "--state", "st"});
    for (int i = 0; i < 100 && p.out_so_far().find("PY_ENABLE") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t held_ns =
        testing_support::stop_process_for(p.pid(), std::chrono::milliseconds(50));
    host_test::Outcome o = p.wait(std::chrono::seconds(30));
    ASSERT_GT(held_ns, 0);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto held = static_cast<unsigned long long>(held_ns / 1000000);

    const CycleLine c = cycle_line(o.out);
    ASSERT_TRUE(c.found) << o.out;
    EXPECT_EQ(c.period_ms, 1u);
    EXPECT_GE(c.overruns + 3, held) << o.out;
    const double seconds = run_seconds(o.out);
    EXPECT_LE(static_cast<double>(c.cycles + c.overruns), seconds * 1000 + 20)
        << "more periods than the run had: counted twice?\n"
        << o.out;
    size_t saying_the_stop = 0;
    for (unsigned long long n : overrun_lines(o.out)) {
        saying_the_stop += n + 3 >= held ? 1 : 0;
    }
    EXPECT_EQ(saying_the_stop, 1u) << "held " << held << " periods\n" << o.out;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime starts a thread of its own with the process's first other thread,
// which is the cycle thread, and so in its class: one more SCHED_FIFO thread that is not ours.
constexpr size_t kRuntimeFifoThreads = 1;
#else
constexpr size_t kRuntimeFifoThreads = 0;
#endif

// The scheduling class and priority of each thread of process `pid`: (policy, rt priority).
std::vector<std::pair<int, int>> thread_classes(pid_t pid) {
    std::vector<std::pair<int, int>> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : host_test::fs::directory_iterator(dir, ec)) {
        std::string stat = host_test::read_text(e.path() / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) {
            f.push_back(w);
        }
        // After the name: state is field 3, rt_priority field 40, policy field 41.
        if (f.size() >= 39) {
            out.emplace_back(std::stoi(f[38]), std::stoi(f[37]));
        }
    }
    return out;
}

// --rt: the cycle thread SCHED_FIFO at the priority asked for and every other thread of the
// host SCHED_OTHER; without the privilege (no CAP_SYS_NICE) one line says so and the run goes
// on in SCHED_OTHER.
TEST_F(HostCycle, RealTimeRunsOnlyTheCycleThreadFifoOrSaysWhyNot) {
    host_test::Process p(METRONOME_PROGRAM, {"run", "--rt=42", "--for", "2s", "--state", "st"});
    for (int i = 0; i < 100 && p.out_so_far().find("LAMP") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::pair<int, int>> classes = thread_classes(p.pid());
    host_test::Outcome o = p.wait(std::chrono::seconds(30));
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_GE(classes.size(), 3u) << "control, cycle and debug threads at least";
    size_t fifo = 0, other = 0;
    for (const auto& [policy, priority] : classes) {
        fifo += policy == SCHED_FIFO && priority == 42 ? 1 : 0;
        other += policy == SCHED_OTHER ? 1 : 0;
    }
    if (o.err.find("--rt:") == std::string::npos) {
        EXPECT_EQ(fifo, 1 + kRuntimeFifoThreads) << "the cycle thread alone";
        EXPECT_EQ(other, classes.size() - fifo);
    } else {
        EXPECT_EQ(fifo, 0u);
        EXPECT_EQ(other, classes.size());
    }
    EXPECT_TRUE(cycle_line(o.out).found) << o.out;

    if (host_test::fs::exists("/usr/bin/setpriv")) {
        // The same without the privileges: one line on standard error, and the run goes on.
        host_test::Outcome denied =
            host_test::Process("/usr/bin/setpriv",
                               {"--bounding-set", "-sys_nice,-ipc_lock", METRONOME_PROGRAM, "run",
                                "--rt", "--for", "0.5s", "--state", "st2"})
                .wait(std::chrono::seconds(30));
        EXPECT_EQ(denied.status, 0) << denied.err;
        EXPECT_NE(denied.err.find("metronome: --rt: "), std::string::npos) << denied.err;
        EXPECT_NE(denied.err.find("SCHED_OTHER"), std::string::npos) << denied.err;
        EXPECT_TRUE(cycle_line(denied.out).found) << denied.out;
    }
}

}  // namespace
