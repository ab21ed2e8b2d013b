// fuzz_support.h - what the fuzz entries share: a byte reader that turns the input into calls,
// a check that stops the run with a message, a platform whose semaphores never block and whose
// clock the entry sets, a scratch directory that the retain files are mapped into, and an
// independent reading of the retain file format.
//
// Every entry runs single-threaded against the testable module of the counter application, whose
// table has plain, reference and output reference rows, STRING rows and three retained rows. A wait
// that would block on a real semaphore fails at once instead, as a wait on a closed semaphore does,
// so a call sequence that would hang a host (a second suspendDebug, GetDebugData with no snapshot)
// returns and goes on being checked.
#ifndef METRONOME_FUZZ_SUPPORT_H
#define METRONOME_FUZZ_SUPPORT_H

#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "counter_program.h"
#include "fuzz_check.h"
#include "platform.h"
#include "reference_checks.h"
#include "runtime_internal.h"
#include "test_hooks.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Reads the input front to back; past its end every read gives zeros, so any input decodes.
class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    // Up to n bytes, fewer at the end of the input.
    Bytes bytes(size_t n) {
        n = n < remaining() ? n : remaining();
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    Bytes rest() { return bytes(remaining()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// ---- Platform -----------------------------------------------------------------------------------

// A semaphore of maximum count 1 that never blocks: a wait at count 0 fails.
struct FakeSemaphore {
    int count = 0;
};

inline FakeSemaphore* fake_semaphores() {
    static FakeSemaphore pool[4];
    return pool;
}

inline int64_t& clock_ms() {
    static int64_t ms = 1700000000000LL;
    return ms;
}

inline platform::Handle fake_semaphore_create(int initial) {
    static unsigned next = 0;
    FakeSemaphore* s = &fake_semaphores()[next++ % 4];
    s->count = initial > 0 ? 1 : 0;
    return s;
}
inline int fake_semaphore_wait(platform::Handle h, bool) {
    auto* s = static_cast<FakeSemaphore*>(h);
    if (s == nullptr || s->count == 0) {
        return 1;
    }
    s->count = 0;
    return 0;
}
inline void fake_semaphore_release(platform::Handle h) {
    if (h != nullptr) {
        static_cast<FakeSemaphore*>(h)->count = 1;
    }
}
inline void fake_clock_sample(platform::ClockSample* out) {
    out->seconds = clock_ms() / 1000;
    out->millitm = static_cast<uint16_t>(clock_ms() % 1000);
    out->timezone = 0;
    out->dstflag = 0;
}

inline int semaphore_count(CM_HANDLE h) {
    return h != nullptr ? static_cast<FakeSemaphore*>(h)->count : -1;
}

// Fake semaphores and clock in the platform table, once per process.
// Also no waits: the restore's pauses between tries of an unreadable file, and the syncs of a
// save, which make a file durable (not what the targets look at) at a cost of milliseconds each.
inline void install_fake_platform() {
    platform::Calls& c = platform::active_calls();
    c.semaphore_create = fake_semaphore_create;
    c.semaphore_wait = fake_semaphore_wait;
    c.semaphore_release = fake_semaphore_release;
    c.semaphore_close = [](platform::Handle) {};
    c.clock_sample = fake_clock_sample;
    c.monotonic_ns = [] { return clock_ms() * 1000000; };
    c.sleep_ms = [](uint32_t) {};
    c.output_sync = [](platform::Handle) { return 0; };
    c.dir_sync = [] { return 0; };
}

// The four semaphores as startPLC creates them, at their initial counts.
inline void create_module_semaphores() {
    debug_sem = fake_semaphore_create(1);
    debug_wait_sem = fake_semaphore_create(0);
    python_sem = fake_semaphore_create(1);
    python_wait_sem = fake_semaphore_create(0);
}

// ---- Rows of the debug table -------------------------------------------------------------------

// Where one row's value, flags byte and forced-value slot are, read from the cell records of the
// public header rather than through the module's own UnpackVar.
struct RowView {
    uint32_t code;
    uint32_t size;   // value bytes; a STRING all 127
    uint8_t* real;   // the variable itself
    uint8_t* flags;  // the cell's flags byte
    uint8_t* slot;   // forced-value slot of a reference cell, null for a plain cell
    bool is_string;
};

inline uint32_t slot_offset(uint32_t base) {
    switch (base) {
        case CM_TYPE_BOOL:
            return offsetof(BOOL_REF_CELL, fvalue);
        case CM_TYPE_SINT:
            return offsetof(SINT_REF_CELL, fvalue);
        case CM_TYPE_UINT:
            return offsetof(UINT_REF_CELL, fvalue);
        case CM_TYPE_DINT:
            return offsetof(DINT_REF_CELL, fvalue);
        case CM_TYPE_TIME:
            return offsetof(TIME_REF_CELL, fvalue);
        case CM_TYPE_STRING:
            return offsetof(STRING_REF_CELL, fvalue);
        default:
            break;
    }
    std::fprintf(stderr, "fuzz: no reference cell record for base code %u\n", base);
    std::abort();
}

inline RowView view_row(uint32_t row) {
    const VarDescriptor& d = dbgvardsc[row];
    if (d.type >= 60) {
        std::fprintf(stderr, "fuzz: row %u has no cell shape\n", row);
        std::abort();
    }
    RowView v;
    v.code = d.type;
    v.size = cm_type_size(d.type);
    v.is_string = d.type % 20 == CM_TYPE_STRING;
    auto* cell = static_cast<uint8_t*>(d.ptr);
    if (d.type < 20) {
        v.real = cell;
        v.flags = cell + v.size;
        v.slot = nullptr;
    } else {
        std::memcpy(&v.real, cell, sizeof v.real);
        v.flags = cell + sizeof(void*);
        v.slot = cell + slot_offset(d.type % 20);
    }
    return v;
}

// The value a snapshot shows: a forced reference row shows its slot.
inline const uint8_t* shown_value(const RowView& v) {
    return v.slot != nullptr && (*v.flags & CELL_FORCE) != 0 ? v.slot : v.real;
}

inline Bytes real_bytes(uint32_t row) {
    RowView v = view_row(row);
    return Bytes(v.real, v.real + v.size);
}

// ---- Files --------------------------------------------------------------------------------------

// A fresh directory for the retain files, removed at exit. The module's relative file names are
// mapped into it through the platform table, so the process's own directory (where libFuzzer
// keeps its corpus) is never touched.
inline const std::string& scratch_dir() {
    // Never destroyed, so the removal at exit still finds the name.
    static const std::string* dir = [] {
        std::string pattern = std::filesystem::temp_directory_path() / "metronome-fuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("fuzz: scratch directory");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return new std::string(buf.data());
    }();
    return *dir;
}

inline std::string scratch_path(const char* name) {
    return scratch_dir() + "/" + name;
}

inline FILE* scratch_file_open(const char* name, const char* mode) {
    return platform::native_calls.file_open(scratch_path(name).c_str(), mode);
}
inline int scratch_file_rename(const char* from, const char* to) {
    return platform::native_calls.file_rename(scratch_path(from).c_str(), scratch_path(to).c_str());
}
inline int scratch_file_rename_new(const char* from, const char* to) {
    return platform::native_calls.file_rename_new(scratch_path(from).c_str(),
                                                  scratch_path(to).c_str());
}
inline int scratch_file_remove(const char* name) {
    return platform::native_calls.file_remove(scratch_path(name).c_str());
}
inline platform::Handle scratch_output_create(const char* name) {
    return platform::native_calls.output_create(scratch_path(name).c_str());
}

// The module's files go to the scratch directory.
inline void use_scratch_files() {
    platform::Calls& c = platform::active_calls();
    c.file_open = scratch_file_open;
    c.file_rename = scratch_file_rename;
    c.file_rename_new = scratch_file_rename_new;
    c.file_remove = scratch_file_remove;
    c.output_create = scratch_output_create;
}

// A read error injected into the module's file reads: after `countdown` successful reads
// (each getc or read call counts one) every further read of that stream fails, as after an I/O
// error, and the stream reports the error until it is closed. A countdown below 0 injects none.
struct ReadFault {
    long countdown = -1;
    FILE* failed = nullptr;
    bool hit = false;
};

inline ReadFault& read_fault() {
    static ReadFault fault;
    return fault;
}

inline bool read_fails(FILE* f) {
    ReadFault& r = read_fault();
    if (r.failed == f) {
        return true;
    }
    if (r.countdown < 0 || r.countdown-- > 0) {
        return false;
    }
    r.failed = f;
    r.hit = true;
    return true;
}

inline int faulty_getc(FILE* f) {
    return read_fails(f) ? EOF : platform::native_calls.file_getc(f);
}
inline size_t faulty_read(void* data, size_t size, FILE* f) {
    return read_fails(f) ? 0 : platform::native_calls.file_read(data, size, f);
}
inline int faulty_error(FILE* f) {
    return read_fault().failed == f ? 1 : platform::native_calls.file_error(f);
}
inline int faulty_close(FILE* f) {
    if (read_fault().failed == f) {
        read_fault().failed = nullptr;
        read_fault().countdown = -1;
    }
    return platform::native_calls.file_close(f);
}

// The module's reads go through the fault above.
inline void use_read_faults() {
    platform::Calls& c = platform::active_calls();
    c.file_getc = faulty_getc;
    c.file_read = faulty_read;
    c.file_error = faulty_error;
    c.file_close = faulty_close;
}

inline bool file_exists(const char* name) {
    std::error_code ec;
    return std::filesystem::exists(scratch_path(name), ec);
}

// A retain file by the name the module uses, in the scratch directory.
inline Bytes read_scratch(const char* name) {
    return reference::read_file(scratch_path(name));
}

inline void write_scratch(const char* name, const Bytes& bytes) {
    reference::write_file(scratch_path(name), bytes);
}

inline void remove_file(const char* name) {
    std::error_code ec;
    std::filesystem::remove(scratch_path(name), ec);
}

// ---- Retain file format -------------------------------------------------------------------------

// CRC-32 computed bit by bit, independently of the module's table, and the words of the format.
using reference::append_le32;
using reference::crc32;
using reference::le32;

// True when a file would be restored by a program with this identity and value area size
// (reference::retain_file_fault finds nothing wrong with it).
inline bool retain_file_valid(const Bytes& f, const Bytes& identity, uint32_t data_size) {
    return reference::retain_file_fault(f, identity, data_size).empty();
}

// The value area of a valid file.
inline Bytes retain_values(const Bytes& f, size_t identity_size, uint32_t data_size) {
    const auto* begin = f.data() + 8 + identity_size;
    return Bytes(begin, begin + data_size);
}

// The module's identity bytes, as computed from PLC_ID at the last start.
inline Bytes module_identity() {
    if (retain_info.hash == nullptr) {
        return {};
    }
    return Bytes(retain_info.hash, retain_info.hash + retain_info.hash_size);
}

// Renders bytes as hex for a failure message (first 64 bytes).
inline std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size() && i < 64; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    if (b.size() > 64) {
        s += "...";
    }
    return s;
}

}  // namespace fuzz

#endif  // METRONOME_FUZZ_SUPPORT_H
