/* control_module.h - the ABI of a Metronome control module.
 *
 * Every operation and variable that the module exports is declared here once, with C linkage.
 * Hosts compile against this header and nothing else; the module's own sources include it too,
 * so the compiler checks that what the module defines is what it declares. The record layouts
 * below are part of the contract: hosts read cells through them and the retain file stores
 * their bytes, so they must not change. Usable from C99 and C++.
 */
#ifndef CONTROL_MODULE_H
#define CONTROL_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* One export macro: the module marks each exported name with it, everything else is hidden. */
#if defined(_WIN32)
#if defined(CONTROL_MODULE_BUILD)
#define CM_EXTERN __declspec(dllexport)
#elif defined(CONTROL_MODULE_STATIC)
#define CM_EXTERN
#else
#define CM_EXTERN __declspec(dllimport)
#endif
#else
#define CM_EXTERN __attribute__((visibility("default")))
#endif

/* The calling convention of every exported operation and of the callback the module takes. On
 * 32-bit Windows it is cdecl whatever the host's compiler takes by default (stdcall under /Gz or
 * -mrtd): the module is built cdecl, and a host that called it as stdcall would pop the
 * arguments a second time. Other targets have one convention only. */
#if defined(_WIN32) && !defined(_WIN64)
#define CM_CALL __cdecl
#else
#define CM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared types ---------------------------------------------------------------------- */

/* A time stamp or duration: seconds, then nanoseconds. IEC TIME has this layout. A duration's
 * fields are signed. A stamp's seconds are the low 32 bits of the seconds since 1970: read them
 * as unsigned (right until 2106) and subtract two of them modulo 2^32, since from 2038-01-19
 * 03:14:08 on they are negative when read as signed. */
typedef struct {
    int32_t tv_sec;
    int32_t tv_nsec;
} TimeValue;

/* IEC value representations. */
typedef uint8_t IEC_BOOL;
typedef int8_t IEC_SINT;
typedef uint16_t IEC_UINT;
typedef int32_t IEC_DINT;
typedef TimeValue IEC_TIME;
/* The other elementary types, which applications translated from Structured Text may use. */
typedef int16_t IEC_INT;
typedef int64_t IEC_LINT;
typedef uint8_t IEC_USINT;
typedef uint32_t IEC_UDINT;
typedef uint64_t IEC_ULINT;
typedef uint8_t IEC_BYTE;
typedef uint16_t IEC_WORD;
typedef uint32_t IEC_DWORD;
typedef uint64_t IEC_LWORD;
typedef float IEC_REAL;
typedef double IEC_LREAL;

#define IEC_STRING_CAPACITY 126
/* STRING: a signed length byte, then 126 bytes of characters; 127 bytes, no terminator. */
typedef struct {
    int8_t len;
    char body[IEC_STRING_CAPACITY];
} IEC_STRING;

/* Flag bits of a cell's flags byte. */
#define CELL_DEBUG 0x01  /* traced: the value goes into the debug snapshot */
#define CELL_FORCE 0x02  /* forced: translated code makes no assignment */
#define CELL_RETAIN 0x04 /* saved to and restored from the retain file */
#define CELL_OUTPUT 0x08 /* never stored; reported for output-reference type codes */

/* Plain cells: the value, then one flags byte, aligned as the value is. */
#define CM_DECLARE_CELLS(T) \
    typedef struct {        \
        IEC_##T value;      \
        uint8_t flags;      \
    } T##_CELL;             \
    typedef struct {        \
        IEC_##T* value;     \
        uint8_t flags;      \
        IEC_##T fvalue;     \
    } T##_REF_CELL;
CM_DECLARE_CELLS(BOOL)
CM_DECLARE_CELLS(SINT)
CM_DECLARE_CELLS(UINT)
CM_DECLARE_CELLS(DINT)
CM_DECLARE_CELLS(TIME)
CM_DECLARE_CELLS(STRING)
CM_DECLARE_CELLS(INT)
CM_DECLARE_CELLS(LINT)
CM_DECLARE_CELLS(USINT)
CM_DECLARE_CELLS(UDINT)
CM_DECLARE_CELLS(ULINT)
CM_DECLARE_CELLS(BYTE)
CM_DECLARE_CELLS(WORD)
CM_DECLARE_CELLS(DWORD)
CM_DECLARE_CELLS(LWORD)
CM_DECLARE_CELLS(REAL)
CM_DECLARE_CELLS(LREAL)
#undef CM_DECLARE_CELLS

