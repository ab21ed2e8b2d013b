// app_table.h - build-time sizes of the counter application that the runtime is built with.
//
// Counted from debug_rows.def, the one source of the debug table and of the row list that is
// installed beside the module, so the three cannot drift apart.
#ifndef METRONOME_APP_TABLE_H
#define METRONOME_APP_TABLE_H

#include <cstdint>

#include "control_module.h"

namespace app {

inline constexpr uint8_t kBaseTypeSizes[20] = CM_BASE_TYPE_SIZES;

// Value size of a type code as the debugger counts it: 0 for codes above 59.
constexpr uint32_t row_size(uint32_t code) {
    return code < 60 ? kBaseTypeSizes[code % 20] : 0;
}

inline constexpr uint32_t kRowCount = 0
#define DBG_ROW(path, iec_type, code, retained, cell) +1
#include "debug_rows.def"
#undef DBG_ROW
    ;

// The snapshot with every row traced fits: the sum of the value sizes (a STRING counted whole).
inline constexpr uint32_t kDebugBufferSize = 0
#define DBG_ROW(path, iec_type, code, retained, cell) +row_size(code)
#include "debug_rows.def"
#undef DBG_ROW
    ;

// Instances of the Python blocks that queue requests: POLLER.
inline constexpr uint32_t kPythonBlockCount = 1;

}  // namespace app

#endif  // METRONOME_APP_TABLE_H
