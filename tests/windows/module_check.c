/* module_check.c - one life of a control module driven from a Windows process, with a check at
 * every step; the Windows suite runs it under the emulator.
 *
 *   module_check <module.dll> [--version X.Y.Z] [--frame-probe <directory>]
 *
 * Loads the DLL by name with LoadLibraryA and resolves every export it uses by name, into
 * pointers typed with the header's calling convention (CM_CALL), and checks: the calling
 * convention, the clock, the debug table against the row list beside the DLL, start, a snapshot,
 * the message log, stop, the retain file and its restore, two copies of the module under two
 * names, and 100 rounds of load, start, stop and unload that must leave no handle and no thread
 * behind. With --version, the DLL's version resource must carry that version; with
 * --frame-probe, loading and unloading the module must make no unwind-frame registration with
 * the libgcc DLL stand-in of that directory (frame_registry_probe.c), while a DLL linked with
 * GCC's usual start files (start_files_control.dll there) makes one. Prints one line per step;
 * exits 0 when every step passed.
 *
 * Built three times by the suite: with the compiler's default convention, with stdcall as the
 * default (-mrtd, as MSVC's /Gz), and, as a control that the checks see a wrong convention,
 * with stdcall as the default and pointers typed without CM_CALL (CHECK_UNMARKED_POINTERS).
 * This file therefore reaches Windows only through check_system.h, and, since GCC under -mrtd
 * also calls its own 64-bit division helpers as stdcall, which they are not, it divides 64-bit
 * numbers only as doubles. */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "control_module.h"
#include "check_system.h"

#define PATH_CAPACITY 260

#ifdef CHECK_UNMARKED_POINTERS
#define HOST_CALL /* the host's default convention: wrong under -mrtd */
#else
#define HOST_CALL CM_CALL
#endif

typedef void(HOST_CALL* row_visitor)(const VarDescriptor* row);

/* ---- The module's exports ------------------------------------------------------------------ */

typedef struct {
    void* dll;
    int(HOST_CALL* startPLC)(int argc, char** argv);
    void(HOST_CALL* stopPLC)(void);
    void(HOST_CALL* PLC_GetTime)(TimeValue* now);
    int(HOST_CALL* ForceSaveRetainReq)(void);
    int32_t(HOST_CALL* AtomicCompareExchange)(volatile int32_t* word, int32_t expected,
                                              int32_t replacement);
    int64_t(HOST_CALL* AtomicCompareExchange64)(volatile int64_t* word, int64_t expected,
                                                int64_t replacement);
    int(HOST_CALL* suspendDebug)(int disable);
    void(HOST_CALL* resumeDebug)(void);
    void(HOST_CALL* __for_each_variable_do)(row_visitor fp);
    void(HOST_CALL* RegisterDebugVariable)(uint32_t idx, void* force);
    void(HOST_CALL* ResetDebugVariables)(void);
    int(HOST_CALL* GetDebugData)(uint32_t* tick, uint32_t* size, void** buffer);
    int(HOST_CALL* FreeDebugData)(void);
    int(HOST_CALL* CheckFileCRC)(FILE* file_buffer);
    uint32_t(HOST_CALL* GenerateCRC32Sum)(const void* buf, uint32_t len, uint32_t init);
    int(HOST_CALL* LogMessage)(uint8_t level, const char* buf, uint32_t size);
    uint32_t(HOST_CALL* GetLogCount)(uint8_t level);
    uint32_t(HOST_CALL* GetLogMessage)(uint8_t level, uint32_t msgidx, char* buf, uint32_t max_size,
                                       uint32_t* tick, uint32_t* tv_sec, uint32_t* tv_nsec);
    char** PLC_ID;
    uint32_t* __tick;
    uint64_t* common_ticktime__;
    int32_t* PLC_shutdown;
} Module;

#if defined(__GNUC__) && !defined(CHECK_UNMARKED_POINTERS)
/* Each pointer has the type of the header's declaration, convention included: under -mrtd a
 * declaration without CM_CALL would be stdcall and fail here. */
