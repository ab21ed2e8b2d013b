// iec_library.h - the IEC library that translated applications are built on.
//
// Included exactly once per module, by the application's Res0.cpp: it defines the force-guarded
// store helpers, TIME arithmetic, the standard functions, the TON and R_TRIG blocks (all local to
// that unit, never exported) and the exported LOGGER block, then pulls in the Python blocks.
//
// Helpers for translated code and for the library's own blocks (namespace iec):
//   iec::is_forced(flags)             true when CELL_FORCE is set in a flags byte
//   iec::flags_of(cell)               a cell's flags byte, read atomically (hosts write it)
//   iec::store(cell, value)           assigns unless the cell is forced; any plain cell type
//                                     (BOOL, SINT, UINT, DINT, TIME with both fields)
//   iec::store(STRING_CELL&, const IEC_STRING&)
//                                     copies all 127 bytes unless the cell is forced
//   iec::store_result(cell, compute)  calls compute() and stores its result only when the
//                                     cell is not forced (a forced target skips the call)
//   iec::init(cell, value, retain)    init-time store: ignores CELL_FORCE, ORs CELL_RETAIN in
//                                     when retain is TRUE, never clears a flag
//   iec::enter(block)                 entry of a block body: ENO := EN (force-guarded);
//                                     returns false when EN is FALSE and the body must return
//   iec::time_add(a, b), iec::time_sub(a, b)
//                                     TIME sum and difference with the two-step normalisation
//   iec::make_time(seconds, nanoseconds)
//
// The exported blocks (LOGGER and the Python blocks), like the exported program functions of
// every application, return at once when called with no instance (a null data__): hosts can
// call them, and a null instance has nothing to initialise or run.
//
// A test unit that wants the file-local pieces next to a linked module defines
// IEC_LIBRARY_LOCAL_ONLY before including this header: the exported blocks (LOGGER, Python) are
// then left out, so their symbols are not defined twice.
#ifndef METRONOME_IEC_LIBRARY_H
#define METRONOME_IEC_LIBRARY_H

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "control_module.h"