/* ---- Records of the IEC library's function blocks -------------------------------------
 *
 * The blocks every application may use. An application's own program records, its instance
 * RES0__INSTANCE0 and its POU functions are declared by the application's program header, which
 * includes this one; this header names no application. */

/* <windows.h> defines IN as an empty parameter annotation, which would erase TON's input cell;
 * it is set aside while the records are declared and restored after them. */
#if defined(_WIN32) && defined(IN)
#pragma push_macro("IN")
#undef IN
#define CM_RESTORE_IN
#endif

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL IN;
    TIME_CELL PT;
    BOOL_CELL Q;
    TIME_CELL ET;
    SINT_CELL PHASE;
    BOOL_CELL IN_LAST;
    TIME_CELL NOW;
    TIME_CELL T_START;
} TON;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL CLK;
    BOOL_CELL Q;
    BOOL_CELL M;
} R_TRIG;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL WRITE;
    STRING_CELL TEXT;
    DINT_CELL SEVERITY;
    BOOL_CELL WRITE_LAST;
} LOGGER;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL REQUEST;
    STRING_CELL COMMAND;
    BOOL_CELL DONE;
    STRING_CELL REPLY;
    DINT_CELL STAGE;
    STRING_CELL EXCHANGE;
    STRING_CELL PENDING_COMMAND;
    BOOL_CELL REQUEST_LAST;
    BOOL_CELL ARMED;
} PYTHON_EVAL;

typedef PYTHON_EVAL PYTHON_POLL;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    UINT_CELL RATIO;
    BOOL_CELL REQUEST;
    STRING_CELL COMMAND;
    BOOL_CELL DONE;
    STRING_CELL REPLY;
    PYTHON_EVAL INNER_EVAL;
    UINT_CELL CYCLE_COUNT;
    UINT_CELL COUNT_PLUS_ONE;
    BOOL_CELL AT_RATIO;
    UINT_CELL COUNT_NEXT;
    BOOL_CELL FIRE;
} PYTHON_GEAR;

/* The other standard blocks of the library, for applications translated from Structured Text.
 * TOF and TP keep TON's cells (the pulse and off-delay timers time the same way), F_TRIG those
 * of R_TRIG; the counters remember their count input of the previous execution. */
typedef TON TOF;
typedef TON TP;
typedef R_TRIG F_TRIG;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL S1;
    BOOL_CELL R;
    BOOL_CELL Q1;
} SR;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL S;
    BOOL_CELL R1;
    BOOL_CELL Q1;
} RS;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL CU;
    BOOL_CELL R;
    INT_CELL PV;
    BOOL_CELL Q;
    INT_CELL CV;
    BOOL_CELL CU_LAST;
} CTU;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL CD;
    BOOL_CELL LD;
    INT_CELL PV;
    BOOL_CELL Q;
    INT_CELL CV;
    BOOL_CELL CD_LAST;
} CTD;

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL CU;
    BOOL_CELL CD;
    BOOL_CELL R;
    BOOL_CELL LD;
    INT_CELL PV;
    BOOL_CELL QU;
    BOOL_CELL QD;
    INT_CELL CV;
    BOOL_CELL CU_LAST;
    BOOL_CELL CD_LAST;
} CTUD;

#ifdef CM_RESTORE_IN
#pragma pop_macro("IN")
#undef CM_RESTORE_IN
#endif

/* ---- Debug table rows ------------------------------------------------------------------ */

/* One row of the debug variable table: the cell's address and its type code
 * (variant * 20 + base; 0-19 plain, 20-39 reference, 40-59 output reference, 60 none). */
typedef struct {
    void* ptr;
    uint32_t type;
} VarDescriptor;

#define TYPE_CODE_NONE 60

