// log_concurrency_test.cpp - several threads appending to the log at once while a reader walks
// the rings. Every message says who wrote it and carries bytes derived from that, so a record
// read back is checked byte for byte against what its writer logged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_module.h"

namespace {

constexpr uint32_t kWriters = 8;
constexpr uint32_t kMaxLength = 12;  // a record takes at most 32 ring bytes
// 8 writers x 64 messages of at most 32 bytes exactly fill a ring, so no record is ever
// overwritten: a reader then sees each record either whole or not yet written.
constexpr uint32_t kPerWriter = LOG_BUFFER_SIZE / (kMaxLength + 20) / kWriters;

struct Origin {
    uint32_t level;
    uint32_t writer;
    uint32_t seq;
    bool operator<(const Origin& o) const {
        if (level != o.level) {
            return level < o.level;
        }
        return writer != o.writer ? writer < o.writer : seq < o.seq;
    }
    bool operator==(const Origin& o) const {
        return level == o.level && writer == o.writer && seq == o.seq;
    }
};

// Level, writer, sequence number and length, then bytes derived from all of them.
std::vector<char> make_message(uint32_t level, uint32_t writer, uint32_t seq) {
    uint32_t length = 4 + (level * 3 + writer * 7 + seq * 13) % (kMaxLength - 3);
    std::vector<char> m(length);
    m[0] = static_cast<char>(level);
    m[1] = static_cast<char>(writer);
    m[2] = static_cast<char>(seq);
    m[3] = static_cast<char>(length);
    for (uint32_t i = 4; i < length; ++i) {
        m[i] = static_cast<char>((level * 101 + writer * 31 + seq * 17 + i * 5) & 0xFF);
    }
    return m;
}

// Checks a message of n bytes read back from level; on success tells who wrote it.
::testing::AssertionResult check_message(uint32_t level, const char* bytes, uint32_t n,
                                         Origin* origin) {
    if (n < 4 || n > kMaxLength) {
        return ::testing::AssertionFailure() << "a message of " << n << " bytes was never logged";
    }
    Origin o{static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]),
             static_cast<uint8_t>(bytes[2])};
    std::vector<char> expected = make_message(o.level, o.writer, o.seq);
    if (o.level != level || o.writer >= kWriters || o.seq >= kPerWriter ||
        std::string(bytes, n) != std::string(expected.data(), expected.size())) {
        return ::testing::AssertionFailure()
               << "level " << level << ": record of " << n << " bytes claiming level " << o.level
               << " writer " << o.writer << " seq " << o.seq << " is not what was logged";
    }
    *origin = o;
    return ::testing::AssertionSuccess();
}

bool rings_are_fresh() {
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        if (GetLogCount(level) != 0) {
            return false;
        }
    }
    return true;
}

// Runs the writers, all released at the same moment; each logs its messages to every level in
// turn, count messages per level.
void run_writers(uint32_t count, uint32_t (*length_of)(uint32_t, uint32_t, uint32_t) = nullptr) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads.emplace_back([w, count, length_of, &go] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (uint32_t seq = 0; seq < count; ++seq) {
                for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
                    std::vector<char> m = make_message(level, w, seq % 256);
                    uint32_t n = length_of ? length_of(level, w, seq) : uint32_t(m.size());
                    m.resize(n, 'x');
                    EXPECT_EQ(LogMessage(level, m.data(), n), 1);
                }
            }
        });
    }
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
}