#define SAME_TYPE(name)                                                                  \
    _Static_assert(                                                                      \
        __builtin_types_compatible_p(__typeof__(((Module*)0)->name), __typeof__(&name)), \
        #name ": the host's pointer type is not the header's")
SAME_TYPE(startPLC);
SAME_TYPE(stopPLC);
SAME_TYPE(PLC_GetTime);
SAME_TYPE(ForceSaveRetainReq);
SAME_TYPE(AtomicCompareExchange);
SAME_TYPE(AtomicCompareExchange64);
SAME_TYPE(suspendDebug);
SAME_TYPE(resumeDebug);
SAME_TYPE(__for_each_variable_do);
SAME_TYPE(RegisterDebugVariable);
SAME_TYPE(ResetDebugVariables);
SAME_TYPE(GetDebugData);
SAME_TYPE(FreeDebugData);
SAME_TYPE(CheckFileCRC);
SAME_TYPE(GenerateCRC32Sum);
SAME_TYPE(LogMessage);
SAME_TYPE(GetLogCount);
SAME_TYPE(GetLogMessage);
SAME_TYPE(PLC_ID);
SAME_TYPE(__tick);
SAME_TYPE(common_ticktime__);
SAME_TYPE(PLC_shutdown);
_Static_assert(__builtin_types_compatible_p(row_visitor, VarVisitor),
               "the host's row visitor is not the header's VarVisitor");
#endif

#define EXPORT(name) \
    { #name, offsetof(Module, name) }
static const struct {
    const char* name;
    size_t offset;
} exports[] = {
    EXPORT(startPLC),
    EXPORT(stopPLC),
    EXPORT(PLC_GetTime),
    EXPORT(ForceSaveRetainReq),
    EXPORT(AtomicCompareExchange),
    EXPORT(AtomicCompareExchange64),
    EXPORT(suspendDebug),
    EXPORT(resumeDebug),
    EXPORT(__for_each_variable_do),
    EXPORT(RegisterDebugVariable),
    EXPORT(ResetDebugVariables),
    EXPORT(GetDebugData),
    EXPORT(FreeDebugData),
    EXPORT(CheckFileCRC),
    EXPORT(GenerateCRC32Sum),
    EXPORT(LogMessage),
    EXPORT(GetLogCount),
    EXPORT(GetLogMessage),
    EXPORT(PLC_ID),
    EXPORT(__tick),
    EXPORT(common_ticktime__),
    EXPORT(PLC_shutdown),
};

/* Loads the DLL and resolves every export by name; on failure says what was missing. */
static int module_load(Module* m, const char* path) {
    memset(m, 0, sizeof *m);
    m->dll = sys_load(path);
    if (m->dll == NULL) {
        printf("  cannot load %s (error %lu)\n", path, sys_last_error());
        return 0;
    }
    int missing = 0;
    for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
        void* p = sys_symbol(m->dll, exports[i].name);
        if (p == NULL) {
            printf("  %s does not export %s\n", path, exports[i].name);
            ++missing;
        }
        memcpy((char*)m + exports[i].offset, &p, sizeof p);
    }
    if (missing > 0) {
        sys_unload(m->dll);
        m->dll = NULL;
        return 0;
    }
    return 1;
}

/* The module's cycle thread must have ended (stopPLC) before this. */
static void module_unload(Module* m) {
    if (m->dll != NULL) {
        sys_unload(m->dll);
    }
    m->dll = NULL;
}

static uint32_t read_tick(const Module* m) {
    return *(volatile uint32_t*)m->__tick;
}

/* Waits until the module's tick has moved on by n from `from`; 0 after 10 s without. */
static int wait_cycles(const Module* m, uint32_t from, uint32_t n) {
    for (int i = 0; i < 10000; ++i) {
        if (read_tick(m) - from >= n) {
            return 1;
        }
        sys_sleep_ms(1);
    }
    return 0;
}

/* ---- Step reporting ------------------------------------------ */

static const char* volatile g_step = "start-up";
static int g_failures = 0;

static void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("FAIL %s: ", g_step);
    vprintf(format, args);
    printf("\n");
    va_end(args);
    fflush(stdout);
    ++g_failures;
}

/* Runs a step: each check inside it reports through fail(); the step passes when none did. */
#define STEP(name, call)                     \
    do {                                     \
        int failures_before = g_failures;    \
        g_step = (name);                     \
        call;                                \
        if (g_failures == failures_before) { \
            printf("ok   %s\n", (name));     \
            fflush(stdout);                  \
        }                                    \
    } while (0)

