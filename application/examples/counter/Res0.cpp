// Res0.cpp - resource RES0 of the counter application: its task CICLOACOPIAMASSIVA and the
// program instance RES0__INSTANCE0 of COUNTERPROGRAM, together with the IEC library the module
// carries. Every store into a cell is force-guarded, so the debugger's forcing holds.
#include "counter_program.h"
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

// "count=<n>", the command that POLLER sends.
IEC_STRING command_for(IEC_UINT n) {
    char buf[16];
    int i = 0;
    char digits[6];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + n % 10);
        n = static_cast<IEC_UINT>(n / 10);
    } while (n != 0);
    for (const char* p = "count="; *p != '\0'; ++p) {
        buf[i++] = *p;
    }
    while (nd > 0) {
        buf[i++] = digits[--nd];
    }
    buf[i] = '\0';
    return text(buf);
}

// A reference cell as translated code binds it to its located storage.
template <class RefCell, class Value>
void bind(RefCell& cell, Value* storage) {
    cell.value = storage;
    cell.flags = 0;
    std::memset(&cell.fvalue, 0, sizeof cell.fvalue);
}

// Reading a reference: the forced value while the cell is forced, else the located storage.
template <class RefCell>
auto read_ref(const RefCell& cell) {
    return iec::is_forced(iec::flags_of(cell)) ? cell.fvalue : *cell.value;
}

// Writing an output reference: skipped while forced (the debugger writes the forced value).
template <class RefCell, class Value>
void write_ref(RefCell& cell, const Value& v) {
    if (!iec::is_forced(iec::flags_of(cell))) {
        std::memcpy(cell.value, &v, sizeof v);
    }
}

}  // namespace

extern "C" {

// TRUE when the task ran in the current tick; a plain variable, not a cell.
CM_EXTERN IEC_BOOL CICLOACOPIAMASSIVA = 0;
CM_EXTERN COUNTERPROGRAM RES0__INSTANCE0;
CM_EXTERN IEC_UINT counter_qw0 = 0;
CM_EXTERN IEC_STRING counter_qs0;
CM_EXTERN IEC_UINT counter_iw0 = 0;

// ---- COUNTERPROGRAM -------------------------------------------------------------------------

// COUNT, TEXT and CHECK are declared retained; the other cells follow the retain argument.
CM_EXTERN void COUNTERPROGRAM_init__(COUNTERPROGRAM* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->COUNT, IEC_UINT{0}, IEC_BOOL{1});
    iec::init(data__->TEXT, counter_text(0), IEC_BOOL{1});
    iec::init(data__->CHECK, counter_check(0), IEC_BOOL{1});
    iec::init(data__->STEP, IEC_UINT{1}, retain);
    iec::init(data__->PY_ENABLE, IEC_BOOL{1}, retain);
    iec::init(data__->PY_COMMAND, command_for(0), retain);
    iec::init(data__->PY_REPLY, IEC_STRING{}, retain);
    iec::init(data__->PY_ANSWERS, IEC_UINT{0}, retain);
    bind(data__->OUT_COUNT, &counter_qw0);
    bind(data__->OUT_TEXT, &counter_qs0);
    bind(data__->IN_OFFSET, &counter_iw0);
    PYTHON_POLL_init__(&data__->POLLER, retain);
}

// COUNT first, then everything derived from it, so that one execution always leaves the three
// retained values in agreement; then the located outputs and the Python poll.
CM_EXTERN void COUNTERPROGRAM_body__(COUNTERPROGRAM* data__) {
    if (data__ == nullptr) {
        return;
    }
    iec::store_result(data__->COUNT, [&] {
        return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->COUNT.value},
                               uint32_t{data__->STEP.value});
    });
    iec::store(data__->TEXT, counter_text(data__->COUNT.value));
    iec::store(data__->CHECK, counter_check(data__->COUNT.value));

    const IEC_UINT offset = read_ref(data__->IN_OFFSET);
    write_ref(data__->OUT_COUNT,
              ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->COUNT.value}, uint32_t{offset}));
    write_ref(data__->OUT_TEXT, data__->TEXT.value);

    iec::store(data__->PY_COMMAND, command_for(data__->COUNT.value));
    iec::store(data__->POLLER.REQUEST, data__->PY_ENABLE.value);
    iec::store(data__->POLLER.COMMAND, data__->PY_COMMAND.value);
    PYTHON_POLL_body__(&data__->POLLER);
    if (data__->POLLER.DONE.value) {
        iec::store(data__->PY_REPLY, data__->POLLER.REPLY.value);
        iec::store_result(data__->PY_ANSWERS, [&] {
            return ADD__UINT__UINT(1, nullptr, 2, uint32_t{data__->PY_ANSWERS.value}, uint32_t{1});
        });
    }
}

// ---- Resource RES0 --------------------------------------------------------------------------

CM_EXTERN void RES0_init__(void) {
    CICLOACOPIAMASSIVA = 0;
    COUNTERPROGRAM_init__(&RES0__INSTANCE0, IEC_BOOL{0});
}

// The task is due on every tick, so the tick is not looked at.
CM_EXTERN void RES0_run__(uint32_t tick) {
    (void)tick;
    CICLOACOPIAMASSIVA = 1;
    COUNTERPROGRAM_body__(&RES0__INSTANCE0);
}

}  // extern "C"
