// calls.cpp - the table of platform calls, filled once for every platform, the test build's
// replaceable copy of it, and the stream operations that every platform takes from the C library
// as they are.
//
// Every entry is set by its name from the platform function of the same name, so two entries of
// the same type cannot be swapped without the swap being written out; C++ requires the names in
// declaration order, and an entry left out is a compile error (below), not a null pointer.
#include <cstddef>
#include <cstdio>

#include "native.h"
#include "platform.h"

namespace platform {

size_t native::file_write(const void* d, size_t n, FILE* f) {
    return std::fwrite(d, 1, n, f);
}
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
int native::file_flush(FILE* f) {
    return std::fflush(f);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"

// constexpr so that the test build's copy below is constant-initialised: the module constructor
// may run before any dynamic initialiser.
constexpr Calls native_calls = {
    .semaphore_create = native::semaphore_create,
    .semaphore_wait = native::semaphore_wait,
    .semaphore_release = native::semaphore_release,
    .semaphore_close = native::semaphore_close,
    .timer_create = native::timer_create,
    .timer_set = native::timer_set,
    .timer_wait = native::timer_wait,
    .timer_request_stop = native::timer_request_stop,
    .timer_close = native::timer_close,
    .thread_create = native::thread_create,
    .worker_create = native::worker_create,
    .thread_join = native::thread_join,
    .thread_close = native::thread_close,
    .cs_init = native::cs_init,
    .cs_enter = native::cs_enter,
    .cs_leave = native::cs_leave,
    .cs_destroy = native::cs_destroy,
    .compare_exchange32 = native::compare_exchange32,
    .last_error = native::last_error,
    .clock_sample = native::clock_sample,
    .monotonic_ns = native::monotonic_ns,
    .file_open = native::file_open,
    .file_write = native::file_write,
    .file_read = native::file_read,
    .file_getc = native::file_getc,
    .file_error = native::file_error,
    .file_seek = native::file_seek,
    .file_flush = native::file_flush,
    .file_close = native::file_close,
    .file_rename = native::file_rename,
    .file_rename_new = native::file_rename_new,
    .file_remove = native::file_remove,
    .dir_sync = native::dir_sync,
    .error_is_missing_file = native::error_is_missing_file,
    .output_create = native::output_create,
    .output_write = native::output_write,
    .output_sync = native::output_sync,
    .output_close = native::output_close,
    .sleep_ms = native::sleep_ms,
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