#define CHECK(cond, ...)       \
    do {                       \
        if (!(cond)) {         \
            fail(__VA_ARGS__); \
        }                      \
    } while (0)

/* ---- The row list installed beside the module ---------------------------------------------- */

#define MAX_ROWS 4096

typedef struct {
    char path[128];
    uint32_t type_code;
    int retained;
} RowInfo;

static RowInfo g_rows[MAX_ROWS];
static int g_row_count = 0;

/* Reads <module>.rows.tsv: a header line, then row, path, IEC type, type code, retained. */
static int read_row_list(const char* module_path) {
    char name[PATH_CAPACITY + 16];
    snprintf(name, sizeof name, "%s.rows.tsv", module_path);
    FILE* f = fopen(name, "r");
    if (f == NULL) {
        fail("no row list %s", name);
        return 0;
    }
    char line[512];
    g_row_count = 0;
    if (fgets(line, sizeof line, f) == NULL) {
        fclose(f);
        fail("%s is empty", name);
        return 0;
    }
    while (fgets(line, sizeof line, f) != NULL && g_row_count < MAX_ROWS) {
        int row = 0;
        char iec[32];
        RowInfo* r = &g_rows[g_row_count];
        if (sscanf(line, "%d\t%127[^\t]\t%31[^\t]\t%u\t%d", &row, r->path, iec, &r->type_code,
                   &r->retained) != 5 ||
            row != g_row_count) {
            fclose(f);
            fail("%s: cannot read line %d: %s", name, g_row_count + 2, line);
            return 0;
        }
        ++g_row_count;
    }
    fclose(f);
    return 1;
}

static int row_by_path(const char* path) {
    for (int i = 0; i < g_row_count; ++i) {
        if (strcmp(g_rows[i].path, path) == 0) {
            return i;
        }
    }
    return -1;
}

/* The rows the module's table visitor reports. */
static VarDescriptor g_visited[MAX_ROWS];
static int g_visited_count = 0;

static void HOST_CALL visit_row(const VarDescriptor* row) {
    if (g_visited_count < MAX_ROWS) {
        g_visited[g_visited_count] = *row;
    }
    ++g_visited_count;
}

/* ---- The retain file as bytes -------------------------------------------------------------- */

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Reads a whole file into buf; its length, or -1. */
static long read_file(const char* name, uint8_t* buf, long capacity) {
    FILE* f = fopen(name, "rb");
    if (f == NULL) {
        return -1;
    }
    long n = (long)fread(buf, 1, (size_t)capacity, f);
    fclose(f);
    return n;
}

/* ---- check: the steps --------------------------------------------------------------------- */

/* The retain files, named by the module and relative to the process's current directory. */
#define RETAIN_FILE "retain_buffer_file"
#define RETAIN_BACKUP "retain_buffer_file.bak"

static char g_program_id[] = "4D4554524F4E4F4D45"; /* 9 identity bytes */
static char g_twin_id[] = "0102";
static const uint8_t g_identity[] = {0x4D, 0x45, 0x54, 0x52, 0x4F, 0x4E, 0x4F, 0x4D, 0x45};

typedef struct {
    char module_path[PATH_CAPACITY];
    const char* version;
    char probe_dir[PATH_CAPACITY];
    Module m;
    int lamp, button, retained_rows[MAX_ROWS], retained_count;
    uint32_t retained_offset[MAX_ROWS], data_size;
} Check;

#if defined(__GNUC__) && defined(__i386__)
/* The stack pointer as the compiler sees it between two calls. The calls pass arguments in a
 * stack area set up once, so the pointer is the same before and after a call exactly when
 * caller and callee agree on who pops the arguments. */
#define STACK_POINTER(var) __asm__ volatile("movl %%esp, %0" : "=r"(var) : : "memory")
#else
#define STACK_POINTER(var) ((var) = 0)
#endif

/* Every kind of call into the module leaves the host's stack as it found it. */
static void step_convention(Check* c) {
    uintptr_t before = 0, after = 0;
    volatile int32_t w = 0;
    TimeValue t;
    char buf[8];
    uint32_t tick = 0, sec = 0, nsec = 0;
#define MEASURED(call)                                                           \
    do {                                                                         \
        STACK_POINTER(before);                                                   \
        call;                                                                    \
        STACK_POINTER(after);                                                    \
        CHECK(before == after, "%s left the stack pointer %ld bytes off", #call, \
              (long)(after - before));                                           \
    } while (0)
    MEASURED(c->m.AtomicCompareExchange(&w, 0, 1));
    MEASURED(c->m.PLC_GetTime(&t));
    MEASURED(c->m.GetLogCount(0));
    MEASURED(c->m.GetLogMessage(0, 0xFFFFFFFFu, buf, sizeof buf, &tick, &sec, &nsec));
#undef MEASURED
}

