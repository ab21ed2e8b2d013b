// runtime_internal.h - what the runtime units share with each other.
//
// The runtime knows the application only through the seam (app_seam.h): its entry points, its
// debug table and the sizes counted from it, its settings. None of the names here is exported.
#ifndef METRONOME_RUNTIME_INTERNAL_H
#define METRONOME_RUNTIME_INTERNAL_H

#include <cstdint>

#include "app_seam.h"
#include "control_module.h"

// The cycle stamp, read from another thread so that both fields come from one stamp.
TimeValue read_current_time();

// __tick as the cycle thread last stored it.
uint32_t current_tick();

// ---- Debug table and snapshot (plc_debugger.cpp) ----------------------------------------------

// Value size in bytes of a type code (cm_type_size of the public header), as one byte.
uint8_t GetTypeSize(uint32_t type_code);

// The rows that every loop of the debugger and of the retain code visits: dbgvardsc and its
// app::kRowCount rows unless a test has put a table of its own in place. A replacement table
// must outlive its use, and every snapshot taken with it must fit debug_buffer.
void use_debug_rows(const VarDescriptor* rows, uint32_t count);

// Calls visit for each row of the visited table whose type code is not 60, in row order.
void for_each_debug_row(VarVisitor visit);

// Bytes of the snapshot currently in debug_buffer (buffer_cursor less the buffer's start).
uint32_t debug_snapshot_size();

// ---- Retained memory, file side (plc_main.cpp) ------------------------------------------------

// Closes the retain file if one is open and forgets it.
void close_retain_buffer();

// True when the restore pass since the last CheckRetainBuffer could not read a value whole.
bool retain_restore_failed();

// ---- Message log (plc_main.cpp) -----------------------------------------------------------------

// A level's cursor as one word (count in the high half, offset in the low half) and its ring,
// for tests that check where records land. Level 0 to 3.
uint64_t log_cursor_value(uint8_t level);
const uint8_t* log_ring_bytes(uint8_t level);

#endif  // METRONOME_RUNTIME_INTERNAL_H
