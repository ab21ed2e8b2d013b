// retain.cpp - the retain file's format, the program identity in it, its checks, and the restore
// of the retained values at start. The saves are retain_writer.cpp's.
//
// The file: data_size, hash_size, the identity bytes, the retained values in row order, then the
// CRC-32 of every byte before it; numbers little-endian on any machine. Every file access goes
// through the platform's calls, so that tests can make any of them fail.
//
// Restore, at start (restore_retained_values, from __init_debug): the identity and the retained
// size (InitRetain), then the main file, else the backup: each checked and its values read. The
// checks say what they found (valid, invalid, missing, an I/O error); an I/O error, as opposed to
// content that fails the checks, is tried again a few times within a tenth of a second; a file
// that still cannot be read is kept aside under another name, so that no save of this run
// replaces it, and the other file is tried. The defaults, with a warning, only when no whole file
// could be read. What the restore found goes to the saves (prepare_retain_saves).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"

extern "C" {
CM_EXTERN RetainInfo retain_info = {0, 0, nullptr, 0, 0};
CM_EXTERN uint32_t retain_size = 0;
CM_EXTERN FILE* retain_buffer = nullptr;
CM_EXTERN extern const char rb_file[] = "retain_buffer_file";
CM_EXTERN extern const char rb_file_bckp[] = "retain_buffer_file.bak";
}

namespace {

// What the CRC-32 of any byte run followed by its own little-endian CRC-32 comes to.
constexpr uint32_t kCrcResidue = 0x2144DF1C;

struct Crc32Table {
    uint32_t entry[256];
};

// The standard reflected CRC-32 table (polynomial 0xEDB88320).
constexpr Crc32Table make_crc32_table() {
    Crc32Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t.entry[i] = c;
    }
    return t;
}

constexpr Crc32Table crc32_table = make_crc32_table();

// What a check of a file found.
enum class Verdict {
    kValid,    // it passes; for a file being opened, it is open as retain_buffer
    kInvalid,  // its content fails the checks
    kMissing,  // it does not exist
    kIoError,  // it could not be opened though it exists, or a seek or read failed: worth a retry
};

// How often a file that gives an I/O error is tried, and the pauses in between.
constexpr uint32_t kRetryPauseMs[] = {10, 30, 60};

// Runs attempt (which returns a Verdict) until it gives anything but an I/O error, with the
// pauses between, and returns its last verdict.
template <class Attempt>
Verdict with_retries(Attempt attempt) {
    Verdict v = attempt();
    for (uint32_t pause_ms : kRetryPauseMs) {
        if (v != Verdict::kIoError) {
            break;
        }
        platform::sleep_ms(pause_ms);
        v = attempt();
    }
    return v;
}

// Position of the next value in the file's value area for a host's RemindIterator pass.
uint32_t remind_offset = 0;

// One identity byte from two characters of PLC_ID, converted as "%02X" does; 0 when the pair
// does not convert. The pair is copied out first, so the conversion never reads further.
uint8_t identity_byte(const char* pair) {
    char text[3] = {pair[0], pair[1], '\0'};
    unsigned int value = 0;
    if (std::sscanf(text, "%02X", &value) != 1) {
        value = 0;
    }
    return static_cast<uint8_t>(value & 0xFFu);
}

// The CRC-32 over the whole file, stored CRC included, must give the residue. A read error
// fails the file rather than being taken for its end.
Verdict check_crc(FILE* f) {
    if (platform::file_seek(f, 0, SEEK_SET) != 0) {
        return Verdict::kIoError;
    }
    uint32_t reg = 0xFFFFFFFFu;
    for (int c = platform::file_getc(f); c != EOF; c = platform::file_getc(f)) {
        uint8_t byte = static_cast<uint8_t>(c);
        reg = crc32_continue(reg, &byte, 1);
    }
    if (platform::file_error(f) != 0) {
        return Verdict::kIoError;
    }
    return ~reg == kCrcResidue ? Verdict::kValid : Verdict::kInvalid;
}

