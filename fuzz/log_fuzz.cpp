// log_fuzz.cpp - the message log under arbitrary call sequences.
//
// Input: calls until the input ends, each an operation byte (taken modulo 5) and its arguments:
//   0 LogMessage     level byte, length, one byte that seeds the message text
//   1 GetLogMessage  level byte, id selector, capacity, one byte of null-pointer bits
//                    (bit 0 destination, bit 1 tick, bit 2 seconds, bit 3 nanoseconds)
//   2 ResetLogCount
//   3 GetLogCount    level byte
//   4 time           2 bytes of milliseconds added to the clock, 4 bytes stored in __tick
// A length or capacity is a selector byte s and then: s % 4 == 0 one byte, 1 two bytes, 2 four
// bytes (any 32-bit value), 3 one of the boundaries below. An id selector byte b with its top
// bit set is followed by a 32-bit id; otherwise the id is count - (b & 0x7F), so 0 asks for the
// next number, 1 for the newest message, and so on back past what the ring holds.
//
// A model keeps every message of each level that the ring can still hold: a message is
// delivered exactly when all the bytes from its record to the newest one fit the 16384-byte
// ring. Checked: each result, the count, the delivered bytes, tick and stamp; that nothing is
// written past the copied bytes or when nothing is delivered; and, by the sanitizers, that the
// log reads no more of a message than its length (the text buffer is exactly that long) and
// writes no more than the capacity (the destination is exactly that long).
#include <algorithm>
#include <deque>

#include "fuzz_entries.h"
#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kBoundaries[] = {0,     1,     20,    LOG_MAX_MESSAGE - 20, LOG_MAX_MESSAGE,
                                    16364, 16384, 65536, 0x80000000u,          0xFFFFFFFFu};
constexpr uint32_t kRecordOverhead = 20;
constexpr uint8_t kCanary = 0xCD;
constexpr uint32_t kCanaryWord = 0xDEADBEEF;
constexpr char kTooBig[] = "Logging error : message too big";

struct Record {
    uint32_t id;
    Bytes text;
    uint32_t tick;
    uint32_t sec;
    uint32_t nsec;
};

// What one level must hold: its count, and the records still within the ring.
struct Level {
    uint32_t count = 0;
    std::deque<Record> records;
    uint64_t bytes = 0;  // ring bytes of the records held, trailers included

    void append(Bytes text, uint32_t tick) {
        const int64_t ms = fuzz::clock_ms();
        bytes += text.size() + kRecordOverhead;
        records.push_back(Record{count, std::move(text), tick, static_cast<uint32_t>(ms / 1000),
                                 static_cast<uint32_t>(ms % 1000) * 1000000u});
        ++count;
        while (bytes > LOG_BUFFER_SIZE) {
            bytes -= records.front().text.size() + kRecordOverhead;
            records.pop_front();
        }
    }
    const Record* find(uint32_t id) const {
        for (const Record& r : records) {
            if (r.id == id) {
                return &r;
            }
        }
        return nullptr;
    }
};

struct Model {
    Level levels[LOG_LEVELS];
};

uint32_t read_size(fuzz::ByteReader& in) {
    const uint8_t s = in.u8();
    switch (s % 4) {
        case 0:
            return in.u8();
        case 1:
            return in.u16();
        case 2:
            return in.u32();
        default:
            return kBoundaries[(s / 4) % (sizeof kBoundaries / sizeof kBoundaries[0])];
    }
}

void log_message(fuzz::ByteReader& in, Model& m) {
    const uint8_t level = in.u8();
    const uint32_t length = read_size(in);
    const uint8_t seed = in.u8();
    // The module may read exactly `length` bytes of a message it stores, and none of one it
    // refuses.
    const bool fits = length <= LOG_MAX_MESSAGE;
    const size_t readable = fits ? length : 0;
    auto* text = static_cast<uint8_t*>(std::malloc(readable));
    for (size_t i = 0; i < readable; ++i) {
        text[i] = static_cast<uint8_t>(seed + 31 * i);
    }
    const int stored = LogMessage(level, reinterpret_cast<const char*>(text), length);
    const bool known = level < LOG_LEVELS;
    FUZZ_CHECK(stored == (known && fits ? 1 : 0), "LogMessage(level %u, length %u) returned %d",
               level, length, stored);
    if (known && fits) {
        m.levels[level].append(Bytes(text, text + readable), __tick);
    } else if (known) {
        m.levels[0].append(Bytes(kTooBig, kTooBig + sizeof kTooBig), __tick);
    }
    std::free(text);
}

