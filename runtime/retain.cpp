// retain.cpp - the retain file: the retained values saved after cycles and restored at start.
//
// The file: data_size, hash_size, the identity bytes, the retained values in row order, then the
// CRC-32 of every byte before it; numbers little-endian on any machine. Every file access goes
// through the platform's calls, so that tests can make any of them fail.
//
// Restore, at start (restore_retained_values, from __init_debug): the identity and the retained
// size (InitRetain), then the main file, else the backup: each checked (CheckRetainFile) and its
// values read (RemindIterator). An I/O error, as opposed to content that fails the checks, is
// tried again a few times within a tenth of a second; a file that still cannot be read is kept
// aside under another name, so that no save of this run replaces it, and the other file is
// tried. The defaults, with a warning, only when no whole file could be read.
//
// Save: the cycle never touches a file. When a save is due (InValidateRetainBuffer) the cycle's
// one pass over the table copies each retained value into an image in memory (Retain), and
// ValidateRetainBuffer hands the image and its CRC to the writer thread, which startPLC starts
// and stopPLC ends once the final cycle's image is on disk. Three image buffers pass between
// the two without a lock or a system call: the cycle fills one, one is staged, the writer writes
// the third, and a newer image replaces a staged one that the writer has not taken yet. The writer
// writes the whole file under a temporary name in the same directory, checks every write, syncs it
// and closes it, then makes the main file the backup and the new file the main file, and syncs the
// directory: at every instant one of the last two completed saves is whole on disk, and a power
// cut loses at most the save in progress. A step that fails leaves main and backup as they were;
// the first failure of a run of them is logged (level 1) and printed once, and the next success
// is logged (level 2).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"
#ifdef CM_TEST_SEAM
#include "test_hooks.h"
#endif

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

// The temporary name under which the writer writes a new file before it becomes the main file.
constexpr char kTempFile[] = "retain_buffer_file.tmp";

// How often the restore tries a file that gives an I/O error, and the pauses in between.
constexpr int kRestoreAttempts = 4;
constexpr uint32_t kRetryPauseMs[kRestoreAttempts - 1] = {10, 30, 60};

// ---- Restore state (start thread) ----

// Set by the checks and reads of the file being restored when an open, seek or read fails for
// a reason other than the file's absence: an I/O error, worth another try.
bool io_error = false;
// Set when the file being opened does not exist.
bool file_missing = false;
// True when a value of the current restore pass could not be read whole.
bool remind_failed = false;

// ---- Writer state: set by the restore before the writer starts, then the writer's alone ----

// The main file failed its checks at start and the backup is the last good file: until a save
// completes, a save does not make the broken main file the backup.
bool keep_backup = false;
// A file that could not be read and could not be moved aside either: the main file is then
// never replaced (every save fails), the backup never rotated over.
bool main_pinned = false;
bool backup_pinned = false;
uint32_t pinned_error = 0;
// True from a failed save to the next one that completes: one report per run of failures.
bool saves_failing = false;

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

// ---- Images passed from the cycle to the writer ----------------------------------------------

// Room for the retained values: at most every row's whole value, and at least 4 KiB, so that a
// table a test puts in place of the application's fits as well. A pass whose values would not
// fit is not saved.
constexpr uint32_t kImageBytes = app::kDebugBufferSize > 4096 ? app::kDebugBufferSize : 4096;

struct Image {
    uint32_t crc;
    uint8_t values[kImageBytes];
};

// Three images: the one the cycle fills (building), the one in `staged`, the one the writer
// writes. `staged` holds a buffer index, with kFresh set while the writer has not taken it.
constexpr uint32_t kFresh = 0x100;
constexpr uint32_t kIndex = 0xFF;
Image images[3];
uint32_t building = 0;
std::atomic<uint32_t> staged{1};
uint32_t writing = 2;

// The cycle's save pass: open from InValidateRetainBuffer to ValidateRetainBuffer; broken when
// the values do not fit the image, which is then not saved.
bool pass_open = false;
bool pass_broken = false;

// The writer thread; images handed over and images written, for wait_for_retain_writer. The
// cycle hands an image over without a system call: waking the writer would cost the cycle a
// futex call and an interrupt to the processor the writer sleeps on (some 10 us in a virtual
// machine, more than the rest of the save). The writer looks for a new image every
// kWriterPollMs instead, which a save once a second can afford.
enum class Writer : int { kAbsent, kRunning, kFailed };
constexpr uint32_t kWriterPollMs = 10;
std::atomic<Writer> writer_state{Writer::kAbsent};
platform::Handle writer_thread = nullptr;
std::atomic<bool> writer_stop{false};
std::atomic<uint32_t> images_published{0};
std::atomic<uint32_t> images_written{0};

