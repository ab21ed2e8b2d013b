// plc_debugger.cpp - the debug variable table, the per-cycle snapshot and forcing.
//
// The per-row actions read a cell only through UnpackVar and GetTypeSize; only registration and
// reset, which set and clear flags, follow the three cell shapes themselves (through view_cell).
// The cycle never waits here: it tries the debug section, claims debug_buffer with one
// compare-exchange, and skips the snapshot when either is busy.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control_module.h"
#include "runtime_internal.h"
#ifdef CM_TEST_SEAM
#include "test_hooks.h"
#endif

namespace {

// ---- Type codes and cell shapes -------------------------------------------------------------

enum class Variant { kPlain, kReference, kOutputReference, kNone };

constexpr uint32_t kTypeCodeCount = 60;

Variant variant_of(uint32_t code) {
    if (code < 20) {
        return Variant::kPlain;
    }
    if (code < 40) {
        return Variant::kReference;
    }
    if (code < kTypeCodeCount) {
        return Variant::kOutputReference;
    }
    return Variant::kNone;
}

// A reference cell: pointer to the value, the flags byte, then a forced-value slot aligned as
// the value's type, so the slot's offset depends on the base type.
template <class T>
struct RefCellOf {
    T* value;
    uint8_t flags;
    T fvalue;
};

template <class T>
constexpr uint8_t slot_offset() {
    static_assert(sizeof(T) <= 127, "a value is at most a STRING");
    return static_cast<uint8_t>(offsetof(RefCellOf<T>, fvalue));
}

// Offset of the forced-value slot per base code, from the value type each code stands for:
// REAL, LREAL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, TIME, BYTE, WORD, DWORD, LWORD,
// BOOL, STRING, DATE, TOD, DT (the last three held like TIME).
constexpr uint8_t kSlotOffset[20] = {
    slot_offset<float>(),     slot_offset<double>(),     slot_offset<int8_t>(),
    slot_offset<int16_t>(),   slot_offset<int32_t>(),    slot_offset<int64_t>(),
    slot_offset<uint8_t>(),   slot_offset<uint16_t>(),   slot_offset<uint32_t>(),
    slot_offset<uint64_t>(),  slot_offset<TimeValue>(),  slot_offset<uint8_t>(),
    slot_offset<uint16_t>(),  slot_offset<uint32_t>(),   slot_offset<uint64_t>(),
    slot_offset<uint8_t>(),   slot_offset<IEC_STRING>(), slot_offset<TimeValue>(),
    slot_offset<TimeValue>(), slot_offset<TimeValue>(),
};

// The computed shapes agree with the cell records of the public header.
#define CM_CHECK_CELLS(T)                                                                     \
    static_assert(offsetof(T##_CELL, flags) == cm_type_size(CM_TYPE_##T), #T " plain flags"); \
    static_assert(offsetof(T##_REF_CELL, flags) == sizeof(void*), #T " reference flags");     \
    static_assert(offsetof(T##_REF_CELL, fvalue) == kSlotOffset[CM_TYPE_##T], #T " slot");
CM_CHECK_CELLS(BOOL)
CM_CHECK_CELLS(SINT)
CM_CHECK_CELLS(UINT)
CM_CHECK_CELLS(DINT)
CM_CHECK_CELLS(TIME)
CM_CHECK_CELLS(STRING)
#undef CM_CHECK_CELLS

// Where the parts of one row's cell are.
struct CellView {
    Variant variant;
    uint32_t size;
    uint8_t* flags;  // the cell's flags byte
    void* real;      // the variable itself
    void* slot;      // the forced-value slot of a reference cell, null for a plain cell
};

// Locates the cell of a row. False for codes above 59, a row without a cell and a reference cell
// whose pointer is not set: such rows have no shape and no action touches them.
bool view_cell(const VarDescriptor* dsc, CellView* out) {
    if (dsc == nullptr || dsc->ptr == nullptr) {
        return false;
    }
    Variant variant = variant_of(dsc->type);
    if (variant == Variant::kNone) {
        return false;
    }
    uint8_t* cell = static_cast<uint8_t*>(dsc->ptr);
    out->variant = variant;
    out->size = cm_type_size(dsc->type);
    if (variant == Variant::kPlain) {
        out->flags = cell + out->size;
        out->real = cell;
        out->slot = nullptr;
        return true;
    }
    void* target = nullptr;
    std::memcpy(&target, cell, sizeof target);
    if (target == nullptr) {
        return false;
    }
    out->flags = cell + sizeof(void*);
    out->real = target;
    out->slot = cell + kSlotOffset[dsc->type % 20];
    return true;
}

// Flags are written by host threads without a lock and read by the cycle.
uint8_t load_flags(const CellView& v) {
    return std::atomic_ref<uint8_t>(*v.flags).load(std::memory_order_relaxed);
}

// ---- Visited table and snapshot state -------------------------------------------------------

constexpr uint32_t kDebugBufferBytes = app::kDebugBufferSize > 0 ? app::kDebugBufferSize : 1;

}  // namespace

extern "C" {
// Sized to hold the snapshot with every row traced, which the cycle's one pass never exceeds.
CM_EXTERN uint8_t debug_buffer[kDebugBufferBytes];
}

namespace {

// Write position of the snapshot; passed between the cycle and the host by buffer_state.
// Atomic because stopPLC's cleanup resets it on the stopping thread while a host woken by the
// last snapshot may be reading the snapshot's size: the host then sees that size or an empty one.
std::atomic<uint8_t*> buffer_cursor{debug_buffer};
// 0: debug_buffer is free; 1: it holds a snapshot the host has not released. Moved only by
// compare-exchange, 0 to 1 by the cycle and 1 to 0 by FreeDebugData.
int32_t buffer_state = 0;

}  // namespace

// ---- Internal interface ---------------------------------------------------------------------

uint8_t GetTypeSize(uint32_t type_code) {
    return static_cast<uint8_t>(cm_type_size(type_code));
}

void for_each_debug_row(VarVisitor visit) {
    for (const VarDescriptor& row : visited_rows()) {
        if (row.type != TYPE_CODE_NONE) {
            visit(&row);
        }
    }
}

uint32_t debug_snapshot_size() {
    return static_cast<uint32_t>(buffer_cursor.load(std::memory_order_relaxed) - debug_buffer);
}

extern "C" {

// ---- Debug variable table -------------------------------------------------------------------

CM_EXTERN void __for_each_variable_do(VarVisitor fp) {
    if (fp != nullptr) {
        for_each_debug_row(fp);
    }
}

// Returns the value to show and stores the real value's address and the reported flags. For a
// row with no cell shape the flags are 0 and the address already at real_value_p is returned.
CM_EXTERN void* UnpackVar(const VarDescriptor* dsc, void** real_value_p, uint8_t* flags) {
    void* unused_real = nullptr;
    uint8_t unused_flags = 0;
    if (real_value_p == nullptr) {
        real_value_p = &unused_real;
    }
    if (flags == nullptr) {
        flags = &unused_flags;
    }
    *flags = 0;
    CellView v;
    if (!view_cell(dsc, &v)) {
        return *real_value_p;
    }
    uint8_t f = load_flags(v);
    *real_value_p = v.real;
    if (v.variant == Variant::kPlain) {
        *flags = f;
        return v.real;
    }
    if (v.variant == Variant::kOutputReference) {
        f = static_cast<uint8_t>(f | CELL_OUTPUT);
    }
    *flags = f;
    return (f & CELL_FORCE) != 0 ? v.slot : v.real;
}

// ---- Debug publication and forcing ----------------------------------------------------------

// Marks a row traced, and with a value also forced: the value goes into the plain cell itself,
// into a reference cell's slot, and for an output reference also into the real storage.
CM_EXTERN void RegisterDebugVariable(uint32_t idx, void* force) {
    const auto rows = visited_rows();
    if (idx >= rows.size()) {
        return;
    }
    CellView v;
    if (!view_cell(&rows[idx], &v)) {
        return;
    }
    uint8_t mark = force != nullptr ? CELL_DEBUG | CELL_FORCE : CELL_DEBUG;
    std::atomic_ref<uint8_t>(*v.flags).fetch_or(mark, std::memory_order_relaxed);
    if (force == nullptr) {
        return;
    }
    switch (v.variant) {
        case Variant::kPlain:
            std::memmove(v.real, force, v.size);
            break;
        case Variant::kReference:
            std::memmove(v.slot, force, v.size);
            break;
        case Variant::kOutputReference:
            std::memmove(v.slot, force, v.size);
            std::memmove(v.real, force, v.size);
            break;
        case Variant::kNone:
            break;
    }
}

// Untraces and unforces one row; CELL_RETAIN and the values stay.
CM_EXTERN void ResetDebugVariablesIterator(const VarDescriptor* dsc) {
    CellView v;
    if (view_cell(dsc, &v)) {
        std::atomic_ref<uint8_t>(*v.flags).fetch_and(
            static_cast<uint8_t>(~(CELL_DEBUG | CELL_FORCE)), std::memory_order_relaxed);
    }
}

CM_EXTERN void ResetDebugVariables(void) {
    for_each_debug_row(ResetDebugVariablesIterator);
}

// Snapshot step of one row: the value to show into the snapshot, a forced output value back
// into its real storage, and the real value into the retain file. The module's own pass always
// fits debug_buffer; a host that runs passes of its own (through __for_each_variable_do) would
// push the cursor past it, so an entry that does not fit what is left is not copied.
CM_EXTERN void DebugIterator(const VarDescriptor* dsc) {
    void* real = nullptr;
    uint8_t flags = 0;
    void* shown = UnpackVar(dsc, &real, &flags);
    if ((flags & (CELL_DEBUG | CELL_RETAIN)) == 0) {
        return;
    }
    uint32_t size = GetTypeSize(dsc->type);
    if ((flags & CELL_DEBUG) != 0) {
        uint32_t copy = cm_snapshot_entry_size(dsc->type, shown);
        uint8_t* at = buffer_cursor.load(std::memory_order_relaxed);
        if (copy <= static_cast<size_t>(debug_buffer + kDebugBufferBytes - at)) {
            std::memcpy(at, shown, copy);
            buffer_cursor.store(at + copy, std::memory_order_relaxed);
        }
        if ((flags & CELL_FORCE) != 0 && (flags & CELL_OUTPUT) != 0) {
            std::memmove(real, shown, copy);
        }
    }
    if ((flags & CELL_RETAIN) != 0) {
        save_retained_value(size, real);
    }
}

// Blocks until a snapshot is handed over; 1 when the wait failed (e.g. the module stopped).
CM_EXTERN int GetDebugData(uint32_t* tick, uint32_t* size, void** buffer) {
    const InsideBlockingCall inside;
    uint32_t unused_tick = 0;
    int res = WaitDebugData(tick != nullptr ? tick : &unused_tick);
    if (res == 0) {
        if (size != nullptr) {
            *size = debug_snapshot_size();
        }
        if (buffer != nullptr) {
            *buffer = debug_buffer;
        }
    }
    return res;
}

// Gives debug_buffer back to the cycle; returns 1 when a held snapshot was released.
CM_EXTERN int FreeDebugData(void) {
    return AtomicCompareExchange(&buffer_state, 1, 0);
}

// Start: empty snapshot state, then the retained values from the first valid retain file, all
// of them or, when one cannot be read, none.
CM_EXTERN void __init_debug(void) {
    buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(buffer_state).store(0, std::memory_order_release);

    restore_retained_values();
}

// Stop: wakes a host waiting in GetDebugData with an empty snapshot, frees the retain identity.
CM_EXTERN void __cleanup_debug(void) {
    buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    InitiateDebugTransfer();
    CleanupRetain();
}

CM_EXTERN void __retrieve_debug(void) {}

// Once per cycle: start a retain save if one is due, take a snapshot if the section is free,
// snapshots are on and the host has released the last one, else only write forced outputs
// back and save; then finish the save.
CM_EXTERN void __publish_debug(void) {
    start_retain_save();
    if (TryEnterDebugSection() == 0) {
        for_each_debug_row(RetainIterator);
        finish_retain_save();
        return;
    }
    if (AtomicCompareExchange(&buffer_state, 0, 1) != 0) {
        for_each_debug_row(RetainIterator);
        LeaveDebugSection();
        finish_retain_save();
        return;
    }
    buffer_cursor.store(debug_buffer, std::memory_order_relaxed);
    for_each_debug_row(DebugIterator);
    InitiateDebugTransfer();
    LeaveDebugSection();
    finish_retain_save();
}

}  // extern "C"

#ifdef CM_TEST_SEAM
// ---- Test build: the visited table (test_hooks.h) -------------------------------------------

namespace {
std::span<const VarDescriptor> g_test_rows{dbgvardsc};
}

std::span<const VarDescriptor> visited_rows() {
    return g_test_rows;
}

void use_debug_rows(const VarDescriptor* rows, uint32_t count) {
    g_test_rows = rows == nullptr ? std::span<const VarDescriptor>(dbgvardsc)
                                  : std::span<const VarDescriptor>(rows, count);
}
#endif  // CM_TEST_SEAM
