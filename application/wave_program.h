/* wave_program.h - the program of the carried application and its instance.
 *
 * MAINPROGRAM holds the start/stop square-wave generator GENERATOREONDA and the program
 * variables BUTTON (each rising edge starts or stops the wave) and LAMP (the wave). The module
 * exports the POU functions and RES0__INSTANCE0 declared here beside the runtime's names of
 * control_module.h; hosts that read the cells through these records include this header, in
 * any order with the public header. Usable from C99 and C++. */
#ifndef METRONOME_WAVE_PROGRAM_H
#define METRONOME_WAVE_PROGRAM_H

#include "control_module.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    BOOL_CELL EN;
    BOOL_CELL ENO;
    BOOL_CELL START_STOP;
    BOOL_CELL WAVE;
    BOOL_CELL RUN_LATCH;
    BOOL_CELL RUNNING;
    TON ON_TIMER;
    TON OFF_TIMER;
    TIME_CELL ON_TIME;
    TIME_CELL OFF_TIME;
    R_TRIG STOP_EDGE;
    R_TRIG START_EDGE;
} GENERATOREONDA;

typedef struct {
    GENERATOREONDA GEN;
    BOOL_CELL BUTTON;
    BOOL_CELL LAMP;
} MAINPROGRAM;

CM_EXTERN void CM_CALL MAINPROGRAM_init__(MAINPROGRAM* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL MAINPROGRAM_body__(MAINPROGRAM* data__);
CM_EXTERN void CM_CALL GENERATOREONDA_init__(GENERATOREONDA* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL GENERATOREONDA_body__(GENERATOREONDA* data__);

CM_EXTERN extern MAINPROGRAM RES0__INSTANCE0;

#ifdef __cplusplus
}
#endif

#endif /* METRONOME_WAVE_PROGRAM_H */