static void step_compare_exchange(Check* c) {
    volatile int32_t w = 5;
    int32_t r = c->m.AtomicCompareExchange(&w, 5, 9);
    CHECK(r == 5 && w == 9, "expected 5 -> 9 swapped: returned %ld, word %ld", (long)r, (long)w);
    r = c->m.AtomicCompareExchange(&w, 5, 11);
    CHECK(r == 9 && w == 9, "expected no swap from 9: returned %ld, word %ld", (long)r, (long)w);

#ifdef _MSC_VER
    static volatile __declspec(align(8)) int64_t word64;
#else
    static volatile int64_t word64 __attribute__((aligned(8)));
#endif
    word64 = 0x0000000100000002LL;
    int64_t old = c->m.AtomicCompareExchange64(&word64, 0x0000000200000002LL, 7);
    CHECK(old == 0x0000000100000002LL && word64 == 0x0000000100000002LL,
          "a high half that differs must not swap: returned %08lx%08lx", (unsigned long)(old >> 32),
          (unsigned long)old);
    old = c->m.AtomicCompareExchange64(&word64, 0x0000000100000002LL, 0x123456789ABCDEF0LL);
    CHECK(old == 0x0000000100000002LL && word64 == 0x123456789ABCDEF0LL,
          "expected the 64-bit swap: returned %08lx%08lx", (unsigned long)(old >> 32),
          (unsigned long)old);
}

static void step_clock(Check* c) {
    TimeValue t = {0, 0};
    c->m.PLC_GetTime(&t);
    double now = sys_unix_now();
    double got = (double)(uint32_t)t.tv_sec + (double)t.tv_nsec / 1e9;
    CHECK(got > now - 5.0 && got < now + 5.0, "PLC_GetTime gave %.3f, the system clock %.3f", got,
          now);
    CHECK(t.tv_nsec >= 0 && t.tv_nsec < 1000000000 && t.tv_nsec % 1000000 == 0,
          "nanoseconds %ld are not whole milliseconds of one second", (long)t.tv_nsec);
}

static void step_version(Check* c) {
    unsigned got[4] = {0, 0, 0, 0}, major = 0, minor = 0, patch = 0;
    char text[64];
    int is_dll = 0;
    if (!sys_file_version(c->module_path, got, text, sizeof text, &is_dll)) {
        fail("the DLL has no version resource");
        return;
    }
    sscanf(c->version, "%u.%u.%u", &major, &minor, &patch);
    CHECK(got[0] == major && got[1] == minor && got[2] == patch && got[3] == 0,
          "file version %u.%u.%u.%u, expected %s.0", got[0], got[1], got[2], got[3], c->version);
    CHECK(is_dll, "the version resource does not say DLL");
    CHECK(strcmp(text, c->version) == 0, "FileVersion text \"%s\", expected \"%s\"", text,
          c->version);
}

/* The table the module visits is the row list installed beside it, row for row. */
static void step_table(Check* c) {
    if (!read_row_list(c->module_path)) {
        return;
    }
    g_visited_count = 0;
    c->m.__for_each_variable_do(visit_row);
    CHECK(g_visited_count == g_row_count, "the module visits %d rows, the row list has %d",
          g_visited_count, g_row_count);
    for (int i = 0; i < g_visited_count && i < g_row_count; ++i) {
        CHECK(g_visited[i].type == g_rows[i].type_code && g_visited[i].ptr != NULL,
              "row %d (%s): type %lu at %p, the row list says type %lu", i, g_rows[i].path,
              (unsigned long)g_visited[i].type, g_visited[i].ptr,
              (unsigned long)g_rows[i].type_code);
    }
    c->lamp = row_by_path("LAMP");
    c->button = row_by_path("BUTTON");
    CHECK(c->lamp >= 0 && c->button >= 0, "the table has no LAMP or no BUTTON row");
    c->retained_count = 0;
    c->data_size = 0;
    for (int i = 0; i < g_row_count; ++i) {
        if (g_rows[i].retained) {
            c->retained_offset[c->retained_count] = c->data_size;
            c->retained_rows[c->retained_count++] = i;
            c->data_size += cm_type_size(g_rows[i].type_code);
        }
    }
    CHECK(c->retained_count > 0, "the carried application retains nothing");
}

