// log_ring_test.cpp - where records land in the four rings, how the backward walk by id finds
// them, and the limits: the length bound, the reader's capacity, the reset, records that newer
// ones have overwritten, levels above 3 and null out-pointers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_module.h"
#include "platform_seam.h"
#include "runtime_internal.h"
#include "test_hooks.h"

namespace {

using testing_support::FakeClock;
using testing_support::SeamGuard;

constexpr uint32_t kRing = LOG_BUFFER_SIZE;
// Wraps a position by keeping its low bits, which works only while kRing is a power of two: in a
// ring of 16384 bytes, 16380 + 10 becomes 6.
constexpr uint32_t kMask = kRing - 1;
// Five 32-bit words follow the message bytes: id, length, tick, seconds and nanoseconds. A record
// therefore takes its message length plus 20 ring bytes.
constexpr uint32_t kTrailer = 20;
// The fake clock counts milliseconds while a trailer stores seconds and nanoseconds. The leftover
// 123 ms must therefore show up as 123 * 1000000 ns.
constexpr int64_t kClockMs = 1700000000123LL;  // 1700000000 s and 123000000 ns
// Marks an output that was not written. Zero would not do, because 0 is a legitimate tick, and
// SetUp sets exactly that value.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

// The cursor packs the message count into its high 32 bits and the next write position into its
// low 32 bits. The cast drops the count.
uint32_t offset_of(uint8_t level) {
    return static_cast<uint32_t>(log_cursor_value(level));
}

// A little-endian word of a ring at pos, continuing at 0 past the end.
uint32_t ring_le32(uint8_t level, uint32_t pos) {
    const uint8_t* ring = log_ring_bytes(level);
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // Each byte's position is masked separately, so a word may straddle the ring's end: at
        // 16382 it takes bytes 16382, 16383, 0 and 1. Assembling by shifts gives the same value on
        // a host of either byte order.
        v |= static_cast<uint32_t>(ring[(pos + i) & kMask]) << (8 * i);
    }
    return v;
}

// Message bytes that differ from message to message and from byte to byte.
std::vector<char> pattern(uint32_t length, uint32_t seed) {
    std::vector<char> bytes(length);
    for (uint32_t i = 0; i < length; ++i) {
        // Neighbouring bytes differ by 7 modulo 256, so a copy shifted by one byte is noticed. The
        // factor 131 is odd, so 256 consecutive seeds all give a different byte at the same index;
        // seeds 256 apart give identical messages.
        bytes[i] = static_cast<char>((seed * 131u + i * 7u + 1u) & 0xFFu);
    }
    return bytes;
}

// Logs filler messages at level until its cursor's offset is target.
void advance_to(uint8_t level, uint32_t target) {
    static const std::vector<char> filler(LOG_MAX_MESSAGE, 'f');
    // Two steps are enough for any target. With 5 bytes to go, the first record takes 8192 bytes
    // and leaves (5 - 8192) & kMask = 8197, which the second covers with a message of 8177 bytes.
    // Each step uses up one id of the level, so callers read GetLogCount afterwards if they need
    // the next id.
    for (int step = 0; step < 2; ++step) {
        uint32_t distance = (target - offset_of(level)) & kMask;
        if (distance == 0) {
            return;
        }
        // A record takes at least 20 bytes: a shorter distance goes half round the ring first.
        uint32_t length = distance >= kTrailer ? distance - kTrailer : kRing / 2 - kTrailer;
        // A failed ASSERT leaves only this helper, not the test that called it: the failure is
        // recorded and the caller carries on from the wrong offset.
        ASSERT_EQ(LogMessage(level, filler.data(), length), 1);
    }
    ASSERT_EQ(offset_of(level), target);
}

// What GetLogMessage delivered, with every output preset to a sentinel.
struct ReadBack {
    // Zero is ambiguous, since both a delivered empty message and an unavailable one return it.
    // The three trailer outputs below tell the two apart.
    uint32_t result = 0;
    std::vector<char> bytes;
    uint32_t tick = kSentinel;
    uint32_t sec = kSentinel;
    uint32_t nsec = kSentinel;
};

