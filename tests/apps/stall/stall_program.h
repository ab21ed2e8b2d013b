// stall_program.h - the program of the stall test application and its instance.
//
// STALLPROGRAM counts its executions in the retained COUNT, then holds the cycle thread for as
// long as a file named "hold" exists in the current directory (the host's state directory),
// looking again every 10 ms, and counts the executions it held in HELD. A test makes the cycle
// thread alone stall, and end its stall, from outside while every other thread of the host
// goes on. The cycle period is 100 ms. Either this header or the public one may come first.
#ifndef METRONOME_STALL_PROGRAM_H
#define METRONOME_STALL_PROGRAM_H

#include "control_module.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    UINT_CELL COUNT; /* retained: executions, modulo 2^16 */
    UINT_CELL HELD;  /* executions that found the hold file */
} STALLPROGRAM;

CM_EXTERN void CM_CALL STALLPROGRAM_init__(STALLPROGRAM* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL STALLPROGRAM_body__(STALLPROGRAM* data__);

CM_EXTERN extern STALLPROGRAM RES0__INSTANCE0;

#ifdef __cplusplus
}
#endif

#endif /* METRONOME_STALL_PROGRAM_H */
