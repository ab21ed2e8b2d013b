// log.cpp - the message log: four byte rings, one per level, and the calls that write and read
// them.
//
// A writer reserves its record with one hardware compare-exchange of the level's 64-bit cursor
// (lock cmpxchg8b on 32-bit x86) and then copies without holding anything, so no writer ever
// waits for another one that was preempted: the cycle thread logs without waiting, whatever
// the host's threads do. Readers take no lock and find records only by walking back from the
// cursor, checking each trailer's id. The log works from load to unload, before startPLC and
// after stopPLC. The cursors are internal: the exported AtomicCompareExchange64 keeps its own
// lock, Atomic64CS, for the hosts that call it.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "control_module.h"
#include "runtime_internal.h"
#ifdef CM_TEST_SEAM
#include "test_hooks.h"
#endif

namespace {

constexpr uint32_t kLogRingSize = LOG_BUFFER_SIZE;
constexpr uint32_t kLogMask = kLogRingSize - 1;
constexpr uint32_t kTrailerSize = 20;
constexpr uint32_t kTrailerIdSize = 4;
static_assert((kLogRingSize & kLogMask) == 0, "ring positions are taken with a mask");
static_assert(LOG_MAX_MESSAGE == kLogRingSize - kTrailerSize - 1,
              "a record is shorter than a ring");

// A level's cursor: count in the high 32 bits, ring offset in the low 32 bits. On 32-bit x86 a
// 64-bit word is only 4-aligned unless asked; aligned it never straddles a cache line, so a
// plain 64-bit load of it is never split. Each cursor has a cache line of its own: every writer
// of a level takes the line with its compare-exchange, and data that shares it (another
// level's cursor, whatever the linker puts beside it) would move between processors with it.
struct alignas(64) LogCursorWord {
    int64_t word;
};
static_assert(sizeof(LogCursorWord) == 64 && alignof(LogCursorWord) == 64,
              "a cursor is one word on a cache line of its own, also on 32-bit x86");
static_assert(std::atomic_ref<int64_t>::is_always_lock_free &&
                  std::atomic_ref<int64_t>::required_alignment <= alignof(LogCursorWord),
              "a cursor is loaded and compare-exchanged by one instruction, not a library call "
              "that would take a lock");

uint8_t LogBuff[LOG_LEVELS][kLogRingSize];
LogCursorWord LogCursor[LOG_LEVELS];

// The fields of a record's trailer, decoded.
struct LogTrailer {
    uint32_t id;
    uint32_t length;
    uint32_t tick;
    uint32_t tv_sec;
    uint32_t tv_nsec;
};

uint64_t load_cursor(uint8_t level) {
    return static_cast<uint64_t>(__atomic_load_n(&LogCursor[level].word, __ATOMIC_RELAXED));
}

uint32_t cursor_offset(uint64_t cursor) {
    return static_cast<uint32_t>(cursor) & kLogMask;
}
uint32_t cursor_count(uint64_t cursor) {
    return static_cast<uint32_t>(cursor >> 32);
}

int64_t make_cursor(uint32_t offset, uint32_t count) {
    return static_cast<int64_t>((static_cast<uint64_t>(count) << 32) | offset);
}

// Copies n bytes into a ring from position pos on, continuing at position 0 past the end. Bytes
// that do not reach the end (nearly always) are one copy of n bytes, which for the trailer's
// fixed sizes is one or two stores: a store into a line that other writers share waits for the
// line, and a copy split at a size known only at run time took a store for each byte.
inline void log_ring_copy_in(uint8_t* ring, uint32_t pos, const uint8_t* src, uint32_t n) {
    if (n == 0) {
        return;
    }
    if (pos + n <= kLogRingSize) {
        std::memcpy(ring + pos, src, n);
        return;
    }
    const uint32_t first = kLogRingSize - pos;
    std::memcpy(ring + pos, src, first);
    std::memcpy(ring, src + first, n - first);
}

// The one place where a reader copies ring bytes out, split at the end of the ring like the
// writer's copy. A writer may be filling the same bytes at that moment: the design accepts this
// race (the id check of the walk rejects records not yet written; a record overwritten while it
// is copied can come back damaged), so race detectors are told about it by this function's name.
__attribute__((noinline)) void log_ring_copy_out(uint8_t* dst, const uint8_t* ring, uint32_t pos,
                                                 uint32_t n) {
    if (n == 0) {
        return;
    }
    uint32_t first = kLogRingSize - pos < n ? kLogRingSize - pos : n;
    std::memcpy(dst, ring + pos, first);
    if (n > first) {
        std::memcpy(dst + first, ring, n - first);
    }
}

// Reads the trailer at ring position pos. The id is read first and written last by the writer,
// with the fences between, so an id that matches comes with the rest of its record.
LogTrailer read_trailer(const uint8_t* ring, uint32_t pos) {
    uint8_t bytes[kTrailerSize];
    log_ring_copy_out(bytes, ring, pos, kTrailerIdSize);
    std::atomic_thread_fence(std::memory_order_acquire);
    log_ring_copy_out(bytes + kTrailerIdSize, ring, (pos + kTrailerIdSize) & kLogMask,
                      kTrailerSize - kTrailerIdSize);
    return LogTrailer{get_le32(bytes), get_le32(bytes + 4), get_le32(bytes + 8),
                      get_le32(bytes + 12), get_le32(bytes + 16)};
}

}  // namespace

