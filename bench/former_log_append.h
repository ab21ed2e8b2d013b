// former_log_append.h - the message log's append as the module made it before its reservation
// became a hardware compare-exchange: LogMessage's steps, the cursor reserved through the
// exported AtomicCompareExchange64 (a compare-exchange under the Atomic64CS lock), into a ring
// of the harness's own. The log benchmarks run it beside LogMessage, in the same process, so
// that before and after are measured alike.
#ifndef METRONOME_BENCH_FORMER_LOG_APPEND_H
#define METRONOME_BENCH_FORMER_LOG_APPEND_H

#include <cstdint>
#include <cstring>

#include "control_module.h"

namespace bench {

struct alignas(8) FormerLogRing {
    int64_t cursor = 0;
    uint8_t ring[LOG_BUFFER_SIZE];
};
inline FormerLogRing g_former_log;

inline void former_log_copy(uint32_t pos, const void* src, uint32_t n) {
    const uint32_t first = LOG_BUFFER_SIZE - pos < n ? LOG_BUFFER_SIZE - pos : n;
    std::memcpy(g_former_log.ring + pos, src, first);
    std::memcpy(g_former_log.ring, static_cast<const uint8_t*>(src) + first, n - first);
}

inline int former_log_append(uint8_t, const char* text, uint32_t n) {
    TimeValue stamp;
    PLC_GetTime(&stamp);
    uint32_t trailer[5] = {0, n, 0, static_cast<uint32_t>(stamp.tv_sec),
                           static_cast<uint32_t>(stamp.tv_nsec)};
    constexpr uint32_t kMask = LOG_BUFFER_SIZE - 1;
    int64_t seen = __atomic_load_n(&g_former_log.cursor, __ATOMIC_RELAXED);
    uint32_t offset = 0;
    for (;;) {
        offset = static_cast<uint32_t>(seen) & kMask;
        const uint32_t count = static_cast<uint32_t>(static_cast<uint64_t>(seen) >> 32);
        const int64_t next = static_cast<int64_t>((static_cast<uint64_t>(count + 1) << 32) |
                                                  ((offset + n + 20) & kMask));
        const int64_t previous = AtomicCompareExchange64(&g_former_log.cursor, seen, next);
        if (previous == seen) {
            trailer[0] = count;
            break;
        }
        seen = previous;
    }
    former_log_copy(offset, text, n);
    former_log_copy((offset + n) & kMask, trailer, sizeof trailer);
    return 1;
}

}  // namespace bench

#endif  // METRONOME_BENCH_FORMER_LOG_APPEND_H
