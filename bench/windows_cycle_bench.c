/* windows_cycle_bench.c - how punctually a control module cycles on a Windows machine, seen
 * from the host and counted by the module.
 *
 *   bench_windows_cycle <module.dll> [--period-ms N] [--seconds S] [--keep-timer-resolution]
 *
 * Runs the module with an N ms cycle (default 1) for S seconds (default 10), stamping the start
 * of every cycle from this process by busy-polling __tick with the performance counter, and
 * prints the intervals, the lateness (interval less one period), the periods that passed without
 * a cycle (overruns), and the module's own count of cycles, overruns, lateness and execution
 * time (GetCycleStats). --keep-timer-resolution asks Windows to honour the process's timer
 * resolution even while its windows are hidden or minimised. The poll keeps one processor busy.
 * Timings under an emulator say nothing about Windows; the suite runs it for a second only to
 * see that it works. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "control_module.h"

typedef int(CM_CALL* start_fn)(int argc, char** argv);
typedef void(CM_CALL* stop_fn)(void);
typedef int(CM_CALL* cycle_stats_fn)(CycleStats* out);

static void* symbol(HMODULE dll, const char* name) {
    FARPROC p = GetProcAddress(dll, name);
    void* q = NULL;
    memcpy(&q, &p, sizeof q);
    if (q == NULL) {
        printf("measure: the module exports no %s\n", name);
    }
    return q;
}

static double seconds_now(void) {
    static double frequency = 0.0;
    LARGE_INTEGER t;
    if (frequency == 0.0) {
        QueryPerformanceFrequency(&t);
        frequency = (double)t.QuadPart;
    }
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / frequency;
}

/* SetProcessInformation(ProcessPowerThrottling, IGNORE_TIMER_RESOLUTION not throttled): the
 * process's timer resolution stays in force while it has no visible window. Resolved by name,
 * since Windows before 8 has no such call and a refusal means "nothing to keep". */
