// application_logger_test.cpp - the LOGGER block: init and retain flags, one message per rising
// edge of WRITE, the EN FALSE behaviour, and the stored bytes (the string's length, no NUL).
//
// White-box: drives LOGGER_init__ / LOGGER_body__ of the testable module and reads the messages
// back through the log's public read-back calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_module.h"

namespace {

// Drives a LOGGER block one call at a time and checks what reaches the message log. Each test
// starts with an emptied log and a block initialised without retain, which leaves EN at 1 and
// SEVERITY at 2, so messages land at level 2 unless a test changes that. Tests fill TEXT, step the
// block with chosen WRITE levels, then compare log counts and stored messages. The log lives
// outside the fixture, so it must be reset before each test for absolute counts and message number
// 0 to hold.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLogCount();
        LOGGER_init__(&logger, 0);
    }

    // Stores no terminator. The length goes into a signed byte, so text must be at most 127
    // characters and must also fit in body.
    void set_text(const std::string& text) {
        logger.TEXT.value.len = static_cast<int8_t>(text.size());
        std::memcpy(logger.TEXT.value.body, text.data(), text.size());
    }

    void run(bool write) {
        logger.WRITE.value = write ? 1 : 0;
        LOGGER_body__(&logger);
    }

    // The message with number id at a level, or "<none>" when it cannot be read.
    static std::string message(uint8_t level, uint32_t id, uint32_t* length = nullptr) {
        // The call is told 200 bytes while the buffer has 256, so the filler at index n can be
        // checked even when n is 200.
        std::vector<char> buf(256, '\x5A');
        uint32_t tick = 0, sec = 0, nsec = 0;
        const uint32_t n = GetLogMessage(level, id, buf.data(), 200, &tick, &sec, &nsec);
        if (length != nullptr) {
            *length = n;
        }
        // An empty message also has length 0, so this helper cannot tell one from a failed read.
        if (n == 0) {
            return "<none>";
        }
        EXPECT_EQ(buf[n], '\x5A') << "a byte was written beyond the message's length";
        return std::string(buf.data(), n);
    }

    LOGGER logger{};
};

TEST_F(LoggerTest, InitGivesInitialValuesAndRetainOnlyAddsTheFlag) {
    LOGGER l;
    // Junk in every byte proves that init writes the values itself; it also gives the flags a
    // nonzero pattern to preserve.
    std::memset(&l, 0x7F, sizeof l);
    const uint8_t before = l.TEXT.flags;
    LOGGER_init__(&l, 0);
    EXPECT_EQ(l.EN.value, 1);
    EXPECT_EQ(l.ENO.value, 1);
    EXPECT_EQ(l.WRITE.value, 0);
    EXPECT_EQ(l.SEVERITY.value, 2);
    EXPECT_EQ(l.WRITE_LAST.value, 0);
    const auto* text = reinterpret_cast<const unsigned char*>(&l.TEXT.value);
    for (size_t i = 0; i < 127; ++i) {
        ASSERT_EQ(text[i], 0) << "TEXT byte " << i << " not cleared";
    }
    EXPECT_EQ(l.TEXT.flags, before) << "init with retain FALSE changed the flags";

    // Zeroed flags are needed here, since init keeps bits already set and the check below wants
    // exactly CELL_RETAIN.
    LOGGER r{};
    LOGGER_init__(&r, 1);
    for (uint8_t f : {r.EN.flags, r.ENO.flags, r.WRITE.flags, r.TEXT.flags, r.SEVERITY.flags,
                      r.WRITE_LAST.flags}) {
        EXPECT_EQ(f, CELL_RETAIN) << "a cell lacks CELL_RETAIN after init with retain";
    }
}

TEST_F(LoggerTest, WriteHeldTrueLogsOncePerRisingEdge) {
    set_text("pump on");
    const uint32_t before = GetLogCount(2);
    run(true);
    run(true);
    run(true);
    EXPECT_EQ(GetLogCount(2), before + 1) << "WRITE held TRUE must log once";
    run(false);
    EXPECT_EQ(GetLogCount(2), before + 1);
    run(true);
    EXPECT_EQ(GetLogCount(2), before + 2) << "the second rising edge was not logged";
    // Message numbers start at 0, so the count taken beforehand is the number of the next message.
    EXPECT_EQ(message(2, before), "pump on");
    EXPECT_EQ(message(2, before + 1), "pump on");
}

TEST_F(LoggerTest, StoresTheStringsLengthWithoutNulAtTheSeverityLevel) {
    set_text("abc");
    logger.TEXT.value.body[3] = '\0';
    // Lies beyond the length of 3, so it shows up only if more than the counted bytes are copied.
    logger.TEXT.value.body[4] = 'Z';
    logger.SEVERITY.value = 3;
    run(true);
    ASSERT_EQ(GetLogCount(3), 1u);
    EXPECT_EQ(GetLogCount(2), 0u) << "the message went to the default level";
    uint32_t length = 0;
    EXPECT_EQ(message(3, 0, &length), "abc");
    EXPECT_EQ(length, 3u) << "expected the length byte, no terminator counted";
}

TEST_F(LoggerTest, SeverityUsesItsLow8Bits) {
    set_text("x");
    // 0x101 is 257; its low byte is 1.
    logger.SEVERITY.value = 0x101;
    run(true);
    EXPECT_EQ(GetLogCount(1), 1u) << "level 0x101 should select level 1";
}

TEST_F(LoggerTest, EnFalseLogsNothingAndAnEdgeMeanwhileIsLoggedOnceEnabled) {
    set_text("late");
    logger.EN.value = 0;
    run(true);
    run(true);
    EXPECT_EQ(GetLogCount(2), 0u) << "logged with EN FALSE";
    EXPECT_EQ(logger.ENO.value, 0);
    EXPECT_EQ(logger.WRITE_LAST.value, 0) << "WRITE_LAST updated with EN FALSE";
    logger.EN.value = 1;
    // WRITE is still 1 and WRITE_LAST still 0, so this call sees a rising edge.
    run(true);
    EXPECT_EQ(logger.ENO.value, 1);
    EXPECT_EQ(GetLogCount(2), 1u) << "the edge seen while disabled was not logged";
    EXPECT_EQ(message(2, 0), "late");
}

TEST_F(LoggerTest, EdgeGoneBeforeReenableIsNotLogged) {
    set_text("gone");
    logger.EN.value = 0;
    run(true);
    run(false);
    logger.EN.value = 1;
    run(false);
    EXPECT_EQ(GetLogCount(2), 0u);
}

TEST_F(LoggerTest, ForcedWriteLastSuppressesTheEdge) {
    set_text("quiet");
    logger.WRITE_LAST = {1, CELL_FORCE};
    // Would normally bring WRITE_LAST back to 0; the force keeps it at 1, so the next call finds
    // no edge.
    run(false);
    run(true);
    EXPECT_EQ(GetLogCount(2), 0u) << "forced WRITE_LAST TRUE must hide the edge";
    EXPECT_EQ(logger.WRITE_LAST.value, 1);
}

TEST_F(LoggerTest, EmptyTextLogsAnEmptyMessage) {
    // The returned length is 0 either way, so the tick stamp is what proves a record exists.
    __tick = 1234;
    run(true);
    ASSERT_EQ(GetLogCount(2), 1u);
    char buf[8];
    uint32_t tick = 0, sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(2, 0, buf, sizeof buf, &tick, &sec, &nsec), 0u);
    EXPECT_EQ(tick, 1234u) << "no record of the empty message was stored";
}

}  // namespace