/* Value sizes in bytes of the 20 base codes; codes 20-39 and 40-59 repeat them. */
#define CM_BASE_TYPE_SIZES \
    { 4, 8, 1, 2, 4, 8, 1, 2, 4, 8, 8, 1, 2, 4, 8, 1, 127, 8, 8, 8 }
#define CM_TYPE_BOOL 15
#define CM_TYPE_TIME 10
#define CM_TYPE_SINT 2
#define CM_TYPE_UINT 7
#define CM_TYPE_DINT 4
#define CM_TYPE_STRING 16
#define CM_TYPE_REAL 0
#define CM_TYPE_LREAL 1
#define CM_TYPE_INT 3
#define CM_TYPE_LINT 5
#define CM_TYPE_USINT 6
#define CM_TYPE_UDINT 8
#define CM_TYPE_ULINT 9
#define CM_TYPE_BYTE 11
#define CM_TYPE_WORD 12
#define CM_TYPE_DWORD 13
#define CM_TYPE_LWORD 14

/* The two size rules that the module and its hosts share. Each side compiles its own copy of
 * these functions (static inline: never exported), so a host splits snapshots and reads retain
 * files by exactly the module's rules. In C++ cm_type_size is also usable in constant
 * expressions, so that build-time sizes are counted with it. */
#ifdef __cplusplus
#define CM_CONSTEXPR constexpr
#else
#define CM_CONSTEXPR
#endif

/* Value size in bytes of a type code: the base code's size for codes 0-59, 0 for any higher
 * code, which no action gives a cell shape. A STRING counts all 127 bytes. */
static inline CM_CONSTEXPR uint32_t cm_type_size(uint32_t type_code) {
    const uint8_t sizes[20] = CM_BASE_TYPE_SIZES;
    return type_code < TYPE_CODE_NONE ? sizes[type_code % 20] : 0;
}

/* Bytes that a traced value takes in the debug snapshot, given the value shown: its size, or for
 * a STRING (codes 16, 36, 56) its length byte plus one, never more than the whole 127-byte
 * value. A length byte from 127 to 255, which only a forced value can carry, gives the whole
 * value, so every entry starts with its length byte and a reader always finds the next one. */
static inline uint32_t cm_snapshot_entry_size(uint32_t type_code, const void* shown) {
    uint32_t entry;
    if (type_code >= TYPE_CODE_NONE || type_code % 20 != CM_TYPE_STRING) {
        return cm_type_size(type_code);
    }
    entry = (uint32_t) * (const uint8_t*)shown + 1u;
    return entry < (uint32_t)sizeof(IEC_STRING) ? entry : (uint32_t)sizeof(IEC_STRING);
}

/* ---- Platform objects, opaque to hosts -------------------------------------------------- */

typedef void* CM_HANDLE;

/* Storage of the platform's critical section; only the module looks inside. */
typedef union {
    uint64_t align_;
    unsigned char bytes_[64];
} CM_CRITICAL_SECTION;

/* The wall-clock sample record: seconds since 1970 (the low 32 bits, read as unsigned as for a
 * stamp), milliseconds, zone, DST flag. */
typedef struct {
    int32_t time;
    uint16_t millitm;
    int16_t timezone;
    int16_t dstflag;
} CM_TIMEB;

/* The retain file's identity and header, computed at each start. */
typedef struct {
    uint32_t data_size;
    uint32_t hash_size;
    uint8_t* hash;
    uint32_t header_size;
    uint32_t header_crc;
} RetainInfo;

/* ---- Lifecycle and timing -------------------------------------------------------------- */

/* On Linux, startPLC takes a real-time signal for the cycle timer: the highest one (SIGRTMAX and
 * downward) that has no handler yet; stopPLC gives it its default action back. The module
 * directs it only at its own cycle thread, to end the thread's sleep at once for the stop or a new
 * timer setting, and unblocks it in that thread alone. A host that handles real-time signals of
 * its own installs those handlers before startPLC, or leaves the module's signal alone. */