ReadBack read_message(uint8_t level, uint32_t id, uint32_t capacity) {
    ReadBack r;
    // The 8 extra bytes lie beyond the capacity told to GetLogMessage, so a copy that runs over by
    // up to 8 bytes changes a 0xEE instead of foreign memory. They also keep the destination
    // pointer non-null when the capacity is 0.
    r.bytes.assign(capacity + 8, static_cast<char>(0xEE));
    r.result = GetLogMessage(level, id, r.bytes.data(), capacity, &r.tick, &r.sec, &r.nsec);
    return r;
}

// Expects that the read delivered nothing and wrote nothing.
void expect_unavailable(const ReadBack& r, const std::string& what) {
    EXPECT_EQ(r.result, 0u) << what;
    EXPECT_EQ(r.tick, kSentinel) << what << ": tick written";
    EXPECT_EQ(r.sec, kSentinel) << what << ": seconds written";
    EXPECT_EQ(r.nsec, kSentinel) << what << ": nanoseconds written";
    for (size_t i = 0; i < r.bytes.size(); ++i) {
        // ASSERT ends the loop at the first changed byte, so an unwanted copy reports one failure
        // rather than one for each byte.
        ASSERT_EQ(r.bytes[i], static_cast<char>(0xEE)) << what << ": destination byte " << i;
    }
}

// Gives each test the same start: frozen time, tick 0 and all four cursors at 0. The rings and
// __tick belong to the module and outlive the fixture object, so without the reset the ids and
// positions that tests spell out, such as id 0 at position 0, would depend on which tests ran
// before.
class LogRingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeClock::install(seam_.calls());
        // Time stands still until a test sets it again, which is why exact seconds and nanoseconds
        // can be expected in trailers.
        FakeClock::set(kClockMs);
        __tick = 0;
        ResetLogCount();
    }
    SeamGuard seam_;
};

// ---- Record layout ----------------------------------------------------------------------------

TEST_F(LogRingTest, FirstRecordAfterResetStartsAtZeroWithLittleEndianTrailer) {
    __tick = 77;
    ASSERT_EQ(LogMessage(2, "abc", 3), 1);
    const uint8_t* ring = log_ring_bytes(2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring), 3), "abc");
    // Written out byte by byte so that the stored byte order itself is checked: 1700000000 is
    // 0x6553F100 and 123000000 is 0x0754D4C0, each with its lowest byte first.
    const uint8_t expected_trailer[kTrailer] = {
        0,    0,    0,    0,     // id
        3,    0,    0,    0,     // length
        77,   0,    0,    0,     // tick
        0x00, 0xF1, 0x53, 0x65,  // 1700000000 s
        0xC0, 0xD4, 0x54, 0x07,  // 123000000 ns
    };
    for (uint32_t i = 0; i < kTrailer; ++i) {
        EXPECT_EQ(ring[3 + i], expected_trailer[i]) << "trailer byte " << i;
    }
    // 3 message bytes plus the 20 of the trailer. The constant is widened to 64 bits before the
    // shift, because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(log_cursor_value(2), (uint64_t{1} << 32) | 23u) << "offset 23, count 1";
    EXPECT_EQ(GetLogCount(2), 1u);
    for (uint8_t other : {0, 1, 3}) {
        EXPECT_EQ(log_cursor_value(other), 0u) << "level " << int(other) << " untouched";
    }

    ASSERT_EQ(LogMessage(2, "de", 2), 1);
    // The second record starts at 23 and its two message bytes come first, so its id is at 23 + 2
    // = 25. It ends at 25 + 20 = 45, the offset expected next.
    EXPECT_EQ(ring_le32(2, 25), 1u) << "the second record gets id 1, right after the first";
    EXPECT_EQ(log_cursor_value(2), (uint64_t{2} << 32) | 45u);
}

// One record to log: the cursor offset at which it begins and the number of its message bytes.
// Everything else the test expects is computed from these two.
struct PlacementCase {
    const char* name;
    uint32_t start;
    uint32_t length;
};

class PlacementTest : public LogRingTest, public ::testing::WithParamInterface<PlacementCase> {};

