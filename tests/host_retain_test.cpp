// host_retain_test.cpp - `metronome retain` on files written by real runs: a run stopped in any
// of its ways leaves a file that decodes as valid, and each kind of damage or mismatch makes
// the decoder say no (exit status 1) and name the check that failed.
#include <gtest/gtest.h>

#include <csignal>

#include "host_program_test.h"
#include "test_support.h"

namespace {

using host_test::Outcome;
using host_test::read_text;
using host_test::run;
using host_test::write_text;

const char* const kFile = "st/retain_buffer_file";

// A retain file with a correct CRC, as text for the host's file helpers.
std::string retain_file_text(uint32_t data_size, const std::string& identity,
                             const std::string& values) {
    const reference::Bytes f =
        reference::retain_file(data_size, reference::Bytes(identity.begin(), identity.end()),
                               reference::Bytes(values.begin(), values.end()));
    return std::string(f.begin(), f.end());
}

// How a run ends: by --for, by Ctrl-C, by SIGTERM. Each must save the retained values.
struct StopCase {
    const char* name;
    int signal;  // 0: --for
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class HostRetainStop : public ::testing::TestWithParam<StopCase> {
  protected:
    testing_support::ScopedWorkDir dir_;
};

TEST_P(HostRetainStop, RunLeavesAValidFile) {
    const StopCase& c = GetParam();
    // BUTTON held TRUE makes the rising-edge memories TRUE: the values to find in the file.
    std::vector<std::string> args = {"run", "--force", "BUTTON=1", "--state", "st"};
    Outcome o;
    if (c.signal == 0) {
        args.insert(args.end(), {"--for", "1500ms"});
        o = run(args);
    } else {
        host_test::Process p(METRONOME_PROGRAM, args);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        p.signal(c.signal);
        o = p.wait(std::chrono::seconds(30));
    }
    ASSERT_EQ(o.status, 0) << "stderr: " << o.err;
    EXPECT_NE(o.out.find("stopped at tick"), std::string::npos) << o.out;

    Outcome d = run({"retain", kFile});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("verdict: VALID"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("identity 4D45545231"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("GEN.STOP_EDGE.M              BOOL   1"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("GEN.START_EDGE.M             BOOL   1"), std::string::npos) << d.out;
    EXPECT_EQ(read_text(kFile).size(), 19u) << "12 + 5 identity bytes + 2 values";
}

INSTANTIATE_TEST_SUITE_P(Ways, HostRetainStop,
                         ::testing::Values(StopCase{"for_duration", 0}, StopCase{"sigint", SIGINT},
                                           StopCase{"sigterm", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Damage and mismatch -------------------------------------------------------------------

struct DamageCase {
    const char* name;
    // Turns the good file (19 bytes: 4D45545231, values 0 0) into the one to check.
    std::string (*damage)(std::string good);
    std::vector<std::string> extra_args;
    const char* failed_check;  // the report line that must say FAILED
};

std::string flip(std::string s, size_t pos) {
    s[pos] = static_cast<char>(s[pos] ^ 0x01);
    return s;
}

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class HostRetainDamage : public ::testing::TestWithParam<DamageCase> {
  protected:
    void SetUp() override {
        Outcome o = run({"run", "--for", "1200ms", "--state", "st"});
        ASSERT_EQ(o.status, 0) << o.err;
        good_ = read_text(kFile);
        ASSERT_EQ(good_.size(), 19u);
    }
    testing_support::ScopedWorkDir dir_;
    std::string good_;
};

TEST_P(HostRetainDamage, DecoderRefusesTheFile) {
    const DamageCase& c = GetParam();
    write_text(kFile, c.damage(good_));
    std::vector<std::string> args = {"retain", kFile};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Outcome d = run(args);
    EXPECT_EQ(d.status, 1) << d.out << d.err;
    EXPECT_NE(d.out.find("verdict: NOT VALID"), std::string::npos) << d.out;
    std::string line_start = std::string("\n") + c.failed_check;
    size_t at = d.out.find(line_start);
    ASSERT_NE(at, std::string::npos) << "no '" << c.failed_check << "' line in\n" << d.out;
    std::string line = d.out.substr(at + 1, d.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("FAILED"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostRetainDamage,
    ::testing::Values(
        DamageCase{"data_size_byte", [](std::string s) { return flip(s, 0); }, {}, "crc:"},
        DamageCase{"identity_byte", [](std::string s) { return flip(s, 9); }, {}, "crc:"},
        DamageCase{"value_byte", [](std::string s) { return flip(s, 13); }, {}, "crc:"},
        DamageCase{"crc_byte", [](std::string s) { return flip(s, 18); }, {}, "crc:"},
        DamageCase{"cut_short", [](std::string s) { return s.substr(0, 18); }, {}, "crc:"},
        DamageCase{
            "other_program_id", [](std::string s) { return s; }, {"--id", "4D455452"}, "identity:"},
        DamageCase{"identity_with_good_crc",
                   [](std::string) { return retain_file_text(2, "METR2", std::string(2, '\0')); },
                   {},
                   "identity:"},
        DamageCase{"data_size_with_good_crc",
                   [](std::string) { return retain_file_text(3, "METR1", std::string(3, '\0')); },
                   {},
                   "data_size:"},
        DamageCase{"length_with_good_crc",
                   [](std::string) { return retain_file_text(2, "METR1", std::string(3, '\0')); },
                   {},
                   "length:"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Decoding needs only the row list -------------------------------------------------------

class HostRetain : public ::testing::Test {
  protected:
    testing_support::ScopedWorkDir dir_;
};

// With --module naming a file that does not exist but whose row list does, decoding works:
// the decoder never loads the module.
TEST_F(HostRetain, DecodesWithTheRowListAlone) {
    write_text("made.retain", retain_file_text(2, "\x12\x34", std::string("\x01\x00", 2)));
    write_text("nomodule.so.rows.tsv", read_text(std::string(METRONOME_MODULE) + ".rows.tsv"));
    Outcome d = run({"retain", "made.retain", "--id", "1234", "--module", "nomodule.so"});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("GEN.STOP_EDGE.M              BOOL   1"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("GEN.START_EDGE.M             BOOL   0"), std::string::npos) << d.out;
}

// A run with another id writes a file that only that id accepts.
TEST_F(HostRetain, FileBelongsToTheIdOfItsRun) {
    Outcome o = run({"run", "--id", "0102ab", "--for", "1200ms", "--state", "st"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(run({"retain", kFile, "--id", "0102AB"}).status, 0);
    Outcome other = run({"retain", kFile});
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_EQ(read_text(kFile).size(), 12u + 3u + 2u);
}

}  // namespace