// The open file must have been written by this program for this table: its hash_size and
// identity bytes equal the module's, its data_size equals the module's, and it is exactly
// 12 + hash_size + data_size bytes long. The sizes in the file are compared, never used to
// allocate or to read ahead.
Verdict check_identity(FILE* f) {
    // A short read is an I/O error when the stream says so, else the end of a file that is too
    // short.
    auto short_read = [f] {
        return platform::file_error(f) != 0 ? Verdict::kIoError : Verdict::kInvalid;
    };
    if (platform::file_seek(f, 0, SEEK_SET) != 0) {
        return Verdict::kIoError;
    }
    uint8_t sizes[8];
    if (platform::file_read(sizes, sizeof sizes, f) != sizeof sizes) {
        return short_read();
    }
    if (get_le32(sizes + 4) != retain_info.hash_size) {
        return Verdict::kInvalid;
    }
    for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
        int c = platform::file_getc(f);
        if (c == EOF) {
            return short_read();
        }
        if (static_cast<uint8_t>(c) != retain_info.hash[i]) {
            return Verdict::kInvalid;
        }
    }
    if (get_le32(sizes) != retain_info.data_size) {
        return Verdict::kInvalid;
    }
    // The stored CRC must be the file's last 4 bytes.
    long crc_pos =
        static_cast<long>(retain_info.header_size) + static_cast<long>(retain_info.data_size);
    uint8_t crc[4];
    if (platform::file_seek(f, crc_pos, SEEK_SET) != 0) {
        return Verdict::kIoError;
    }
    if (platform::file_read(crc, sizeof crc, f) != sizeof crc || platform::file_getc(f) != EOF) {
        return short_read();
    }
    return Verdict::kValid;
}

// Opens one file and checks it; a valid file is left open as retain_buffer.
Verdict open_and_check(const char* name) {
    if (name == nullptr) {
        return Verdict::kMissing;
    }
    FILE* f = platform::file_open(name, "rb");
    if (f == nullptr) {
        return platform::error_is_missing_file(platform::last_error()) ? Verdict::kMissing
                                                                       : Verdict::kIoError;
    }
    retain_buffer = f;
    Verdict v = check_crc(f);
    if (v == Verdict::kValid) {
        v = check_identity(f);
    }
    if (v != Verdict::kValid) {
        close_retain_buffer();
    }
    return v;
}

// Reads count bytes of the value area at offset from the open file into p; false when they
// lie outside the value area or cannot be read whole.
bool read_value(uint32_t offset, uint32_t count, void* p) {
    if (!within_value_area(offset, count)) {
        return false;
    }
    long pos = static_cast<long>(retain_info.header_size) + static_cast<long>(offset);
    return platform::file_seek(retain_buffer, pos, SEEK_SET) == 0 &&
           platform::file_read(p, count, retain_buffer) == count;
}

// Reads every retained value of the table, in row order, from the open file, and closes it;
// false when one of them could not be read whole.
bool read_retained_values() {
    uint32_t offset = 0;
    bool whole = true;
    for (const VarDescriptor& row : visited_rows()) {
        if (row.type == TYPE_CODE_NONE) {
            continue;
        }
        void* real = nullptr;
        uint8_t flags = 0;
        UnpackVar(&row, &real, &flags);
        if ((flags & CELL_RETAIN) != 0) {
            uint32_t size = GetTypeSize(row.type);
            if (real != nullptr && !read_value(offset, size, real)) {
                whole = false;
                break;
            }
            offset += size;
        }
    }
    close_retain_buffer();
    return whole;
}

// Restores every retained value from one file, trying again after an I/O error. A pass that
// could not read every value leaves no value of it behind: the application's init gives all
// variables their initial values again before the next try. An I/O error after the retries
// means the file could not be read.
Verdict restore_from(const char* name) {
    return with_retries([name] {
        Verdict v = open_and_check(name);
        if (v != Verdict::kValid || read_retained_values()) {
            return v;
        }
        config_init__();
        return Verdict::kIoError;
    });
}