CM_EXTERN int CM_CALL startPLC(int argc, char** argv);
CM_EXTERN void CM_CALL stopPLC(void);
CM_EXTERN int CM_CALL __init(int argc, char** argv);
CM_EXTERN void CM_CALL __run(void);
CM_EXTERN void CM_CALL __cleanup(void);
CM_EXTERN unsigned int CM_CALL PlcLoop(void* unused);
CM_EXTERN void CM_CALL PLC_timer_notify(void);
CM_EXTERN void CM_CALL PLC_SetTimer(int64_t delay_ns, uint64_t period_ns);
CM_EXTERN void CM_CALL PLC_GetTime(TimeValue* now);
CM_EXTERN int CM_CALL ForceSaveRetainReq(void);
CM_EXTERN int32_t CM_CALL AtomicCompareExchange(volatile int32_t* word, int32_t expected,
                                                int32_t replacement);
CM_EXTERN int64_t CM_CALL AtomicCompareExchange64(volatile int64_t* word, int64_t expected,
                                                  int64_t replacement);
CM_EXTERN void CM_CALL align_tick(int32_t sync_align_ratio);

/* Semaphore wrappers. */
CM_EXTERN int CM_CALL TryEnterDebugSection(void);
CM_EXTERN void CM_CALL LeaveDebugSection(void);
CM_EXTERN int CM_CALL suspendDebug(int disable);
CM_EXTERN void CM_CALL resumeDebug(void);
CM_EXTERN void CM_CALL InitiateDebugTransfer(void);
CM_EXTERN int CM_CALL WaitDebugData(uint32_t* tick);
CM_EXTERN int CM_CALL WaitPythonCommands(void);
CM_EXTERN void CM_CALL UnBlockPythonCommands(void);
CM_EXTERN int CM_CALL TryLockPython(void);
CM_EXTERN void CM_CALL LockPython(void);
CM_EXTERN void CM_CALL UnLockPython(void);

CM_EXTERN extern char* PLC_ID;
CM_EXTERN extern uint32_t __tick;
CM_EXTERN extern TimeValue __CURRENT_TIME;
CM_EXTERN extern uint64_t common_ticktime__;
CM_EXTERN extern uint32_t greatest_tick_count__;
CM_EXTERN extern CM_HANDLE PLC_timer;
CM_EXTERN extern CM_HANDLE PLC_thread;
CM_EXTERN extern int32_t PLC_shutdown;
CM_EXTERN extern uint8_t __DEBUG;
CM_EXTERN extern CM_TIMEB timetmp;
CM_EXTERN extern CM_CRITICAL_SECTION Atomic64CS;
CM_EXTERN extern CM_HANDLE debug_sem;
CM_EXTERN extern CM_HANDLE debug_wait_sem;
CM_EXTERN extern CM_HANDLE python_sem;
CM_EXTERN extern CM_HANDLE python_wait_sem;

/* ---- Application ----------------------------------------------------------------------- *
 *
 * The configuration and resource entry points every application defines. */

CM_EXTERN void CM_CALL config_init__(void);
CM_EXTERN void CM_CALL config_run__(uint32_t tick);
CM_EXTERN void CM_CALL RES0_init__(void);
CM_EXTERN void CM_CALL RES0_run__(uint32_t tick);
CM_EXTERN extern IEC_BOOL CICLOACOPIAMASSIVA;

/* ---- Debugger -------------------------------------------------------------------------- */

typedef void(CM_CALL* VarVisitor)(const VarDescriptor* row);

CM_EXTERN void CM_CALL __for_each_variable_do(VarVisitor fp);
CM_EXTERN void* CM_CALL UnpackVar(const VarDescriptor* dsc, void** real_value_p, uint8_t* flags);
CM_EXTERN void CM_CALL RegisterDebugVariable(uint32_t idx, void* force);
CM_EXTERN void CM_CALL ResetDebugVariables(void);
CM_EXTERN void CM_CALL ResetDebugVariablesIterator(const VarDescriptor* dsc);
CM_EXTERN int CM_CALL GetDebugData(uint32_t* tick, uint32_t* size, void** buffer);
CM_EXTERN int CM_CALL FreeDebugData(void);
CM_EXTERN void CM_CALL DebugIterator(const VarDescriptor* dsc);
CM_EXTERN void CM_CALL __init_debug(void);
CM_EXTERN void CM_CALL __cleanup_debug(void);
CM_EXTERN void CM_CALL __retrieve_debug(void);
CM_EXTERN void CM_CALL __publish_debug(void);