namespace iec {
namespace {

inline constexpr int32_t kNanosPerSecond = 1000000000;

// A flags byte with CELL_FORCE: translated code must not assign the cell.
constexpr bool is_forced(uint8_t flags) {
    return (flags & CELL_FORCE) != 0;
}

// A cell's flags as the cycle reads them: host threads set and clear CELL_FORCE and CELL_DEBUG
// without a lock, so the byte is read as one relaxed atomic load.
template <class Cell>
inline uint8_t flags_of(const Cell& cell) {
    return __atomic_load_n(&cell.flags, __ATOMIC_RELAXED);
}

// Force-guarded assignment of a plain cell; a TIME value is copied with both fields.
template <class Cell>
inline void store(Cell& cell, const decltype(Cell::value)& value) {
    if (!is_forced(flags_of(cell))) {
        cell.value = value;
    }
}

// STRING cells always move all 127 bytes, so a forced or restored string is never half-copied.
inline void store(STRING_CELL& cell, const IEC_STRING& value) {
    if (!is_forced(flags_of(cell))) {
        std::memcpy(&cell.value, &value, sizeof(IEC_STRING));
    }
}

// Stores a function's result; when the target is forced the function is not called at all.
template <class Cell, class Compute>
inline void store_result(Cell& cell, Compute&& compute) {
    if (!is_forced(flags_of(cell))) {
        store(cell, compute());
    }
}

// Init-time store: the initial value goes in whatever the flags hold (a forced cell stays
// forced at that value), and retain only ever adds CELL_RETAIN.
template <class Cell>
inline void init(Cell& cell, const decltype(Cell::value)& value, IEC_BOOL retain) {
    std::memcpy(&cell.value, &value, sizeof(cell.value));
    if (retain) {
        cell.flags = static_cast<uint8_t>(cell.flags | CELL_RETAIN);
    }
}

// First steps of every block body: with EN FALSE only ENO changes (to FALSE) and the body
// returns; otherwise ENO := TRUE and the body goes on.
template <class Block>
inline bool enter(Block& block) {
    if (!block.EN.value) {
        store(block.ENO, IEC_BOOL{0});
        return false;
    }
    store(block.ENO, IEC_BOOL{1});
    return true;
}

constexpr TimeValue make_time(int32_t seconds, int32_t nanoseconds) {
    return TimeValue{seconds, nanoseconds};
}

// Two's-complement wrap-around, as the seconds of TIME arithmetic overflow undetected.
constexpr int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Two steps, each applied once, both bounds strict: a result of exactly 1000000000 ns stays as
// it is. Step 2 sees the seconds as step 1 left them. A negative result has both fields <= 0.
constexpr TimeValue normalise(TimeValue t) {
    if (t.tv_nsec < -kNanosPerSecond || (t.tv_sec > 0 && t.tv_nsec < 0)) {
        t.tv_sec = wrap_sub(t.tv_sec, 1);
        t.tv_nsec = wrap_add(t.tv_nsec, kNanosPerSecond);
    }
    if (t.tv_nsec > kNanosPerSecond || (t.tv_sec < 0 && t.tv_nsec > 0)) {
        t.tv_sec = wrap_add(t.tv_sec, 1);
        t.tv_nsec = wrap_sub(t.tv_nsec, kNanosPerSecond);
    }
    return t;
}

// Field-wise sum of two TIME values, then normalised.
constexpr TimeValue time_add(TimeValue a, TimeValue b) {
    return normalise({wrap_add(a.tv_sec, b.tv_sec), wrap_add(a.tv_nsec, b.tv_nsec)});
}

// Field-wise difference a - b of two TIME values, then normalised.
constexpr TimeValue time_sub(TimeValue a, TimeValue b) {
    return normalise({wrap_sub(a.tv_sec, b.tv_sec), wrap_sub(a.tv_nsec, b.tv_nsec)});
}

// Shared entry of the standard functions: ENO := EN through the pointer when one is given.
inline bool std_enter(IEC_BOOL EN, IEC_BOOL* ENO) {
    if (ENO != nullptr) {
        *ENO = EN ? 1 : 0;
    }
    return EN != 0;
}

// One TIME operand: two 32-bit argument slots, seconds first.
inline TimeValue next_time(va_list& args) {
    TimeValue t;
    t.tv_sec = va_arg(args, int32_t);
    t.tv_nsec = va_arg(args, int32_t);
    return t;
}

}  // namespace
}  // namespace iec

// ---- Standard functions -----------------------------------------------------------------------
// Calling convention: EN, the address of ENO or null, the operand count (a UINT in a 32-bit slot,
// low 16 bits used), then the operands. A BOOL or UINT operand fills one 32-bit slot,
// zero-extended; a TIME operand fills two, seconds first. The first operand is read whenever EN
// is TRUE, so every caller passes at least one. None of them looks at flags.

// Sum of the operands in 32 bits, returned modulo 2^16; with count below 2 the first operand.
[[maybe_unused]] static IEC_UINT ADD__UINT__UINT(IEC_BOOL EN, IEC_BOOL* ENO, uint32_t count, ...) {
    if (!iec::std_enter(EN, ENO)) {
        return 0;
    }
    const uint32_t n = count & 0xFFFFu;
    va_list args;
    va_start(args, count);
    uint32_t sum = static_cast<IEC_UINT>(va_arg(args, uint32_t));
    for (uint32_t i = 1; i < n; ++i) {
        sum += static_cast<IEC_UINT>(va_arg(args, uint32_t));
    }
    va_end(args);
    return static_cast<IEC_UINT>(sum);
}

