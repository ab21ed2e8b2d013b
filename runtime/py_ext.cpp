// py_ext.cpp - the Python command exchange between the cycle thread and the host's Python thread.
//
// The cycle side (__retrieve_py_ext, __PythonEvalFB, __publish_py_ext) only tries python_sem and
// never waits; the host side (PythonIterator) blocks on python_wait_sem and python_sem. While
// python_sem is held, the holder alone touches the request table, both indices and the STAGE and
// EXCHANGE cells of every Python block. PythonState is written by the cycle thread (and by init
// and cleanup, when no cycle runs) and its PYSTATE_CLOSING bit is read by the host without the
// lock, so every access goes through std::atomic_ref.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "control_module.h"
#include "runtime_internal.h"

namespace {

constexpr uint32_t PYSTATE_CYCLE_LOCK = 0x01;  // the cycle holds python_sem
constexpr uint32_t PYSTATE_WAKE = 0x02;        // a request was queued in this cycle
constexpr uint32_t PYSTATE_CLOSING = 0x04;     // shutting down: PythonIterator returns null

// One slot per Python block instance of the application, so that every block can wait in the
// table at the same time; at least one slot, the table of an application without blocks.
constexpr uint32_t kEvalSlots = app::kPythonBlockCount > 0 ? app::kPythonBlockCount : 1;

uint32_t PythonState = 0;
PYTHON_EVAL* EvalFBs[kEvalSlots] = {};
uint32_t Current_PLC_EvalFB = 0;     // slot the cycle side fills next
uint32_t Current_Python_EvalFB = 0;  // slot the host side serves next (the oldest request)

// Terminated copies of delivered commands, for the texts that cannot be terminated inside their
// EXCHANGE cell (a full-length command, or a forced cell). Written and read by the host side only.
char staged_commands[kEvalSlots][IEC_STRING_CAPACITY + 1];

std::atomic_ref<uint32_t> state() {
    return std::atomic_ref<uint32_t>(PythonState);
}

// The ring's next index; with a single slot it is always 0, as the one-slot table requires.
uint32_t next_slot(uint32_t slot) {
    return (slot + 1) % kEvalSlots;
}

// Flags are set by the debugger from host threads without a lock.
bool is_forced(uint8_t& flags) {
    return (std::atomic_ref<uint8_t>(flags).load(std::memory_order_relaxed) & CELL_FORCE) != 0;
}

// The translated code's assignment: skipped while the target cell is forced.
template <typename Cell, typename Value>
void guarded_store(Cell& cell, const Value& value) {
    if (!is_forced(cell.flags)) {
        cell.value = value;
    }
}

// A STRING length byte read as a count of characters, 0 to 126.
uint32_t char_count(int8_t len) {
    if (len < 0) {
        return 0;
    }
    return len > IEC_STRING_CAPACITY ? IEC_STRING_CAPACITY : static_cast<uint32_t>(len);
}

// Writes a result text into EXCHANGE: the length (guarded), then as many characters as the
// length byte then holds, NUL filled past the end of the result. A null result is empty.
void store_result(STRING_CELL& exchange, const char* result) {
    const bool forced = is_forced(exchange.flags);
    if (result == nullptr) {
        if (!forced) {
            exchange.value.len = 0;
        }
        return;
    }
    uint32_t n = 0;
    while (n < IEC_STRING_CAPACITY && result[n] != '\0') {
        ++n;
    }
    if (!forced) {
        exchange.value.len = static_cast<int8_t>(n);
    }
    const uint32_t count = char_count(exchange.value.len);
    for (uint32_t i = 0; i < count; ++i) {
        exchange.value.body[i] = i < n ? result[i] : '\0';
    }
}

// The text of a queued command, NUL-terminated. It lies in the EXCHANGE cell when the terminator
// fits there; a full-length command (or a forced cell) is handed over as a copy instead, since
// a NUL at index 126 would overwrite the cell's flags byte.
const char* command_text(uint32_t slot, STRING_CELL& exchange) {
    int8_t len = exchange.value.len;
    if (len >= 0 && len < IEC_STRING_CAPACITY && !is_forced(exchange.flags)) {
        exchange.value.body[len] = '\0';
        return exchange.value.body;
    }
    uint32_t n = char_count(len);
    std::memcpy(staged_commands[slot], exchange.value.body, n);
    staged_commands[slot][n] = '\0';
    return staged_commands[slot];
}

}  // namespace