CM_EXTERN extern uint8_t debug_buffer[];

/* ---- Retained memory ------------------------------------------------------------------- */

CM_EXTERN void CM_CALL InitRetain(void);
CM_EXTERN void CM_CALL CleanupRetain(void);
CM_EXTERN uint32_t CM_CALL GetRetainSize(void);
CM_EXTERN void CM_CALL GetRetainSizeIterator(const VarDescriptor* dsc);
CM_EXTERN int CM_CALL CheckRetainBuffer(void);
CM_EXTERN int CM_CALL CheckRetainFile(const char* file);
CM_EXTERN int CM_CALL CheckFileCRC(FILE* file_buffer);
CM_EXTERN int CM_CALL CheckFilehash(void);
CM_EXTERN void CM_CALL RemindIterator(const VarDescriptor* dsc);
CM_EXTERN void CM_CALL Remind(uint32_t offset, uint32_t count, void* p);
CM_EXTERN int CM_CALL RetainSaveNeeded(void);
CM_EXTERN void CM_CALL InValidateRetainBuffer(void);
CM_EXTERN void CM_CALL RetainIterator(const VarDescriptor* dsc);
CM_EXTERN void CM_CALL Retain(uint32_t offset, uint32_t count, void* p);
CM_EXTERN void CM_CALL ValidateRetainBuffer(void);
CM_EXTERN uint32_t CM_CALL GenerateCRC32Sum(const void* buf, uint32_t len, uint32_t init);

CM_EXTERN extern RetainInfo retain_info;
CM_EXTERN extern uint32_t retain_size;
CM_EXTERN extern uint32_t retain_crc;
CM_EXTERN extern FILE* retain_buffer;
CM_EXTERN extern const char rb_file[];
CM_EXTERN extern const char rb_file_bckp[];

/* ---- Message log ----------------------------------------------------------------------- */

#define LOG_LEVELS 4
#define LOG_BUFFER_SIZE 16384
#define LOG_MAX_MESSAGE 16363

CM_EXTERN int CM_CALL LogMessage(uint8_t level, const char* buf, uint32_t size);
CM_EXTERN uint32_t CM_CALL GetLogCount(uint8_t level);
CM_EXTERN uint32_t CM_CALL GetLogMessage(uint8_t level, uint32_t msgidx, char* buf,
                                         uint32_t max_size, uint32_t* tick, uint32_t* tv_sec,
                                         uint32_t* tv_nsec);
