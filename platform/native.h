// native.h - the platform's own side of the table of calls: one plain function per service of
// platform.h, under the service's name. The platform file (posix.cpp or win32.cpp) defines the
// ones that differ between platforms, calls.cpp the ones every platform takes from the C library
// as they are, and calls.cpp fills the table from them by name. Only the platform layer's own
// files include this header: the rest of the code reaches a service through the table, so that
// the test build can replace it.
#ifndef METRONOME_PLATFORM_NATIVE_H
#define METRONOME_PLATFORM_NATIVE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

namespace platform::native {

Handle semaphore_create(int initial_count);
int semaphore_wait(Handle sem, bool wait_forever);
void semaphore_release(Handle sem);
void semaphore_close(Handle sem);

Handle timer_create();
bool timer_set(Handle timer, int64_t due_100ns, uint32_t period_ms);
TimerWait timer_wait(Handle timer, uint64_t* periods);
void timer_request_stop(Handle timer);
void timer_close(Handle timer);

Handle thread_create(ThreadBody body);
Handle worker_create(ThreadBody body);
void thread_join(Handle thread);
void thread_close(Handle thread);

void cs_init(CM_CRITICAL_SECTION* cs);
void cs_enter(CM_CRITICAL_SECTION* cs);
void cs_leave(CM_CRITICAL_SECTION* cs);
void cs_destroy(CM_CRITICAL_SECTION* cs);

int32_t compare_exchange32(volatile int32_t* word, int32_t expected, int32_t replacement);

uint32_t last_error();

void clock_sample(ClockSample* out);
int64_t monotonic_ns();

// Platform file: opening, closing, renaming, removing, the directory and output files.
FILE* file_open(const char* name, const char* mode);
int file_close(FILE* f);
int file_rename(const char* from, const char* to);
int file_rename_new(const char* from, const char* to);
int file_remove(const char* name);
int dir_sync();
bool error_is_missing_file(uint32_t code);
Handle output_create(const char* name);
int output_write(Handle file, const void* data, size_t n);
int output_sync(Handle file);
int output_close(Handle file);
void sleep_ms(uint32_t ms);
// calls.cpp: the C library's stream operations.
size_t file_write(const void* data, size_t size, FILE* f);
size_t file_read(void* data, size_t size, FILE* f);
int file_getc(FILE* f);
int file_error(FILE* f);
int file_seek(FILE* f, long offset, int whence);
int file_flush(FILE* f);

}  // namespace platform::native

#endif  // METRONOME_PLATFORM_NATIVE_H
