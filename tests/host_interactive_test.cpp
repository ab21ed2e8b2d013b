// host_interactive_test.cpp - `metronome run` on a terminal (a tmux pane): the live view shows
// the traced values, the space key presses BUTTON and starts the wave, f forces a typed value,
// a bad one is refused on the status line, w writes without forcing, u releases one force or
// all, + and - change the watch list, the key line fits a narrow terminal, rows that do not fit
// scroll, Ctrl-Z leaves the cycle running, and q stops the run cleanly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_program_test.h"
#include "process_stop.h"
#include "test_support.h"

namespace {

using host_test::read_text;

// One tmux server of our own (its socket in the test directory), holding one pane.
class Tmux {
  public:
    explicit Tmux(const host_test::fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() { tmux("kill-server"); }
    int tmux(const std::string& args) const {
        return std::system(("tmux -S '" + socket_ + "' " + args + " >/dev/null 2>&1").c_str());
    }
    std::string capture() const {
        std::string file = socket_ + ".pane";
        std::system(
            ("tmux -S '" + socket_ + "' capture-pane -p -t host > '" + file + "' 2>/dev/null")
                .c_str());
        return read_text(file);
    }
    // A value of the pane in tmux's format language, e.g. #{pane_pid}.
    std::string query(const std::string& format) const {
        std::string file = socket_ + ".query";
        std::system(("tmux -S '" + socket_ + "' display-message -p -t host '" + format + "' > '" +
                     file + "' 2>/dev/null")
                        .c_str());
        return read_text(file);
    }
    // Waits until the pane shows `text`; false after `seconds`.
    bool wait_for(const std::string& text, int seconds) const {
        for (int i = 0; i < seconds * 10; ++i) {
            if (capture().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

  private:
    std::string socket_;
};

class HostInteractive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!host_test::has_program("tmux")) {
            GTEST_SKIP() << "tmux not installed";
        }
    }
    // Starts `args` in a pane of `columns` x `lines`; the pane stays (with the summary) after
    // the program ends, which writes its exit status to rc.txt.
    void start(Tmux& t, const std::string& args, int columns = 140, int lines = 40) {
        std::string command =
            std::string("'") + METRONOME_PROGRAM + "' " + args + "; echo $? > rc.txt; sleep 60";
        ASSERT_EQ(t.tmux("new-session -d -s host -x " + std::to_string(columns) + " -y " +
                         std::to_string(lines) + " -c '" + dir_.path().string() + "' \"" + command +
                         "\""),
                  0);
        ASSERT_TRUE(t.wait_for("cycle stamp", 20)) << "no live view:\n" << t.capture();
    }
    // Types `text` and Enter at a prompt opened by `key`.
    static void answer(Tmux& t, const std::string& key, const std::string& text) {
        t.tmux("send-keys -t host " + key);
        if (!text.empty()) {
            t.tmux("send-keys -t host -l '" + text + "'");
        }
        t.tmux("send-keys -t host Enter");
    }
    // Sends q and waits for the exit status.
    static std::string quit(Tmux& t) {
        t.tmux("send-keys -t host q");
        for (int i = 0; i < 200 && !host_test::fs::exists("rc.txt"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return host_test::fs::exists("rc.txt") ? read_text("rc.txt") : "(still running)";
    }
    testing_support::ScopedWorkDir dir_;
};

TEST_F(HostInteractive, SpacePressStartsTheWave) {
    Tmux t(dir_.path());
    std::string command = std::string("'") + METRONOME_PROGRAM +
                          "' run --for 40s --state st --vcd live.vcd; echo $? > rc.txt";
    ASSERT_EQ(t.tmux("new-session -d -s host -x 140 -y 40 -c '" + dir_.path().string() + "' \"" +
                     command + "\""),
              0);
    ASSERT_TRUE(t.wait_for("cycle stamp", 20)) << "no live view:\n" << t.capture();
    EXPECT_NE(t.capture().find("LAMP             FALSE"), std::string::npos) << t.capture();

    t.tmux("send-keys -t host Space");
    EXPECT_TRUE(t.wait_for("LAMP             TRUE", 10)) << "space did not start the wave:\n"
                                                         << t.capture();
    // The strip chart has drawn LAMP's high level.
    EXPECT_NE(t.capture().find("\u2587"), std::string::npos) << t.capture();

    t.tmux("send-keys -t host f");
    t.tmux("send-keys -t host -l GEN.ON_TIME=2s");
    EXPECT_TRUE(t.wait_for("force NAME=VALUE: GEN.ON_TIME=2s", 5)) << t.capture();
    t.tmux("send-keys -t host Enter");
    EXPECT_TRUE(t.wait_for("forced GEN.ON_TIME = 2.000s", 5)) << t.capture();
    EXPECT_TRUE(t.wait_for("GEN.ON_TIME      2.000s         forced", 5)) << t.capture();

    t.tmux("send-keys -t host f");
    t.tmux("send-keys -t host -l LAMP=7");
    t.tmux("send-keys -t host Enter");
    EXPECT_TRUE(t.wait_for("not forced: '7' is not a BOOL for LAMP", 5)) << t.capture();
    EXPECT_TRUE(t.wait_for("FORCED: 1", 5)) << t.capture();

    t.tmux("send-keys -t host q");
    for (int i = 0; i < 200 && !host_test::fs::exists("rc.txt"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(host_test::fs::exists("rc.txt")) << "q did not end the run";
    EXPECT_EQ(read_text("rc.txt"), "0\n");

    host_test::Vcd vcd = host_test::read_vcd("live.vcd");
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    EXPECT_GT(vcd.first("LAMP", "1"), 0) << "the dump shows no rise of LAMP";
    EXPECT_TRUE(host_test::fs::exists("st/retain_buffer_file"));
}

// Write, force, release and the watch list, each answered on the status line and in the rows.
TEST_F(HostInteractive, WriteForceReleaseAndWatch) {
    Tmux t(dir_.path());
    start(t, "run --for 60s --state st");
    answer(t, "+", "gen.on_time");
    EXPECT_TRUE(t.wait_for("watching 1 more", 5)) << t.capture();
    EXPECT_TRUE(t.wait_for("GEN.ON_TIME      4.000s", 5)) << t.capture();

    // A write changes the value for good without a force.
    answer(t, "w", "GEN.ON_TIME=1s");
    EXPECT_TRUE(t.wait_for("wrote GEN.ON_TIME = 1.000s (forced for one cycle, then released)", 5))
        << t.capture();
    EXPECT_TRUE(t.wait_for("GEN.ON_TIME      1.000s", 5)) << t.capture();
    std::string screen = t.capture();
    size_t row = screen.find("GEN.ON_TIME      1.000s");
    EXPECT_EQ(screen.substr(row, screen.find('\n', row) - row).find("forced"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("FORCED"), std::string::npos) << screen;

    // A forced BUTTON cannot be pressed; the banner and the list name the forces.
    answer(t, "f", "button=0");
    answer(t, "f", "GEN.OFF_TIME=2s");
    EXPECT_TRUE(t.wait_for("FORCED: 2", 5)) << t.capture();
    EXPECT_TRUE(t.wait_for("forces: BUTTON = FALSE, GEN.OFF_TIME = 2.000s", 5)) << t.capture();
    t.tmux("send-keys -t host Space");
    EXPECT_TRUE(t.wait_for("BUTTON is forced: release it (u) to press it", 5)) << t.capture();

    // One release, then all.
    answer(t, "u", "Button");
    EXPECT_TRUE(t.wait_for("released BUTTON", 5)) << t.capture();
    EXPECT_TRUE(t.wait_for("FORCED: 1", 5)) << t.capture();
    answer(t, "u", "");
    EXPECT_TRUE(t.wait_for("released 1 force", 5)) << t.capture();
    for (int i = 0; i < 50 && t.capture().find("FORCED") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(t.capture().find("FORCED"), std::string::npos) << t.capture();
    answer(t, "u", "LAMP");
    EXPECT_TRUE(t.wait_for("not released: LAMP is not forced", 5)) << t.capture();

    // Unwatched, the row leaves the view.
    answer(t, "-", "GEN.ON_TIME");
    EXPECT_TRUE(t.wait_for("stopped watching GEN.ON_TIME", 5)) << t.capture();
    EXPECT_EQ(t.capture().find("GEN.ON_TIME      "), std::string::npos) << t.capture();

    t.tmux("send-keys -t host ?");
    EXPECT_TRUE(t.wait_for("write NAME=VALUE once: forced for one cycle, then released", 5))
        << t.capture();
    // Esc and a key in one write (as a fast typist or a loaded machine delivers them): the
    // help closes and the key opens its prompt.
    t.tmux("send-keys -t host Escape u");
    EXPECT_TRUE(t.wait_for("release NAME (Enter alone: all):", 5)) << t.capture();
    EXPECT_EQ(t.capture().find("write NAME=VALUE once"), std::string::npos) << t.capture();
    t.tmux("send-keys -t host Escape");
    EXPECT_EQ(quit(t), "0\n");
    EXPECT_TRUE(t.wait_for("summary: ", 5)) << t.capture();
    EXPECT_NE(t.capture().find("2 forces, 1 writes"), std::string::npos) << t.capture();
}

struct NarrowCase {
    const char* name;
    bool pydemo;
    int columns, lines;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

void PrintTo(const NarrowCase& c, std::ostream* os) {
    *os << c.name;
}

class HostInteractiveNarrow : public HostInteractive,
                              public ::testing::WithParamInterface<NarrowCase> {};

// The key line keeps help and quit at any width, names only keys the module has, and rows
// that do not fit can be scrolled to.
TEST_P(HostInteractiveNarrow, KeysStayAndRowsScroll) {
    const NarrowCase& c = GetParam();
    Tmux t(dir_.path());
    std::string module = c.pydemo ? std::string(" --module '") + METRONOME_PYDEMO + "'" : "";
    start(t, "run --for 60s --state st --trace all" + module, c.columns, c.lines);
    std::string screen = t.capture();
    for (const std::string& s : c.shown) {
        EXPECT_NE(screen.find(s), std::string::npos) << "'" << s << "' not in\n" << screen;
    }
    for (const std::string& s : c.not_shown) {
        EXPECT_EQ(screen.find(s), std::string::npos) << "'" << s << "' in\n" << screen;
    }
    t.tmux("send-keys -t host Down");
    t.tmux("send-keys -t host Down");
    EXPECT_TRUE(t.wait_for("  rows 3-", 5)) << t.capture();
    EXPECT_EQ(quit(t), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HostInteractiveNarrow,
    ::testing::Values(
        NarrowCase{"wave_60_columns",
                   false,
                   60,
                   24,
                   {"[space] press BUTTON", "[?] help  [q] quit", "rows 1-"},
                   {}},
        NarrowCase{"pydemo_without_button",
                   true,
                   80,
                   24,
                   {"[w] write", "[?] help  [q] quit", "rows 1-"},
                   {"press BUTTON"}},
        NarrowCase{"wave_40_columns", false, 40, 20, {"[?] help  [q] quit"}, {"[+/-] watch"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The overruns that the live view's cycle line shows, or -1 when it shows none.
long long shown_overruns(const std::string& screen) {
    const size_t at = screen.find("cycle period ");
    unsigned long long cycles = 0, overruns = 0;
    if (at == std::string::npos ||
        std::sscanf(screen.c_str() + at, "cycle period %*s ms, %llu cycles, %llu overruns", &cycles,
                    &overruns) != 2) {
        return -1;
    }
    return static_cast<long long>(overruns);
}

// The tick that the live view's second line shows, or -1.
long shown_tick(const std::string& screen) {
    const size_t at = screen.find("tick ");
    return at == std::string::npos ? -1 : std::strtol(screen.c_str() + at + 5, nullptr, 10);
}

// Ctrl-Z in a job-control shell: the run is not suspended (the module's cycle would stop with
// it and hold the plant's outputs), the view says so on its status line, the ticks go on for
// the seconds a suspension would have lasted, without overruns, and the keys still work.
TEST_F(HostInteractive, CtrlZLeavesTheCycleRunning) {
    Tmux t(dir_.path());
    ASSERT_EQ(t.tmux("new-session -d -s host -x 120 -y 40 -c '" + dir_.path().string() +
                     "' 'bash --norc --noprofile -i'"),
              0);
    t.tmux(std::string("send-keys -t host -l \"'") + METRONOME_PROGRAM +
           "' run --for 60s --state st; echo $? > rc.txt\"");
    t.tmux("send-keys -t host Enter");
    ASSERT_TRUE(t.wait_for("cycle stamp", 20)) << t.capture();
    t.tmux("send-keys -t host C-z");
    ASSERT_TRUE(t.wait_for("Ctrl-Z does not suspend a run", 10)) << t.capture();
    const long before = shown_tick(t.capture());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string screen = t.capture();
    EXPECT_EQ(screen.find("Stopped"), std::string::npos) << screen;
    EXPECT_GE(shown_tick(screen), before + 20) << "the cycle did not go on:\n" << screen;
    // A suspension of 3 s would miss about 30 periods; a loaded machine may miss one or two.
    EXPECT_LT(shown_overruns(screen), 5) << screen;
    t.tmux("send-keys -t host ?");
    EXPECT_TRUE(t.wait_for("show or hide this help", 5)) << "deaf after Ctrl-Z:\n" << t.capture();
    EXPECT_EQ(quit(t), "0\n");
}

// The cycle line of the live view counts the periods that a host stopped for 50 ms missed (the
// counter module cycles every millisecond).
TEST_F(HostInteractive, CycleLineCountsThePeriodsOfAStoppedHost) {
    Tmux t(dir_.path());
    start(t, std::string("run --rt --for 60s --state st --trace PY_ENABLE --module '") +
                 METRONOME_COUNTER_MODULE + "'");
    ASSERT_TRUE(t.wait_for("cycle period 1 ms", 10)) << t.capture();
    // The pane's shell runs the program as its one child.
    const std::string shell = std::to_string(std::atoi(t.query("#{pane_pid}").c_str()));
    const pid_t program =
        std::atoi(read_text("/proc/" + shell + "/task/" + shell + "/children").c_str());
    ASSERT_GT(program, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long long before = shown_overruns(t.capture());

    const int64_t held_ns =
        testing_support::stop_process_for(program, std::chrono::milliseconds(50));
    ASSERT_GT(held_ns, 0);
    const long long held = held_ns / 1000000;
    long long shown = -1;
    for (int i = 0; i < 50 && shown - before + 3 < held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shown = shown_overruns(t.capture());
    }
    EXPECT_GE(shown - before + 3, held) << "held " << held << " ms:\n" << t.capture();
    EXPECT_TRUE(t.wait_for("Cycle overrun: ", 5)) << "the log part shows the message\n"
                                                  << t.capture();
    EXPECT_EQ(quit(t), "0\n");
}

}  // namespace