CM_EXTERN void CM_CALL ResetLogCount(void);
CM_EXTERN void CM_CALL LOGGER_init__(LOGGER* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL LOGGER_body__(LOGGER* data__);

/* ---- Python bridge --------------------------------------------------------------------- */

CM_EXTERN int CM_CALL __init_py_ext(int argc, char** argv);
CM_EXTERN void CM_CALL __cleanup_py_ext(void);
CM_EXTERN void CM_CALL __retrieve_py_ext(void);
CM_EXTERN void CM_CALL __publish_py_ext(void);
CM_EXTERN void CM_CALL __PythonEvalFB(int poll, PYTHON_EVAL* data__);
CM_EXTERN const char* CM_CALL PythonIterator(const char* result, void** id);
CM_EXTERN void CM_CALL PYTHON_EVAL_init__(PYTHON_EVAL* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL PYTHON_EVAL_body__(PYTHON_EVAL* data__);
CM_EXTERN void CM_CALL PYTHON_POLL_init__(PYTHON_POLL* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL PYTHON_POLL_body__(PYTHON_POLL* data__);
CM_EXTERN void CM_CALL PYTHON_GEAR_init__(PYTHON_GEAR* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL PYTHON_GEAR_body__(PYTHON_GEAR* data__);

/* ---- Cycle monitor ---------------------------------------------------------------------
 *
 * An extension of our own beside the names above: how punctual the cycle thread is. The
 * module measures every cycle on the platform's monotonic clock (Linux CLOCK_MONOTONIC,
 * Windows QueryPerformanceCounter):
 * - lateness: from the due time of the timer expiry a cycle serves to the moment the cycle
 *   thread is back from its wait, so always below one period;
 * - execution time: from that moment to the end of the cycle's work;
 * - overruns: timer periods that came due without a cycle of their own (the cycle thread was
 *   late by more than a period, or the process was stopped). The schedule keeps its phase:
 *   missed periods are skipped, never made up, and cycles + overruns counts every period due
 *   since the timer was armed. A cycle is counted when it ends, the periods missed before it
 *   when it starts: while a cycle runs (and its snapshot is handed over), cycles + overruns + 1
 *   periods have come due.
 * The first overrun of a run, and then at most one a second while they go on, logs a level-1
 * message: "Cycle overrun: <n> periods missed before tick <tick>".
 *
 * Every field has a fixed width and the record has one layout on 32-bit and 64-bit targets
 * (all offsets are multiples of 8). */
#define CM_LATENESS_BUCKETS 32

typedef struct CycleStats {
    uint64_t cycles;           /* cycles run since startPLC, the final one included */
    uint64_t overruns;         /* timer periods without a cycle since startPLC */
    uint64_t period_ns;        /* the period the timer runs with (whole milliseconds) */
    uint64_t measured;         /* cycles in the figures below: since startPLC or ResetCycleStats */
    uint64_t lateness_last_ns; /* of the latest measured cycle */
    uint64_t lateness_mean_ns;
    uint64_t lateness_max_ns;
    uint64_t exec_last_ns;
    uint64_t exec_mean_ns;
    uint64_t exec_max_ns;
    uint32_t tick;     /* __tick of the latest cycle counted in cycles */
    uint32_t reserved; /* 0 */
    /* Measured cycles by lateness: bucket 0 below 1 us, bucket b (1 to 30) from 2^(b-1) us up
     * to 2^b us, bucket 31 everything from 2^30 us on. */
    uint64_t lateness_histogram[CM_LATENESS_BUCKETS];
} CycleStats;

/* Fills out with the figures as the latest cycle left them and returns 0; returns 1 when out
 * is null. Any thread, any time, also before startPLC and after stopPLC: the cycle thread
 * never waits for a reader, and a reader never sees a half-updated record. */
CM_EXTERN int CM_CALL GetCycleStats(CycleStats* out);

/* The distributions of the measured cycles, as one record of the same cycles: the sums behind
 * the means (exact, where the means are rounded down), and the execution times in buckets as
 * the lateness is (bucket 0 below 1 us, bucket b from 2^(b-1) us up to 2^b us, the last one
 * open), each histogram's buckets adding up to measured. */
typedef struct CycleHistograms {
    uint64_t measured; /* as CycleStats.measured */
    uint64_t lateness_sum_ns;
    uint64_t exec_sum_ns;
    uint64_t reserved; /* 0 */
    uint64_t lateness_histogram[CM_LATENESS_BUCKETS];
    uint64_t exec_histogram[CM_LATENESS_BUCKETS];
} CycleHistograms;

/* As GetCycleStats, for the distributions: 0, or 1 when out is null. */
CM_EXTERN int CM_CALL GetCycleHistograms(CycleHistograms* out);

/* The retain file's saves since startPLC, counted by the thread that writes them. */
typedef struct RetainStats {
    uint64_t saves;    /* saves whose file replaced the main file, durably */
    uint64_t failures; /* saves that failed at a step (create, write, sync, close, rename) */
    uint64_t refused;  /* images not written because they were incomplete */
} RetainStats;

/* Fills out and returns 0; 1 when out is null. Any thread, any time. */
CM_EXTERN int CM_CALL GetRetainStats(RetainStats* out);
/* Starts the measured figures (measured, lateness, execution time, histogram) afresh; cycles,
 * overruns and tick go on. Any thread; takes effect at once for readers. */
CM_EXTERN void CM_CALL ResetCycleStats(void);

#ifdef __cplusplus
}
#endif

#endif /* CONTROL_MODULE_H */