// Message bytes and trailer continue at position 0 past the ring's end and read back intact.
TEST_P(PlacementTest, RecordLandsAtItsPositionsAndReadsBackIntact) {
    const PlacementCase& c = GetParam();
    constexpr uint8_t kLevel = 3;
    advance_to(kLevel, c.start);
    // Read after advance_to, whose filler records have already taken ids; the record under test
    // gets the next one.
    const uint32_t id = GetLogCount(kLevel);
    // Tick and time move on only after the filler is logged. Filler trailers carry tick 0 and
    // second 1700000000, so they cannot pass for the trailer checked below.
    __tick = 1234;
    FakeClock::set(kClockMs + 1000);
    std::vector<char> message = pattern(c.length, c.start);
    ASSERT_EQ(LogMessage(kLevel, message.data(), c.length), 1);

    const uint8_t* ring = log_ring_bytes(kLevel);
    for (uint32_t i = 0; i < c.length; ++i) {
        ASSERT_EQ(static_cast<char>(ring[(c.start + i) & kMask]), message[i])
            << "message byte " << i << " at ring position " << ((c.start + i) & kMask);
    }
    // The trailer follows the message directly and wraps on its own: start 16380 and length 10 put
    // message bytes at 16380 to 16383 and 0 to 5, the trailer at 6 and the next record at 26.
    const uint32_t t = (c.start + c.length) & kMask;
    EXPECT_EQ(ring_le32(kLevel, t), id) << "trailer id at " << t;
    EXPECT_EQ(ring_le32(kLevel, t + 4), c.length) << "trailer length";
    EXPECT_EQ(ring_le32(kLevel, t + 8), 1234u) << "trailer tick";
    EXPECT_EQ(ring_le32(kLevel, t + 12), 1700000001u) << "trailer seconds";
    EXPECT_EQ(ring_le32(kLevel, t + 16), 123000000u) << "trailer nanoseconds";
    const uint64_t cursor = (uint64_t{id + 1} << 32) | ((c.start + c.length + kTrailer) & kMask);
    EXPECT_EQ(log_cursor_value(kLevel), cursor);

    // The capacity equals the length exactly, so the whole message must arrive without any spare
    // room.
    ReadBack r = read_message(kLevel, id, c.length);
    ASSERT_EQ(r.result, c.length);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), r.bytes.begin()))
        << "the message read back differs from the one logged";
    EXPECT_EQ(r.tick, 1234u);
    EXPECT_EQ(r.sec, 1700000001u);
    EXPECT_EQ(r.nsec, 123000000u);
}

// The starts count back from the ring's end so that the break falls at a chosen trailer byte. With
// 2 bytes left the id itself is split, and with 4 the length begins at position 0. With 15 left
// the seconds (bytes 12 to 15) lose their last byte to position 0, and with 19 only the last byte
// of the nanoseconds wraps. The empty message leaves 7, which splits the length word after three
// of its bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, PlacementTest,
    ::testing::Values(PlacementCase{"MessageWrapsTrailerAfter", 16380, 10},
                      PlacementCase{"MessageEndsAtRingEnd", kRing - 10, 10},
                      PlacementCase{"TrailerSplitsInItsId", kRing - 10 - 2, 10},
                      PlacementCase{"TrailerSplitsAfterItsId", kRing - 10 - 4, 10},
                      PlacementCase{"TrailerSplitsInTheStamp", kRing - 10 - 15, 10},
                      PlacementCase{"TrailerLastByteWraps", kRing - 10 - 19, 10},
                      PlacementCase{"EmptyMessageSplitTrailer", kRing - 7, 0},
                      PlacementCase{"LongestMessageFromTheMiddle", 8000, LOG_MAX_MESSAGE},
                      PlacementCase{"NoWrap", 100, 50}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

// ---- Length bound -----------------------------------------------------------------------------

struct BoundCase {
    const char* name;
    uint32_t length;
    bool stored;
};

class BoundTest : public LogRingTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundTest, LongestMessageIsStoredLongerOneLogsTheOverflowMessage) {
    const BoundCase& c = GetParam();
    // Holds just one byte more than the longest message, although two cases claim far greater
    // lengths. Those cases rely on LogMessage refusing the length before it reads any message
    // byte.
    static const std::vector<char> message(LOG_MAX_MESSAGE + 1, 'm');
    const uint32_t level2_before = GetLogCount(2);
    const uint32_t level0_before = GetLogCount(0);

