// pydemo_program.h - the program of the pydemo example application and its instance.
//
// PYDEMO drives one of each Python block and a LOGGER: EVALUATOR evaluates EVAL_COMMAND on each
// rising edge of EVAL_TRIGGER (TRUE from the start, so once at start-up), POLLER asks for
// POLL_COMMAND one request after the other while POLL_ENABLE is TRUE, GEAR evaluates
// GEAR_COMMAND every GEAR_RATIO (10) executions while GEAR_REQUEST is TRUE, and HEARTBEAT logs
// BEAT_TEXT every BEAT_PERIOD (50) executions. The triggers and texts are program variables, so
// a debugger can force them. This header declares the program's
// records and the names the module exports for it, beside the public header's (either may be
// included first).
#ifndef METRONOME_PYDEMO_PROGRAM_H
#define METRONOME_PYDEMO_PROGRAM_H

#include "control_module.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    BOOL_CELL EVAL_TRIGGER;
    STRING_CELL EVAL_COMMAND;
    BOOL_CELL EVAL_DONE;
    STRING_CELL EVAL_REPLY;
    BOOL_CELL POLL_ENABLE;
    STRING_CELL POLL_COMMAND;
    BOOL_CELL POLL_DONE;
    STRING_CELL POLL_REPLY;
    BOOL_CELL GEAR_REQUEST;
    UINT_CELL GEAR_RATIO;
    STRING_CELL GEAR_COMMAND;
    BOOL_CELL GEAR_DONE;
    STRING_CELL GEAR_REPLY;
    UINT_CELL BEAT_PERIOD;
    UINT_CELL BEAT_COUNT;
    UINT_CELL BEAT_NEXT;
    BOOL_CELL BEAT;
    UINT_CELL BEATS;
    STRING_CELL BEAT_TEXT;
    PYTHON_EVAL EVALUATOR;
    PYTHON_POLL POLLER;
    PYTHON_GEAR GEAR;
    LOGGER HEARTBEAT;
} PYDEMO;

CM_EXTERN void CM_CALL PYDEMO_init__(PYDEMO* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL PYDEMO_body__(PYDEMO* data__);

CM_EXTERN extern PYDEMO RES0__INSTANCE0;

#ifdef __cplusplus
}
#endif

#endif /* METRONOME_PYDEMO_PROGRAM_H */
