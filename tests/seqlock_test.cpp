// seqlock_test.cpp - the sequence count that publishes the cycle stamp, the clock sample, the
// cycle monitor's schedule and its figures: readers on other threads only ever keep a whole
// record, and the count says how many writes there were.
//
// Each record is a row of equal fields; a writer stores one value into all of them, so a copy
// with two different fields is a torn read. The shapes cover each copy unit the type picks
// (64-, 32-, 16- and 8-bit words), an odd number of units included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "seqlock.h"

namespace {

template <typename Field, int N>
struct alignas(Field) Row {
    Field f[N];

    static Row of(uint64_t v) {
        Row r;
        for (Field& x : r.f) {
            x = static_cast<Field>(v);
        }
        return r;
    }
    bool whole() const {
        for (const Field& x : f) {
            if (x != f[0]) {
                return false;
            }
        }
        return true;
    }
    uint64_t value() const { return f[0]; }
};

using Shapes =
    ::testing::Types<Row<uint64_t, 16>, Row<uint32_t, 3>, Row<uint16_t, 5>, Row<uint8_t, 7>>;

template <typename R>
class SeqlockShapes : public ::testing::Test {};
TYPED_TEST_SUITE(SeqlockShapes, Shapes);

#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kWrites = 20000;
#else
constexpr uint64_t kWrites = 200000;
#endif
// Copies the readers keep at least before the writers stop (on a loaded machine the writes may
// otherwise all be done before a reader first runs).
constexpr uint64_t kMinReads = 1000;

// One writer, two readers that wait (read) and one that never does (try_read): every copy kept
// is whole and no reader sees the values go backwards; afterwards the count tells the writes.
TYPED_TEST(SeqlockShapes, ReadersKeepOnlyWholeRecordsOfOneWriter) {
    using R = TypeParam;
    R shared = R::of(0);
    Seqlock lock;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0}, backwards{0}, kept{0};

    auto reader = [&](bool waits) {
        uint64_t last = 0;
        while (!done.load(std::memory_order_acquire)) {
            R copy;
            uint32_t version = 0;
            if (waits) {
                copy = lock.read(shared);
            } else if (!lock.try_read(shared, copy, version)) {
                continue;
            }
            torn += copy.whole() ? 0 : 1;
            // Fields too narrow for the count wrap, so only the wide ones show the order.
            const uint64_t v = copy.value();
            if (sizeof(copy.f[0]) >= 4) {
                backwards += v < last ? 1 : 0;
            }
            last = v;
            kept += 1;
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader, true);
    readers.emplace_back(reader, true);
    readers.emplace_back(reader, false);
    uint64_t writes = 0;
    while (writes < kWrites || kept.load() < kMinReads) {
        lock.write(shared, R::of(++writes));
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);

    R last;
    uint32_t version = 0;
    ASSERT_TRUE(lock.try_read(shared, last, version));
    EXPECT_EQ(version, static_cast<uint32_t>(2 * writes));
    EXPECT_EQ(last.value(), R::of(writes).value());
}

// Several writers at once: only the one that holds the count writes, the others give up at once
// and store nothing, so readers see whole records and the count is two per write that happened.
TYPED_TEST(SeqlockShapes, ConcurrentWritersStoreOnlyWhenTheyHoldTheCount) {
    using R = TypeParam;
    R shared = R::of(0);
    Seqlock lock;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0}, stored{0}, reads{0};

    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            torn += lock.read(shared).whole() ? 0 : 1;
            reads += 1;
        }
    });
    std::vector<std::thread> writers;
    for (uint64_t w = 1; w <= 4; ++w) {
        writers.emplace_back([&, w] {
            for (uint64_t i = 0; i < kWrites / 4 || reads.load() < kMinReads; ++i) {
                stored += lock.try_write(shared, R::of(w * 1000003 + i)) ? 1 : 0;
            }
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    done.store(true, std::memory_order_release);
    reader.join();

    EXPECT_EQ(torn.load(), 0u);
    R last;
    uint32_t version = 0;
    ASSERT_TRUE(lock.try_read(shared, last, version));
    EXPECT_EQ(version, 2 * stored.load());
    EXPECT_TRUE(last.whole());
    EXPECT_GT(stored.load(), 0u);
}

}  // namespace
