// layout_test.cpp - compile-time checks of the record layouts that hosts and the retain file
// depend on. Hosts read cells at these offsets through the exported instance, the debugger's
// forced values sit at the forced-value slot of reference cells, and the retain file stores the
// cells' value bytes; a layout that moved would make every existing host and retain file read
// the wrong bytes. The expected numbers are those of the 32-bit Windows target and of 64-bit
// Linux; the build fails on either if a record changes.
#include "control_module.h"
#include "wave_program.h"

#include <cstddef>

namespace {

constexpr bool k32 = sizeof(void*) == 4;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "layouts are pinned for 32 and 64 bits");

// Value formats.
static_assert(sizeof(TimeValue) == 8 && offsetof(TimeValue, tv_nsec) == 4);
static_assert(sizeof(IEC_BOOL) == 1 && sizeof(IEC_SINT) == 1 && sizeof(IEC_UINT) == 2);
static_assert(sizeof(IEC_DINT) == 4 && sizeof(IEC_TIME) == 8);
static_assert(sizeof(IEC_STRING) == 127 && offsetof(IEC_STRING, body) == 1);

// Plain cells: value at 0, flags right after it, aligned as the value.
static_assert(sizeof(BOOL_CELL) == 2 && offsetof(BOOL_CELL, flags) == 1);
static_assert(sizeof(SINT_CELL) == 2 && offsetof(SINT_CELL, flags) == 1);
static_assert(sizeof(UINT_CELL) == 4 && offsetof(UINT_CELL, flags) == 2);
static_assert(sizeof(DINT_CELL) == 8 && offsetof(DINT_CELL, flags) == 4);
static_assert(sizeof(TIME_CELL) == 12 && offsetof(TIME_CELL, value) == 0 &&
              offsetof(TIME_CELL, flags) == 8);
static_assert(sizeof(STRING_CELL) == 128 && offsetof(STRING_CELL, flags) == 127);

// Reference cells: pointer, flags right after it, forced value aligned as its type.
constexpr size_t P = sizeof(void*);
static_assert(offsetof(BOOL_REF_CELL, flags) == P && offsetof(BOOL_REF_CELL, fvalue) == P + 1);
static_assert(offsetof(SINT_REF_CELL, flags) == P && offsetof(SINT_REF_CELL, fvalue) == P + 1);
static_assert(offsetof(UINT_REF_CELL, flags) == P && offsetof(UINT_REF_CELL, fvalue) == P + 2);
static_assert(offsetof(DINT_REF_CELL, flags) == P && offsetof(DINT_REF_CELL, fvalue) == P + 4);
static_assert(offsetof(TIME_REF_CELL, flags) == P && offsetof(TIME_REF_CELL, fvalue) == P + 4);
static_assert(offsetof(STRING_REF_CELL, flags) == P && offsetof(STRING_REF_CELL, fvalue) == P + 1);
static_assert(sizeof(BOOL_REF_CELL) == (k32 ? 8 : 16));
static_assert(sizeof(TIME_REF_CELL) == (k32 ? 16 : 24));
static_assert(sizeof(STRING_REF_CELL) == (k32 ? 132 : 136));

// Debug table rows: pointer, then the 32-bit type code.
static_assert(sizeof(VarDescriptor) == (k32 ? 8 : 16) && offsetof(VarDescriptor, type) == P);

// Library blocks.
static_assert(sizeof(TON) == 64);
static_assert(offsetof(TON, IN) == 4 && offsetof(TON, PT) == 8 && offsetof(TON, Q) == 20 &&
              offsetof(TON, ET) == 24 && offsetof(TON, PHASE) == 36 &&
              offsetof(TON, IN_LAST) == 38 && offsetof(TON, NOW) == 40 &&
              offsetof(TON, T_START) == 52);
static_assert(sizeof(R_TRIG) == 10 && offsetof(R_TRIG, CLK) == 4 && offsetof(R_TRIG, Q) == 6 &&
              offsetof(R_TRIG, M) == 8);
static_assert(sizeof(LOGGER) == 148 && offsetof(LOGGER, WRITE) == 4 &&
              offsetof(LOGGER, TEXT) == 6 && offsetof(LOGGER, SEVERITY) == 136 &&
              offsetof(LOGGER, WRITE_LAST) == 144);
static_assert(sizeof(PYTHON_EVAL) == 532 && offsetof(PYTHON_EVAL, REQUEST) == 4 &&
              offsetof(PYTHON_EVAL, COMMAND) == 6 && offsetof(PYTHON_EVAL, DONE) == 134 &&
              offsetof(PYTHON_EVAL, REPLY) == 136 && offsetof(PYTHON_EVAL, STAGE) == 264 &&
              offsetof(PYTHON_EVAL, EXCHANGE) == 272 &&
              offsetof(PYTHON_EVAL, PENDING_COMMAND) == 400 &&
              offsetof(PYTHON_EVAL, REQUEST_LAST) == 528 && offsetof(PYTHON_EVAL, ARMED) == 530);
