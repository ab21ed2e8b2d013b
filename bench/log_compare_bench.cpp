// log_compare_bench.cpp - the message log beside two references, measured in the same run.
//
// LogMessage of one 64-byte message on 1, 2, 4 and 8 threads, and the same append with the
// reservation the module made before (through AtomicCompareExchange64); the same preformatted
// 64-byte text logged through spdlog into its ring-buffer sink (ringbuffer_sink_mt, one logger
// shared by the threads); and a floor loop doing the least that such an append must do: one
// wall-clock read, a mutex around the 64-bit cursor update, and copies of the 64 bytes and a
// 20-byte trailer into a 16 KiB ring. The one-ring reference is the bound of the design: a
// compare-exchange and the copies into one shared ring, no clock read. Also GetLogMessage of the
// newest and of the oldest record that the ring still holds. Google Benchmark reports
// items_per_second, the messages of all threads per second of wall time; scripts/bench.sh derives
// ns per message from it. Asserts nothing.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "control_module.h"
#include "former_log_append.h"

namespace {

constexpr uint8_t kLevel = 2;      // the LOGGER block's default level
constexpr uint8_t kReadLevel = 3;  // filled once for the read benchmarks
constexpr uint32_t kLength = 64;
constexpr char kText[kLength + 1] =
    "cycle 000123: valve V12 closed, pressure 4.21 bar, flow 0.0 l/s.";
static_assert(sizeof kText == kLength + 1, "the benchmark message is 64 bytes");

// A 16 KiB ring holds this many records of 64 + 20 bytes; spdlog's ring gets as many entries.
constexpr size_t kRecordsPerRing = 16384 / (kLength + 20);

void BM_LogMessage(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(LogMessage(kLevel, kText, kLength));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same append with the reservation the module made before: through AtomicCompareExchange64.
void BM_LogMessage_Atomic64CS(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::former_log_append(kLevel, kText, kLength));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMessage_Atomic64CS)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger>& spd_logger() {
    static std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kRecordsPerRing));
    return logger;
}

