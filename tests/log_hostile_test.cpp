// log_hostile_test.cpp - what a host or a forced value can hand the message log of the counter
// module: a LOGGER whose TEXT length byte was forced, levels that name no ring, lengths beyond
// the longest message, and a reader's capacity of 0.
#include "counter_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace counter_test;
using testing_support::FakeClock;
using testing_support::ScopedWorkDir;
using testing_support::SeamGuard;

// ---- LOGGER: a forced TEXT length byte ---------------------------------------------------------

struct LoggerLengthCase {
    const char* name;
    uint8_t length_byte;
    uint32_t logged;  // characters stored at the LOGGER's level; 0: refused
};

void PrintTo(const LoggerLengthCase& c, std::ostream* os) {
    *os << c.name;
}

class ForcedLoggerText : public ::testing::TestWithParam<LoggerLengthCase> {};

// LOGGER logs TEXT's characters, as many as its length byte says and never more than the 126 a
// STRING holds: a forced length byte of 127 must not log the cell's flags byte as a character. A
// negative length byte widens to a length the log refuses as too big.
TEST_P(ForcedLoggerText, LogsAtMostTheStringsCharacters) {
    const LoggerLengthCase& c = GetParam();
    static LOGGER logger;
    LOGGER_init__(&logger, 0);
    auto* raw = reinterpret_cast<uint8_t*>(&logger.TEXT.value);
    for (size_t i = 1; i < sizeof(IEC_STRING); ++i) {
        raw[i] = static_cast<uint8_t>('a' + i % 26);
    }
    raw[0] = c.length_byte;
    logger.TEXT.flags = CELL_DEBUG | CELL_FORCE;
    logger.SEVERITY.value = 3;
    const uint32_t level3 = GetLogCount(3);
    const uint32_t level0 = GetLogCount(0);
    logger.WRITE.value = 1;
    LOGGER_body__(&logger);

    if (c.logged == 0) {
        EXPECT_EQ(GetLogCount(3), level3) << "a message was stored";
        EXPECT_EQ(GetLogCount(0), level0 + 1) << "no \"message too big\" notice";
        return;
    }
    ASSERT_EQ(GetLogCount(3), level3 + 1);
    char text[200];
    uint32_t tick = 0, sec = 0, nsec = 0;
    ASSERT_EQ(GetLogMessage(3, level3, text, sizeof text, &tick, &sec, &nsec), c.logged);
    EXPECT_EQ(std::memcmp(text, logger.TEXT.value.body, c.logged), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ForcedLoggerText,
                         ::testing::Values(LoggerLengthCase{"Full126", 126, 126},
                                           LoggerLengthCase{"Forced127", 127, 126},
                                           LoggerLengthCase{"Negative128", 128, 0},
                                           LoggerLengthCase{"Negative255", 255, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Message log: level, length, capacity ------------------------------------------------------

// One message at each real level first, so that a stray write into any ring or cursor shows.
void log_one_per_level() {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        const char text[] = "level marker";
        ASSERT_EQ(LogMessage(level, text, sizeof text - 1), 1);
    }
}

Bytes all_rings() {
    Bytes b;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        const uint8_t* r = log_ring_bytes(level);
        b.insert(b.end(), r, r + LOG_BUFFER_SIZE);
    }
    return b;
}

// Levels 4 to 255 name no ring. The module refuses them: the call reports that nothing was
// stored, the level has no messages to count or deliver, no output is written, and none of the
// four rings and cursors changes.
TEST(BadLogLevel, EveryLevelFromFourTo255IsRefusedAndTouchesNothing) {
    log_one_per_level();
    const Bytes rings = all_rings();
    uint64_t cursors[LOG_LEVELS];
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        cursors[l] = log_cursor_value(l);
    }
    for (unsigned level = 4; level <= 255; ++level) {
        const uint8_t lv = static_cast<uint8_t>(level);
        const char text[] = "nowhere";
        EXPECT_EQ(LogMessage(lv, text, sizeof text), 0) << "level " << level;
        EXPECT_EQ(GetLogCount(lv), 0u) << "level " << level;
        char out[8] = {'u', 'n', 't', 'o', 'u', 'c', 'h', 'd'};
        uint32_t tick = 77, sec = 77, nsec = 77;
        EXPECT_EQ(GetLogMessage(lv, 0, out, sizeof out, &tick, &sec, &nsec), 0u);
        EXPECT_EQ(std::string(out, sizeof out), "untouchd");
        EXPECT_EQ(tick + sec + nsec, 3u * 77u) << "level " << level << " wrote an out-pointer";
    }
    EXPECT_TRUE(all_rings() == rings) << "a ring changed";
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        EXPECT_EQ(log_cursor_value(l), cursors[l]) << "cursor of level " << int(l);
    }
}

