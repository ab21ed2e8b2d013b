// seqlock.h - a sequence count that publishes a small record to other threads without making
// either side take a lock.
//
// The count is even while the record is whole and odd while a writer changes it. A writer makes
// it odd, stores the record, and makes it even again; a reader copies the record between two
// loads of the count and keeps the copy only when both loads show the same even count. Neither
// side ever blocks the other: a writer never waits for readers, and a reader that must not wait
// either (the cycle thread) makes one attempt and keeps the last whole value it saw.
//
// The record stays where it is (an exported variable keeps its address and layout): the count
// guards a record the caller names at each call. Every word of it is read and written as an
// atomic of the widest size its alignment allows, so no access is a data race, and the orders
// are release on each store and acquire on each load: a reader that sees any word of a new
// record also sees the odd count that came before it. (No standalone fences: they cost the same
// on x86 and ThreadSanitizer does not model them.)
#ifndef METRONOME_RUNTIME_SEQLOCK_H
#define METRONOME_RUNTIME_SEQLOCK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace seqlock_detail {

// The unit a record is copied in: the widest that divides its size and its alignment.
template <typename T>
using Unit = std::conditional_t<
    sizeof(T) % 8 == 0 && alignof(T) >= std::atomic_ref<uint64_t>::required_alignment, uint64_t,
    std::conditional_t<
        sizeof(T) % 4 == 0 && alignof(T) >= 4, uint32_t,
        std::conditional_t<sizeof(T) % 2 == 0 && alignof(T) >= 2, uint16_t, uint8_t>>>;

template <typename T>
constexpr size_t kUnits = sizeof(T) / sizeof(Unit<T>);

template <typename T>
void store_units(T& shared, const T& value) {
    using U = Unit<T>;
    static_assert(std::atomic_ref<U>::is_always_lock_free, "each unit in one instruction");
    U units[kUnits<T>];
    std::memcpy(units, &value, sizeof units);
    U* to = reinterpret_cast<U*>(&shared);
    for (size_t i = 0; i < kUnits<T>; ++i) {
        std::atomic_ref<U>(to[i]).store(units[i], std::memory_order_release);
    }
}

template <typename T>
T load_units(const T& shared) {
    using U = Unit<T>;
    U units[kUnits<T>];
    U* from = reinterpret_cast<U*>(const_cast<T*>(&shared));
    for (size_t i = 0; i < kUnits<T>; ++i) {
        units[i] = std::atomic_ref<U>(from[i]).load(std::memory_order_acquire);
    }
    T value;
    std::memcpy(&value, units, sizeof value);
    return value;
}

}  // namespace seqlock_detail

class Seqlock {
  public:
    // The writer side for one writer at a time (the callers make sure of that). Wait-free.
    template <typename T>
    void write(T& shared, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const uint32_t s = count_.load(std::memory_order_relaxed);
        count_.store(s + 1, std::memory_order_relaxed);
        seqlock_detail::store_units(shared, value);
        count_.store(s + 2, std::memory_order_release);
    }

    // The writer side for several writers at once: the one that makes the count odd writes;
    // while another writer holds it this returns false at once and stores nothing. Never waits.
    template <typename T>
    bool try_write(T& shared, const T& value) {
        return try_write_and(shared, value, [] {});
    }

    // try_write that also stores `tag`, a word naming the record (readers that only want to
    // know whether the record is already a given one compare it, one load), inside the same
    // write: whenever the count is even, the tag names the record that is there.
    template <typename T>
    bool try_write(T& shared, const T& value, std::atomic<uint64_t>& tag, uint64_t tag_value) {
        return try_write_and(shared, value,
                             [&] { tag.store(tag_value, std::memory_order_release); });
    }

    // One attempt to copy a whole record: true with the copy in `out` and the count it was
    // copied under in `version` (it grows by 2 with every write), false when a write overlapped.
    template <typename T>
    bool try_read(const T& shared, T& out, uint32_t& version) const {
        const uint32_t before = count_.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            return false;
        }
        const T copy = seqlock_detail::load_units(shared);
        if (count_.load(std::memory_order_relaxed) != before) {
            return false;
        }
        out = copy;
        version = before;
        return true;
    }

    // Copies a whole record, trying again as long as writes overlap: for threads that may wait
    // for a writer (never the cycle thread when another thread writes).
    template <typename T>
    T read(const T& shared) const {
        T out;
        uint32_t version;
        while (!try_read(shared, out, version)) {
        }
        return out;
    }

  private:
    // The several-writer write: `also` runs after the record's units are stored and before the
    // count is even again, so what it stores belongs to the same write.
    template <typename T, typename Also>
    bool try_write_and(T& shared, const T& value, Also also) {
        static_assert(std::is_trivially_copyable_v<T>);
        uint32_t s = count_.load(std::memory_order_relaxed);
        // Acquire: this writer's stores come after those of the writer that made s even.
        if ((s & 1u) != 0 || !count_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                                             std::memory_order_relaxed)) {
            return false;
        }
        seqlock_detail::store_units(shared, value);
        also();
        count_.store(s + 2, std::memory_order_release);
        return true;
    }

    std::atomic<uint32_t> count_{0};
};

#endif  // METRONOME_RUNTIME_SEQLOCK_H