static uint8_t cell_byte(int row) {
    return *(volatile uint8_t*)g_visited[row].ptr;
}

/* The threads a running module adds to its host: the cycle thread and the retain writer. */
#define MODULE_THREADS 2

/* Starts with the button forced on, so the wave runs, and takes snapshots until LAMP is on. */
static void step_start_and_snapshot(Check* c) {
    *c->m.PLC_ID = g_program_id;
    *c->m.common_ticktime__ = 10000000ULL; /* 10 ms */
    sys_delete_file(RETAIN_FILE);
    sys_delete_file(RETAIN_BACKUP);
    int threads_before = sys_thread_count();
    uint32_t tick0 = read_tick(&c->m);
    if (c->m.startPLC(0, NULL) != 0) {
        fail("startPLC failed");
        return;
    }
    CHECK(sys_thread_count() == threads_before + MODULE_THREADS,
          "threads %d after start, %d before", sys_thread_count(), threads_before);
    CHECK(wait_cycles(&c->m, tick0, 3), "no 3 cycles within 10 s");

    static const uint8_t on = 1;
    c->m.suspendDebug(0);
    c->m.ResetDebugVariables();
    c->m.RegisterDebugVariable((uint32_t)c->lamp, NULL);
    c->m.RegisterDebugVariable((uint32_t)c->button, (void*)&on);
    c->m.resumeDebug();

    uint32_t last_tick = 0;
    int lamp_on = 0;
    for (int i = 0; i < 50 && !lamp_on; ++i) {
        uint32_t tick = 0, size = 0;
        void* buffer = NULL;
        if (c->m.GetDebugData(&tick, &size, &buffer) != 0) {
            fail("GetDebugData failed");
            return;
        }
        CHECK(size == 2 && buffer != NULL, "snapshot of %lu bytes at %p, expected 2 (BUTTON, LAMP)",
              (unsigned long)size, buffer);
        CHECK(i == 0 || tick > last_tick, "snapshot tick %lu after %lu", (unsigned long)tick,
              (unsigned long)last_tick);
        if (size == 2 && buffer != NULL) {
            const uint8_t* b = (const uint8_t*)buffer;
            CHECK(b[0] == 1, "the forced BUTTON reads %u in the snapshot", b[0]);
            lamp_on = b[1] == 1;
        }
        last_tick = tick;
        c->m.FreeDebugData();
    }
    CHECK(lamp_on, "LAMP did not come on in 50 snapshots with BUTTON forced on");
}

static void step_log(Check* c) {
    static const char text[] = "module_check: a message at level 2";
    const uint32_t len = (uint32_t)(sizeof text - 1);
    uint32_t count = c->m.GetLogCount(2);
    uint32_t tick_before = read_tick(&c->m);
    CHECK(c->m.LogMessage(2, text, len) == 1, "LogMessage did not store the message");
    CHECK(c->m.GetLogCount(2) == count + 1, "count %lu after one message, %lu before",
          (unsigned long)c->m.GetLogCount(2), (unsigned long)count);
    char back[128] = {0};
    uint32_t tick = 0, sec = 0, nsec = 0;
    uint32_t got = c->m.GetLogMessage(2, count, back, sizeof back, &tick, &sec, &nsec);
    CHECK(got == len && memcmp(back, text, len) == 0, "read back %lu bytes \"%.*s\"",
          (unsigned long)got, (int)(got < sizeof back ? got : sizeof back), back);
    double now = sys_unix_now();
    CHECK((double)sec > now - 5.0 && (double)sec < now + 5.0 && nsec < 1000000000u,
          "stamp %lu s %lu ns, the system clock %.0f s", (unsigned long)sec, (unsigned long)nsec,
          now);
    CHECK(tick - tick_before <= 1000u, "the message carries tick %lu, the module was at %lu",
          (unsigned long)tick, (unsigned long)tick_before);
}