struct LengthCase {
    const char* name;
    uint8_t level;
    uint32_t length;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class OversizeMessage : public ::testing::TestWithParam<LengthCase> {};

// Longer than 16363 bytes, however much longer: refused with 0, the level's count unchanged, and
// level 0 gains exactly one 32-byte "Logging error : message too big" with its NUL. The text
// handed in is only 8 bytes long: a module that read the claimed length would run off it.
TEST_P(OversizeMessage, IsRefusedAndLevelZeroGetsTheOverflowMessage) {
    const LengthCase& c = GetParam();
    log_one_per_level();
    uint32_t before[LOG_LEVELS];
    for (uint8_t l = 0; l < LOG_LEVELS; ++l) {
        before[l] = GetLogCount(l);
    }
    const char eight[8] = {'s', 'h', 'o', 'r', 't', 'b', 'u', 'f'};
    EXPECT_EQ(LogMessage(c.level, eight, c.length), 0);
    for (uint8_t l = 1; l < LOG_LEVELS; ++l) {
        EXPECT_EQ(GetLogCount(l), before[l]) << "level " << int(l);
    }
    ASSERT_EQ(GetLogCount(0), before[0] + 1);
    char text[64] = {};
    uint32_t tick = 0, sec = 0, nsec = 0;
    ASSERT_EQ(GetLogMessage(0, before[0], text, sizeof text, &tick, &sec, &nsec), 32u);
    EXPECT_EQ(std::memcmp(text, "Logging error : message too big\0", 32), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OversizeMessage,
                         ::testing::Values(LengthCase{"OneTooLongAtLevel2", 2, 16364},
                                           LengthCase{"LargestAtLevel2", 2, 0xFFFFFFFFu},
                                           LengthCase{"SignBitAtLevel3", 3, 0x80000000u},
                                           LengthCase{"OneTooLongAtLevel0", 0, 16364},
                                           LengthCase{"LargestAtLevel0", 0, 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CapacityCase {
    const char* name;
    uint32_t length;
    bool null_destination;
};

void PrintTo(const CapacityCase& c, std::ostream* os) {
    *os << c.name;
}

class ZeroCapacity : public ::testing::TestWithParam<CapacityCase> {};

// Capacity 0 copies no byte, yet the record is found: its tick and stamp are written and the
// result is the full stored length.
TEST_P(ZeroCapacity, CopiesNothingButReportsTheRecord) {
    const CapacityCase& c = GetParam();
    SeamGuard seam;
    FakeClock::install(seam.calls());
    FakeClock::set(1700000000123LL);
    __tick = 4242;
    std::string message(c.length, 'm');
    ASSERT_EQ(LogMessage(3, message.data(), c.length), 1);
    char dst[4] = {'k', 'e', 'e', 'p'};
    uint32_t tick = 0, sec = 0, nsec = 0;
    EXPECT_EQ(GetLogMessage(3, 0, c.null_destination ? nullptr : dst, 0, &tick, &sec, &nsec),
              c.length);
    EXPECT_EQ(std::string(dst, 4), "keep");
    EXPECT_EQ(tick, 4242u);
    EXPECT_EQ(sec, 1700000000u);
    EXPECT_EQ(nsec, 123000000u);
}

INSTANTIATE_TEST_SUITE_P(Table, ZeroCapacity,
                         ::testing::Values(CapacityCase{"EmptyMessage", 0, false},
                                           CapacityCase{"ShortMessage", 7, false},
                                           CapacityCase{"LongestMessage", 16363, false},
                                           CapacityCase{"NullDestination", 7, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
