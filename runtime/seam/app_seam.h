// app_seam.h - what an application gives the runtime it is built with, checked when it is built.
//
// The runtime is compiled once per application and knows it only through what is named here.
// An application folder provides:
//   app_config.h     its build-time settings, as macros:
//                      APP_PYTHON_BLOCK_COUNT  instances of the Python blocks that queue
//                                              requests; sizes the Python request table
//   debug_rows.def   its debug variable table, one DBG_ROW(path, IEC type, type code, retained,
//                    cell) per row in row order; every cell lies in the program instance
//                    RES0__INSTANCE0, which the application's program header declares
//   Config0.cpp      common_ticktime__, greatest_tick_count__, config_init__, config_run__ and
//                    the table dbgvardsc, defined from debug_rows.def with APP_DEBUG_ROW
// The sizes the runtime is built with (row count, snapshot buffer) are counted here from
// debug_rows.def, the same file the table and the row list installed beside the module are made
// from, so the three cannot drift apart.
//
// Both sides include this header: the runtime's units and the application's configuration unit.
// An application includes nothing else of the runtime. Each module's include path holds exactly
// its own application folder, so a file missing from it stops the build here instead of being
// taken from another application.
#ifndef METRONOME_APP_SEAM_H
#define METRONOME_APP_SEAM_H

#include <cstdint>
#include <type_traits>

#if !__has_include("app_config.h")
#error "the application folder has no app_config.h (its build-time settings for the runtime)"
#endif
#if !__has_include("debug_rows.def")
#error "the application folder has no debug_rows.def (its debug variable table)"
#endif

#include "app_config.h"
#include "control_module.h"

#ifndef APP_PYTHON_BLOCK_COUNT
#error \
    "app_config.h does not define APP_PYTHON_BLOCK_COUNT (0 when the application has no Python blocks)"
#endif

namespace app {

inline constexpr uint32_t kPythonBlockCount = APP_PYTHON_BLOCK_COUNT;
static_assert(APP_PYTHON_BLOCK_COUNT >= 0 && APP_PYTHON_BLOCK_COUNT <= 65535,
              "APP_PYTHON_BLOCK_COUNT is a count of block instances");

inline constexpr uint32_t kRowCount = 0
#define DBG_ROW(path, iec_type, code, retained, cell) +1
#include "debug_rows.def"
#undef DBG_ROW
    ;
static_assert(kRowCount > 0, "debug_rows.def lists no row");

// The snapshot with every row traced fits: the sum of the value sizes (a STRING counted whole).
inline constexpr uint32_t kDebugBufferSize = 0
#define DBG_ROW(path, iec_type, code, retained, cell) +cm_type_size(code)
#include "debug_rows.def"
#undef DBG_ROW
    ;

// True when a cell record has the shape that a type code gives it: a plain code a cell holding
// a value of the code's size, a reference code a cell holding a pointer to one and a forced-value
// slot. Code 60 rows are skipped by every pass and may name any cell.
template <class Cell>
constexpr bool cell_has_shape_of(uint32_t code) {
    if (code == TYPE_CODE_NONE) {
        return true;
    }
    if (code > TYPE_CODE_NONE) {
        return false;
    }
    using Value = decltype(Cell::value);
    if constexpr (std::is_pointer_v<Value>) {
        using Target = std::remove_pointer_t<Value>;
        return code >= 20 && sizeof(Target) == cm_type_size(code) &&
               std::is_same_v<decltype(Cell::fvalue), Target>;
    } else {
        return code < 20 && sizeof(Value) == cm_type_size(code);
    }
}

// One table entry, checked when the application is built: the type code must name the row's
// IEC type and give the shape of its cell, else the debugger would copy the wrong number of
// bytes out of it or into it.
template <class Cell, uint32_t Code, uint32_t Base>
constexpr VarDescriptor checked_row(Cell* cell) {
    static_assert(Code == TYPE_CODE_NONE || Code % 20 == Base,
                  "debug_rows.def: a row's type code is not of the row's IEC type");
    static_assert(cell_has_shape_of<Cell>(Code),
                  "debug_rows.def: a row's cell does not have the shape of its type code");
    return VarDescriptor{cell, Code};
}

}  // namespace app

// The table entry of one row of debug_rows.def. An application defines its table with
//   const VarDescriptor dbgvardsc[app::kRowCount] = {
//   #define DBG_ROW APP_DEBUG_ROW
//   #include "debug_rows.def"
//   #undef DBG_ROW
//   };
#define APP_DEBUG_ROW(path, iec_type, code, retained, cell) \
    app::checked_row<std::remove_cvref_t<decltype(cell)>, code, CM_TYPE_##iec_type>(&(cell)),

extern "C" {
// The application's debug variable table: app::kRowCount rows, in row order. The row index is a
// variable's identity towards the host. Declared here with C linkage, so that the application's
// const definition has external linkage and the runtime finds it.
extern const VarDescriptor dbgvardsc[app::kRowCount];
}

#endif  // METRONOME_APP_SEAM_H