// TRUE when every operand after the first equals the first as a 16-bit value; FALSE at the first
// that differs; TRUE with count below 2.
[[maybe_unused]] static IEC_BOOL EQ__BOOL__UINT(IEC_BOOL EN, IEC_BOOL* ENO, uint32_t count, ...) {
    if (!iec::std_enter(EN, ENO)) {
        return 0;
    }
    const uint32_t n = count & 0xFFFFu;
    va_list args;
    va_start(args, count);
    const IEC_UINT first = static_cast<IEC_UINT>(va_arg(args, uint32_t));
    IEC_BOOL result = 1;
    for (uint32_t i = 1; i < n; ++i) {
        if (static_cast<IEC_UINT>(va_arg(args, uint32_t)) != first) {
            result = 0;
            break;
        }
    }
    va_end(args);
    return result;
}

// Conjunction from the first operand; once FALSE the remaining operands are not read. With count
// below 2 the first operand comes back unchanged.
[[maybe_unused]] static IEC_BOOL AND__BOOL__BOOL(IEC_BOOL EN, IEC_BOOL* ENO, uint32_t count, ...) {
    if (!iec::std_enter(EN, ENO)) {
        return 0;
    }
    const uint32_t n = count & 0xFFFFu;
    va_list args;
    va_start(args, count);
    IEC_BOOL result = static_cast<IEC_BOOL>(va_arg(args, uint32_t));
    for (uint32_t i = 1; i < n && result; ++i) {
        result = static_cast<IEC_BOOL>(va_arg(args, uint32_t)) != 0 ? 1 : 0;
    }
    va_end(args);
    return result;
}

// TRUE when the TIME operands are in non-decreasing order. A pair compares by the signed 32-bit
// difference of the seconds when they differ, else by that of the nanoseconds.
[[maybe_unused]] static IEC_BOOL LE_TIME(IEC_BOOL EN, IEC_BOOL* ENO, uint32_t count, ...) {
    if (!iec::std_enter(EN, ENO)) {
        return 0;
    }
    const uint32_t n = count & 0xFFFFu;
    va_list args;
    va_start(args, count);
    TimeValue previous = iec::next_time(args);
    IEC_BOOL result = 1;
    for (uint32_t i = 1; i < n; ++i) {
        const TimeValue next = iec::next_time(args);
        const int32_t diff = previous.tv_sec != next.tv_sec
                                 ? iec::wrap_sub(previous.tv_sec, next.tv_sec)
                                 : iec::wrap_sub(previous.tv_nsec, next.tv_nsec);
        if (diff > 0) {
            result = 0;
            break;
        }
        previous = next;
    }
    va_end(args);
    return result;
}

// ---- TON: on-delay timer ----------------------------------------------------------------------

[[maybe_unused]] static void TON_init__(TON* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->IN, IEC_BOOL{0}, retain);
    iec::init(data__->PT, iec::make_time(0, 0), retain);
    iec::init(data__->Q, IEC_BOOL{0}, retain);
    iec::init(data__->ET, iec::make_time(0, 0), retain);
    iec::init(data__->PHASE, IEC_SINT{0}, retain);
    iec::init(data__->IN_LAST, IEC_BOOL{0}, retain);
    iec::init(data__->NOW, iec::make_time(0, 0), retain);
    iec::init(data__->T_START, iec::make_time(0, 0), retain);
}

// Q rises once IN has been TRUE for PT, measured on the cycle stamp so that every timer of one
// cycle sees the same time; PT is read afresh each execution, ET freezes at PT once elapsed.
[[maybe_unused]] static void TON_body__(TON* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->NOW, __CURRENT_TIME);
    bool reset = false;
    if (data__->PHASE.value == 0 && !data__->IN_LAST.value) {
        if (data__->IN.value) {
            iec::store(data__->PHASE, IEC_SINT{1});
            iec::store(data__->Q, IEC_BOOL{0});
            iec::store(data__->T_START, data__->NOW.value);
        } else {
            reset = true;
        }
    } else if (!data__->IN.value) {
        reset = true;
    } else if (data__->PHASE.value == 1) {
        // Elapsed when PT <= NOW - T_START, which is the deadline T_START + PT <= NOW with the
        // stamps subtracted first: their seconds differ modulo 2^32 by the time between them
        // even across 2038-01-19 03:14:08, where the seconds read as signed turn negative and a
        // deadline formed from them would be normalised as a negative duration (a second late).
        const TimeValue elapsed = iec::time_sub(data__->NOW.value, data__->T_START.value);
        const TimeValue preset = data__->PT.value;
        if (LE_TIME(1, nullptr, 2, preset.tv_sec, preset.tv_nsec, elapsed.tv_sec,
                    elapsed.tv_nsec)) {
            iec::store(data__->PHASE, IEC_SINT{2});
            iec::store(data__->Q, IEC_BOOL{1});
            iec::store(data__->ET, data__->PT.value);
        } else {
            iec::store(data__->ET, elapsed);
        }
    }
    if (reset) {
        iec::store(data__->ET, iec::make_time(0, 0));
        iec::store(data__->Q, IEC_BOOL{0});
        iec::store(data__->PHASE, IEC_SINT{0});
    }
    iec::store(data__->IN_LAST, data__->IN.value);
}

