// app_table.h - build-time sizes of the bench application that the runtime is built with: the row
// count and snapshot size counted from its debug_rows.def, and its Python blocks.
#ifndef METRONOME_APP_TABLE_H
#define METRONOME_APP_TABLE_H

#include "app_rows.h"

namespace app {

// Instances of the Python blocks that queue requests (PY); sizes the request table.
inline constexpr uint32_t kPythonBlockCount = 1;

}  // namespace app

#endif  // METRONOME_APP_TABLE_H
