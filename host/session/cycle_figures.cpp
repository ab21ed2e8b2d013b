// cycle_figures.cpp - the cycle monitor's figures as text, and --rt's start in SCHED_FIFO.
#include "session/cycle_figures.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

// Locks and faults in the loaded segments (code, data, zero-filled data) of the shared object
// that holds `address`: the cycle runs that code and keeps its state there, so its first cycles
// take no page fault for them. The segments are read from the object's own program headers,
// which its first loaded page holds after the ELF header. Empty, or why not.
std::string lock_image(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        return "the module's image was not found";
    }
    const auto* base = static_cast<const unsigned char*>(info.dli_fbase);
    const auto* elf = reinterpret_cast<const ElfW(Ehdr)*>(base);
    if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0) {
        return "the module's image has no ELF header";
    }
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(base + elf->e_phoff);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t lowest = UINTPTR_MAX;
    for (ElfW(Half) i = 0; i < elf->e_phnum; ++i) {
        if (headers[i].p_type == PT_LOAD) {
            lowest = std::min<uintptr_t>(lowest, headers[i].p_vaddr & ~(page - 1));
        }
    }
    // The object's addresses are its link-time ones moved by where its lowest segment landed.
    const uintptr_t bias = reinterpret_cast<uintptr_t>(base) - lowest;
    for (ElfW(Half) i = 0; i < elf->e_phnum; ++i) {
        const ElfW(Phdr)& ph = headers[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        const uintptr_t first = (bias + ph.p_vaddr) & ~(page - 1);
        const uintptr_t end = (bias + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
        if (mlock(reinterpret_cast<const void*>(first), end - first) != 0) {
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
