// host_interactive_test.cpp - `metronome run` on a terminal (a tmux pane): the live view shows
// the traced values, the space key presses BUTTON and starts the wave, f forces a typed value,
// a bad one is refused on the status line, and q stops the run cleanly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::read_file;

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
        return read_file(file);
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
    testing_support::ScopedWorkDir dir_;
};

TEST_F(HostInteractive, SpacePressStartsTheWave) {
    if (!host_test::has_program("tmux")) {
        GTEST_SKIP() << "tmux not installed";
    }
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

    t.tmux("send-keys -t host q");
    for (int i = 0; i < 200 && !host_test::fs::exists("rc.txt"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(host_test::fs::exists("rc.txt")) << "q did not end the run";
    EXPECT_EQ(read_file("rc.txt"), "0\n");

    host_test::Vcd vcd = host_test::read_vcd("live.vcd");
    ASSERT_TRUE(vcd.error.empty()) << vcd.error;
    EXPECT_GT(vcd.first("LAMP", "1"), 0) << "the dump shows no rise of LAMP";
    EXPECT_TRUE(host_test::fs::exists("st/retain_buffer_file"));
}

}  // namespace
