// iec_python_blocks.h - the library's Python blocks PYTHON_EVAL, PYTHON_POLL and PYTHON_GEAR.
//
// Included once, at the end of iec_library.h, whose force-guarded stores, block entry and
// standard functions these blocks are written with. PYTHON_EVAL and PYTHON_POLL hand their cells
// to the runtime's exchange step __PythonEvalFB (evaluate mode and poll mode); PYTHON_GEAR fires
// an embedded PYTHON_EVAL once every RATIO executions while REQUEST is TRUE.
#ifndef METRONOME_IEC_PYTHON_BLOCKS_H
#define METRONOME_IEC_PYTHON_BLOCKS_H

#include "control_module.h"

extern "C" {

// ---- PYTHON_EVAL / PYTHON_POLL: one record, two exchange modes -------------------------------

// EN is set before the retain flag is looked at; every cell starts FALSE, 0 or empty.
CM_EXTERN void PYTHON_EVAL_init__(PYTHON_EVAL* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->REQUEST, IEC_BOOL{0}, retain);
    iec::init(data__->COMMAND, IEC_STRING{}, retain);
    iec::init(data__->DONE, IEC_BOOL{0}, retain);
    iec::init(data__->REPLY, IEC_STRING{}, retain);
    iec::init(data__->STAGE, IEC_DINT{0}, retain);
    iec::init(data__->EXCHANGE, IEC_STRING{}, retain);
    iec::init(data__->PENDING_COMMAND, IEC_STRING{}, retain);
    iec::init(data__->REQUEST_LAST, IEC_BOOL{0}, retain);
    iec::init(data__->ARMED, IEC_BOOL{0}, retain);
}

// One request per rising edge of REQUEST. With EN FALSE the exchange step does not run, so an
// answer that arrives meanwhile waits for the next enabled execution.
CM_EXTERN void PYTHON_EVAL_body__(PYTHON_EVAL* data__) {
    if (data__ == nullptr) {
        return;
    }
    if (!iec::enter(*data__)) {
        return;
    }
    __PythonEvalFB(0, data__);
}

CM_EXTERN void PYTHON_POLL_init__(PYTHON_POLL* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    PYTHON_EVAL_init__(data__, retain);
}

// One request after the other while REQUEST is TRUE.
CM_EXTERN void PYTHON_POLL_body__(PYTHON_POLL* data__) {
    if (data__ == nullptr) {
        return;
    }
    if (!iec::enter(*data__)) {
        return;
    }
    __PythonEvalFB(1, data__);
}

// ---- PYTHON_GEAR: the embedded PYTHON_EVAL fires once every RATIO executions -----------------

CM_EXTERN void PYTHON_GEAR_init__(PYTHON_GEAR* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->RATIO, IEC_UINT{0}, retain);
    iec::init(data__->REQUEST, IEC_BOOL{0}, retain);
    iec::init(data__->COMMAND, IEC_STRING{}, retain);
    iec::init(data__->DONE, IEC_BOOL{0}, retain);
    iec::init(data__->REPLY, IEC_STRING{}, retain);
    PYTHON_EVAL_init__(&data__->INNER_EVAL, retain);
    iec::init(data__->CYCLE_COUNT, IEC_UINT{0}, retain);
    iec::init(data__->COUNT_PLUS_ONE, IEC_UINT{0}, retain);
    iec::init(data__->AT_RATIO, IEC_BOOL{0}, retain);
    iec::init(data__->COUNT_NEXT, IEC_UINT{0}, retain);
    iec::init(data__->FIRE, IEC_BOOL{0}, retain);
}

// CYCLE_COUNT runs 0 .. RATIO-1 through a 16-bit addition (RATIO 0 fires once every 65536
// executions); FIRE is a one-execution pulse for RATIO >= 2, so the inner block in evaluate mode
// sends one request per firing point, or drops the point while its previous request is out.
CM_EXTERN void PYTHON_GEAR_body__(PYTHON_GEAR* data__) {
    if (data__ == nullptr) {
        return;
    }
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store_result(data__->COUNT_PLUS_ONE, [&] {
        return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->CYCLE_COUNT.value}, uint32_t{1});
    });
    iec::store_result(data__->AT_RATIO, [&] {
        return EQ__BOOL__UINT(1, nullptr, 2, uint32_t{data__->RATIO.value},
                              uint32_t{data__->COUNT_PLUS_ONE.value});
    });
    if (data__->AT_RATIO.value) {
        iec::store(data__->COUNT_NEXT, IEC_UINT{0});
    } else {
        iec::store(data__->COUNT_NEXT, data__->COUNT_PLUS_ONE.value);
    }
    iec::store(data__->CYCLE_COUNT, data__->COUNT_NEXT.value);
    iec::store_result(data__->FIRE, [&] {
        return AND__BOOL__BOOL(1, nullptr, 2, uint32_t{data__->AT_RATIO.value},
                               uint32_t{data__->REQUEST.value});
    });
    iec::store(data__->INNER_EVAL.REQUEST, data__->FIRE.value);
    iec::store(data__->INNER_EVAL.COMMAND, data__->COMMAND.value);
    PYTHON_EVAL_body__(&data__->INNER_EVAL);
    iec::store(data__->DONE, data__->INNER_EVAL.DONE.value);
    iec::store(data__->REPLY, data__->INNER_EVAL.REPLY.value);
}

}  // extern "C"

#endif  // METRONOME_IEC_PYTHON_BLOCKS_H