// Moves a file that could not be read out of the saves' way, under a name that no file has:
// "<name>.unreadable", else with a number. Says so in the log; true when it was moved (or has
// gone meanwhile), else false with the platform's error in *error.
bool keep_aside(const char* name, uint32_t* error) {
    char aside[64];
    char text[160];
    for (int n = 1; n <= 9; ++n) {
        if (n == 1) {
            std::snprintf(aside, sizeof aside, "%s.unreadable", name);
        } else {
            std::snprintf(aside, sizeof aside, "%s.unreadable.%d", name, n);
        }
        if (platform::file_rename_new(name, aside) == 0) {
            std::snprintf(text, sizeof text, "RETAIN %s unreadable - kept as %s", name, aside);
            log_text(1, text);
            return true;
        }
        if (platform::error_is_missing_file(platform::last_error())) {
            return true;  // gone meanwhile: nothing to protect
        }
    }
    *error = platform::last_error();
    std::snprintf(text, sizeof text, "RETAIN %s unreadable - left in place, never saved over",
                  name);
    log_text(1, text);
    return false;
}

}  // namespace

uint32_t crc32_continue(uint32_t reg, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        reg = (reg >> 8) ^ crc32_table.entry[(reg ^ p[i]) & 0xFFu];
    }
    return reg;
}

void encode_header_sizes(uint8_t out[8]) {
    put_le32(out, retain_info.data_size);
    put_le32(out + 4, retain_info.hash_size);
}

uint32_t retain_file_crc(const uint8_t* values) {
    uint8_t sizes[8];
    encode_header_sizes(sizes);
    uint32_t reg = crc32_continue(0xFFFFFFFFu, sizes, sizeof sizes);
    reg = crc32_continue(reg, retain_info.hash, retain_info.hash_size);
    return ~crc32_continue(reg, values, retain_info.data_size);
}

bool within_value_area(uint32_t offset, uint32_t count) {
    return offset <= retain_info.data_size && count <= retain_info.data_size - offset;
}

void close_retain_buffer() {
    if (retain_buffer != nullptr) {
        platform::file_close(retain_buffer);
        retain_buffer = nullptr;
    }
}