void BM_Spdlog_Ringbuffer(benchmark::State& state) {
    spdlog::logger& logger = *spd_logger();
    const std::string_view text(kText, kLength);
    for (auto _ : state) {
        logger.info(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_Ringbuffer)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The floor: what any append of a stamped record to a shared ring costs at least.
struct FloorRing {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    uint64_t cursor = 0;  // count in the high half, offset in the low half
    uint8_t ring[16384];
} g_floor;

void floor_copy(uint32_t pos, const void* src, uint32_t n) {
    const uint32_t first = 16384 - pos < n ? 16384 - pos : n;
    std::memcpy(g_floor.ring + pos, src, first);
    std::memcpy(g_floor.ring, static_cast<const uint8_t*>(src) + first, n - first);
}

void floor_append(const char* text, uint32_t n) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t trailer[5] = {0, n, 0, static_cast<uint32_t>(now.tv_sec),
                           static_cast<uint32_t>(now.tv_nsec / 1000000 * 1000000)};
    pthread_mutex_lock(&g_floor.mu);
    const uint64_t c = g_floor.cursor;
    const uint32_t offset = static_cast<uint32_t>(c);
    const uint32_t count = static_cast<uint32_t>(c >> 32);
    g_floor.cursor = (static_cast<uint64_t>(count + 1) << 32) | ((offset + n + 20) & 0x3FFF);
    pthread_mutex_unlock(&g_floor.mu);
    trailer[0] = count;
    floor_copy(offset, text, n);
    floor_copy((offset + n) & 0x3FFF, trailer, sizeof trailer);
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        floor_append(kText, kLength);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The one-ring reference: the least that an append into one ring shared by every writer of a
// level can do, and the bound of LogMessage's design. One compare-exchange of a 64-bit cursor
// (count and offset, as the log's) reserves the record; then the 64 bytes and a 20-byte trailer
// are copied, the trailer's id last after a release fence, as a reader that walks the ring needs.
// No clock read and no tick: only what the shared ring itself costs. The cursor and the ring
// each start a cache line of their own, so that nothing else shares the cursor's line.
struct OneRing {
    alignas(64) int64_t cursor = 0;
    alignas(64) uint8_t ring[16384];
};
OneRing g_one_ring;

void one_ring_copy(uint32_t pos, const void* src, uint32_t n) {
    const uint32_t first = 16384 - pos < n ? 16384 - pos : n;
    std::memcpy(g_one_ring.ring + pos, src, first);
    std::memcpy(g_one_ring.ring, static_cast<const uint8_t*>(src) + first, n - first);
}

template <bool kStamped>
void one_ring_append(const char* text, uint32_t n) {
    uint32_t trailer[5] = {0, n, 0, 0, 0};
    if constexpr (kStamped) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        trailer[3] = static_cast<uint32_t>(now.tv_sec);
        trailer[4] = static_cast<uint32_t>(now.tv_nsec);
    }
    std::atomic_ref<int64_t> cursor(g_one_ring.cursor);
    int64_t seen = cursor.load(std::memory_order_relaxed);
    uint32_t offset = 0;
    for (;;) {
        offset = static_cast<uint32_t>(seen) & 0x3FFF;
        const uint32_t count = static_cast<uint32_t>(static_cast<uint64_t>(seen) >> 32);
        const int64_t next = static_cast<int64_t>((static_cast<uint64_t>(count + 1) << 32) |
                                                  ((offset + n + 20) & 0x3FFF));
        if (cursor.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            trailer[0] = count;
            break;
        }
    }
    const uint32_t trailer_pos = (offset + n) & 0x3FFF;
    one_ring_copy(offset, text, n);
    one_ring_copy((trailer_pos + 4) & 0x3FFF, trailer + 1, 16);
    std::atomic_thread_fence(std::memory_order_release);
    one_ring_copy(trailer_pos, trailer, 4);
}

void BM_OneRing(benchmark::State& state) {
    for (auto _ : state) {
        one_ring_append<false>(kText, kLength);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRing)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The same with the one wall-clock read that a record's stamp needs, before the reservation as
// LogMessage takes it: what the clock adds to the ring's own cost.
void BM_OneRing_Clock(benchmark::State& state) {
    for (auto _ : state) {
        one_ring_append<true>(kText, kLength);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRing_Clock)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Fills the read level with as many 64-byte records as its ring holds, plus a few.
void fill_read_level() {
    static bool filled = false;
    if (!filled) {
        for (size_t i = 0; i < kRecordsPerRing + 8; ++i) {
            LogMessage(kReadLevel, kText, kLength);
        }
        filled = true;
    }
}

void read_bench(benchmark::State& state, uint32_t id) {
    char buf[kLength];
    uint32_t tick = 0, sec = 0, nsec = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            GetLogMessage(kReadLevel, id, buf, sizeof buf, &tick, &sec, &nsec));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetLogMessage_Newest(benchmark::State& state) {
    fill_read_level();
    read_bench(state, GetLogCount(kReadLevel) - 1);
}
BENCHMARK(BM_GetLogMessage_Newest);

// The oldest record still held: the walk back crosses the whole ring.
void BM_GetLogMessage_Oldest(benchmark::State& state) {
    fill_read_level();
    const uint32_t count = GetLogCount(kReadLevel);
    char buf[kLength];
    uint32_t oldest = count - 1;
    while (oldest > 0 && GetLogMessage(kReadLevel, oldest - 1, buf, sizeof buf, nullptr, nullptr,
                                       nullptr) == kLength) {
        --oldest;
    }
    state.counters["records_walked"] = static_cast<double>(count - oldest);
    read_bench(state, oldest);
}
BENCHMARK(BM_GetLogMessage_Oldest);

}  // namespace

BENCHMARK_MAIN();
