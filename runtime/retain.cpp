// retain.cpp - the retain file: the retained values saved after cycles and restored at start.
//
// The file: data_size, hash_size, the identity bytes, the retained values in row order, then the
// CRC-32 of every byte before it; numbers little-endian on any machine. Every file access goes
// through the platform's file calls, so that tests can make any of them fail.
//
// Restore, at start (restore_retained_values, from __init_debug): the identity and the retained
// size (InitRetain), the first valid file of main and backup (CheckRetainBuffer), one pass over
// the table reading each retained value (RemindIterator), else the defaults and a warning.
// Save, in the cycle (__publish_debug): a new file when one is due (start_retain_save), each
// retained value written by the cycle's one pass over the table (save_retained_value, from
// DebugIterator or RetainIterator), then the CRC that makes the file valid
// (ValidateRetainBuffer).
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
CM_EXTERN uint32_t retain_crc = 0;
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

// The steady clock's time of the last save; none at load, so the first cycle after load saves.
// The interval is measured on the steady clock: a step of the system time, back or forward,
// neither stops the saves nor lets them come every cycle.
bool saved_since_load = false;
int64_t last_save_ms = 0;

// True from a start that restored from the backup because the main file failed its checks
// (an interrupted save) until this run completes a save. Meanwhile a save does not rename the
// broken main file over the backup: the backup is the last good file, and a crash during that
// save would otherwise leave no valid file at all.
bool backup_is_last_good = false;

// True when a value of the current restore pass could not be read whole (a read error after the
// file passed its checks); reset by each file selection at start.
bool remind_failed = false;

// Position of the next value in the file's value area during a restore or save pass.
uint32_t retain_offset = 0;

// Continues a CRC-32 register (not complemented) over n bytes.
uint32_t crc32_register(uint32_t reg, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        reg = (reg >> 8) ^ crc32_table.entry[(reg ^ p[i]) & 0xFFu];
    }
    return reg;
}

// The header's first 8 bytes as they are written to the file.
void encode_header_sizes(uint8_t out[8]) {
    put_le32(out, retain_info.data_size);
    put_le32(out + 4, retain_info.hash_size);
}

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

// True when count bytes at offset lie within the file's value area. The table's own passes never
// leave it; a host that calls Retain or Remind itself, or runs the per-row helpers more often than
// the module does, can name any offset, and a position outside the area would read the header or
// CRC into a value, or write past the CRC's place so that the save is lost.
bool within_value_area(uint32_t offset, uint32_t count) {
    return offset <= retain_info.data_size && count <= retain_info.data_size - offset;
}

// Closes the retain file if one is open and forgets it.
void close_retain_buffer() {
    if (retain_buffer != nullptr) {
        platform::file_close(retain_buffer);
        retain_buffer = nullptr;
    }
}

}  // namespace