static_assert(sizeof(PYTHON_GEAR) == 816 && offsetof(PYTHON_GEAR, RATIO) == 4 &&
              offsetof(PYTHON_GEAR, INNER_EVAL) == 268 &&
              offsetof(PYTHON_GEAR, CYCLE_COUNT) == 800 && offsetof(PYTHON_GEAR, FIRE) == 814);

// The application's program: the cells the host drives and watches.
static_assert(sizeof(GENERATOREONDA) == 184);
static_assert(offsetof(GENERATOREONDA, START_STOP) == 4 && offsetof(GENERATOREONDA, WAVE) == 6 &&
              offsetof(GENERATOREONDA, RUNNING) == 10 && offsetof(GENERATOREONDA, ON_TIMER) == 12 &&
              offsetof(GENERATOREONDA, OFF_TIMER) == 76 &&
              offsetof(GENERATOREONDA, ON_TIME) == 140 &&
              offsetof(GENERATOREONDA, OFF_TIME) == 152 &&
              offsetof(GENERATOREONDA, STOP_EDGE) == 164 &&
              offsetof(GENERATOREONDA, START_EDGE) == 174);
static_assert(sizeof(MAINPROGRAM) == 188 && offsetof(MAINPROGRAM, GEN) == 0 &&
              offsetof(MAINPROGRAM, BUTTON) == 184 && offsetof(MAINPROGRAM, LAMP) == 186);

// Platform records that cross the boundary.
static_assert(sizeof(CM_TIMEB) == 12 && offsetof(CM_TIMEB, millitm) == 4 &&
              offsetof(CM_TIMEB, timezone) == 6 && offsetof(CM_TIMEB, dstflag) == 8);
static_assert(sizeof(CM_CRITICAL_SECTION) == 64 && alignof(CM_CRITICAL_SECTION) == 8);
static_assert(sizeof(RetainInfo) == (k32 ? 20 : 24) && offsetof(RetainInfo, hash) == 8 &&
              offsetof(RetainInfo, header_crc) == (k32 ? 16 : 20));

// The cycle monitor's record: one layout on both targets, every field where a host compiled
// for the other word size expects it.
static_assert(sizeof(CycleStats) == 88 + 8 * CM_LATENESS_BUCKETS && CM_LATENESS_BUCKETS == 32);
static_assert(offsetof(CycleStats, cycles) == 0 && offsetof(CycleStats, overruns) == 8 &&
              offsetof(CycleStats, period_ns) == 16 && offsetof(CycleStats, measured) == 24 &&
              offsetof(CycleStats, lateness_last_ns) == 32 &&
              offsetof(CycleStats, lateness_mean_ns) == 40 &&
              offsetof(CycleStats, lateness_max_ns) == 48 &&
              offsetof(CycleStats, exec_last_ns) == 56 &&
              offsetof(CycleStats, exec_mean_ns) == 64 && offsetof(CycleStats, exec_max_ns) == 72 &&
              offsetof(CycleStats, tick) == 80 && offsetof(CycleStats, reserved) == 84 &&
              offsetof(CycleStats, lateness_histogram) == 88);
static_assert(sizeof(CycleHistograms) == 32 + 16 * CM_LATENESS_BUCKETS &&
              offsetof(CycleHistograms, lateness_sum_ns) == 8 &&
              offsetof(CycleHistograms, exec_sum_ns) == 16 &&
              offsetof(CycleHistograms, lateness_histogram) == 32 &&
              offsetof(CycleHistograms, exec_histogram) == 32 + 8 * CM_LATENESS_BUCKETS);
static_assert(sizeof(RetainStats) == 24 && offsetof(RetainStats, failures) == 8 &&
              offsetof(RetainStats, refused) == 16);

// The size rule that the module and hosts share agrees with the value formats, for plain,
// reference and output reference codes alike.
template <class T>
constexpr bool sized_as(uint32_t base) {
    return cm_type_size(base) == sizeof(T) && cm_type_size(base + 20) == sizeof(T) &&
           cm_type_size(base + 40) == sizeof(T);
}
static_assert(sized_as<IEC_BOOL>(CM_TYPE_BOOL) && sized_as<IEC_SINT>(CM_TYPE_SINT) &&
              sized_as<IEC_UINT>(CM_TYPE_UINT) && sized_as<IEC_DINT>(CM_TYPE_DINT) &&
              sized_as<IEC_TIME>(CM_TYPE_TIME) && sized_as<IEC_STRING>(CM_TYPE_STRING));
static_assert(cm_type_size(TYPE_CODE_NONE) == 0 && cm_type_size(UINT32_MAX) == 0,
              "codes without a cell shape have no size");

}  // namespace
