// retain_hostile_test.cpp - what a program identity or the file system can hand the retain file
// of the counter module: PLC_ID texts of odd length, of no hex digits, empty and of 100 000
// digits, and a directory where the main file or its backup goes.
//
// Cycles run by hand on a started module whose own cycle would come only after an hour; the
// clock is the test's.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace counter_test;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

// ---- Program identity ------------------------------------------------------------------------

struct IdCase {
    const char* name;
    std::string id;
    Bytes identity;     // bytes the identity must come to
    std::string alias;  // another text with the same bytes: its start accepts the file
    std::string other;  // a text with other bytes: its start rejects the file
    bool alias_is_null = false;
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

// "0123456789ABCDEF" over and over, n characters; lower case when asked.
std::string hex_run(size_t n, bool lower = false) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s(n, '0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = digits[i % 16];
    }
    return s;
}

Bytes hex_run_bytes(size_t pairs) {
    Bytes b(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        b[i] = static_cast<uint8_t>(((2 * i) % 16) << 4 | ((2 * i + 1) % 16));
    }
    return b;
}

IdCase long_id_case() {
    std::string other = hex_run(100000);
    other[other.size() - 1] = 'E';  // last pair "EE" instead of "EF"
    return IdCase{"HundredThousandDigits", hex_run(100000), hex_run_bytes(50000),
                  hex_run(100000, true), other};
}

class ProgramIdentity : public HandDriven, public ::testing::WithParamInterface<IdCase> {
  protected:
    // Starts with the text as PLC_ID (null when asked); the text must outlive the run.
    void start_with(std::string& text, bool null = false) {
        buffer_.assign(text.begin(), text.end());
        buffer_.push_back('\0');
        start(null ? nullptr : buffer_.data());
    }
    std::vector<char> buffer_;
};

// Whatever the text, the identity is one byte per pair of characters ("%02X" of the pair, 0 when
// it does not convert, a last unpaired character ignored). The file carries exactly those bytes
// and a good CRC; a start whose text gives the same bytes restores from it without a warning,
// one with other bytes is refused with the warning and keeps the defaults.
TEST_P(ProgramIdentity, IdentityBytesDecideWhichFileIsAccepted) {
    IdCase c = GetParam();
    const uint32_t warnings = GetLogCount(1);
    start_with(c.id);
    ASSERT_EQ(retain_info.hash_size, c.identity.size());
    if (!c.identity.empty()) {
        EXPECT_TRUE(std::equal(c.identity.begin(), c.identity.end(), retain_info.hash));
    }
    EXPECT_EQ(retain_info.header_size, c.identity.size() + 8);
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "no file yet: the defaults are used";
    cycle(1500);
    cycle(1500);
    stop();
    const IEC_UINT saved = RES0__INSTANCE0.COUNT.value;
    const Bytes f = saved_file(rb_file);
    ASSERT_TRUE(whole_retain_file(f, c.identity, kValueArea));
    EXPECT_EQ(saved_count(f, c.identity.size()), saved);

    start_with(c.alias, c.alias_is_null);
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "'" << c.alias.substr(0, 40) << "' was refused";
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value, saved);
    stop();

    start_with(c.other);
    EXPECT_EQ(GetLogCount(1), warnings + 2) << "'" << c.other.substr(0, 40) << "' was accepted";
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value, 0) << "the defaults stay";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramIdentity,
    ::testing::Values(IdCase{"OddLength", "ABC", {0xAB}, "ABD", "ACB"},
                      IdCase{
                          "NotHex", "ZZ1GG9a1", {0x00, 0x01, 0x00, 0xA1}, "YY1HH9A1", "ZZ1GG9a2"},
                      IdCase{"Empty", "", {}, "", "00", true}, long_id_case()),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Retain files that cannot be written ---------------------------------------------------

enum class InTheWay { kMainIsADirectory, kBackupIsADirectory };

struct DirectoryCase {
    const char* name;
    InTheWay in_the_way;
};