extern "C" {

CM_EXTERN int __init_py_ext(int argc, char** argv) {
    (void)argc;
    (void)argv;
    Current_Python_EvalFB = 0;
    Current_PLC_EvalFB = 0;
    state().store(0, std::memory_order_release);
    for (PYTHON_EVAL*& slot : EvalFBs) {
        slot = nullptr;
    }
    return 0;
}

// From now on PythonIterator returns null, at entry or when it wakes from its wait.
CM_EXTERN void __cleanup_py_ext(void) {
    state().store(PYSTATE_CLOSING, std::memory_order_release);
    UnBlockPythonCommands();
}

// Start of a cycle: a cycle that finds python_sem taken skips the exchange rather than wait.
CM_EXTERN void __retrieve_py_ext(void) {
    state().store(TryLockPython() == 1 ? PYSTATE_CYCLE_LOCK : 0, std::memory_order_relaxed);
}

// End of a cycle: the wake-up goes out before python_sem is released, so the woken host thread
// finds the request when it takes the lock.
CM_EXTERN void __publish_py_ext(void) {
    uint32_t s = state().load(std::memory_order_relaxed);
    if ((s & PYSTATE_CYCLE_LOCK) == 0) {
        return;
    }
    if ((s & PYSTATE_WAKE) != 0) {
        UnBlockPythonCommands();
    }
    UnLockPython();
}

// One exchange step of a Python block: capture a trigger, then, in cycles that hold python_sem,
// collect an answered request and queue an armed one. poll 0 sends one request per rising edge
// of REQUEST, poll 1 one after the other while REQUEST is TRUE.
// A null block has no cells to exchange: nothing is done.
CM_EXTERN void __PythonEvalFB(int poll, PYTHON_EVAL* data__) {
    if (data__ == nullptr) {
        return;
    }
    PYTHON_EVAL& b = *data__;
    const IEC_BOOL r = b.REQUEST.value;
    if (!r) {
        guarded_store(b.DONE, IEC_BOOL{0});
    }
    if (r && (poll == 1 || !b.REQUEST_LAST.value) && !b.ARMED.value) {
        guarded_store(b.ARMED, IEC_BOOL{1});
        guarded_store(b.PENDING_COMMAND, b.COMMAND.value);
    }
    guarded_store(b.REQUEST_LAST, r);

    if ((state().load(std::memory_order_relaxed) & PYSTATE_CYCLE_LOCK) == 0) {
        return;
    }

    if (b.STAGE.value == 3) {
        guarded_store(b.REPLY, b.EXCHANGE.value);
        guarded_store(b.DONE, IEC_BOOL{1});
        guarded_store(b.STAGE, IEC_DINT{0});
        if (poll == 0) {
            guarded_store(b.ARMED, IEC_BOOL{0});
        }
    } else if (poll == 1) {
        guarded_store(b.DONE, IEC_BOOL{0});
    }

    if (b.ARMED.value && b.STAGE.value == 0) {
        if constexpr (kEvalSlots > 1) {
            // Every slot is taken only when the table is smaller than the application's block
            // count or STAGE was forced; the request then stays armed for a later cycle rather
            // than overwrite one that waits.
            if (EvalFBs[Current_PLC_EvalFB] != nullptr) {
                return;
            }
        }
        EvalFBs[Current_PLC_EvalFB] = data__;
        guarded_store(b.EXCHANGE, b.PENDING_COMMAND.value);
        if (poll == 1) {
            guarded_store(b.ARMED, IEC_BOOL{0});
        } else {
            guarded_store(b.DONE, IEC_BOOL{0});
        }
        guarded_store(b.STAGE, IEC_DINT{1});
        state().fetch_or(PYSTATE_WAKE, std::memory_order_relaxed);
        Current_PLC_EvalFB = next_slot(Current_PLC_EvalFB);
    }
}

// The host's Python thread: hands back the result of the request that the previous call
// delivered, then waits for the next queued request and returns its NUL-terminated text
// (valid until the next call). Null when the module shuts down or a wait fails.
CM_EXTERN const char* PythonIterator(const char* result, void** id) {
    const InsideBlockingCall inside;
    if ((state().load(std::memory_order_acquire) & PYSTATE_CLOSING) != 0) {
        return nullptr;
    }
    LockPython();

    PYTHON_EVAL* b = EvalFBs[Current_Python_EvalFB];
    if (b != nullptr && b->STAGE.value == 2) {
        store_result(b->EXCHANGE, result);
        EvalFBs[Current_Python_EvalFB] = nullptr;
        guarded_store(b->STAGE, IEC_DINT{3});
        Current_Python_EvalFB = next_slot(Current_Python_EvalFB);
    }

    for (;;) {
        uint32_t slot = Current_Python_EvalFB;
        b = EvalFBs[slot];
        if (b != nullptr && b->STAGE.value == 1) {
            guarded_store(b->STAGE, IEC_DINT{2});
            const char* text = command_text(slot, b->EXCHANGE);
            if (id != nullptr) {
                *id = b;
            }
            UnLockPython();
            return text;
        }
        UnLockPython();
        if (WaitPythonCommands() != 0) {
            return nullptr;
        }
        if ((state().load(std::memory_order_acquire) & PYSTATE_CLOSING) != 0) {
            return nullptr;
        }
        LockPython();
    }
}

}  // extern "C"
