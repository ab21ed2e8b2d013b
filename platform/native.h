// native.h - the platform's own side of the table of calls: one plain function per service of
// calls.def, under the service's name. The platform file (posix.cpp or win32.cpp) defines the
// ones that differ between platforms, calls.cpp the ones every platform takes from the C library
// as they are, and calls.cpp fills the table from them by name. Only the platform layer's own
// files include this header: the rest of the code reaches a service through platform.h's
// wrappers, through the table in the test build, so that tests can replace an entry.
#ifndef METRONOME_PLATFORM_NATIVE_H
#define METRONOME_PLATFORM_NATIVE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

namespace platform::native {

#define PLATFORM_CALL(name, result, parameters) result name parameters;
#include "calls.def"

}  // namespace platform::native

#endif  // METRONOME_PLATFORM_NATIVE_H