extern "C" {

// Appends one record: message bytes, then the little-endian trailer (id, length, tick, stamp).
// Levels above 3 are refused, so nothing outside the four rings is ever touched; so is a null
// text of one byte or more, which has nothing to read.
CM_EXTERN int LogMessage(uint8_t level, const char* buf, uint32_t size) {
    if (level >= LOG_LEVELS || (buf == nullptr && size != 0)) {
        return 0;
    }
    if (size > LOG_MAX_MESSAGE) {
        static const char kTooBig[] = "Logging error : message too big";
        static_assert(sizeof kTooBig == 32, "the overflow message is stored with its NUL");
        LogMessage(0, kTooBig, sizeof kTooBig);
        return 0;
    }

    TimeValue stamp;
    PLC_GetTime(&stamp);
    uint8_t trailer[kTrailerSize];
    put_le32(trailer + 4, size);
    put_le32(trailer + 8, current_tick());
    put_le32(trailer + 12, static_cast<uint32_t>(stamp.tv_sec));
    put_le32(trailer + 16, static_cast<uint32_t>(stamp.tv_nsec));

    // Reserve length + 20 ring bytes; a failed exchange leaves the cursor's current value in
    // `seen` for the next try. Acquire on success: the copies below stay after the reservation.
    std::atomic_ref<int64_t> cursor(LogCursor[level].word);
    int64_t seen = cursor.load(std::memory_order_relaxed);
    uint32_t offset = 0;
    for (;;) {
        offset = cursor_offset(static_cast<uint64_t>(seen));
        uint32_t count = cursor_count(static_cast<uint64_t>(seen));
        int64_t next = make_cursor((offset + size + kTrailerSize) & kLogMask, count + 1);
        if (cursor.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            put_le32(trailer, count);
            break;
        }
    }

    uint8_t* ring = LogBuff[level];
    uint32_t trailer_pos = (offset + size) & kLogMask;
    log_ring_copy_in(ring, offset, reinterpret_cast<const uint8_t*>(buf), size);
    log_ring_copy_in(ring, (trailer_pos + kTrailerIdSize) & kLogMask, trailer + kTrailerIdSize,
                     kTrailerSize - kTrailerIdSize);
    std::atomic_thread_fence(std::memory_order_release);
    log_ring_copy_in(ring, trailer_pos, trailer, kTrailerIdSize);
    return 1;
}

CM_EXTERN uint32_t GetLogCount(uint8_t level) {
    return level < LOG_LEVELS ? cursor_count(load_cursor(level)) : 0;
}

// Walks back from the newest record of the level to the one numbered msgidx and copies it out.
// Safe for any arguments: null out-pointers (tick, seconds, nanoseconds) and a null destination
// are skipped. A record is delivered only when every id from the newest down to it is in
// sequence and all of its bytes lie within the ring's last 16384 bytes, so a record whose
// message was partly overwritten by newer ones yields 0 rather than damaged bytes.
CM_EXTERN uint32_t GetLogMessage(uint8_t level, uint32_t msgidx, char* buf, uint32_t max_size,
                                 uint32_t* tick, uint32_t* tv_sec, uint32_t* tv_nsec) {
    if (level >= LOG_LEVELS) {
        return 0;
    }
    uint64_t cursor = load_cursor(level);
    uint32_t offset = cursor_offset(cursor);
    uint32_t expected = cursor_count(cursor);
    if (offset == 0 && expected == 0) {
        return 0;
    }

    const uint8_t* ring = LogBuff[level];
    uint32_t pos = offset;
    uint32_t previous_length = 0;
    uint32_t newer_bytes = 0;  // ring bytes taken by the records newer than the current one
    LogTrailer t;
    for (;;) {
        pos = (pos - kTrailerSize - previous_length) & kLogMask;
        t = read_trailer(ring, pos);
        expected -= 1;
        if (t.id != expected) {
            return 0;
        }
        if (t.length > kLogRingSize || newer_bytes + t.length + kTrailerSize > kLogRingSize) {
            return 0;  // the record reaches back past what the ring still holds
        }
        if (t.id <= msgidx) {
            break;
        }
        newer_bytes += t.length + kTrailerSize;
        previous_length = t.length;
    }
    if (t.id != msgidx) {
        return 0;
    }

    if (tick != nullptr) {
        *tick = t.tick;
    }
    if (tv_sec != nullptr) {
        *tv_sec = t.tv_sec;
    }
    if (tv_nsec != nullptr) {
        *tv_nsec = t.tv_nsec;
    }
    uint32_t n = max_size < t.length ? max_size : t.length;
    if (buf != nullptr) {
        log_ring_copy_out(reinterpret_cast<uint8_t*>(buf), ring, (pos - t.length) & kLogMask, n);
    }
    return t.length;
}

// Restarts the numbering of every level; the ring bytes stay, the walk rejects them by id.
CM_EXTERN void ResetLogCount(void) {
    for (LogCursorWord& c : LogCursor) {
        __atomic_store_n(&c.word, int64_t{0}, __ATOMIC_RELAXED);
    }
}

}  // extern "C"

#ifdef CM_TEST_SEAM
// ---- Test build: the rings as they stand (test_hooks.h) --------------------------------------

uint64_t log_cursor_value(uint8_t level) {
    return level < LOG_LEVELS ? load_cursor(level) : 0;
}

const uint8_t* log_ring_bytes(uint8_t level) {
    return level < LOG_LEVELS ? LogBuff[level] : nullptr;
}
#endif  // CM_TEST_SEAM
