// counter_program.h - the program of the counter example application and its instance.
//
// COUNTERPROGRAM changes its retained variables in every execution: COUNT goes up by one, TEXT
// and CHECK are recomputed from it. Every one of the three can be derived from COUNT alone
// (counter_text, counter_check below), so a restored set that mixes two saves, or holds bytes
// that no save wrote, is told apart from a whole one. Beside them: located outputs and an input
// reached through reference cells, and a PYTHON_POLL that asks the host for "count=<COUNT>"
// while PY_ENABLE is TRUE and counts the answers. The cycle period is 1 ms. This header declares
// the program's records and the names the module exports for it, beside the public header's
// (either may be included first).
#ifndef METRONOME_COUNTER_PROGRAM_H
#define METRONOME_COUNTER_PROGRAM_H

#include "control_module.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    UINT_CELL COUNT;     /* retained: executions, modulo 2^16 */
    STRING_CELL TEXT;    /* retained: counter_text(COUNT) */
    DINT_CELL CHECK;     /* retained: counter_check(COUNT) */
    UINT_CELL STEP;      /* added to COUNT in each execution; 1 */
    BOOL_CELL PY_ENABLE; /* POLLER asks the host while TRUE */
    STRING_CELL PY_COMMAND;
    STRING_CELL PY_REPLY;
    UINT_CELL PY_ANSWERS;     /* results collected */
    UINT_REF_CELL OUT_COUNT;  /* %QW0: COUNT, an output reference */
    STRING_REF_CELL OUT_TEXT; /* %QS0: TEXT, an output reference */
    UINT_REF_CELL IN_OFFSET;  /* %IW0: added to OUT_COUNT, a reference the host may force */
    PYTHON_POLL POLLER;
} COUNTERPROGRAM;

CM_EXTERN void CM_CALL COUNTERPROGRAM_init__(COUNTERPROGRAM* data__, IEC_BOOL retain);
CM_EXTERN void CM_CALL COUNTERPROGRAM_body__(COUNTERPROGRAM* data__);

CM_EXTERN extern COUNTERPROGRAM RES0__INSTANCE0;
/* The located storage behind the reference cells. */
CM_EXTERN extern IEC_UINT counter_qw0;
CM_EXTERN extern IEC_STRING counter_qs0;
CM_EXTERN extern IEC_UINT counter_iw0;

#ifdef __cplusplus
}

#include <cstring>

// TEXT for a given COUNT: "COUNT=<n>;" and then the decimal digits of n over and over, 16 + n %
// 100 characters in all (so the length byte changes too), the rest of the 126 bytes zero.
inline IEC_STRING counter_text(IEC_UINT n) {
    char digits[6];
    int nd = 0;
    IEC_UINT v = n;
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v = static_cast<IEC_UINT>(v / 10);
    } while (v != 0);
    IEC_STRING s;
    std::memset(&s, 0, sizeof s);
    const int length = 16 + n % 100;
    const char head[] = "COUNT=";
    int i = 0;
    for (; head[i] != '\0'; ++i) {
        s.body[i] = head[i];
    }
    for (int d = nd - 1; d >= 0; --d) {
        s.body[i++] = digits[d];
    }
    s.body[i++] = ';';
    for (int k = 0; i < length; ++i, ++k) {
        s.body[i] = digits[nd - 1 - k % nd];
    }
    s.len = static_cast<int8_t>(length);
    return s;
}

// CHECK for a given COUNT: a multiplicative hash, so that no two nearby counts share it.
inline IEC_DINT counter_check(IEC_UINT n) {
    return static_cast<IEC_DINT>((static_cast<uint32_t>(n) * 2654435761u) ^ 0x5A5A5A5Au);
}

// True when TEXT and CHECK are exactly the ones COUNT gives, all 127 bytes of TEXT compared.
inline bool counter_consistent(IEC_UINT count, const IEC_STRING& text, IEC_DINT check) {
    IEC_STRING expected = counter_text(count);
    return std::memcmp(&expected, &text, sizeof expected) == 0 && check == counter_check(count);
}
#endif

#endif /* METRONOME_COUNTER_PROGRAM_H */
