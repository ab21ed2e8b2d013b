// cycle_figures.cpp - the cycle monitor's figures as text, and --rt's start in SCHED_FIFO.
#include "session/cycle_figures.h"

#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace host {

namespace {

// A duration of the cycle monitor in microseconds with one decimal.
std::string micros(uint64_t ns) {
    return fmt::format("{:.1f}", static_cast<double>(ns) / 1000.0);
}

// "last/mean/max us", the monitor's three figures of one measure side by side.
std::string triple(uint64_t last, uint64_t mean, uint64_t max) {
    return micros(last) + "/" + micros(mean) + "/" + micros(max) + " us";
}

// The period as people write it: whole milliseconds when it is one, else microseconds.
std::string period_text(uint64_t ns) {
    if (ns == 0) {
        return "-";
    }
    if (ns % 1000000 == 0) {
        return fmt::format("{} ms", ns / 1000000);
    }
    return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
}

// Bucket b's range: below 1 us, then 2^(b-1) to 2^b us, the last one open.
std::string bucket_range(size_t b) {
    if (b == 0) {
        return "< 1 us";
    }
    if (b == CM_LATENESS_BUCKETS - 1) {
        return fmt::format(">= {} us", uint64_t{1} << (b - 1));
    }
    return fmt::format("{}-{} us", uint64_t{1} << (b - 1), uint64_t{1} << b);
}

// The loaded segments of the object that holds `address`, for dl_iterate_phdr.
struct ImageSearch {
    uintptr_t address = 0;
    std::vector<std::pair<uintptr_t, size_t>> segments;  // page-aligned start, length
};

int find_image(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ImageSearch*>(data);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::pair<uintptr_t, size_t>> segments;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = start + ph.p_memsz;
        holds = holds || (search->address >= start && search->address < end);
        const uintptr_t first = start & ~(page - 1);
        const uintptr_t last = (end + page - 1) & ~(page - 1);
        segments.emplace_back(first, last - first);
    }
    if (!holds) {
        return 0;
    }
    search->segments = std::move(segments);
    return 1;
}

// Locks and faults in the loaded segments (code, data, zero-filled data) of the object that
// holds `address`: the cycle runs that code and keeps its state there, so its first cycles
// take no page fault for them. Empty, or why not.
std::string lock_image(const void* address) {
    ImageSearch search;
    search.address = reinterpret_cast<uintptr_t>(address);
    if (dl_iterate_phdr(find_image, &search) == 0) {
        return "the module's image was not found";
    }
    for (const auto& [start, length] : search.segments) {
        if (mlock(reinterpret_cast<const void*>(start), length) != 0) {
            return fmt::format("the module's image not locked ({})", std::strerror(errno));
        }
    }
    return {};
}

}  // namespace

std::string cycle_figures(const CycleStats& s) {
    return fmt::format(
        "period {}, {} cycles, {} overruns, lateness last/mean/max {}, exec last/mean/max {}",
        period_text(s.period_ns), s.cycles, s.overruns,
        triple(s.lateness_last_ns, s.lateness_mean_ns, s.lateness_max_ns),
        triple(s.exec_last_ns, s.exec_mean_ns, s.exec_max_ns));
}

std::vector<std::string> lateness_histogram(const CycleStats& s) {
    std::vector<std::string> out;
    out.push_back(fmt::format("lateness of {} cycles measured:", s.measured));
    for (size_t b = 0; b < CM_LATENESS_BUCKETS; ++b) {
        const uint64_t n = s.lateness_histogram[b];
        if (n == 0) {
            continue;
        }
        const double share =
            s.measured > 0 ? 100.0 * static_cast<double>(n) / static_cast<double>(s.measured) : 0.0;
        out.push_back(fmt::format("  {:>16}  {:>10}  {:5.1f} %", bucket_range(b), n, share));
    }
    return out;
}

RealtimeStart begin_realtime_start(int priority, const void* module_code) {
    RealtimeStart rt;
    std::string refused;
    // Locked as pages are first touched, where the kernel can (MCL_ONFAULT): what no thread
    // ever touches (most of every stack, the libraries' unused pages) is neither resident nor
    // locked. Where it cannot, every mapped page is faulted in and locked now and each new
    // mapping as it is made, which the bounded stacks keep small.
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
        rt.locked = true;
        rt.on_fault = true;
    } else if (errno == EINVAL && mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
        rt.locked = true;
    } else {
        refused = fmt::format("memory not locked ({})", std::strerror(errno));
    }
    if (rt.locked) {
        // What the cycle needs, in before it runs.
        if (std::string why = lock_image(module_code); !why.empty()) {
            refused = why;
        }
        // Each malloc arena beyond the first reserves 64 MB of address space, which a process
        // that locks its memory has counted against its lock limit whole: the host's threads
        // share the main one (they allocate for requests and snapshots, never on the cycle).
        mallopt(M_ARENA_MAX, 1);
    }
    pthread_getschedparam(pthread_self(), &rt.policy, &rt.saved);
    sched_param fifo{};
    fifo.sched_priority = priority;
    if (int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo); e == 0) {
        rt.fifo = true;
    } else {
        refused += fmt::format("{}the cycle thread runs SCHED_OTHER, not SCHED_FIFO {} ({})",
                               refused.empty() ? "" : "; ", priority, std::strerror(e));
    }
    if (!refused.empty()) {
        rt.refused = "--rt: " + refused;
    }
    return rt;
}

void end_realtime_start(const RealtimeStart& rt) {
    if (rt.fifo) {
        pthread_setschedparam(pthread_self(), rt.policy, &rt.saved);
    }
}

}  // namespace host