extern "C" {

// ---- Identity and size ----------------------------------------------------------------------

// A null buf is taken as no bytes: the CRC is continued over nothing.
CM_EXTERN uint32_t GenerateCRC32Sum(const void* buf, uint32_t len, uint32_t init) {
    if (buf == nullptr) {
        return init;
    }
    return ~crc32_register(~init, static_cast<const uint8_t*>(buf), len);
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
// start, so a second start within one load of the module does not count it twice.
CM_EXTERN void InitRetain(void) {
    std::free(retain_info.hash);
    retain_info.hash = nullptr;
    retain_info.hash_size = 0;
    retain_size = 0;
    retain_info.data_size = GetRetainSize();

    const char* id = PLC_ID;
    if (id != nullptr) {
        uint32_t count = static_cast<uint32_t>(std::strlen(id) / 2);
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
    uint32_t reg = crc32_register(0xFFFFFFFFu, sizes, sizeof sizes);
    reg = crc32_register(reg, retain_info.hash, retain_info.hash_size);
    retain_info.header_crc = ~reg;
}

// Frees the identity bytes; the record is cleared with them, so nothing uses a stale header.
CM_EXTERN void CleanupRetain(void) {
    std::free(retain_info.hash);
    retain_info = RetainInfo{0, 0, nullptr, 0, 0};
}

// ---- Restore --------------------------------------------------------------------------------

// 1 when nothing is retained or when the main file, else the backup, is valid and now open.
CM_EXTERN int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    remind_failed = false;
    if (retain_info.data_size == 0) {
        return 1;
    }
    backup_is_last_good = false;
    if (CheckRetainFile(rb_file)) {
        return 1;
    }
    backup_is_last_good = CheckRetainFile(rb_file_bckp) != 0;
    return backup_is_last_good ? 1 : 0;
}

// 1 when the file's checksum and identity are right; the file is then left open for reading.
CM_EXTERN int CheckRetainFile(const char* file) {
    if (file == nullptr) {
        return 0;
    }
    FILE* f = platform::file_open(file, "rb");
    if (f == nullptr) {
        return 0;
    }
    retain_buffer = f;
    if (CheckFileCRC(f) && CheckFilehash()) {
        return 1;
    }
    close_retain_buffer();
    return 0;
}

// 1 when the CRC-32 over the whole file, stored CRC included, gives the residue. A read error
// fails the file rather than being taken for its end.
CM_EXTERN int CheckFileCRC(FILE* file_buffer) {
    if (file_buffer == nullptr || platform::file_seek(file_buffer, 0, SEEK_SET) != 0) {
        return 0;
    }
    uint32_t reg = 0xFFFFFFFFu;
    for (int c = platform::file_getc(file_buffer); c != EOF; c = platform::file_getc(file_buffer)) {
        uint8_t byte = static_cast<uint8_t>(c);
        reg = crc32_register(reg, &byte, 1);
    }
    if (platform::file_error(file_buffer) != 0) {
        return 0;
    }
    return ~reg == kCrcResidue ? 1 : 0;
}

// 1 when the open file was written by this program for this table: its hash_size and identity
// bytes equal the module's, its data_size equals the module's, and it is exactly
// 12 + hash_size + data_size bytes long. The sizes in the file are compared, never used to
// allocate or to read ahead.
CM_EXTERN int CheckFilehash(void) {
    FILE* f = retain_buffer;
    if (f == nullptr || platform::file_seek(f, 0, SEEK_SET) != 0) {
        return 0;
    }
    uint8_t sizes[8];
    if (platform::file_read(sizes, sizeof sizes, f) != sizeof sizes) {
        return 0;
    }
    if (get_le32(sizes + 4) != retain_info.hash_size) {
        return 0;
    }
    for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
        int c = platform::file_getc(f);
        if (c == EOF || static_cast<uint8_t>(c) != retain_info.hash[i]) {
            return 0;
        }
    }
    if (get_le32(sizes) != retain_info.data_size) {
        return 0;
    }
    // The stored CRC must be the file's last 4 bytes.
    long crc_pos =
        static_cast<long>(retain_info.header_size) + static_cast<long>(retain_info.data_size);
    uint8_t crc[4];
    if (platform::file_seek(f, crc_pos, SEEK_SET) != 0 ||
        platform::file_read(crc, sizeof crc, f) != sizeof crc || platform::file_getc(f) != EOF) {
        return 0;
    }
    return 1;
}

// Reads count bytes of the value area at offset into p; nothing when no file is open. A value
// that cannot be read whole, or that would lie outside the value area, is remembered, so that the
// start does not keep a partial restore.
CM_EXTERN void Remind(uint32_t offset, uint32_t count, void* p) {
    if (retain_buffer == nullptr || p == nullptr) {
        return;
    }
    if (!within_value_area(offset, count)) {
        remind_failed = true;
        return;
    }
    long pos = static_cast<long>(retain_info.header_size) + static_cast<long>(offset);
    if (platform::file_seek(retain_buffer, pos, SEEK_SET) != 0 ||
        platform::file_read(p, count, retain_buffer) != count) {
        remind_failed = true;
    }
}

// Restore step of one row: a retained value read from the file into its real storage.
CM_EXTERN void RemindIterator(const VarDescriptor* dsc) {
    void* real = nullptr;
    uint8_t flags = 0;
    UnpackVar(dsc, &real, &flags);
    if ((flags & CELL_RETAIN) != 0) {
        uint32_t size = GetTypeSize(dsc->type);
        Remind(retain_offset, size, real);
        retain_offset += size;
    }
}

}  // extern "C"

// Start: all retained values from the first valid file, or none of them and the warning.
void restore_retained_values() {
    retain_offset = 0;
    InitRetain();
    bool restored = CheckRetainBuffer() != 0;
    if (restored) {
        for_each_debug_row(RemindIterator);
        close_retain_buffer();
        if (remind_failed) {
            // A value that could not be read would leave the retained variables part file, part
            // initial values, a state no save wrote: the application's init gives them all their
            // initial values again, as when no file is valid.
            config_init__();
            restored = false;
        }
    }
    if (!restored) {
        static const char kInvalid[] = "RETAIN memory invalid - defaults used";
        static_assert(sizeof kInvalid == 38, "the warning is stored with its NUL");
        LogMessage(1, kInvalid, sizeof kInvalid);
    }
    retain_offset = 0;
}

