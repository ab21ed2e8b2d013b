/* heap_counter.h - counts the heap allocations of the whole process while a window is open.
 *
 * The counting malloc family is defined in heap_counter.c, linked into the harness executable:
 * the executable's definitions come first in symbol resolution, so the module's calls and the C
 * library's own (fopen's FILE, for instance) all land there. Each allocation in the window is
 * counted; the first HEAP_COUNTER_RECORDS keep their size and the innermost frames of their
 * call stack. */
#ifndef METRONOME_HEAP_COUNTER_H
#define METRONOME_HEAP_COUNTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HEAP_COUNTER_RECORDS 256
#define HEAP_COUNTER_FRAMES 8

typedef struct {
    size_t size;
    int depth;
    void* frames[HEAP_COUNTER_FRAMES]; /* frames[0] is the allocation function's caller */
} HeapRecord;

/* Opens the window; the first call also loads the unwinder, whose own allocations must not fall
 * into a window. */
void heap_counter_open(void);
void heap_counter_close(void);
/* Allocations and bytes asked for while the window was open. */
uint64_t heap_counter_allocations(void);
uint64_t heap_counter_bytes(void);
/* The first min(allocations, HEAP_COUNTER_RECORDS) allocations of the window. */
const HeapRecord* heap_counter_records(void);

#ifdef __cplusplus
}
#endif

#endif /* METRONOME_HEAP_COUNTER_H */