    // UINT32_MAX matters because adding the 20 trailer bytes wraps to 19 in 32 bits: a bound
    // tested on that sum would let the message through.
    EXPECT_EQ(LogMessage(2, message.data(), c.length), c.stored ? 1 : 0);

    if (c.stored) {
        EXPECT_EQ(GetLogCount(2), level2_before + 1);
        EXPECT_EQ(GetLogCount(0), level0_before) << "no overflow message";
        ReadBack r = read_message(2, level2_before, c.length);
        EXPECT_EQ(r.result, c.length);
        return;
    }
    EXPECT_EQ(GetLogCount(2), level2_before) << "a refused message takes no number";
    ASSERT_EQ(GetLogCount(0), level0_before + 1) << "level 0 gains the overflow message";
    ReadBack r = read_message(0, level0_before, 64);
    static const char kOverflow[] = "Logging error : message too big";
    // The text has 31 characters and its terminating zero is logged too, hence 32. The failure
    // output below prints 31 to leave the zero out.
    ASSERT_EQ(r.result, 32u);
    EXPECT_EQ(std::memcmp(r.bytes.data(), kOverflow, 32), 0)
        << "got \"" << std::string(r.bytes.data(), 31) << "\"";
}

// The two lengths on either side of LOG_MAX_MESSAGE pin the bound exactly, and 0 shows that it has
// no lower counterpart.
INSTANTIATE_TEST_SUITE_P(Table, BoundTest,
                         ::testing::Values(BoundCase{"Longest", LOG_MAX_MESSAGE, true},
                                           BoundCase{"OneTooLong", LOG_MAX_MESSAGE + 1, false},
                                           BoundCase{"RingSize", kRing, false},
                                           BoundCase{"Largest", UINT32_MAX, false},
                                           BoundCase{"Empty", 0, true}),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                             return info.param.name;
                         });

// ---- Reading ----------------------------------------------------------------------------------

TEST_F(LogRingTest, CapacityTruncatesTheCopyButNotTheResult) {
    std::vector<char> message = pattern(50, 9);
    ASSERT_EQ(LogMessage(1, message.data(), 50), 1);
    // Covers no room at all, one byte short, an exact fit and spare room. With 49, bytes 0 to 48
    // are copied and byte 49 must keep its 0xEE, yet the result is still 50, which lets a caller
    // notice the truncation.
    for (uint32_t capacity : {0u, 1u, 49u, 50u, 51u, 1000u}) {
        ReadBack r = read_message(1, 0, capacity);
        EXPECT_EQ(r.result, 50u) << "capacity " << capacity << ": the full length is reported";
        uint32_t copied = capacity < 50 ? capacity : 50;
        EXPECT_TRUE(std::equal(message.begin(), message.begin() + copied, r.bytes.begin()))
            << "capacity " << capacity;
        for (size_t i = copied; i < r.bytes.size(); ++i) {
            ASSERT_EQ(r.bytes[i], static_cast<char>(0xEE))
                << "capacity " << capacity << ": byte " << i << " written past the copy";
        }
    }
}

TEST_F(LogRingTest, EmptyMessageIsATwentyByteRecordThatFillsTheOutPointers) {
    __tick = 5;
    // A null message pointer is accepted along with length 0, as there is nothing to copy.
    ASSERT_EQ(LogMessage(0, nullptr, 0), 1);
    EXPECT_EQ(offset_of(0), kTrailer);
    ReadBack r = read_message(0, 0, 16);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.tick, 5u) << "a delivered empty message still reports its trailer";
    EXPECT_EQ(r.sec, 1700000000u);
    EXPECT_EQ(r.nsec, 123000000u);
}

// A true flag means that null is passed for that output, not that the output is wanted.
struct NullCase {
    const char* name;
    bool buf, tick, sec, nsec;
};

class NullPointerTest : public LogRingTest, public ::testing::WithParamInterface<NullCase> {};

