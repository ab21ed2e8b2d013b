// test_hooks.h - what the test build of the runtime (<module>_testable, CM_TEST_SEAM) offers
// white-box tests beside the platform's call table: a debug table of the test's own in place
// of the application's, a look at the log rings, and a wait for the retain writer. Only tests
// include it; the production build has none of these names, and its row passes read the
// application's table directly.
#ifndef METRONOME_TEST_HOOKS_H
#define METRONOME_TEST_HOOKS_H

#include <cstdint>

#include "control_module.h"

#ifndef CM_TEST_SEAM
#error "test_hooks.h is for the test build of the runtime (link <module>_testable)"
#endif

// Puts count rows at rows in place of the application's table for every pass of the debugger
// and of the retain file; null puts the application's table back. The table must outlive its
// use, and every snapshot taken with it must fit debug_buffer.
void use_debug_rows(const VarDescriptor* rows, uint32_t count);

// A level's cursor as one word (count in the high half, offset in the low half) and its ring,
// for tests that check where records land. Level 0 to 3; 0 and null for any other level.
uint64_t log_cursor_value(uint8_t level);
const uint8_t* log_ring_bytes(uint8_t level);

// Returns once every retain image handed to the running writer so far has been written (or its
// save has failed), for tests that look at the files between cycles; at once without a writer.
void wait_for_retain_writer();

#endif  // METRONOME_TEST_HOOKS_H
