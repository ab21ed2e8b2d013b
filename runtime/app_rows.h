// app_rows.h - the sizes every application's debug table gives the runtime: row count and the
// snapshot buffer's size, counted from the application's debug_rows.def, the one source of the
// debug table and of the row list installed beside the module, so the three cannot drift apart.
//
// Included by each application's app_table.h. The row file is found on the include path, where
// the application's own directory comes before the carried application's (as for app_table.h).
#ifndef METRONOME_APP_ROWS_H
#define METRONOME_APP_ROWS_H

#include <cstdint>

#include "control_module.h"

namespace app {

inline constexpr uint32_t kRowCount = 0
#define DBG_ROW(path, iec_type, code, retained, cell) +1
#include "debug_rows.def"
#undef DBG_ROW
    ;

// The snapshot with every row traced fits: the sum of the value sizes (a STRING counted whole).
inline constexpr uint32_t kDebugBufferSize = 0
#define DBG_ROW(path, iec_type, code, retained, cell) +cm_type_size(code)
#include "debug_rows.def"
#undef DBG_ROW
    ;

}  // namespace app

#endif  // METRONOME_APP_ROWS_H
