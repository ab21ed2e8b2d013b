/* winhost.c - a model Windows host of a control module, to copy into a host of one's own.
 *
 *   winhost [module.dll]     (default: control_module.dll, beside the program)
 *
 * One life of the module: load it, find the carried application's BUTTON and LAMP in the row
 * list beside it, start it, press BUTTON (forced TRUE, then FALSE) while LAMP is traced through
 * 30 snapshots, write a message to the log and read it back, stop it (the final cycle saves the
 * retained values) and unload it. Every step prints one line; the exit status is 0 when each call
 * succeeded.
 *
 * Built two ways from this one file, with the public header alone:
 *   - through LoadLibraryA (the default): every export is resolved by name with GetProcAddress
 *     into a pointer typed with CM_CALL, the module's calling convention (cdecl), which the
 *     host's own default (stdcall under MSVC /Gz) must not replace;
 *   - through the import library (-DWINHOST_IMPORT_LIBRARY, linking libcontrol_module.dll.a or
 *     an MSVC control_module.lib made from control_module.def): the header's declarations are
 *     called directly and the DLL is loaded with the program.
 * Rules kept here: stopPLC before the DLL is unloaded, and after a failed startPLC too; one
 * thread collects snapshots and gives each back with FreeDebugData. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "control_module.h"

/* The application's two BOOL rows this host uses, by their names in the row list. */
#define FORCED_ROW "BUTTON"
#define WATCHED_ROW "LAMP"

#ifdef WINHOST_IMPORT_LIBRARY
#define CM(name) name
#define CM_DATA(name) name
static int bind_module(const char* path) {
    (void)path; /* the loader bound every name when it started the program */
    return 1;
}
static void unbind_module(void) {}
#else
/* The exports this host uses, each typed as the header declares it. */
static struct {
    int(CM_CALL* startPLC)(int argc, char** argv);
    void(CM_CALL* stopPLC)(void);
    int(CM_CALL* suspendDebug)(int disable);
    void(CM_CALL* resumeDebug)(void);
    void(CM_CALL* ResetDebugVariables)(void);
    void(CM_CALL* RegisterDebugVariable)(uint32_t idx, void* force);
    int(CM_CALL* GetDebugData)(uint32_t* tick, uint32_t* size, void** buffer);
    int(CM_CALL* FreeDebugData)(void);
    int(CM_CALL* LogMessage)(uint8_t level, const char* buf, uint32_t size);
    uint32_t(CM_CALL* GetLogCount)(uint8_t level);
    uint32_t(CM_CALL* GetLogMessage)(uint8_t level, uint32_t msgidx, char* buf, uint32_t max_size,
                                     uint32_t* tick, uint32_t* tv_sec, uint32_t* tv_nsec);
    int(CM_CALL* GetCycleStats)(CycleStats* out);
    uint64_t* common_ticktime__;
} cm;
static HMODULE dll;
#define CM(name) (cm.name)
#define CM_DATA(name) (*cm.name)

/* Stores the address of export `name` in *slot; 0 (and says so) when the DLL has no such name. */
static int resolve(const char* name, void* slot) {
    FARPROC p = GetProcAddress(dll, name);
    memcpy(slot, &p, sizeof p);
    if (p == NULL) {
        printf("winhost: the module exports no %s\n", name);
    }
    return p != NULL;
}

#define RESOLVE(name) resolve(#name, &cm.name)
static int bind_module(const char* path) {
    dll = LoadLibraryA(path);
    if (dll == NULL) {
        printf("winhost: cannot load %s (error %lu)\n", path, GetLastError());
        return 0;
    }
    if (RESOLVE(startPLC) && RESOLVE(stopPLC) && RESOLVE(suspendDebug) && RESOLVE(resumeDebug) &&
        RESOLVE(ResetDebugVariables) && RESOLVE(RegisterDebugVariable) && RESOLVE(GetDebugData) &&
        RESOLVE(FreeDebugData) && RESOLVE(LogMessage) && RESOLVE(GetLogCount) &&
        RESOLVE(GetLogMessage) && RESOLVE(GetCycleStats) && RESOLVE(common_ticktime__)) {
        return 1;
    }
    FreeLibrary(dll);
    return 0;
}
/* Only after stopPLC: until then the cycle thread runs code of the DLL. */
static void unbind_module(void) {
    FreeLibrary(dll);
}
#endif

/* A row of <module>.rows.tsv, the row list installed beside the module: its number (the
 * variable's identity towards the module) and its type code; -1 when the list has no `path`. */
static int find_row(const char* module, const char* path, uint32_t* type_code) {
    char name[MAX_PATH + 16], line[512], row_path[256];
    int row = -1, found = -1;
    snprintf(name, sizeof name, "%s.rows.tsv", module);
    FILE* f = fopen(name, "r");
    if (f == NULL) {
        printf("winhost: no row list %s\n", name);
        return -1;
    }
    while (found < 0 && fgets(line, sizeof line, f) != NULL) { /* row path iec_type code retained */
        if (sscanf(line, "%d\t%255[^\t]\t%*[^\t]\t%u", &row, row_path, type_code) == 3 &&
            strcmp(row_path, path) == 0) {
            found = row;
        }
    }
    fclose(f);
    if (found < 0) {
        printf("winhost: %s has no row %s\n", name, path);
    }
    return found;
}

