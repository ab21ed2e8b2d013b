// runtime_internal.h - what the runtime units share with each other.
//
// The runtime knows the application only through the seam (app_seam.h): its entry points, its
// debug table and the sizes counted from it, its settings. None of the names here is exported.
#ifndef METRONOME_RUNTIME_INTERNAL_H
#define METRONOME_RUNTIME_INTERNAL_H

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "app_seam.h"
#include "control_module.h"

// The cycle stamp, read from another thread so that both fields come from one stamp.
TimeValue read_current_time();

// __tick as the cycle thread last stored it.
inline uint32_t current_tick() {
    return std::atomic_ref<uint32_t>(__tick).load(std::memory_order_relaxed);
}

// A 32-bit number as four little-endian bytes and back, as the log's trailers and the retain
// file hold numbers on any machine. One unaligned load or store where the machine is little-endian
// (the compiler assembled the byte-wise form from shifts, a few dozen instructions a trailer).
inline void put_le32(uint8_t* out, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(out, &v, sizeof v);
}
inline uint32_t get_le32(const uint8_t* in) {
    uint32_t v;
    std::memcpy(&v, in, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

// ---- Host threads inside the module's blocking calls (plc_main.cpp) -------------------------

// Host threads now inside one of the calls that can block (a wait for a snapshot, a request, a
// section or the Python lock). The module destructor waits until none is left.
extern std::atomic<int32_t> g_threads_in_blocking_calls;

// Counts the calling host thread as inside a blocking call for as long as it lives. A thread
// that the stop wakes is still running the module's code on its way out; unloading waits for
// it, so that the code is not unmapped under it. The count drops in the caller's own epilogue,
// the last code the thread runs here (inline for that reason).
class InsideBlockingCall {
  public:
    InsideBlockingCall() { g_threads_in_blocking_calls.fetch_add(1, std::memory_order_seq_cst); }
    ~InsideBlockingCall() { g_threads_in_blocking_calls.fetch_sub(1, std::memory_order_seq_cst); }
    InsideBlockingCall(const InsideBlockingCall&) = delete;
    InsideBlockingCall& operator=(const InsideBlockingCall&) = delete;
};

// ---- Debug table and snapshot (plc_debugger.cpp) ----------------------------------------------

// Value size in bytes of a type code (cm_type_size of the public header), as one byte.
uint8_t GetTypeSize(uint32_t type_code);

// The rows that every pass of the debugger and of the retain file visits, in row order. The
// production build visits the application's table itself, so the passes loop over dbgvardsc
// with its row count known when the runtime is compiled; the test build lets a test put a table
// of its own in place (test_hooks.h), as platform.h lets it replace platform calls.
#ifdef CM_TEST_SEAM
std::span<const VarDescriptor> visited_rows();
#else
inline std::span<const VarDescriptor, app::kRowCount> visited_rows() {
    return dbgvardsc;
}
#endif

// Calls visit for each row of the visited table whose type code is not 60, in row order.
void for_each_debug_row(VarVisitor visit);

// Bytes of the snapshot currently in debug_buffer (buffer_cursor less the buffer's start).
uint32_t debug_snapshot_size();

// ---- Retained memory: the file and its restore (retain.cpp), its saves (retain_writer.cpp) ----

// Start: the retain identity and size, then the retained values from the first valid retain
// file, all of them or, when one cannot be read, none (the application's initial values again
// and a warning in the log).
void restore_retained_values();

// The CRC-32 register (not complemented) continued over n bytes.
uint32_t crc32_continue(uint32_t reg, const void* data, size_t n);

// The retain file's first 8 bytes, data_size and hash_size, as they are written to it.
void encode_header_sizes(uint8_t out[8]);

// The CRC-32 that closes a retain file of the current header and these data_size values.
uint32_t retain_file_crc(const uint8_t* values);

// True when count bytes at offset lie within the file's value area. The table's own passes never
// leave it; a host that calls Retain or Remind itself, or runs the per-row helpers more often than
// the module does, can name any offset, and a position outside the area would read the header or
// CRC into a value, or write past the CRC's place so that the save is lost.
bool within_value_area(uint32_t offset, uint32_t count);

// Closes the retain file the host or the restore opened for reading, if one is open.
void close_retain_buffer();

// A text and its NUL into the log at level.
void log_text(uint8_t level, const char* text);

// What the restore at start found that the saves of the run must respect.
struct SavePlan {
    // The main file failed its checks and the backup is the last good file: until a save
    // completes, a save does not make the broken main file the backup.
    bool keep_backup;
    // A file that could not be read and could not be moved aside either: the main file is then
    // never replaced (every save fails), the backup never rotated over.
    bool main_pinned;
    bool backup_pinned;
    uint32_t pinned_error;  // the platform's error of the failed move aside
};

// Start, after the restore: what it found, for the saves of the run.
void prepare_retain_saves(const SavePlan& found);

// Start: removes the temporary file of a save that was cut short, which is no save.
void discard_unfinished_save();

// Cycle: a new retain image when a save is due, its value area then filled from the start.
void start_retain_save();

// Cycle: the next retained value of the table's pass, size bytes from real, into the image.
void save_retained_value(uint32_t size, void* real);

// Cycle: the image of a save, when one is due, to the writer.
void finish_retain_save();

// startPLC, after the restore: the thread that writes the images the cycle hands over. False
// when it could not be created (printed; saves then fail, reported once).
bool start_retain_writer();

// stopPLC, after the cycle thread has ended: returns once the final cycle's image is on disk
// and the writer has ended. Without a running writer, saves are written on the calling thread.
void stop_retain_writer();

// ---- Cycle monitor (cycle_monitor.cpp) ---------------------------------------------------------

// The thread that arms the timer (PLC_SetTimer): the schedule the timer follows from now on,
// its first expiry on the platform's monotonic clock and its period.
void cycle_monitor_schedule(int64_t first_due_ns, uint64_t period_ns);

// startPLC, before the cycle thread exists and before the timer is armed: every figure afresh,
// with the period the timer is about to run with. The schedule of an earlier run is dropped;
// the first one written from now on is this run's.
void cycle_monitor_start(uint64_t period_ns);

// One cycle as the cycle thread saw it: when it was back from its wait, how late that was
// against the expiry it serves, and the periods missed before it.
struct CycleMark {
    int64_t wake_ns;
    uint64_t lateness_ns;
    uint64_t missed;
    bool measured;  // false for the final cycle and an expiry of a replaced setting
};

// The cycle thread, right after a wait that ended in an expiry, with the periods the timer
// reported (0: counted here on the clock against the schedule).
CycleMark cycle_monitor_wake(uint64_t periods);

// The cycle thread, after the cycle's work: counts and publishes it, and logs overruns.
void cycle_monitor_done(const CycleMark& mark);

#endif  // METRONOME_RUNTIME_INTERNAL_H