static void step_stop(Check* c) {
    c->m.stopPLC();
    CHECK(c->m.ForceSaveRetainReq() == 1 && *c->m.PLC_shutdown == 1,
          "after stopPLC the final cycle's shutdown flag reads %ld", (long)*c->m.PLC_shutdown);
    uint32_t tick = read_tick(&c->m);
    sys_sleep_ms(50);
    CHECK(read_tick(&c->m) == tick, "cycles went on after stopPLC");
}

/* The file of the final cycle: sizes, identity, the two edge memories on, the CRC. */
static void step_retain_file(Check* c) {
    static uint8_t file[65536];
    long n = read_file(RETAIN_FILE, file, sizeof file);
    const uint32_t hash_size = (uint32_t)sizeof g_identity;
    const long expected = (long)(12 + hash_size + c->data_size);
    if (n < 0) {
        fail("no retain file after stopPLC");
        return;
    }
    if (n != expected) {
        fail("the retain file has %ld bytes, expected %ld", n, expected);
        return;
    }
    CHECK(le32(file) == c->data_size && le32(file + 4) == hash_size,
          "header sizes %lu and %lu, expected %lu and %lu", (unsigned long)le32(file),
          (unsigned long)le32(file + 4), (unsigned long)c->data_size, (unsigned long)hash_size);
    CHECK(memcmp(file + 8, g_identity, hash_size) == 0, "identity bytes differ from PLC_ID");
    for (int i = 0; i < c->retained_count; ++i) {
        int row = c->retained_rows[i];
        if (strstr(g_rows[row].path, "_EDGE.M") != NULL) {
            CHECK(file[8 + hash_size + c->retained_offset[i]] == 1,
                  "%s was on at the final cycle, the file holds %u", g_rows[row].path,
                  file[8 + hash_size + c->retained_offset[i]]);
        }
    }
    /* A host that shares no stream with the module checks the file as docs/windows.md says: the
     * CRC of all bytes but the last four against those four. (retain_file_test holds
     * GenerateCRC32Sum to an independent CRC-32.) */
    uint32_t crc = c->m.GenerateCRC32Sum(file, (uint32_t)(n - 4), 0);
    CHECK(le32(file + n - 4) == crc, "stored CRC %08lx, GenerateCRC32Sum %08lx",
          (unsigned long)le32(file + n - 4), (unsigned long)crc);

    /* The module reads a stream of this process's C runtime, msvcrt.dll, as its own. */
    FILE* f = fopen(RETAIN_FILE, "rb");
    CHECK(f != NULL && c->m.CheckFileCRC(f) == 1, "CheckFileCRC rejects the file it wrote");
    if (f != NULL) {
        fclose(f);
    }
    file[12 + hash_size] ^= 0x01;
    FILE* bad = fopen("check_damaged_file", "wb+");
    if (bad != NULL) {
        fwrite(file, 1, (size_t)n, bad);
        fflush(bad);
        CHECK(c->m.CheckFileCRC(bad) == 0, "CheckFileCRC accepts a file with one bit changed");
        fclose(bad);
        sys_delete_file("check_damaged_file");
    }
}

/* A new start restores the edge memories before its first cycle, which comes a second later. */
static void step_restore(Check* c) {
    *c->m.common_ticktime__ = 1000000000ULL;
    if (c->m.startPLC(0, NULL) != 0) {
        fail("startPLC failed");
        return;
    }
    for (int i = 0; i < c->retained_count; ++i) {
        int row = c->retained_rows[i];
        if (strstr(g_rows[row].path, "_EDGE.M") != NULL) {
            CHECK(cell_byte(row) == 1, "%s reads %u after the restore, saved was 1",
                  g_rows[row].path, cell_byte(row));
        }
    }
    CHECK(cell_byte(c->button) == 0, "BUTTON, not retained, reads %u after the start",
          cell_byte(c->button));
    c->m.stopPLC();
    CHECK(sys_file_exists(RETAIN_BACKUP), "the second run's save left no backup file");
}