void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.name;
}

class RetainInTheWay : public HandDriven, public ::testing::WithParamInterface<DirectoryCase> {
  protected:
    void SetUp() override {
        HandDriven::SetUp();
        id_ = "5EED";
    }
    // A run that leaves a valid main file and a valid backup; returns the final COUNT.
    IEC_UINT good_run() {
        start(id_.data());
        cycle(1500);
        cycle(1500);
        stop();
        return RES0__INSTANCE0.COUNT.value;
    }
    static void directory_in_place_of(const char* name) {
        std::filesystem::remove(name);
        std::filesystem::create_directory(name);
        std::ofstream(std::filesystem::path(name) / "occupant") << "x";
    }
    std::string id_;
};

// A directory where the main file should be: it cannot be read as a file, so the start keeps it
// aside under another name (saying so once in the log), restores from the backup, and the saves
// work from then on. A directory where the backup goes: the main file cannot become the backup,
// so the lost backup is logged once, and every save replaces the main file all the same: nothing
// fails, and the next start restores the run's final save.
TEST_P(RetainInTheWay, LastGoodFileSurvivesAndIsRestored) {
    const DirectoryCase& c = GetParam();
    const Bytes identity = {0x5E, 0xED};
    good_run();
    const Bytes backup = saved_file(rb_file_bckp);
    const Bytes main_before = saved_file(rb_file);
    ASSERT_TRUE(whole_retain_file(backup, identity, kValueArea));
    const IEC_UINT backup_count = saved_count(backup, identity.size());
    const IEC_UINT main_count = saved_count(main_before, identity.size());
    directory_in_place_of(c.in_the_way == InTheWay::kMainIsADirectory ? rb_file : rb_file_bckp);

    const uint32_t warnings = GetLogCount(1);
    ::testing::internal::CaptureStderr();
    start(id_.data());
    const IEC_UINT restored = RES0__INSTANCE0.COUNT.value;
    cycle(1500);
    cycle(500);  // not due
    cycle(600);
    stop();
    const IEC_UINT final_count = RES0__INSTANCE0.COUNT.value;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(GetLogCount(1), warnings + 1) << "one warning";
    char text[128] = {};
    GetLogMessage(1, warnings, text, sizeof text, nullptr, nullptr, nullptr);

    if (c.in_the_way == InTheWay::kMainIsADirectory) {
        EXPECT_EQ(restored, backup_count) << "restored from the backup";
        EXPECT_STREQ(text,
                     "RETAIN retain_buffer_file unreadable - kept as "
                     "retain_buffer_file.unreadable");
        EXPECT_EQ(err, "") << "the saves work";
        EXPECT_TRUE(std::filesystem::exists("retain_buffer_file.unreadable/occupant"))
            << "the directory is kept, with what it holds";
    } else {
        EXPECT_EQ(restored, main_count) << "restored from the main file";
        const std::string lost = text;
        EXPECT_EQ(lost.rfind("RETAIN retain_buffer_file.bak cannot be replaced (error ", 0), 0u)
            << lost;
        EXPECT_NE(lost.find(") - saved without it"), std::string::npos) << lost;
        EXPECT_EQ(err, "") << "no save failed";
        EXPECT_TRUE(std::filesystem::is_directory(rb_file_bckp));
    }
    const Bytes main_file = saved_file(rb_file);
    ASSERT_TRUE(whole_retain_file(main_file, identity, kValueArea));
    EXPECT_EQ(saved_count(main_file, identity.size()), final_count) << "the final save";
    start(id_.data());
    EXPECT_EQ(RES0__INSTANCE0.COUNT.value, final_count) << "the run's final save is restored";
    EXPECT_EQ(GetLogCount(1), warnings + 1) << "the next start finds a valid main file";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetainInTheWay,
    ::testing::Values(DirectoryCase{"MainIsADirectory", InTheWay::kMainIsADirectory},
                      DirectoryCase{"BackupIsADirectory", InTheWay::kBackupIsADirectory}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