// A host may pass null for any output it does not want; the others are still written.
TEST_P(NullPointerTest, NullOutputsAreSkipped) {
    const NullCase& c = GetParam();
    __tick = 8;
    ASSERT_EQ(LogMessage(3, "hello", 5), 1);
    char buf[8] = {};
    uint32_t tick = kSentinel, sec = kSentinel, nsec = kSentinel;
    uint32_t n = GetLogMessage(3, 0, c.buf ? nullptr : buf, sizeof buf, c.tick ? nullptr : &tick,
                               c.sec ? nullptr : &sec, c.nsec ? nullptr : &nsec);
    EXPECT_EQ(n, 5u);
    // The buffer starts zeroed, so with a null destination it must still hold five zero bytes. The
    // result stays 5 either way, even though nothing was copied.
    EXPECT_EQ(std::string(buf, 5), c.buf ? std::string(5, '\0') : "hello");
    EXPECT_EQ(tick, c.tick ? kSentinel : 8u);
    EXPECT_EQ(sec, c.sec ? kSentinel : 1700000000u);
    EXPECT_EQ(nsec, c.nsec ? kSentinel : 123000000u);
}

INSTANTIATE_TEST_SUITE_P(Table, NullPointerTest,
                         ::testing::Values(NullCase{"All", true, true, true, true},
                                           NullCase{"Destination", true, false, false, false},
                                           NullCase{"Tick", false, true, false, false},
                                           NullCase{"Stamp", false, false, true, true}),
                         [](const ::testing::TestParamInfo<NullCase>& info) {
                             return info.param.name;
                         });

// ---- Messages that are not available ----------------------------------------------------------

// The level and number to ask for.
using Ask = std::pair<uint8_t, uint32_t>;

// The preparation is a function because the table is built when the tests are registered, before
// any fixture exists. Called from the test body, it logs after SetUp has reset the rings.
struct UnavailableCase {
    const char* name;
    // Prepares the rings and returns what to ask for.
    std::function<Ask()> prepare;
};

class UnavailableTest : public LogRingTest,
                        public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(UnavailableTest, ReturnsZeroAndWritesNothing) {
    auto [level, id] = GetParam().prepare();
    expect_unavailable(read_message(level, id, 64), GetParam().name);
}

// Fills ids 0 to 2 on a freshly reset level and hands back the level and id it was given, so a
// table entry can log and name its question in one expression. The id has no influence on what is
// logged.
Ask log_three(uint8_t level, uint32_t id) {
    for (int i = 0; i < 3; ++i) {
        LogMessage(level, "abc", 3);
    }
    return {level, id};
}

// Id 3 after three messages is the first number not yet given out, and UINT32_MAX would wrap to 0
// if one were added to it. In OverwrittenLongAgo the record "old" fills positions 0 to 22; going
// from 8000 to 100 passes the ring's end and reuses them all, and the last advance moves the
// cursor on to 9000.
INSTANTIATE_TEST_SUITE_P(
    Table, UnavailableTest,
    ::testing::Values(UnavailableCase{"NoMessageSinceLoad",
                                      [] {
                                          return Ask{1, 0};
                                      }},
                      UnavailableCase{"IdEqualToCount", [] { return log_three(1, 3); }},
                      UnavailableCase{"IdFarInTheFuture", [] { return log_three(1, 1000000); }},
                      UnavailableCase{"LargestId", [] { return log_three(1, UINT32_MAX); }},
                      UnavailableCase{"OnlyAnotherLevelHasMessages",
                                      [] {
                                          log_three(2, 0);
                                          return Ask{1, 0};
                                      }},
                      UnavailableCase{"EveryIdAfterReset",
                                      [] {
                                          log_three(1, 0);
                                          ResetLogCount();
                                          return Ask{1, 0};
                                      }},
                      UnavailableCase{"OverwrittenLongAgo",
                                      [] {
                                          LogMessage(1, "old", 3);
                                          advance_to(1, 8000);
                                          advance_to(1, 100);
                                          advance_to(1, 9000);
                                          return Ask{1, 0};
                                      }},
                      UnavailableCase{"LevelAboveThree",
                                      [] {
                                          log_three(3, 0);
                                          return Ask{4, 0};
                                      }}),
    [](const ::testing::TestParamInfo<UnavailableCase>& info) { return info.param.name; });