void get_log_message(fuzz::ByteReader& in, const Model& m) {
    const uint8_t level = in.u8();
    const uint8_t b = in.u8();
    const uint32_t count = level < LOG_LEVELS ? m.levels[level].count : 0;
    const uint32_t id = (b & 0x80) != 0 ? in.u32() : count - (b & 0x7Fu);
    const uint32_t capacity = read_size(in);
    const uint8_t nulls = in.u8();

    // Exactly `capacity` bytes, or the ring's size when larger: no message is longer.
    const size_t room = capacity < LOG_BUFFER_SIZE ? capacity : LOG_BUFFER_SIZE;
    auto* dst = static_cast<uint8_t*>(std::malloc(room));
    std::memset(dst, kCanary, room);
    uint32_t tick = kCanaryWord, sec = kCanaryWord, nsec = kCanaryWord;
    const uint32_t got = GetLogMessage(
        level, id, (nulls & 1) ? nullptr : reinterpret_cast<char*>(dst), capacity,
        (nulls & 2) ? nullptr : &tick, (nulls & 4) ? nullptr : &sec, (nulls & 8) ? nullptr : &nsec);

    const Record* r = level < LOG_LEVELS ? m.levels[level].find(id) : nullptr;
    const size_t copied = r == nullptr || (nulls & 1) ? 0 : std::min<size_t>(room, r->text.size());
    if (r == nullptr) {
        FUZZ_CHECK(got == 0 && tick == kCanaryWord && sec == kCanaryWord && nsec == kCanaryWord,
                   "level %u id %u (count %u) is not available: returned %u, tick %08x", level, id,
                   count, got, tick);
    } else {
        FUZZ_CHECK(got == r->text.size(), "level %u id %u: length %zu, returned %u", level, id,
                   r->text.size(), got);
        FUZZ_CHECK((nulls & 2) || tick == r->tick, "id %u: tick %u, got %u", id, r->tick, tick);
        FUZZ_CHECK((nulls & 4) || sec == r->sec, "id %u: seconds %u, got %u", id, r->sec, sec);
        FUZZ_CHECK((nulls & 8) || nsec == r->nsec, "id %u: nanoseconds %u, got %u", id, r->nsec,
                   nsec);
        FUZZ_CHECK(std::equal(dst, dst + copied, r->text.begin()),
                   "level %u id %u: the %zu bytes copied differ from the message", level, id,
                   copied);
    }
    for (size_t i = copied; i < room; ++i) {
        FUZZ_CHECK(dst[i] == kCanary, "level %u id %u capacity %u: byte %zu written, %zu copied",
                   level, id, capacity, i, copied);
    }
    std::free(dst);
}

}  // namespace

int log_fuzz_one(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        fuzz::install_fake_platform();
        return true;
    }();
    (void)ready;
    // A known ring, so an input does the same whatever ran before it.
    ResetLogCount();
    for (uint8_t level = 0; level < LOG_LEVELS; ++level) {
        std::memset(const_cast<uint8_t*>(log_ring_bytes(level)), 0, LOG_BUFFER_SIZE);
    }
    __tick = 0;

    Model m;
    fuzz::ByteReader in(data, size);
    while (!in.empty()) {
        switch (in.u8() % 5) {
            case 0:
                log_message(in, m);
                break;
            case 1:
                get_log_message(in, m);
                break;
            case 2:
                ResetLogCount();
                for (Level& l : m.levels) {
                    l = Level{};
                }
                break;
            case 3: {
                const uint8_t level = in.u8();
                const uint32_t expected = level < LOG_LEVELS ? m.levels[level].count : 0;
                FUZZ_CHECK(GetLogCount(level) == expected, "GetLogCount(%u): expected %u, got %u",
                           level, expected, GetLogCount(level));
                break;
            }
            default:
                fuzz::clock_ms() += in.u16();
                __tick = in.u32();
                break;
        }
    }
    return 0;
}

#ifndef METRONOME_FUZZ_ENTRY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return log_fuzz_one(data, size);
}
#endif
