// handle_pool.h - handles for objects kept in a fixed pool of slots, for the platform files.
//
// A handle names a slot and the generation the slot had when the handle was issued. Opening a
// slot again gives it a new generation, so a handle kept after its object was closed never
// reaches the object that lives in the slot now; a malformed handle (null, or a slot number out
// of range) names no slot at all; no handle that is issued is null. No heap is used.
//
// The pool holds no lock: each platform file guards its slots in its own way, and calls these
// members under the lock that guards the slot.
#ifndef METRONOME_PLATFORM_HANDLE_POOL_H
#define METRONOME_PLATFORM_HANDLE_POOL_H

#include <cstdint>

#include "platform.h"

namespace platform {

// Semaphores the module may hold at once.
inline constexpr unsigned kSemaphoreSlots = 32;

// The pool's part of a slot; a platform's slot type derives from it.
struct PooledSlot {
    uint32_t generation = 0;
    bool open = false;  // between open() and the platform's close
};

template <typename Slot, unsigned N>
class HandlePool {
    static constexpr unsigned kSlotBits = 6;
    static_assert(N < (1u << kSlotBits),
                  "a handle stores the slot number plus one in its slot bits");

  public:
    static constexpr unsigned kSlots = N;

    Slot& operator[](unsigned slot) { return slots_[slot]; }

    // Opens a slot under a new generation and returns its handle.
    Handle open(unsigned slot) {
        Slot& s = slots_[slot];
        // Keep the generation within the bits a handle can carry, and never 0.
        s.generation = (s.generation + 1) & (UINTPTR_MAX >> kSlotBits);
        if (s.generation == 0) {
            s.generation = 1;
        }
        s.open = true;
        const uintptr_t v = (static_cast<uintptr_t>(s.generation) << kSlotBits) | (slot + 1);
        return reinterpret_cast<Handle>(v);
    }

    // The slot a handle names and the generation it was issued with; null when the handle is
    // malformed. The slot may since have been closed or opened again: see current().
    Slot* slot_of(Handle h, uint32_t* generation) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(h);
        const uintptr_t slot = (v & ((1u << kSlotBits) - 1)) - 1;
        if (v == 0 || slot >= N) {
            return nullptr;
        }
        *generation = static_cast<uint32_t>(v >> kSlotBits);
        return &slots_[slot];
    }

    // Whether the slot still holds the object of the handle issued with that generation.
    static bool current(const Slot& s, uint32_t generation) {
        return s.open && s.generation == generation;
    }

    // The slot if the handle names the object that is open in it now, else null.
    Slot* find_open(Handle h) {
        uint32_t generation = 0;
        Slot* s = slot_of(h, &generation);
        return s != nullptr && current(*s, generation) ? s : nullptr;
    }

  private:
    Slot slots_[N];
};

}  // namespace platform

#endif  // METRONOME_PLATFORM_HANDLE_POOL_H
