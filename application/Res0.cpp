// Res0.cpp - resource RES0 of the carried application: its task CICLOACOPIAMASSIVA, the program
// instance RES0__INSTANCE0 of MAINPROGRAM and the start/stop square-wave generator GENERATOREONDA,
// together with the IEC library the module carries (standard functions, TON, R_TRIG, LOGGER and
// the Python blocks). Every store into a cell is force-guarded, so the debugger's forcing holds.
#include "control_module.h"
#include "iec_library.h"
#include "wave_program.h"

extern "C" {

// TRUE when the task ran in the current tick; a plain variable, not a cell.
CM_EXTERN IEC_BOOL CICLOACOPIAMASSIVA = 0;
CM_EXTERN MAINPROGRAM RES0__INSTANCE0;

// ---- GENERATOREONDA: each rising edge of START_STOP toggles a square wave on WAVE --------------

CM_EXTERN void GENERATOREONDA_init__(GENERATOREONDA* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->START_STOP, IEC_BOOL{0}, retain);
    iec::init(data__->WAVE, IEC_BOOL{0}, retain);
    iec::init(data__->RUN_LATCH, IEC_BOOL{0}, retain);
    iec::init(data__->RUNNING, IEC_BOOL{0}, retain);
    TON_init__(&data__->ON_TIMER, retain);
    TON_init__(&data__->OFF_TIMER, retain);
    iec::init(data__->ON_TIME, iec::make_time(4, 0), retain);
    iec::init(data__->OFF_TIME, iec::make_time(6, 0), retain);
    R_TRIG_init__(&data__->STOP_EDGE, retain);
    R_TRIG_init__(&data__->START_EDGE, retain);
}

// WAVE is TRUE while ON_TIMER runs and FALSE while OFF_TIMER runs; each timer starts from the
// other's Q as it stood before this execution ran the timer, which makes each phase one cycle
// longer than its preset. Both edge detectors watch START_STOP and both act on RUNNING as it was
// before this execution, so each edge toggles exactly once.
CM_EXTERN void GENERATOREONDA_body__(GENERATOREONDA* data__) {
    if (data__ == nullptr) {
        return;
    }
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->STOP_EDGE.CLK, data__->START_STOP.value);
    R_TRIG_body__(&data__->STOP_EDGE);
    if (data__->RUNNING.value && data__->STOP_EDGE.Q.value) {
        iec::store(data__->RUN_LATCH, IEC_BOOL{0});
    }
    iec::store(data__->START_EDGE.CLK, data__->START_STOP.value);
    R_TRIG_body__(&data__->START_EDGE);
    if (!data__->RUNNING.value && data__->START_EDGE.Q.value) {
        iec::store(data__->RUN_LATCH, IEC_BOOL{1});
    }
    iec::store(data__->RUNNING, data__->RUN_LATCH.value);
    iec::store(data__->WAVE, IEC_BOOL{data__->RUNNING.value && !data__->ON_TIMER.Q.value});

    iec::store(data__->ON_TIMER.IN, IEC_BOOL{!data__->OFF_TIMER.Q.value && data__->RUNNING.value});
    iec::store(data__->ON_TIMER.PT, data__->ON_TIME.value);
    TON_body__(&data__->ON_TIMER);

    iec::store(data__->OFF_TIMER.IN, IEC_BOOL{data__->ON_TIMER.Q.value && data__->RUNNING.value});
    iec::store(data__->OFF_TIMER.PT, data__->OFF_TIME.value);
    TON_body__(&data__->OFF_TIMER);
}

// ---- MAINPROGRAM: BUTTON drives the generator, LAMP shows its wave -----------------------------

CM_EXTERN void MAINPROGRAM_init__(MAINPROGRAM* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    GENERATOREONDA_init__(&data__->GEN, retain);
    iec::init(data__->BUTTON, IEC_BOOL{0}, retain);
    iec::init(data__->LAMP, IEC_BOOL{0}, retain);
}

CM_EXTERN void MAINPROGRAM_body__(MAINPROGRAM* data__) {
    if (data__ == nullptr) {
        return;
    }
    iec::store(data__->GEN.START_STOP, data__->BUTTON.value);
    GENERATOREONDA_body__(&data__->GEN);
    iec::store(data__->LAMP, data__->GEN.WAVE.value);
}

// ---- Resource RES0 ----------------------------------------------------------------------------

// The program is initialised with retain FALSE: only the R_TRIG M cells end up retained.
CM_EXTERN void RES0_init__(void) {
    CICLOACOPIAMASSIVA = 0;
    MAINPROGRAM_init__(&RES0__INSTANCE0, IEC_BOOL{0});
}

// The task is due on every tick, so the tick is not looked at.
CM_EXTERN void RES0_run__(uint32_t tick) {
    (void)tick;
    CICLOACOPIAMASSIVA = 1;
    MAINPROGRAM_body__(&RES0__INSTANCE0);
}

}  // extern "C"