// ---- Save -----------------------------------------------------------------------------------

extern "C" {

// 1 when a save is due: more than one second since the last one (strictly), or the final
// cycle. Records the time of the save it grants.
CM_EXTERN int RetainSaveNeeded(void) {
    if (retain_info.data_size == 0) {
        return 0;
    }
    const int64_t now_ms = platform::monotonic_ns() / 1000000;
    if (!saved_since_load || now_ms - last_save_ms > 1000 || ForceSaveRetainReq()) {
        saved_since_load = true;
        last_save_ms = now_ms;
        return 1;
    }
    return 0;
}

// Starts a save when one is due: the main file becomes the backup (unless the backup is the
// last good file and the main file a broken one), a new main file is created and its header
// written. A file that cannot be created is reported and this cycle saves nothing; the rename
// came first, so the last good file is then the backup.
CM_EXTERN void InValidateRetainBuffer(void) {
    if (!RetainSaveNeeded()) {
        return;
    }
    if (!backup_is_last_good) {
        platform::file_rename(rb_file, rb_file_bckp);
    }
    retain_crc = retain_info.header_crc;
    FILE* f = platform::file_open(rb_file, "wb+");
    if (f == nullptr) {
        std::fprintf(stderr, "Failed to create retain file : %s\n", rb_file);
        return;
    }
    // The stream buffers into static memory rather than a block the C library would allocate
    // for every save; one save at a time is ever open.
    static char save_stream_buffer[4096];
    std::setvbuf(f, save_stream_buffer, _IOFBF, sizeof save_stream_buffer);
    retain_buffer = f;
    uint8_t sizes[8];
    encode_header_sizes(sizes);
    platform::file_write(sizes, sizeof sizes, f);
    if (retain_info.hash_size > 0) {
        platform::file_write(retain_info.hash, retain_info.hash_size, f);
    }
}

// Writes count bytes of a value at offset in the value area and continues the file's CRC. A
// value that would lie outside the value area is not written and not counted in the CRC, so the
// file keeps its length and stays one the module accepts.
CM_EXTERN void Retain(uint32_t offset, uint32_t count, void* p) {
    if (retain_buffer == nullptr || p == nullptr || !within_value_area(offset, count)) {
        return;
    }
    retain_crc = ~crc32_register(~retain_crc, static_cast<const uint8_t*>(p), count);
    long pos = static_cast<long>(retain_info.header_size) + static_cast<long>(offset);
    platform::file_seek(retain_buffer, pos, SEEK_SET);
    platform::file_write(p, count, retain_buffer);
}

}  // extern "C"

// Cycle: the save's value area is written from its start, into a new file when one is due.
void start_retain_save() {
    retain_offset = 0;
    InValidateRetainBuffer();
}

// Cycle: one retained value, at the next position of the value area.
void save_retained_value(uint32_t size, void* real) {
    Retain(retain_offset, size, real);
    retain_offset += size;
}

extern "C" {

// Save step of one row on a cycle without a snapshot: forced output write-back, then the save.
CM_EXTERN void RetainIterator(const VarDescriptor* dsc) {
    void* real = nullptr;
    uint8_t flags = 0;
    void* shown = UnpackVar(dsc, &real, &flags);
    if ((flags & (CELL_DEBUG | CELL_RETAIN)) == 0) {
        return;
    }
    uint32_t size = GetTypeSize(dsc->type);
    constexpr uint8_t kForcedOutput = CELL_DEBUG | CELL_FORCE | CELL_OUTPUT;
    if ((flags & kForcedOutput) == kForcedOutput) {
        std::memmove(real, shown, size);
    }
    if ((flags & CELL_RETAIN) != 0) {
        save_retained_value(size, real);
    }
}

// Finishes a save: the CRC goes last, then the file is flushed and closed.
CM_EXTERN void ValidateRetainBuffer(void) {
    if (retain_buffer == nullptr) {
        return;
    }
    uint8_t crc[4];
    put_le32(crc, retain_crc);
    platform::file_seek(retain_buffer, 0, SEEK_END);
    platform::file_write(crc, sizeof crc, retain_buffer);
    platform::file_flush(retain_buffer);
    close_retain_buffer();
    backup_is_last_good = false;
}

}  // extern "C"
