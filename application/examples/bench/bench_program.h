// bench_program.h - the program of the bench application and the cycle stamps it exports.
//
// BENCHPROGRAM records a CLOCK_MONOTONIC stamp at the start of every execution into
// bench_stamps (the benchmark harness reads them to measure how punctually the cycles come),
// and counts its executions in EXECUTIONS. While PY_ENABLE is TRUE (a host forces it) its
// PYTHON_EVAL block PY sends PY_COMMAND again as soon as the previous reply has been collected,
// and each round trip, in executions from the one that queued the request to the one that
// collected its reply, is counted in bench_py_round_trips. It declares the
// program's records and the names the module exports for it, beside the public header's (either
// may be included first).
#ifndef METRONOME_BENCH_PROGRAM_H
#define METRONOME_BENCH_PROGRAM_H

#include "control_module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stamps kept per run: enough for 10000 cycles at 1 ms and the final cycle. */
#define BENCH_STAMP_CAPACITY 16384

/* Round trips counted by length in executions; the last bucket takes every longer one. */
#define BENCH_PY_BUCKETS 16

typedef struct {
    BOOL_CELL STAMP_ENABLE;
    UINT_CELL EXECUTIONS;
    BOOL_CELL PY_ENABLE;
    STRING_CELL PY_COMMAND;
    UINT_CELL PY_QUEUED_AT;
    DINT_CELL PY_STAGE_LAST;
    BOOL_CELL PY_DONE_LAST;
    PYTHON_EVAL PY;
} BENCHPROGRAM;

CM_EXTERN void CM_CALL BENCHPROGRAM_init__(BENCHPROGRAM* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL BENCHPROGRAM_body__(BENCHPROGRAM* data__);

CM_EXTERN extern BENCHPROGRAM RES0__INSTANCE0;

/* CLOCK_MONOTONIC nanoseconds at the start of each execution, in execution order. */
CM_EXTERN extern int64_t bench_stamps[BENCH_STAMP_CAPACITY];
/* The Linux thread id of the thread that ran the latest execution (the cycle thread); 0 before
 * the first. */
CM_EXTERN extern int32_t bench_cycle_thread;
/* Stamps written so far (at most BENCH_STAMP_CAPACITY); the cycle thread stores it after the
 * stamp with release order, the harness may reset it to 0 while the module is stopped. */
CM_EXTERN extern uint32_t bench_stamp_count;
/* bench_py_round_trips[n]: round trips that took n executions (n = BENCH_PY_BUCKETS - 1: that
 * many or more). Written by the cycle thread; read after stopPLC. */
CM_EXTERN extern uint32_t bench_py_round_trips[BENCH_PY_BUCKETS];

#ifdef __cplusplus
}
#endif

#endif /* METRONOME_BENCH_PROGRAM_H */