/* Sets the forced value of row `row` (and traces it), holding the debug section meanwhile. */
static void force(int row, IEC_BOOL value) {
    static IEC_BOOL forced_value; /* the module copies it at once; static all the same */
    forced_value = value;
    CM(suspendDebug)(0);
    CM(RegisterDebugVariable)((uint32_t)row, &forced_value);
    CM(resumeDebug)();
}

/* Presses the button: row `forced` forced TRUE for 5 snapshots, then FALSE, while row `watched`
 * is traced, through 30 snapshots; prints each change of the two. A snapshot holds the traced
 * values in row order, each cm_snapshot_entry_size bytes long (one for a BOOL). */
static int trace(int forced, int watched) {
    CM(suspendDebug)(0);
    CM(ResetDebugVariables)();
    CM(RegisterDebugVariable)((uint32_t)watched, NULL);
    CM(resumeDebug)();
    force(forced, 1);
    const int watched_first = watched < forced;
    int last = -1;
    for (int i = 0; i < 30; ++i) {
        uint32_t tick = 0, size = 0;
        void* buffer = NULL;
        if (i == 5) {
            force(forced, 0);
        }
        if (CM(GetDebugData)(&tick, &size, &buffer) != 0) {
            printf("winhost: GetDebugData failed\n");
            return 0;
        }
        const uint8_t* entry = (const uint8_t*)buffer;
        uint8_t value[2] = {0, 0}; /* in row order */
        for (int k = 0; k < 2 && entry < (const uint8_t*)buffer + size; ++k) {
            value[k] = *entry;
            entry += cm_snapshot_entry_size(CM_TYPE_BOOL, entry);
        }
        const int shown = value[watched_first] | value[!watched_first] << 1;
        if (shown != last) {
            printf("winhost: tick %lu: " FORCED_ROW " %s, " WATCHED_ROW " %s\n",
                   (unsigned long)tick, value[watched_first] ? "TRUE" : "FALSE",
                   value[!watched_first] ? "TRUE" : "FALSE");
            last = shown;
        }
        CM(FreeDebugData)(); /* the next cycle may take the next snapshot */
    }
    return 1;
}

int main(int argc, char** argv) {
    const char* module = argc > 1 ? argv[1] : "control_module.dll";
    uint32_t forced_type = 0, watched_type = 0;
    setvbuf(stdout, NULL, _IONBF, 0);
    const int forced = find_row(module, FORCED_ROW, &forced_type);
    const int watched = find_row(module, WATCHED_ROW, &watched_type);
    if (forced < 0 || watched < 0 || forced_type != CM_TYPE_BOOL || watched_type != CM_TYPE_BOOL) {
        printf("winhost: " FORCED_ROW " and " WATCHED_ROW " must be BOOL rows of the module\n");
        return 1;
    }
    if (!bind_module(module)) {
        return 1;
    }
    printf("winhost: loaded %s, " FORCED_ROW " is row %d, " WATCHED_ROW " row %d\n", module, forced,
           watched);

    if (CM(startPLC)(0, NULL) != 0) {
        printf("winhost: startPLC failed\n");
        CM(stopPLC)(); /* closes what the failed start created */
        unbind_module();
        return 1;
    }
    printf("winhost: started, one cycle every %lu ms\n",
           (unsigned long)(CM_DATA(common_ticktime__) / 1000000u));
    int ok = trace(forced, watched);

    static const char text[] = "winhost: a message from the host";
    const uint32_t index = CM(GetLogCount)(2); /* the number the next message at level 2 gets */
    char back[128] = {0};
    uint32_t tick = 0, sec = 0, nsec = 0;
    ok = ok && CM(LogMessage)(2, text, (uint32_t)strlen(text)) == 1;
    uint32_t length = CM(GetLogMessage)(2, index, back, sizeof back - 1, &tick, &sec, &nsec);
    printf("winhost: log level 2, message %lu at tick %lu: \"%s\"\n", (unsigned long)index,
           (unsigned long)tick, back);
    ok = ok && length == strlen(text);

    CM(stopPLC)(); /* one final cycle, which saves the retained values, then the thread ends */
    CycleStats stats;
    if (CM(GetCycleStats)(&stats) == 0) {
        printf("winhost: stopped after %lu cycles, %lu periods overrun\n",
               (unsigned long)stats.cycles, (unsigned long)stats.overruns);
    }
    unbind_module();
    printf("winhost: unloaded; %s\n", ok ? "every call succeeded" : "a call failed");
    return ok ? 0 : 1;
}