void log_text(uint8_t level, const char* text) {
    LogMessage(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

constexpr char kSaveFailed[] = "RETAIN save failed - previous values kept";
constexpr char kSaveAgain[] = "RETAIN save works again";

// A failed step of a save: the first of a run of failures is logged and printed with the
// platform's error code; later ones are not, until a save completes again.
void save_failed(const char* step, const char* name, uint32_t error) {
    if (saves_failing) {
        return;
    }
    saves_failing = true;
    log_text(1, kSaveFailed);
    std::fprintf(stderr, "Failed to save retain file : %s %s error: %d\n", step, name,
                 static_cast<int>(error));
    std::fflush(stderr);
}

// The temporary file's bytes pass through here on their way to the disk, so that a small file
// is written by one call.
uint8_t write_chunk[4096];

// Appends bytes to the output file through write_chunk; false when a write failed.
struct ChunkWriter {
    platform::Handle file;
    uint32_t used = 0;
    bool add(const void* data, uint32_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        while (n > 0) {
            if (used == sizeof write_chunk && !flush()) {
                return false;
            }
            uint32_t room = static_cast<uint32_t>(sizeof write_chunk) - used;
            uint32_t take = n < room ? n : room;
            std::memcpy(write_chunk + used, p, take);
            used += take;
            p += take;
            n -= take;
        }
        return true;
    }
    bool flush() {
        bool ok = used == 0 || platform::output_write(file, write_chunk, used) == 0;
        used = 0;
        return ok;
    }
};

// Writes one image as the retain file, atomically and durably replacing the main file; the main
// file becomes the backup. Runs on the writer thread, or on the caller's when no module runs.
void write_image(const Image& image) {
    if (main_pinned) {
        save_failed("replace", rb_file, pinned_error);
        return;
    }
    platform::Handle f = platform::output_create(kTempFile);
    if (f == nullptr) {
        save_failed("create", kTempFile, platform::last_error());
        return;
    }
    uint8_t sizes[8];
    encode_header_sizes(sizes);
    uint8_t crc[4];
    put_le32(crc, image.crc);
    ChunkWriter out{f};
    const char* step = nullptr;
    const char* name = kTempFile;
    uint32_t error = 0;
    auto fail = [&](const char* what, const char* file) {
        if (step == nullptr) {
            step = what;
            name = file;
            error = platform::last_error();
        }
    };
    if (!(out.add(sizes, sizeof sizes) && out.add(retain_info.hash, retain_info.hash_size) &&
          out.add(image.values, retain_info.data_size) && out.add(crc, sizeof crc) &&
          out.flush())) {
        fail("write", kTempFile);
    }
    if (step == nullptr && platform::output_sync(f) != 0) {
        fail("sync", kTempFile);
    }
    if (platform::output_close(f) != 0) {
        fail("close", kTempFile);
    }
    // The main file becomes the backup, unless the backup is to be kept; a main file that does
    // not exist (the first save, or a save cut between the renames) leaves the backup as it is.
    if (step == nullptr && !keep_backup && !backup_pinned &&
        platform::file_rename(rb_file, rb_file_bckp) != 0 &&
        !platform::error_is_missing_file(platform::last_error())) {
        fail("rename", rb_file);
    }
    if (step == nullptr && platform::file_rename(kTempFile, rb_file) != 0) {
        fail("rename", kTempFile);
    }
    if (step != nullptr) {
        platform::file_remove(kTempFile);
        save_failed(step, name, error);
        return;
    }
    // The main file is this save now and the backup the save before.
    keep_backup = false;
    if (platform::dir_sync() != 0) {
        save_failed("sync", "directory", platform::last_error());
        return;
    }
    if (saves_failing) {
        saves_failing = false;
        log_text(2, kSaveAgain);
    }
}

// The writer thread: writes each image the cycle hands over, the newest one when several came
// meanwhile, until stopPLC asks it to end; an image handed over before that is written first.
unsigned int writer_body(void*) {
    for (;;) {
        const bool stopping = writer_stop.load(std::memory_order_acquire);
        const uint32_t published = images_published.load(std::memory_order_acquire);
        const uint32_t took = staged.exchange(writing, std::memory_order_acq_rel);
        writing = took & kIndex;
        if ((took & kFresh) != 0) {
            write_image(images[writing]);
        }
        images_written.store(published, std::memory_order_release);
        if (stopping) {
            return 0;
        }
        platform::sleep_ms(kWriterPollMs);
    }
}

// Hands the image the cycle has just finished to the writer, or, with no module running, writes
// it at once on the calling thread.
void publish_image() {
    switch (writer_state.load(std::memory_order_acquire)) {
        case Writer::kRunning: {
            const uint32_t old = staged.exchange(building | kFresh, std::memory_order_acq_rel);
            building = old & kIndex;
            images_published.fetch_add(1, std::memory_order_release);
            break;
        }
        case Writer::kAbsent:
            write_image(images[building]);
            break;
        case Writer::kFailed:
            break;  // startPLC reported it; the image is dropped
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

// 1 when nothing is retained or when the main file, else the backup, is valid and now open. A
// file that gives an I/O error is tried again before the next one is.
CM_EXTERN int CheckRetainBuffer(void) {
    retain_buffer = nullptr;
    remind_failed = false;
    if (retain_info.data_size == 0) {
        return 1;
    }
    for (const char* name : {rb_file, rb_file_bckp}) {
        for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
            if (CheckRetainFile(name)) {
                return 1;
            }
            if (!io_error) {
                break;
            }
            if (attempt + 1 < kRestoreAttempts) {
                platform::sleep_ms(kRetryPauseMs[attempt]);
            }
        }
    }
    return 0;
}

// 1 when the file's checksum and identity are right; the file is then left open for reading.
// A file that cannot be opened though it exists, or a read error, is noted as an I/O error.
CM_EXTERN int CheckRetainFile(const char* file) {
    io_error = false;
    file_missing = false;
    if (file == nullptr) {
        return 0;
    }
    FILE* f = platform::file_open(file, "rb");
    if (f == nullptr) {
        file_missing = platform::error_is_missing_file(platform::last_error());
        io_error = !file_missing;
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
    if (file_buffer == nullptr) {
        return 0;
    }
    if (platform::file_seek(file_buffer, 0, SEEK_SET) != 0) {
        io_error = true;
        return 0;
    }
    uint32_t reg = 0xFFFFFFFFu;
    for (int c = platform::file_getc(file_buffer); c != EOF; c = platform::file_getc(file_buffer)) {
        uint8_t byte = static_cast<uint8_t>(c);
        reg = crc32_register(reg, &byte, 1);
    }
    if (platform::file_error(file_buffer) != 0) {
        io_error = true;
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
    if (f == nullptr) {
        return 0;
    }
    // A failed seek or a short read is an I/O error when the stream says so, else the end of
    // a file that is too short.
    auto failed = [f] {
        io_error = io_error || platform::file_error(f) != 0;
        return 0;
    };
    if (platform::file_seek(f, 0, SEEK_SET) != 0) {
        io_error = true;
        return 0;
    }
    uint8_t sizes[8];
    if (platform::file_read(sizes, sizeof sizes, f) != sizeof sizes) {
        return failed();
    }
    if (get_le32(sizes + 4) != retain_info.hash_size) {
        return 0;
    }
    for (uint32_t i = 0; i < retain_info.hash_size; ++i) {
        int c = platform::file_getc(f);
        if (c == EOF) {
            return failed();
        }
        if (static_cast<uint8_t>(c) != retain_info.hash[i]) {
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
    if (platform::file_seek(f, crc_pos, SEEK_SET) != 0) {
        io_error = true;
        return 0;
    }
    if (platform::file_read(crc, sizeof crc, f) != sizeof crc || platform::file_getc(f) != EOF) {
        return failed();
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

namespace {

enum class Restore { kRestored, kInvalid, kMissing, kUnreadable };

// Restores every retained value from one file, trying again after an I/O error. A pass that
// could not read every value leaves no value of it behind: the application's init gives all
// variables their initial values again before the next try.
Restore restore_from(const char* name) {
    for (int attempt = 0;; ++attempt) {
        remind_failed = false;
        retain_offset = 0;
        if (CheckRetainFile(name)) {
            for_each_debug_row(RemindIterator);
            close_retain_buffer();
            retain_offset = 0;
            if (!remind_failed) {
                return Restore::kRestored;
            }
            config_init__();
            io_error = true;
        }
        if (!io_error) {
            return file_missing ? Restore::kMissing : Restore::kInvalid;
        }
        if (attempt + 1 == kRestoreAttempts) {
            return Restore::kUnreadable;
        }
        platform::sleep_ms(kRetryPauseMs[attempt]);
    }
}

// Moves a file that could not be read out of the saves' way, under a name that no file has:
// "<name>.unreadable", else with a number. Says so in the log; true when it was moved.
bool keep_aside(const char* name) {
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
    pinned_error = platform::last_error();
    std::snprintf(text, sizeof text, "RETAIN %s unreadable - left in place, never saved over",
                  name);
    log_text(1, text);
    return false;
}

}  // namespace

// Start: the retained values from the first file that can be read whole, or none of them and
// the warning; a file that cannot be read is kept aside.
void restore_retained_values() {
    retain_offset = 0;
    InitRetain();
    retain_buffer = nullptr;
    keep_backup = false;
    main_pinned = false;
    backup_pinned = false;
    saves_failing = false;
    bool restored = retain_info.data_size == 0;
    if (!restored) {
        // A temporary file left by a save that was cut short is no save.
        platform::file_remove(kTempFile);
        const Restore main = restore_from(rb_file);
        Restore backup = Restore::kMissing;
        restored = main == Restore::kRestored;
        if (!restored) {
            backup = restore_from(rb_file_bckp);
            restored = backup == Restore::kRestored;
        }
        keep_backup = main == Restore::kInvalid && backup == Restore::kRestored;
        if (main == Restore::kUnreadable) {
            main_pinned = !keep_aside(rb_file);
        }
        if (backup == Restore::kUnreadable) {
            backup_pinned = !keep_aside(rb_file_bckp);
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

// Starts a save when one is due: the cycle's pass over the table then copies each retained
// value into an image in memory, whose CRC is continued from the header's.
CM_EXTERN void InValidateRetainBuffer(void) {
    if (!RetainSaveNeeded()) {
        return;
    }
    retain_crc = retain_info.header_crc;
    pass_open = true;
    pass_broken = retain_info.data_size > kImageBytes;
}

// Copies count bytes of a value to offset in the image's value area and continues the CRC. A
// value that would lie outside the value area is not copied and not counted in the CRC, so the
// file keeps its length and stays one the module accepts.
CM_EXTERN void Retain(uint32_t offset, uint32_t count, void* p) {
    if (!pass_open || p == nullptr || !within_value_area(offset, count)) {
        return;
    }
    retain_crc = ~crc32_register(~retain_crc, static_cast<const uint8_t*>(p), count);
    if (!pass_broken) {
        std::memcpy(images[building].values + offset, p, count);
    }
}

}  // extern "C"

// Cycle: the save's value area is written from its start, into a new file when one is due.
void start_retain_save() {
    retain_offset = 0;
    InValidateRetainBuffer();
}

// Cycle: the save's image, its CRC last, goes to the writer; the cycle never waits for it and
// touches no file.
void finish_retain_save() {
    if (!pass_open) {
        return;
    }
    pass_open = false;
    if (pass_broken) {
        return;
    }
    images[building].crc = retain_crc;
    publish_image();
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

// Finishes a save of a host's own making, as the cycle's: the image, its CRC last, goes to the
// writer. A retain file that the host opened for reading (CheckRetainFile) is closed, as the
// call always did with the file it found open.
CM_EXTERN void ValidateRetainBuffer(void) {
    finish_retain_save();
    close_retain_buffer();
}

}  // extern "C"

// ---- The writer's life ----------------------------------------------------------------------

bool start_retain_writer() {
    // Touched here, so that no save of the cycle meets a page of them for the first time.
    std::memset(images, 0, sizeof images);
    writer_stop.store(false, std::memory_order_relaxed);
    writer_thread = platform::worker_create(writer_body);
    if (writer_thread == nullptr) {
        writer_state.store(Writer::kFailed, std::memory_order_release);
        std::printf("startPLC CreateThread retain writer error: %d\n",
                    static_cast<int>(platform::last_error()));
        std::fflush(stdout);
        if (retain_info.data_size > 0) {
            log_text(1, kSaveFailed);
        }
        return false;
    }
    writer_state.store(Writer::kRunning, std::memory_order_release);
    return true;
}

void stop_retain_writer() {
    if (writer_state.load(std::memory_order_acquire) == Writer::kRunning) {
        writer_stop.store(true, std::memory_order_release);
        platform::thread_join(writer_thread);
        platform::thread_close(writer_thread);
        writer_thread = nullptr;
    }
    writer_state.store(Writer::kAbsent, std::memory_order_release);
}

#ifdef CM_TEST_SEAM
// ---- Test build: waiting for the writer (test_hooks.h) ---------------------------------------

void wait_for_retain_writer() {
    while (writer_state.load(std::memory_order_acquire) == Writer::kRunning &&
           images_written.load(std::memory_order_acquire) !=
               images_published.load(std::memory_order_acquire)) {
        platform::sleep_ms(1);
    }
}
#endif  // CM_TEST_SEAM