void log_text(uint8_t level, const char* text) {
    LogMessage(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// Start: the retained values from the first file that can be read whole, or none of them and
// the warning; a file that cannot be read is kept aside. The saves of the run are told what was
// found.
void restore_retained_values() {
    remind_offset = 0;
    InitRetain();
    retain_buffer = nullptr;
    SavePlan plan{};
    bool restored = retain_info.data_size == 0;
    if (!restored) {
        discard_unfinished_save();
        const Verdict main = restore_from(rb_file);
        Verdict backup = Verdict::kMissing;
        restored = main == Verdict::kValid;
        if (!restored) {
            backup = restore_from(rb_file_bckp);
            restored = backup == Verdict::kValid;
        }
        plan.keep_backup = main == Verdict::kInvalid && backup == Verdict::kValid;
        if (main == Verdict::kIoError) {
            plan.main_pinned = !keep_aside(rb_file, &plan.pinned_error);
        }
        if (backup == Verdict::kIoError) {
            plan.backup_pinned = !keep_aside(rb_file_bckp, &plan.pinned_error);
        }
    }
    prepare_retain_saves(plan);
    if (!restored) {
        static const char kInvalid[] = "RETAIN memory invalid - defaults used";
        static_assert(sizeof kInvalid == 38, "the warning is stored with its NUL");
        LogMessage(1, kInvalid, sizeof kInvalid);
    }
}

extern "C" {

// A null buf is taken as no bytes: the CRC is continued over nothing.
CM_EXTERN uint32_t GenerateCRC32Sum(const void* buf, uint32_t len, uint32_t init) {
    if (buf == nullptr) {
        return init;
    }
    return ~crc32_continue(~init, buf, len);
}

// Size step of one row: a retained value counts its whole size.
CM_EXTERN void GetRetainSizeIterator(const VarDescriptor* dsc) {
    void* real = nullptr;
    uint8_t flags = 0;
    UnpackVar(dsc, &real, &flags);
    if ((flags & CELL_RETAIN) != 0) {
        retain_size += GetTypeSize(dsc->type);
    }
}

// Sums the sizes of the retained values into retain_size, in row order, and returns it.
CM_EXTERN uint32_t GetRetainSize(void) {
    for_each_debug_row(GetRetainSizeIterator);
    return retain_size;
}

// Fills retain_info from the table and PLC_ID. The retained size is counted from zero at each
// start, so a second start within one load of the module does not count it twice. A record that
// already holds this size and identity is left as it is: a host may call this while the module
// runs, and the retain writer reads the record meanwhile.
CM_EXTERN void InitRetain(void) {
    retain_size = 0;
    const uint32_t data_size = GetRetainSize();
    const char* id = PLC_ID;
    const uint32_t count = id != nullptr ? static_cast<uint32_t>(std::strlen(id) / 2) : 0;
    bool same = retain_info.header_size == retain_info.hash_size + 8 &&
                retain_info.data_size == data_size && retain_info.hash_size == count;
    for (uint32_t i = 0; same && i < count; ++i) {
        same = retain_info.hash[i] == identity_byte(id + 2 * i);
    }
    if (same) {
        return;
    }
    std::free(retain_info.hash);
    retain_info.hash = nullptr;
    retain_info.hash_size = 0;
    retain_info.data_size = data_size;
    if (id != nullptr) {
        if (count > 0) {
            retain_info.hash = static_cast<uint8_t*>(std::malloc(count));
        }
        if (retain_info.hash != nullptr) {
            retain_info.hash_size = count;
            for (uint32_t i = 0; i < count; ++i) {
                retain_info.hash[i] = identity_byte(id + 2 * i);
            }
        }
    }
    retain_info.header_size = retain_info.hash_size + 8;

    uint8_t sizes[8];
    encode_header_sizes(sizes);
    uint32_t reg = crc32_continue(0xFFFFFFFFu, sizes, sizeof sizes);
    reg = crc32_continue(reg, retain_info.hash, retain_info.hash_size);
    retain_info.header_crc = ~reg;
}

// Frees the identity bytes; the record is cleared with them, so nothing uses a stale header.
CM_EXTERN void CleanupRetain(void) {
    std::free(retain_info.hash);
    retain_info = RetainInfo{0, 0, nullptr, 0, 0};
}

// 1 when nothing is retained or when the main file, else the backup, is valid and now open. A
// file that gives an I/O error is tried again before the next one is.
CM_EXTERN int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    if (retain_info.data_size == 0) {
        return 1;
    }
    for (const char* name : {rb_file, rb_file_bckp}) {
        if (with_retries([name] { return open_and_check(name); }) == Verdict::kValid) {
            return 1;
        }
    }
    return 0;
}

// 1 when the file's checksum and identity are right; the file is then left open for reading.
CM_EXTERN int CheckRetainFile(const char* file) {
    return open_and_check(file) == Verdict::kValid ? 1 : 0;
}

// 1 when the CRC-32 over the whole file, stored CRC included, gives the residue.
CM_EXTERN int CheckFileCRC(FILE* file_buffer) {
    return file_buffer != nullptr && check_crc(file_buffer) == Verdict::kValid ? 1 : 0;
}

// 1 when the open retain file was written by this program for this table (check_identity).
CM_EXTERN int CheckFilehash(void) {
    return retain_buffer != nullptr && check_identity(retain_buffer) == Verdict::kValid ? 1 : 0;
}

// Reads count bytes of the value area at offset into p; nothing when no file is open, or when
// the value would lie outside the value area.
CM_EXTERN void Remind(uint32_t offset, uint32_t count, void* p) {
    if (retain_buffer != nullptr && p != nullptr) {
        read_value(offset, count, p);
    }
}

// Restore step of one row: a retained value read from the open file into its real storage.
CM_EXTERN void RemindIterator(const VarDescriptor* dsc) {
    void* real = nullptr;
    uint8_t flags = 0;
    UnpackVar(dsc, &real, &flags);
    if ((flags & CELL_RETAIN) != 0) {
        uint32_t size = GetTypeSize(dsc->type);
        Remind(remind_offset, size, real);
        remind_offset += size;
    }
}

}  // extern "C"
