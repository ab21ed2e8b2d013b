// fuzz_entries.h - the fuzz entries, each run on one input. libFuzzer calls them through
// LLVMFuzzerTestOneInput; a regression test built with METRONOME_FUZZ_ENTRY_ONLY calls them on
// the inputs that once failed. A failed check aborts with a message.
#ifndef METRONOME_FUZZ_ENTRIES_H
#define METRONOME_FUZZ_ENTRIES_H

#include <cstddef>
#include <cstdint>

int retain_fuzz_one(const uint8_t* data, size_t size);
int log_fuzz_one(const uint8_t* data, size_t size);
int debug_fuzz_one(const uint8_t* data, size_t size);
int web_fuzz_one(const uint8_t* data, size_t size);
int modbus_fuzz_one(const uint8_t* data, size_t size);
int sparkplug_fuzz_one(const uint8_t* data, size_t size);

#endif  // METRONOME_FUZZ_ENTRIES_H
