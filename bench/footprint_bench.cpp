// footprint_bench.cpp - heap allocations of the carried module while it runs.
//
// Runs libcontrol_module with a 1 ms period, the debugger tracing all of its rows and a host
// thread collecting every snapshot, and counts every allocation of the process (heap_counter.c)
// over N cycles from cycle 5 on; the retain file is saved once a second meanwhile, as in
// production. Prints JSON: cycles, allocations, bytes, and for the first allocations their size
// and call stack (object and nearest exported symbol of each frame). Asserts nothing.
//
//   bench_footprint [--policy fifo|other] [--priority P] [--cycles N]
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "bench_support.h"
#include "control_module.h"
#include "heap_counter.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_snapshots{0};

// The host's debug thread: collects each snapshot and gives it back at once.
void debug_host() {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    while (!g_stop.load(std::memory_order_acquire)) {
        if (GetDebugData(&tick, &size, &buffer) != 0) {
            break;
        }
        g_snapshots.fetch_add(1, std::memory_order_relaxed);
        FreeDebugData();
    }
}

uint32_t tick_now() {
    return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
}

void wait_for_tick(uint32_t target, int64_t deadline) {
    const timespec nap{0, 1000000};
    while (tick_now() < target && bench::mono_ns() < deadline) {
        nanosleep(&nap, nullptr);
    }
}

// "object!symbol+offset" of one code address, from the dynamic symbol tables.
std::string where(void* pc) {
    Dl_info info{};
    if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) {
        return "?";
    }
    const char* obj = std::strrchr(info.dli_fname, '/');
    obj = obj ? obj + 1 : info.dli_fname;
    char buf[512];
    if (info.dli_sname != nullptr) {
        std::snprintf(buf, sizeof buf, "%s!%s+0x%lx", obj, info.dli_sname,
                      static_cast<unsigned long>(static_cast<char*>(pc) -
                                                 static_cast<char*>(info.dli_saddr)));
    } else {
        std::snprintf(buf, sizeof buf, "%s+0x%lx", obj,
                      static_cast<unsigned long>(static_cast<char*>(pc) -
                                                 static_cast<char*>(info.dli_fbase)));
    }
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string policy = "fifo";
    int priority = 80;
    uint32_t cycles = 10000;
    bench::parse_options(argc, argv, policy, priority, {{"--cycles", &cycles}});
    const std::string got = bench::use_policy(policy, priority);

    common_ticktime__ = 1000000;
    if (startPLC(0, nullptr) != 0) {
        std::fprintf(stderr, "bench_footprint: startPLC failed\n");
        return 1;
    }
    suspendDebug(0);
    ResetDebugVariables();
    static uint32_t rows = 0;
    __for_each_variable_do([](const VarDescriptor*) { ++rows; });
    for (uint32_t row = 0; row < rows; ++row) {
        RegisterDebugVariable(row, nullptr);
    }
    resumeDebug();
    std::thread host(debug_host);

    const int64_t deadline =
        bench::mono_ns() + 4 * static_cast<int64_t>(cycles) * 1000000LL + 5000000000LL;
    wait_for_tick(5, deadline);
    const uint32_t first = tick_now();
    const uint64_t snapshots_before = g_snapshots.load();
    heap_counter_open();
    wait_for_tick(first + cycles, deadline);
    heap_counter_close();
    const uint32_t last = tick_now();
    const uint64_t snapshots = g_snapshots.load() - snapshots_before;

    g_stop.store(true, std::memory_order_release);
    stopPLC();  // wakes the debug thread
    host.join();

    const uint64_t allocations = heap_counter_allocations();
    bench::Json js(stdout);
    js.str("policy", got);
    js.num("cycles", static_cast<double>(last - first));
    js.num("rows_traced", rows);
    js.num("snapshots", static_cast<double>(snapshots));
    js.num("allocations", static_cast<double>(allocations));
    js.num("bytes", static_cast<double>(heap_counter_bytes()));
    // Allocations grouped by size and the first frame outside the allocator and the C library.
    std::map<std::string, int> sites;
    const HeapRecord* rec = heap_counter_records();
    const uint64_t kept = allocations < HEAP_COUNTER_RECORDS ? allocations : HEAP_COUNTER_RECORDS;
    for (uint64_t i = 0; i < kept; ++i) {
        std::string stack;
        for (int f = 0; f < rec[i].depth && f < 4; ++f) {
            stack += (f ? " < " : "") + where(rec[i].frames[f]);
        }
        sites[std::to_string(rec[i].size) + " bytes: " + stack] += 1;
    }
    js.open("sites");
    for (const auto& [site, n] : sites) {
        js.num(site.c_str(), n);
    }
    js.close();
    return 0;
}
