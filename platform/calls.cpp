// calls.cpp - the table of platform calls, filled once for every platform from the list in
// calls.def, the test build's replaceable copy of it, and the stream operations that every
// platform takes from the C library as they are.
//
// Every entry is set by its name from the platform function of the same name, both made from the
// one list, so no entry can take a neighbour's function of the same type; a function the
// platform file lacks is a link error, not a null entry.
#include <cstddef>
#include <cstdio>

#include "native.h"
#include "platform.h"

namespace platform {

size_t native::file_read(void* d, size_t n, FILE* f) {
    return std::fread(d, 1, n, f);
}
int native::file_getc(FILE* f) {
    return std::fgetc(f);
}
int native::file_error(FILE* f) {
    return std::ferror(f);
}
int native::file_seek(FILE* f, long off, int whence) {
    return std::fseek(f, off, whence);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"

// constexpr so that the test build's copy below is constant-initialised: the module constructor
// may run before any dynamic initialiser.
constexpr Calls native_calls = {
#define PLATFORM_CALL(name, result, parameters) .name = native::name,
#include "calls.def"
};

#pragma GCC diagnostic pop

#ifdef CM_TEST_SEAM
namespace {
constinit Calls g_active = native_calls;
}
Calls& active_calls() {
    return g_active;
}
#endif

}  // namespace platform