// ---- R_TRIG: rising-edge detector -------------------------------------------------------------

// M is declared retained, so its cell carries CELL_RETAIN whatever retain says.
[[maybe_unused]] static void R_TRIG_init__(R_TRIG* data__, IEC_BOOL retain) {
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->CLK, IEC_BOOL{0}, retain);
    iec::init(data__->Q, IEC_BOOL{0}, retain);
    iec::init(data__->M, IEC_BOOL{0}, IEC_BOOL{1});
}

// Q is TRUE for the one execution in which CLK is TRUE after an execution with CLK FALSE.
[[maybe_unused]] static void R_TRIG_body__(R_TRIG* data__) {
    if (!iec::enter(*data__)) {
        return;
    }
    iec::store(data__->Q, IEC_BOOL{data__->CLK.value && !data__->M.value});
    iec::store(data__->M, data__->CLK.value);
}

// The rest of the standard functions and blocks, for translated Structured Text.
#include "iec_standard.h"

#ifndef IEC_LIBRARY_LOCAL_ONLY

// ---- LOGGER: logs TEXT at level SEVERITY on a rising edge of WRITE ----------------------------

extern "C" {

CM_EXTERN void LOGGER_init__(LOGGER* data__, IEC_BOOL retain) {
    if (data__ == nullptr) {
        return;
    }
    iec::init(data__->EN, IEC_BOOL{1}, retain);
    iec::init(data__->ENO, IEC_BOOL{1}, retain);
    iec::init(data__->WRITE, IEC_BOOL{0}, retain);
    iec::init(data__->TEXT, IEC_STRING{}, retain);
    iec::init(data__->SEVERITY, IEC_DINT{2}, retain);
    iec::init(data__->WRITE_LAST, IEC_BOOL{0}, retain);
}

// The message is the string's characters without a terminator; an execution with EN FALSE leaves
// WRITE_LAST alone, so an edge that came meanwhile is logged once EN is TRUE again.
CM_EXTERN void LOGGER_body__(LOGGER* data__) {
    if (data__ == nullptr) {
        return;
    }
    if (!iec::enter(*data__)) {
        return;
    }
    if (data__->WRITE.value && !data__->WRITE_LAST.value) {
        // A forced length byte of 127 would count the cell's flags byte as a character: the
        // message is held to the 126 characters a STRING holds. A negative length byte widens
        // to a length that LogMessage refuses as too big.
        int32_t length = data__->TEXT.value.len;
        if (length > IEC_STRING_CAPACITY) {
            length = IEC_STRING_CAPACITY;
        }
        (void)LogMessage(static_cast<uint8_t>(data__->SEVERITY.value), data__->TEXT.value.body,
                         static_cast<uint32_t>(length));
    }
    iec::store(data__->WRITE_LAST, data__->WRITE.value);
}

}  // extern "C"

// The Python blocks build on the helpers above.
#include "iec_python_blocks.h"

#endif  // IEC_LIBRARY_LOCAL_ONLY

#endif  // METRONOME_IEC_LIBRARY_H