/* Two copies under two names share nothing: not the tick, the log, PLC_ID or the timer. */
static void step_two_copies(Check* c) {
    char twin_path[PATH_CAPACITY];
    if (!sys_full_path("check_twin.dll", twin_path, sizeof twin_path) ||
        !sys_copy_file(c->module_path, twin_path)) {
        fail("cannot copy the module to check_twin.dll (error %lu)", sys_last_error());
        return;
    }
    Module twin;
    if (!module_load(&twin, twin_path)) {
        fail("cannot load the copy");
        sys_delete_file(twin_path);
        return;
    }
    CHECK(twin.dll != c->m.dll && twin.__tick != c->m.__tick,
          "the copy is the same module instance");
    *twin.PLC_ID = g_twin_id;
    CHECK(*c->m.PLC_ID == g_program_id, "setting the copy's PLC_ID changed the first module's");

    uint32_t twin_count = twin.GetLogCount(3);
    c->m.LogMessage(3, "first", 5);
    CHECK(twin.GetLogCount(3) == twin_count, "a message to the first module reached the copy");

    *c->m.common_ticktime__ = 10000000ULL;             /* 10 ms */
    *twin.common_ticktime__ = 3600ULL * 1000000000ULL; /* an hour */
    uint32_t first0 = read_tick(&c->m), twin0 = read_tick(&twin);
    CHECK(twin.startPLC(0, NULL) == 0 && c->m.startPLC(0, NULL) == 0, "a start failed");
    CHECK(wait_cycles(&c->m, first0, 20), "the 10 ms module made no 20 cycles in 10 s");
    CHECK(read_tick(&twin) == twin0, "the hour-long copy cycled %lu times",
          (unsigned long)(read_tick(&twin) - twin0));
    c->m.stopPLC();
    twin.stopPLC();
    CHECK(read_tick(&twin) - twin0 == 1, "the copy ran %lu cycles, only its final one was due",
          (unsigned long)(read_tick(&twin) - twin0));
    module_unload(&twin);
    CHECK(!sys_is_loaded("check_twin.dll"), "the copy is still loaded");
    sys_delete_file(twin_path);
}

/* One life of the module: load, start, two cycles, stop, unload. */
static int one_round(const char* path, int* threads_while_running) {
    Module m;
    if (!module_load(&m, path)) {
        return 0;
    }
    *m.common_ticktime__ = 1000000ULL; /* 1 ms */
    uint32_t tick0 = read_tick(&m);
    int ok = m.startPLC(0, NULL) == 0;
    ok = ok && wait_cycles(&m, tick0, 2);
    if (threads_while_running != NULL) {
        *threads_while_running = sys_thread_count();
    }
    m.stopPLC();
    module_unload(&m);
    return ok;
}

static void step_rounds(Check* c) {
    const char* base = strrchr(c->module_path, '\\');
    base = base != NULL ? base + 1 : c->module_path;
    module_unload(&c->m);
    CHECK(!sys_is_loaded(base), "the module is still loaded after FreeLibrary");

    int running = 0;
    if (!one_round(c->module_path, NULL)) { /* warm-up: the system DLLs stay loaded after it */
        fail("the warm-up round failed");
        return;
    }
    long handles0 = sys_handle_count();
    int threads0 = sys_thread_count();
    for (int round = 1; round <= 100; ++round) {
        if (!one_round(c->module_path, round == 1 ? &running : NULL)) {
            fail("round %d failed", round);
            return;
        }
        if (sys_is_loaded(base)) {
            fail("round %d: the module is still loaded after FreeLibrary", round);
            return;
        }
    }
    long handles1 = sys_handle_count();
    int threads1 = sys_thread_count();
    CHECK(running == threads0 + MODULE_THREADS,
          "%d threads while running, %d at rest: the census is off", running, threads0);
    CHECK(threads1 == threads0, "%d threads after 100 rounds, %d before", threads1, threads0);
    CHECK(handles0 >= 0 && handles1 == handles0, "%ld handles after 100 rounds, %ld before",
          handles1, handles0);
}

/* Loads `dll` (a file of the probe directory) while the probe is loaded, unloads it, and gives
 * the registrations and deregistrations the probe counted meanwhile; 0 when it cannot. */