TEST_F(LogRingTest, ResetRestartsNumberingAtPositionZero) {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        log_three(level, 0);
    }
    ResetLogCount();
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        EXPECT_EQ(GetLogCount(level), 0u) << "level " << int(level);
        EXPECT_EQ(log_cursor_value(level), 0u) << "level " << int(level);
        // Ids 0 to 2 named real messages before the reset and id 3 never did; afterwards they must
        // look alike.
        for (uint32_t id = 0; id < 4; ++id) {
            expect_unavailable(read_message(level, id, 8),
                               "level " + std::to_string(level) + " id " + std::to_string(id));
        }
    }
    ASSERT_EQ(LogMessage(1, "fresh!", 6), 1);
    // 6 message bytes plus 20 give offset 26. The count in the high half is 1, not 4, so numbering
    // did not carry on from before the reset.
    EXPECT_EQ(log_cursor_value(1), (uint64_t{1} << 32) | 26u) << "id 0 again, at position 0";
    ReadBack r = read_message(1, 0, 6);
    EXPECT_EQ(r.result, 6u);
    EXPECT_EQ(std::string(r.bytes.data(), 6), "fresh!");
    expect_unavailable(read_message(1, 1, 8), "id 1 not given out since the reset");
}

// ---- Overwritten records ----------------------------------------------------------------------

struct OverwriteCase {
    const char* name;
    std::vector<uint32_t> advance;  // cursor offsets reached one after the other
    bool delivered;
};

class OverwriteTest : public LogRingTest, public ::testing::WithParamInterface<OverwriteCase> {};

// A record whose first bytes newer records have reused is not delivered, even with its trailer
// and the chain of ids after it still in place.
TEST_P(OverwriteTest, RecordIsDeliveredOnlyWhileTheRingHoldsAllOfIt) {
    const OverwriteCase& c = GetParam();
    std::vector<char> first = pattern(100, 3);  // occupies positions 0 to 119
    ASSERT_EQ(LogMessage(2, first.data(), 100), 1);
    for (uint32_t target : c.advance) {
        advance_to(2, target);
    }
    ReadBack r = read_message(2, 0, 100);
    if (!c.delivered) {
        expect_unavailable(r, c.name);
        return;
    }
    ASSERT_EQ(r.result, 100u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), r.bytes.begin()));
}

// Target 0 is the exact limit: 120 + 16264 bytes fill the ring without touching position 0, and
// target 1 costs the first byte. The last case ends at offset 0 as well, but a full round later,
// so the offset alone cannot decide whether the record survives. {8000, 120} writes 7880 + 8504 =
// 16384 bytes, replacing everything once.
INSTANTIATE_TEST_SUITE_P(
    Table, OverwriteTest,
    ::testing::Values(OverwriteCase{"RingCameRoundToItsStart", {0}, true},
                      OverwriteCase{"FirstByteReused", {1}, false},
                      OverwriteCase{"ReusedUpToItsTrailer", {100}, false},
                      OverwriteCase{"TrailerReused", {105}, false},
                      OverwriteCase{"ReusedWhole", {8000, 120}, false},
                      OverwriteCase{"RingWentRoundTwice", {8000, 0, 8000, 0}, false}),
    [](const ::testing::TestParamInfo<OverwriteCase>& info) { return info.param.name; });

// Many records of varied lengths wrap the ring several times; at each check every record the
// ring still holds whole reads back exactly and every older one yields 0.
TEST_F(LogRingTest, WalkFindsEveryRecordTheRingStillHolds) {
    constexpr uint8_t kLevel = 1;
    std::vector<uint32_t> lengths;
    uint32_t seed = 12345;
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 50; ++i) {
            // A fixed seed makes every run log the same lengths. The length comes from the upper
            // bits because the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            uint32_t length = (seed >> 16) % 700;
            // The seed is the record's index, taken before its length is appended. Numbering
            // starts at 0 after the reset, so this index equals the id and the expected bytes can
            // be rebuilt from the id alone.
            std::vector<char> message = pattern(length, static_cast<uint32_t>(lengths.size()));
            ASSERT_EQ(LogMessage(kLevel, message.data(), length), 1);
            lengths.push_back(length);
        }
        uint32_t held = 0;  // ring bytes of the records from the newest back to the one read
        // The condition compares before it decrements, so the body sees the newest id down to 0
        // and the unsigned counter does not wrap inside it.
        for (uint32_t id = static_cast<uint32_t>(lengths.size()); id-- > 0;) {
            held += lengths[id] + kTrailer;
            ReadBack r = read_message(kLevel, id, 700);
            // A total of exactly kRing still counts as held, since the oldest record then begins
            // right at the cursor. The total never shrinks on the way back, so once one record is
            // over the limit all older ones are too.
            if (held > kRing) {
                EXPECT_EQ(r.result, 0u) << "id " << id << " is partly overwritten";
                continue;
            }
            ASSERT_EQ(r.result, lengths[id]) << "id " << id;
            std::vector<char> expected = pattern(lengths[id], id);
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), r.bytes.begin()))
                << "id " << id << " read back damaged";
        }
    }
}