// Writers on every level at once with a reader walking all numbers given out meanwhile. Each
// record the reader gets is byte for byte one that was logged, a number never holds two
// records, and afterwards every number holds exactly one message of one writer: none lost.
TEST(LogConcurrencyTest, ConcurrentWritersAndAWalkingReaderLoseAndDamageNothing) {
    if (!rings_are_fresh()) {
        GTEST_SKIP() << "needs the module's rings as loaded: run this test in its own process";
    }
    std::atomic<bool> done{false};
    std::map<std::pair<uint32_t, uint32_t>, Origin> reader_saw;  // (level, id) -> record
    std::thread reader([&] {
        while (!done.load()) {
            for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
                const uint32_t count = GetLogCount(level);
                for (uint32_t id = 0; id < count; ++id) {
                    char buf[kMaxLength + 4];
                    uint32_t tick = 0, sec = 0, nsec = 0;
                    uint32_t n = GetLogMessage(level, id, buf, sizeof buf, &tick, &sec, &nsec);
                    if (n == 0) {
                        continue;  // reserved, not yet written
                    }
                    Origin o{};
                    ASSERT_TRUE(check_message(level, buf, n, &o)) << "id " << id;
                    auto it = reader_saw.emplace(std::make_pair(uint32_t{level}, id), o).first;
                    ASSERT_TRUE(it->second == o)
                        << "level " << int(level) << " id " << id << " held two records";
                }
            }
        }
    });
    run_writers(kPerWriter);
    done.store(true);
    reader.join();
    RecordProperty("records_read_during_writes", static_cast<int>(reader_saw.size()));

    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        ASSERT_EQ(GetLogCount(level), kWriters * kPerWriter)
            << "level " << int(level) << ": a reservation was lost";
        std::set<Origin> seen;
        std::map<uint32_t, uint32_t> last_seq_of;
        for (uint32_t id = 0; id < kWriters * kPerWriter; ++id) {
            char buf[kMaxLength + 4];
            uint32_t tick = 0, sec = 0, nsec = 0;
            uint32_t n = GetLogMessage(level, id, buf, sizeof buf, &tick, &sec, &nsec);
            Origin o{};
            ASSERT_TRUE(check_message(level, buf, n, &o)) << "id " << id << " after the writers";
            EXPECT_TRUE(seen.insert(o).second)
                << "writer " << o.writer << " seq " << o.seq << " found under two numbers";
            auto last = last_seq_of.find(o.writer);
            if (last != last_seq_of.end()) {
                EXPECT_LT(last->second, o.seq) << "a writer's messages are numbered in its order";
            }
            last_seq_of[o.writer] = o.seq;
            auto saw = reader_saw.find({level, id});
            if (saw != reader_saw.end()) {
                EXPECT_TRUE(saw->second == o) << "id " << id << " changed after the reader saw it";
            }
        }
        EXPECT_EQ(seen.size(), kWriters * kPerWriter) << "level " << int(level);
    }
}

// Writers that go round the ring many times, with messages of every length up to the limit,
// while a reader keeps asking for the newest numbers. Late copies of slow writers may then
// damage newer records, as the lock-free design accepts, so only what must hold is checked:
// every read stays within the destination and the ring, and no reservation is lost.
TEST(LogConcurrencyTest, WrappingWritersLoseNoReservationWhileAReaderWalks) {
    constexpr uint32_t kRounds = 300;
    uint32_t first_of[LOG_LEVELS];
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        first_of[level] = GetLogCount(level);
    }
    const uint32_t first = first_of[3];
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    uint64_t reads = 0;
    // The writers start once the reader runs, and the reader stops only after it has read: on a
    // loaded machine it might otherwise get the processor only after the writers are done.
    std::thread reader([&] {
        std::vector<char> buf(LOG_MAX_MESSAGE + 64, 'r');
        reading.store(true);
        while (!done.load() || reads == 0) {
            const uint32_t count = GetLogCount(3);
            for (uint32_t back = 1; back <= 32 && back <= count - first; ++back) {
                uint32_t tick = 0, sec = 0, nsec = 0;
                uint32_t n = GetLogMessage(3, count - back, buf.data(), 100, &tick, &sec, &nsec);
                ASSERT_LE(n, LOG_BUFFER_SIZE - 20u) << "a length no record can have";
                ASSERT_EQ(buf[100], 'r') << "written past the capacity";
                ++reads;
            }
        }
    });
    while (!reading.load()) {
        std::this_thread::yield();
    }
    run_writers(kRounds,
                [](uint32_t, uint32_t w, uint32_t seq) { return (w * 977 + seq * 389) % 2000; });
    done.store(true);
    reader.join();
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        EXPECT_EQ(GetLogCount(level) - first_of[level], kWriters * kRounds)
            << "level " << int(level) << ": a reservation was lost";
    }
    EXPECT_GT(reads, 0u);
}

}  // namespace