static int count_frame_registrations(const Check* c, const char* dll, int* registered,
                                     int* deregistered) {
    char path[PATH_CAPACITY];
    snprintf(path, sizeof path, "%s\\libgcc_s_dw2-1.dll", c->probe_dir);
    void* probe = sys_load(path);
    if (probe == NULL) {
        fail("cannot load the probe %s (error %lu)", path, sys_last_error());
        return 0;
    }
    volatile int* regs = (volatile int*)sys_symbol(probe, "probe_registrations");
    volatile int* deregs = (volatile int*)sys_symbol(probe, "probe_deregistrations");
    void* m = NULL;
    if (regs != NULL && deregs != NULL) {
        int r0 = *regs, d0 = *deregs;
        m = sys_load(dll);
        if (m != NULL) {
            sys_unload(m);
        }
        *registered = *regs - r0;
        *deregistered = *deregs - d0;
    }
    sys_unload(probe);
    if (m == NULL) {
        fail("the probe exports no counters, or %s does not load (error %lu)", dll,
             sys_last_error());
        return 0;
    }
    CHECK(!sys_is_loaded("libgcc_s_dw2-1.dll"),
          "%s took a reference on the libgcc DLL: it stays loaded", dll);
    return 1;
}

static void step_frame_registration(Check* c) {
    char control[PATH_CAPACITY];
    snprintf(control, sizeof control, "%s\\start_files_control.dll", c->probe_dir);
    int registered = 0, deregistered = 0;
    if (!count_frame_registrations(c, control, &registered, &deregistered)) {
        return;
    }
    CHECK(registered == 1 && deregistered == 1,
          "the probe saw %d registrations and %d deregistrations from the control DLL, "
          "expected 1 and 1: it does not see what GCC's start files do",
          registered, deregistered);
    if (!count_frame_registrations(c, c->module_path, &registered, &deregistered)) {
        return;
    }
    CHECK(registered == 0 && deregistered == 0,
          "the module made %d registrations and %d deregistrations with the libgcc DLL", registered,
          deregistered);
}

static int run_check(const char* module, const char* version, const char* probe_dir) {
    static Check c;
    memset(&c, 0, sizeof c);
    c.version = version;
    if (!sys_full_path(module, c.module_path, sizeof c.module_path)) {
        printf("FAIL start-up: no path for %s\n", module);
        return 1;
    }
    if (probe_dir != NULL && !sys_full_path(probe_dir, c.probe_dir, sizeof c.probe_dir)) {
        printf("FAIL start-up: no path for %s\n", probe_dir);
        return 1;
    }
    /* A scratch directory of its own: the module writes its retain files to the current one. */
    if (!sys_enter_scratch_dir()) {
        printf("FAIL start-up: cannot make a scratch directory\n");
        return 1;
    }

    int loaded = 0;
    STEP("load", loaded = module_load(&c.m, c.module_path));
    if (!loaded) {
        return 1;
    }
    STEP("calling convention", step_convention(&c));
    STEP("compare-exchange", step_compare_exchange(&c));
    STEP("clock", step_clock(&c));
    if (version != NULL) {
        STEP("version", step_version(&c));
    }
    STEP("table", step_table(&c));
    if (c.lamp >= 0 && c.button >= 0 && g_failures == 0) {
        STEP("start and snapshot", step_start_and_snapshot(&c));
        STEP("log", step_log(&c));
        STEP("stop", step_stop(&c));
        STEP("retain file", step_retain_file(&c));
        STEP("restore", step_restore(&c));
        STEP("two copies", step_two_copies(&c));
    }
    STEP("100 rounds", step_rounds(&c));
    if (probe_dir != NULL) {
        STEP("frame registration", step_frame_registration(&c));
    }

    sys_delete_file(RETAIN_FILE);
    sys_delete_file(RETAIN_BACKUP);
    sys_leave_scratch_dir();
    printf("%s: %d failure(s)\n", g_failures == 0 ? "passed" : "FAILED", g_failures);
    return g_failures == 0 ? 0 : 1;
}

/* ---- Command line --------------------------------------------------------------------------- */

static int usage(void) {
    printf("usage: module_check <module.dll> [--version X.Y.Z] [--frame-probe <directory>]\n");
    return 2;
}

int __cdecl main(int argc, char** argv) {
    sys_catch_faults(&g_step);
    if (argc < 2) {
        return usage();
    }
    const char* module = argv[1];
    const char* version = NULL;
    const char* probe_dir = NULL;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
            version = argv[++i];
        } else if (strcmp(argv[i], "--frame-probe") == 0 && i + 1 < argc) {
            probe_dir = argv[++i];
        } else {
            return usage();
        }
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    sys_start_watchdog(100, &g_step);
    return run_check(module, version, probe_dir);
}