static int keep_timer_resolution(void) {
    typedef BOOL(WINAPI * set_info_fn)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    FARPROC p = GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetProcessInformation");
    set_info_fn set_info = NULL;
    memcpy(&set_info, &p, sizeof set_info);
    PROCESS_POWER_THROTTLING_STATE state;
    memset(&state, 0, sizeof state);
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0; /* not throttled: the resolution asked for stays in force */
    return set_info != NULL &&
           set_info(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

static int __cdecl compare_doubles(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

static double percentile(const double* sorted, int n, double p) {
    int i = (int)(p * (n - 1) + 0.5);
    return sorted[i < 0 ? 0 : i >= n ? n - 1 : i];
}

/* The module's own count of the run (GetCycleStats): every period is counted, as a cycle or as
 * an overrun, and lateness is measured from each expiry's due time. */
static void print_module_figures(cycle_stats_fn get) {
    CycleStats s;
    if (get(&s) != 0) {
        printf("measure: the module keeps no cycle figures\n");
        return;
    }
    printf(
        "measure: the module counted %.0f cycles and %.0f overruns; lateness mean %.3f max "
        "%.3f ms, execution mean %.3f max %.3f ms\n",
        (double)s.cycles, (double)s.overruns, (double)s.lateness_mean_ns / 1e6,
        (double)s.lateness_max_ns / 1e6, (double)s.exec_mean_ns / 1e6, (double)s.exec_max_ns / 1e6);
}

/* Busy-polls the tick for `seconds`: each change is the start of a cycle, stamped here. Gives
 * the number of stamps. */
static int stamp_cycles(const volatile uint32_t* tick, double seconds, double* stamps,
                        int capacity) {
    uint32_t last = *tick;
    int n = 0;
    const double end = seconds_now() + seconds;
    for (double now = seconds_now(); now < end && n < capacity; now = seconds_now()) {
        uint32_t t = *tick;
        if (t != last) {
            stamps[n++] = now;
            last = t;
        } else {
            YieldProcessor();
        }
    }
    return n;
}

/* Per cycle: its interval from the previous one, and its lateness, the interval less one period
 * (negative when it made up for a late predecessor). An interval of one and a half periods or
 * more means periods passed without a cycle: the auto-reset timer keeps no count of the expiries
 * it signalled while the cycle ran, so __tick does not show them. */
static void print_host_figures(const double* stamps, int n, unsigned period_ms, unsigned seconds,
                               double* scratch) {
    const double period = period_ms / 1000.0;
    long overruns = 0, missed = 0;
    for (int i = 1; i < n; ++i) {
        const double interval = stamps[i] - stamps[i - 1];
        const long periods = (long)(interval / period + 0.5);
        if (periods >= 2) {
            ++overruns;
            missed += periods - 1;
        }
        scratch[i - 1] = interval;
    }
    qsort(scratch, (size_t)(n - 1), sizeof(double), compare_doubles);
    const double span = stamps[n - 1] - stamps[0];
    const double median = percentile(scratch, n - 1, 0.5), p99 = percentile(scratch, n - 1, 0.99);
    printf("measure: %u ms period, %u s: %d cycles, mean period %.3f ms (%.1f cycles/s)\n",
           period_ms, seconds, n, span / (n - 1) * 1e3, (n - 1) / span);
    printf("measure: interval ms: min %.3f median %.3f p99 %.3f max %.3f\n", scratch[0] * 1e3,
           median * 1e3, p99 * 1e3, scratch[n - 2] * 1e3);
    printf("measure: lateness ms: median %.3f p99 %.3f max %.3f\n", (median - period) * 1e3,
           (p99 - period) * 1e3, (scratch[n - 2] - period) * 1e3);
    printf("measure: overruns: %ld, %ld periods passed without a cycle\n", overruns, missed);
}

static int usage(void) {
    printf(
        "usage: bench_windows_cycle <module.dll> [--period-ms N] [--seconds S] "
        "[--keep-timer-resolution]\n");
    return 2;
}

int main(int argc, char** argv) {
    unsigned period_ms = 1, seconds = 10;
    int keep = 0;
    if (argc < 2) {
        return usage();
    }
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--period-ms") == 0 && i + 1 < argc) {
            period_ms = (unsigned)atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = (unsigned)atoi(argv[++i]);
        } else if (strcmp(argv[i], "--keep-timer-resolution") == 0) {
            keep = 1;
        } else {
            return usage();
        }
    }
    if (period_ms == 0 || seconds == 0) {
        return usage();
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    if (keep) {
        printf("measure: %s\n", keep_timer_resolution()
                                    ? "timer resolution kept while hidden"
                                    : "SetProcessInformation(ProcessPowerThrottling) refused");
    }

    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        printf("measure: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    start_fn start = (start_fn)symbol(dll, "startPLC");
    stop_fn stop = (stop_fn)symbol(dll, "stopPLC");
    cycle_stats_fn stats = (cycle_stats_fn)symbol(dll, "GetCycleStats");
    uint64_t* ticktime = (uint64_t*)symbol(dll, "common_ticktime__");
    const volatile uint32_t* tick = (const volatile uint32_t*)symbol(dll, "__tick");
    const int capacity = (int)(seconds * 1000.0 / period_ms) * 2 + 16;
    double* stamps = (double*)malloc(sizeof(double) * (size_t)capacity);
    double* scratch = (double*)malloc(sizeof(double) * (size_t)capacity);
    if (start == NULL || stop == NULL || stats == NULL || ticktime == NULL || tick == NULL ||
        stamps == NULL || scratch == NULL) {
        FreeLibrary(dll);
        return 1;
    }

    *ticktime = (uint64_t)period_ms * 1000000ULL;
    if (start(0, NULL) != 0) {
        printf("measure: startPLC failed\n");
        stop(); /* closes what the failed start created */
        FreeLibrary(dll);
        return 1;
    }
    const int n = stamp_cycles(tick, seconds, stamps, capacity);
    stop();
    int status = 0;
    if (n < 3) {
        printf("measure: only %d cycles seen in %u s\n", n, seconds);
        status = 1;
    } else {
        print_host_figures(stamps, n, period_ms, seconds, scratch);
        print_module_figures(stats);
    }
    FreeLibrary(dll);
    free(stamps);
    free(scratch);
    return status;
}
