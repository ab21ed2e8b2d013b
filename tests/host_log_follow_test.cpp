// host_log_follow_test.cpp - the host's log follower against the module's real log: every
// message once and in order, a restarted numbering noticed whichever way the count moved,
// overwritten messages counted as lost, empty messages kept apart from missing ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_module.h"
#include "module/log_follow.h"

namespace {

class HostLogFollow : public ::testing::Test {
  protected:
    HostLogFollow() {
        module_.get_log_count = &GetLogCount;
        module_.get_log_message = &GetLogMessage;
    }
    static void log(uint8_t level, const std::string& text) {
        ASSERT_EQ(LogMessage(level, text.data(), static_cast<uint32_t>(text.size())), 1);
    }
    std::vector<host::LogEntry> poll() {
        std::vector<host::LogEntry> out;
        follower_.poll(out);
        return out;
    }
    host::Module module_;
    host::LogFollower follower_{module_};
};

std::string describe(const std::vector<host::LogEntry>& got) {
    std::string s;
    for (const host::LogEntry& e : got) {
        s += '[' + std::to_string(e.level) + " #" + std::to_string(e.id) + " '" + e.text +
             "' lost " + std::to_string(e.lost) + "] ";
    }
    return s;
}

TEST_F(HostLogFollow, DeliversEachMessageOnceByLevel) {
    log(2, "a");
    log(0, "b");
    log(2, "c");
    log(3, "d");
    std::vector<host::LogEntry> got = poll();
    ASSERT_EQ(got.size(), 4u) << describe(got);
    // Level by level, oldest first within a level.
    EXPECT_EQ(got[0].level, 0);
    EXPECT_EQ(got[0].text, "b");
    EXPECT_EQ(got[1].text, "a");
    EXPECT_EQ(got[1].id, 0u);
    EXPECT_EQ(got[2].text, "c");
    EXPECT_EQ(got[2].id, 1u);
    EXPECT_EQ(got[3].level, 3);
    EXPECT_TRUE(poll().empty()) << "delivered twice";
    log(2, "e");
    got = poll();
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_EQ(got[0].text, "e");
    EXPECT_EQ(got[0].id, 2u);
}

// Texts as the runtime stores its own (with the NUL counted) and empty ones.
TEST_F(HostLogFollow, EmptyAndTerminatedMessages) {
    ASSERT_EQ(LogMessage(1, "abc", 4), 1);  // the NUL is part of the record
    ASSERT_EQ(LogMessage(1, "", 0), 1);
    log(1, "after");
    std::vector<host::LogEntry> got = poll();
    ASSERT_EQ(got.size(), 3u) << "an empty message must not stop the reading: " << describe(got);
    EXPECT_EQ(got[0].text, "abc");
    EXPECT_EQ(got[1].text, "");
    EXPECT_EQ(got[2].text, "after");
    EXPECT_EQ(got[2].lost, 0u);
}

struct RestartCase {
    const char* name;
    int before;  // messages read before ResetLogCount
    int after;   // messages logged after it, before the next poll
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class HostLogRestart : public HostLogFollow, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(HostLogRestart, ReadsTheNewNumberingFromZero) {
    const RestartCase& c = GetParam();
    for (int i = 0; i < c.before; ++i) {
        log(2, "old " + std::to_string(i));
    }
    ASSERT_EQ(poll().size(), static_cast<size_t>(c.before));
    ResetLogCount();
    for (int i = 0; i < c.after; ++i) {
        log(2, "new " + std::to_string(i) + " of the second numbering");
    }
    std::vector<host::LogEntry> got = poll();
    ASSERT_EQ(got.size(), static_cast<size_t>(c.after)) << describe(got);
    for (int i = 0; i < c.after; ++i) {
        EXPECT_EQ(got[i].id, static_cast<uint32_t>(i));
        EXPECT_EQ(got[i].text, "new " + std::to_string(i) + " of the second numbering");
    }
    EXPECT_TRUE(poll().empty());
}

INSTANTIATE_TEST_SUITE_P(CountAfterReset, HostLogRestart,
                         ::testing::Values(RestartCase{"went_back", 3, 1},
                                           RestartCase{"same_count", 2, 2},
                                           RestartCase{"went_past", 2, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// More messages than the ring holds between two polls: the oldest are gone, counted as lost,
// and reading goes on with the oldest one still held, up to the newest.
TEST_F(HostLogFollow, OverwrittenMessagesAreCountedAsLost) {
    const int total = 2000;
    const std::string pad(30, '.');
    for (int i = 0; i < total; ++i) {
        log(3, std::to_string(i) + pad);
    }
    std::vector<host::LogEntry> got = poll();
    ASSERT_FALSE(got.empty());
    ASSERT_LT(got.size(), static_cast<size_t>(total)) << "the ring cannot hold them all";
    EXPECT_EQ(got.front().lost, total - got.size());
    EXPECT_EQ(got.front().id, total - got.size());
    EXPECT_EQ(got.back().id, static_cast<uint32_t>(total - 1));
    EXPECT_EQ(got.back().text, std::to_string(total - 1) + pad);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, got[i - 1].id + 1);
        EXPECT_EQ(got[i].lost, 0u);
    }
}

}  // namespace
