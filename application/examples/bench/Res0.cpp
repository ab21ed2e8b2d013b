// Res0.cpp - resource RES0 of the bench application: its task CICLOACOPIAMASSIVA and the program
// instance RES0__INSTANCE0 of BENCHPROGRAM, together with the IEC library the module carries.
//
// This is the one application that reads an OS clock itself (<time.h>, CLOCK_MONOTONIC): the
// stamps must come from the clock the cycle timer runs on, at a resolution far below the 1 ms of
// the cycle stamp, and only a benchmark module is built from it. It also records the id of the
// thread that runs it (<unistd.h>), so that the harness reports that thread's class. Production
// applications include no OS header.
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "bench_program.h"
#include "iec_library.h"

namespace {

// BENCH_STAMP: appends the monotonic time to bench_stamps while there is room. The count is
// published after the stamp, so a reader that sees count n can read the first n stamps.
void BENCH_STAMP() {
    std::atomic_ref<uint32_t> count(bench_stamp_count);
    const uint32_t n = count.load(std::memory_order_relaxed);
    if (n >= BENCH_STAMP_CAPACITY) {
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    bench_stamps[n] = static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    count.store(n + 1, std::memory_order_release);
    std::atomic_ref<int32_t>(bench_cycle_thread)
        .store(static_cast<int32_t>(gettid()), std::memory_order_relaxed);
}

// BENCH_PY_RECORD: counts one round trip from the execution numbered queued_at to the one
// numbered now (EXECUTIONS wraps at 2^16, so the difference is taken in 16 bits).
void BENCH_PY_RECORD(IEC_UINT queued_at, IEC_UINT now) {
    const uint32_t n = static_cast<IEC_UINT>(now - queued_at);
    ++bench_py_round_trips[n < BENCH_PY_BUCKETS ? n : BENCH_PY_BUCKETS - 1];
}

// A STRING literal: the length byte, the characters, the rest of the 126 bytes zero.
IEC_STRING text(const char* s) {
    IEC_STRING v{};
    size_t n = std::strlen(s);
    n = n > IEC_STRING_CAPACITY ? IEC_STRING_CAPACITY : n;
    v.len = static_cast<int8_t>(n);
    std::memcpy(v.body, s, n);
    return v;
}

}  // namespace

extern "C" {

CM_EXTERN int64_t bench_stamps[BENCH_STAMP_CAPACITY];
CM_EXTERN uint32_t bench_stamp_count = 0;
CM_EXTERN int32_t bench_cycle_thread = 0;
CM_EXTERN uint32_t bench_py_round_trips[BENCH_PY_BUCKETS];

// TRUE when the task ran in the current tick; a plain variable, not a cell.
CM_EXTERN IEC_BOOL CICLOACOPIAMASSIVA = 0;
CM_EXTERN BENCHPROGRAM RES0__INSTANCE0;

// ---- BENCHPROGRAM -------------------------------------------------------------------------

CM_EXTERN void BENCHPROGRAM_init__(BENCHPROGRAM* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->STAMP_ENABLE, IEC_BOOL{1}, retain);
    iec::init(data__->EXECUTIONS, IEC_UINT{0}, retain);
    iec::init(data__->PY_ENABLE, IEC_BOOL{0}, retain);
    iec::init(data__->PY_COMMAND, text("6*7"), retain);
    iec::init(data__->PY_QUEUED_AT, IEC_UINT{0}, retain);
    iec::init(data__->PY_STAGE_LAST, IEC_DINT{0}, retain);
    iec::init(data__->PY_DONE_LAST, IEC_BOOL{0}, retain);
    PYTHON_EVAL_init__(&data__->PY, retain);
}

// The stamp comes first, as close to the cycle's start as the application can be. PY's
// REQUEST falls for one execution after each collected reply, so the next rising edge sends
// the next request; a request counts as queued in the execution after which STAGE is 1 anew,
// and its round trip ends in the execution in which DONE rises.
CM_EXTERN void BENCHPROGRAM_body__(BENCHPROGRAM* data__) {
    if (data__ == nullptr) {
        return;
    }
    if (data__->STAMP_ENABLE.value) {
        BENCH_STAMP();
    }
    iec::store_result(data__->EXECUTIONS, [&] {
        return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->EXECUTIONS.value}, uint32_t{1});
    });

    iec::store(data__->PY.REQUEST, IEC_BOOL{data__->PY_ENABLE.value && !data__->PY.DONE.value});
    iec::store(data__->PY.COMMAND, data__->PY_COMMAND.value);
    PYTHON_EVAL_body__(&data__->PY);
    if (data__->PY.STAGE.value == 1 && data__->PY_STAGE_LAST.value != 1) {
        iec::store(data__->PY_QUEUED_AT, data__->EXECUTIONS.value);
    }
    if (data__->PY.DONE.value && !data__->PY_DONE_LAST.value) {
        BENCH_PY_RECORD(data__->PY_QUEUED_AT.value, data__->EXECUTIONS.value);
    }
    iec::store(data__->PY_STAGE_LAST, data__->PY.STAGE.value);
    iec::store(data__->PY_DONE_LAST, data__->PY.DONE.value);
}

// ---- Resource RES0 ------------------------------------------------------------------------

// The program is initialised with retain FALSE: no cell of the bench program is retained.
CM_EXTERN void RES0_init__(void) {
    CICLOACOPIAMASSIVA = 0;
    BENCHPROGRAM_init__(&RES0__INSTANCE0, IEC_BOOL{0});
}

// The task is due on every tick, so the tick is not looked at.
CM_EXTERN void RES0_run__(uint32_t tick) {
    (void)tick;
    CICLOACOPIAMASSIVA = 1;
    BENCHPROGRAM_body__(&RES0__INSTANCE0);
}

}  // extern "C"
