/* c_host.c - a C host built against an installed tree alone: it loads the module named on its
 * command line with dlopen, resolves the exports it uses by name with the header's types, runs
 * the module for a number of cycles, writes a message to the log and reads it back, stops it and
 * unloads it.
 *
 *   c_host MODULE.so CYCLES
 *
 * Prints "cycles N period P ms log 'TEXT'" and exits 0 when every call succeeded and the module
 * ran at least CYCLES cycles; otherwise one line on stderr and exit 1. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "control_module.h"

static void* resolve(void* module, const char* name) {
    void* p = dlsym(module, name);
    if (p == NULL) {
        fprintf(stderr, "c_host: %s: %s\n", name, dlerror());
        exit(1);
    }
    return p;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: c_host MODULE.so CYCLES\n");
        return 1;
    }
    long wanted = strtol(argv[2], NULL, 10);
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    int (*start)(int, char**) = (int (*)(int, char**))resolve(module, "startPLC");
    void (*stop)(void) = (void (*)(void))resolve(module, "stopPLC");
    int (*cycle_stats)(CycleStats*) = (int (*)(CycleStats*))resolve(module, "GetCycleStats");
    int (*log_message)(uint8_t, const char*, uint32_t) =
        (int (*)(uint8_t, const char*, uint32_t))resolve(module, "LogMessage");
    uint32_t (*log_count)(uint8_t) = (uint32_t(*)(uint8_t))resolve(module, "GetLogCount");
    uint32_t (*log_read)(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*) =
        (uint32_t(*)(uint8_t, uint32_t, char*, uint32_t, uint32_t*, uint32_t*, uint32_t*))resolve(
            module, "GetLogMessage");
    char** plc_id = (char**)resolve(module, "PLC_ID");

    static char id[] = "43484F5354"; /* "CHOST" */
    *plc_id = id;
    if (start(0, NULL) != 0) {
        stop();
        fprintf(stderr, "c_host: startPLC failed\n");
        return 1;
    }
    CycleStats stats;
    memset(&stats, 0, sizeof stats);
    /* At most a minute, however slow the machine. */
    for (int i = 0; i < 6000 && (long)stats.cycles < wanted; ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
        cycle_stats(&stats);
    }
    static const char text[] = "hello from a C host";
    const uint8_t level = 2;
    uint32_t before = log_count(level);
    int stored = log_message(level, text, (uint32_t)strlen(text));
    char back[64] = {0};
    uint32_t tick = 0, sec = 0, nsec = 0;
    uint32_t length =
        stored ? log_read(level, before, back, sizeof back - 1, &tick, &sec, &nsec) : 0;
    stop();
    cycle_stats(&stats);
    dlclose(module);
    if ((long)stats.cycles < wanted) {
        fprintf(stderr, "c_host: only %llu cycles\n", (unsigned long long)stats.cycles);
        return 1;
    }
    if (length != strlen(text) || strcmp(back, text) != 0) {
        fprintf(stderr, "c_host: log read back '%s' (%u bytes)\n", back, length);
        return 1;
    }
    printf("cycles %llu period %llu ms log '%s'\n", (unsigned long long)stats.cycles,
           (unsigned long long)(stats.period_ns / 1000000), back);
    return 0;
}