// ---- Levels above 3 -----------------------------------------------------------------------------

TEST_F(LogRingTest, LevelsAboveThreeAreRefusedAndTouchNothing) {
    // Gives every ring content and a cursor other than 0 first, so that a stray write or a cleared
    // cursor would show in the comparison.
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        log_three(level, 0);
    }
    std::vector<uint8_t> rings_before;
    std::vector<uint64_t> cursors_before;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        rings_before.insert(rings_before.end(), log_ring_bytes(level),
                            log_ring_bytes(level) + kRing);
        cursors_before.push_back(log_cursor_value(level));
    }
    static const std::vector<char> too_long(LOG_MAX_MESSAGE + 1, 'x');
    // Cut down to two bits, these levels would become 0, 1, 0 and 3, so masking instead of
    // refusing would alter a real ring. The loop runs over int because a uint8_t would be printed
    // as a character.
    for (int level : {4, 5, 128, 255}) {
        const uint8_t l = static_cast<uint8_t>(level);
        EXPECT_EQ(LogMessage(l, "x", 1), 0) << "level " << level;
        // Both faults at once: the level has to be refused before the length leads to an overflow
        // message, which would move the cursor of level 0.
        EXPECT_EQ(LogMessage(l, too_long.data(), LOG_MAX_MESSAGE + 1), 0) << "level " << level;
        EXPECT_EQ(GetLogCount(l), 0u) << "level " << level;
        expect_unavailable(read_message(l, 0, 8), "level " + std::to_string(level));
    }
    std::vector<uint8_t> rings_after;
    std::vector<uint64_t> cursors_after;
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        rings_after.insert(rings_after.end(), log_ring_bytes(level), log_ring_bytes(level) + kRing);
        cursors_after.push_back(log_cursor_value(level));
    }
    EXPECT_EQ(cursors_after, cursors_before) << "no cursor moved, no overflow message logged";
    EXPECT_TRUE(rings_after == rings_before) << "a ring byte changed";
}

// A writer never waits for another one: the reservation is a hardware compare-exchange, so a
// thread holding Atomic64CS (a host inside AtomicCompareExchange64, preempted there) does not
// hold up LogMessage, on the cycle thread or any other.
TEST(LogReservationTest, AWriterDoesNotWaitForAThreadHoldingAtomic64CS) {
    platform::cs_enter(&Atomic64CS);
    // -1 stands for "not returned yet", as LogMessage itself answers 0 or 1.
    std::atomic<int> stored{-1};
    std::thread writer([&] { stored = LogMessage(2, "held", 4); });
    // Polls instead of joining, because a join would hang for good if the writer were waiting for
    // the lock this thread holds. The loop ends as soon as the writer has returned.
    for (int i = 0; i < 5000 && stored.load() == -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken while the lock is still held. Once it is released, a writer that had been waiting
    // would finish and store 1 as well, and the test could no longer tell the difference. The
    // release must in turn come before the join, so that even a waiting writer can end.
    const int result = stored.load();
    platform::cs_leave(&Atomic64CS);
    writer.join();
    EXPECT_EQ(result, 1) << "LogMessage was still waiting after 5 s";
    EXPECT_EQ(GetLogCount(2), 1u);
    // The exported compare-exchange keeps its lock and its answer.
    int64_t word = 5;
    // The answer is the value found before the exchange. It equals the expected 5, so 9 is stored.
    EXPECT_EQ(AtomicCompareExchange64(&word, 5, 9), 5);
    EXPECT_EQ(word, 9);
}

}  // namespace
