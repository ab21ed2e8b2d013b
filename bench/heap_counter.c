/* heap_counter.c - a counting malloc family in front of glibc's allocator.
 *
 * Forwards to the __libc_ entry points, so the allocator itself is unchanged; counts only while
 * the window is open, from any thread. Lock-free: a counter and a slot index, each one atomic
 * add; the recorded stacks come from backtrace(), whose unwinder is loaded before a window
 * opens. */
#include <errno.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdint.h>

#include "heap_counter.h"

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* p);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int g_open;
static uint64_t g_allocations;
static uint64_t g_bytes;
static HeapRecord g_records[HEAP_COUNTER_RECORDS];

static inline __attribute__((always_inline)) void note(size_t size) {
    if (!__atomic_load_n(&g_open, __ATOMIC_RELAXED)) {
        return;
    }
    uint64_t i = __atomic_fetch_add(&g_allocations, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&g_bytes, size, __ATOMIC_RELAXED);
    if (i < HEAP_COUNTER_RECORDS) {
        void* frames[HEAP_COUNTER_FRAMES + 1];
        int depth = backtrace(frames, HEAP_COUNTER_FRAMES + 1) - 1;
        g_records[i].size = size;
        g_records[i].depth = depth < 0 ? 0 : depth;
        for (int f = 0; f < g_records[i].depth; ++f) {
            g_records[i].frames[f] = frames[f + 1];
        }
    }
}

void heap_counter_open(void) {
    void* warm[2];
    backtrace(warm, 2);
    __atomic_store_n(&g_allocations, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_bytes, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_open, 1, __ATOMIC_SEQ_CST);
}

void heap_counter_close(void) {
    __atomic_store_n(&g_open, 0, __ATOMIC_SEQ_CST);
}

uint64_t heap_counter_allocations(void) {
    return __atomic_load_n(&g_allocations, __ATOMIC_RELAXED);
}

uint64_t heap_counter_bytes(void) {
    return __atomic_load_n(&g_bytes, __ATOMIC_RELAXED);
}

const HeapRecord* heap_counter_records(void) {
    return g_records;
}

void* malloc(size_t size) {
    note(size);
    return __libc_malloc(size);
}

void free(void* p) {
    __libc_free(p);
}

void* calloc(size_t n, size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    note(size);
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    note(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    note(size);
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
