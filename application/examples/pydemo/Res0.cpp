// Res0.cpp - resource RES0 of the pydemo application: its task CICLOACOPIAMASSIVA and the
// program instance RES0__INSTANCE0 of PYDEMO, which drives a PYTHON_EVAL, a PYTHON_POLL, a
// PYTHON_GEAR and a LOGGER from its own variables, together with the IEC library the module
// carries. Every store into a cell is force-guarded, so the debugger's forcing holds.
#include "pydemo_program.h"
#include "iec_library.h"

namespace {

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

// TRUE when the task ran in the current tick; a plain variable, not a cell.
CM_EXTERN IEC_BOOL CICLOACOPIAMASSIVA = 0;
CM_EXTERN PYDEMO RES0__INSTANCE0;

// ---- PYDEMO -------------------------------------------------------------------------------

CM_EXTERN void PYDEMO_init__(PYDEMO* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->EVAL_TRIGGER, IEC_BOOL{1}, retain);
    iec::init(data__->EVAL_COMMAND, text("6*7"), retain);
    iec::init(data__->EVAL_DONE, IEC_BOOL{0}, retain);
    iec::init(data__->EVAL_REPLY, IEC_STRING{}, retain);
    iec::init(data__->POLL_ENABLE, IEC_BOOL{1}, retain);
    iec::init(data__->POLL_COMMAND, text("__import__('time').time()"), retain);
    iec::init(data__->POLL_DONE, IEC_BOOL{0}, retain);
    iec::init(data__->POLL_REPLY, IEC_STRING{}, retain);
    iec::init(data__->GEAR_REQUEST, IEC_BOOL{1}, retain);
    iec::init(data__->GEAR_RATIO, IEC_UINT{10}, retain);
    iec::init(data__->GEAR_COMMAND, text("sum(range(10))"), retain);
    iec::init(data__->GEAR_DONE, IEC_BOOL{0}, retain);
    iec::init(data__->GEAR_REPLY, IEC_STRING{}, retain);
    iec::init(data__->BEAT_PERIOD, IEC_UINT{50}, retain);
    iec::init(data__->BEAT_COUNT, IEC_UINT{0}, retain);
    iec::init(data__->BEAT_NEXT, IEC_UINT{0}, retain);
    iec::init(data__->BEAT, IEC_BOOL{0}, retain);
    iec::init(data__->BEATS, IEC_UINT{0}, retain);
    iec::init(data__->BEAT_TEXT, text("pydemo heartbeat"), retain);
    PYTHON_EVAL_init__(&data__->EVALUATOR, retain);
    PYTHON_POLL_init__(&data__->POLLER, retain);
    PYTHON_GEAR_init__(&data__->GEAR, retain);
    LOGGER_init__(&data__->HEARTBEAT, retain);
}

// The heartbeat counts by itself, so the program does something without a host: BEAT is a
// one-execution pulse every BEAT_PERIOD executions, and HEARTBEAT logs on its rising edge.
// Then each Python block gets its inputs, runs, and its outputs are copied out.
CM_EXTERN void PYDEMO_body__(PYDEMO* data__) {
    if (data__ == nullptr) {
        return;
    }
    iec::store_result(data__->BEAT_NEXT, [&] {
        return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->BEAT_COUNT.value}, uint32_t{1});
    });
    iec::store_result(data__->BEAT, [&] {
        return EQ__BOOL__UINT(1, nullptr, 2, uint32_t{data__->BEAT_PERIOD.value},
                              uint32_t{data__->BEAT_NEXT.value});
    });
    if (data__->BEAT.value) {
        iec::store(data__->BEAT_COUNT, IEC_UINT{0});
        iec::store_result(data__->BEATS, [&] {
            return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->BEATS.value}, uint32_t{1});
        });
    } else {
        iec::store(data__->BEAT_COUNT, data__->BEAT_NEXT.value);
    }
    iec::store(data__->HEARTBEAT.WRITE, data__->BEAT.value);
    iec::store(data__->HEARTBEAT.TEXT, data__->BEAT_TEXT.value);
    LOGGER_body__(&data__->HEARTBEAT);

    iec::store(data__->EVALUATOR.REQUEST, data__->EVAL_TRIGGER.value);
    iec::store(data__->EVALUATOR.COMMAND, data__->EVAL_COMMAND.value);
    PYTHON_EVAL_body__(&data__->EVALUATOR);
    iec::store(data__->EVAL_DONE, data__->EVALUATOR.DONE.value);
    iec::store(data__->EVAL_REPLY, data__->EVALUATOR.REPLY.value);

    iec::store(data__->POLLER.REQUEST, data__->POLL_ENABLE.value);
    iec::store(data__->POLLER.COMMAND, data__->POLL_COMMAND.value);
    PYTHON_POLL_body__(&data__->POLLER);
    iec::store(data__->POLL_DONE, data__->POLLER.DONE.value);
    iec::store(data__->POLL_REPLY, data__->POLLER.REPLY.value);

    iec::store(data__->GEAR.RATIO, data__->GEAR_RATIO.value);
    iec::store(data__->GEAR.REQUEST, data__->GEAR_REQUEST.value);
    iec::store(data__->GEAR.COMMAND, data__->GEAR_COMMAND.value);
    PYTHON_GEAR_body__(&data__->GEAR);
    iec::store(data__->GEAR_DONE, data__->GEAR.DONE.value);
    iec::store(data__->GEAR_REPLY, data__->GEAR.REPLY.value);
}

// ---- Resource RES0 ------------------------------------------------------------------------

// The program is initialised with retain FALSE: no cell of pydemo is retained.
CM_EXTERN void RES0_init__(void) {
    CICLOACOPIAMASSIVA = 0;
    PYDEMO_init__(&RES0__INSTANCE0, IEC_BOOL{0});
}

// The task is due on every tick, so the tick is not looked at.
CM_EXTERN void RES0_run__(uint32_t tick) {
    (void)tick;
    CICLOACOPIAMASSIVA = 1;
    PYDEMO_body__(&RES0__INSTANCE0);
}

}  // extern "C"
