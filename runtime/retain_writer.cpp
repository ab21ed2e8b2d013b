// retain_writer.cpp - the saves of the retain file: the images that a save pass fills, the
// writer thread that writes them, and the durable replace of the main file. The format, the
// checks and the restore are retain.cpp's.
//
// The cycle never touches a file. When a save is due, the cycle's pass over the table copies each
// retained value into an image in memory and hands it to the writer thread, which startPLC starts
// and stopPLC ends once the final cycle's image is on disk. A host's own save
// (InValidateRetainBuffer, Retain, ValidateRetainBuffer) fills an image of its own, so it never
// mixes into the cycle's. Four buffers pass between them without a lock or a system call: one for
// each pass, one staged, one the writer writes; a newer image replaces a staged one the writer has
// not taken yet. Only an image the restore would accept may replace the main file: all its values
// written in file order, its CRC that of the header and values the file will hold. Any other is
// refused (logged once a run), the files stay as they are, and the save stays due.
//
// The writer writes the whole file under a temporary name, checks every write, syncs and closes
// it, makes the main file the backup and the new file the main file, and syncs the directory: at
// every instant one of the last two completed saves is whole on disk. A step that fails leaves
// main and backup as they were; the first failure of a run is logged (level 1) and printed once,
// the next success logged (level 2). A backup that cannot be replaced (a directory in its place)
// costs the backup, never the save: the new file still replaces the main file, logged once.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "control_module.h"
#include "platform.h"
#include "runtime_internal.h"
#ifdef CM_TEST_SEAM
#include "test_hooks.h"
#endif

extern "C" {
CM_EXTERN uint32_t retain_crc = 0;
}

namespace {

// The temporary name under which the writer writes a new file before it becomes the main file.
constexpr char kTempFile[] = "retain_buffer_file.tmp";

// The steady clock's time of the last save granted, in milliseconds; kNoSave since load, so the
// first cycle after load saves. The interval is measured on the steady clock: a step of the
// system time, back or forward, neither stops the saves nor lets them come every cycle. Changed
// by compare-exchange: a host's save and the cycle's can be granted on two threads at once.
constexpr int64_t kNoSave = INT64_MIN;
std::atomic<int64_t> last_save_ms{kNoSave};

// What the restore found (prepare_retain_saves), then the writer's alone.
SavePlan plan{};
// True from a failed save to the next one that completes: one report per run of failures.
bool saves_failing = false;
// True from a failed rotation of the backup to the next one that works: one report per run.
bool backup_lost = false;
// True from an image the writer refused to the next one it writes.
bool writer_refusing = false;

// The saves since startPLC, for GetRetainStats: counted by the writer, by a host's thread that
// saves when no module runs, and by the cycle for an image it refuses; read by any thread.
std::atomic<uint64_t> saves_done{0};
std::atomic<uint64_t> saves_failed{0};
std::atomic<uint64_t> images_refused{0};

void add_one(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Room for the retained values: at most every row's whole value, and at least 4 KiB, so that a
// table a test puts in place of the application's fits as well. Values that would not fit are
// not saved.
constexpr uint32_t kImageBytes = app::kDebugBufferSize > 4096 ? app::kDebugBufferSize : 4096;

struct Image {
    uint32_t crc;
    uint8_t values[kImageBytes];
};

// Four images: the one the cycle's pass fills, the one a host's pass fills, the one in `staged`,
// the one the writer writes. `staged` holds a buffer index, with kFresh set while the writer has
// not taken it. Each exchange with `staged` hands one buffer over and takes another, so that
// every buffer has one owner at a time.
constexpr uint32_t kFresh = 0x100;
constexpr uint32_t kIndex = 0xFF;
Image images[4];
std::atomic<uint32_t> staged{2};
uint32_t writing = 3;

// One save pass, open from its start to its end when a save was due.
struct Pass {
    uint32_t image;               // the buffer it fills
    bool open = false;            // a save was due and the pass has not ended
    bool in_order = false;        // every value came where the one before ended
    uint32_t filled = 0;          // bytes of the value area written, from its start, in order
    uint32_t next = 0;            // position of the next value of a pass over the table's rows
    uint32_t crc = 0;             // CRC-32 of the header and the values so far
    int64_t granted_ms = 0;       // the time its save was granted
    int64_t before_ms = kNoSave;  // the time it replaced, given back when the image is refused
    bool refusing = false;        // true from a refused image to the next accepted one
};

// The cycle's pass (start_retain_save ... finish_retain_save) and a host's own
// (InValidateRetainBuffer ... ValidateRetainBuffer).
Pass cycle_pass{0};
Pass host_pass{1};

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

constexpr char kSaveFailed[] = "RETAIN save failed - previous values kept";
constexpr char kSaveAgain[] = "RETAIN save works again";
constexpr char kRefused[] = "RETAIN save refused - incomplete image, files kept";

// A failed step of a save: the first of a run of failures is logged and printed with the
// platform's error code; later ones are not, until a save completes again. The printed line
// starts with the main file's name as the console has always said it, for the tools that look
// for it; the step, the file of the step and the error follow.
void save_failed(const char* step, const char* name, uint32_t error) {
    add_one(saves_failed);
    if (saves_failing) {
        return;
    }
    saves_failing = true;
    log_text(1, kSaveFailed);
    std::fprintf(stderr, "Failed to create retain file : %s - %s %s error: %d\n", rb_file, step,
                 name, static_cast<int>(error));
    std::fflush(stderr);
}

// The main file could not become the backup: the first time of a run of them is logged.
void report_backup_lost(uint32_t error) {
    if (backup_lost) {
        return;
    }
    backup_lost = true;
    char text[128];
    std::snprintf(text, sizeof text, "RETAIN %s cannot be replaced (error %d) - saved without it",
                  rb_file_bckp, static_cast<int>(error));
    log_text(1, text);
}

// An image refused: the first of a run of refusals is logged.
void report_refused(bool* refusing) {
    if (!*refusing) {
        *refusing = true;
        log_text(1, kRefused);
    }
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
    if (retain_info.data_size > kImageBytes || retain_file_crc(image.values) != image.crc) {
        add_one(images_refused);
        report_refused(&writer_refusing);
        return;
    }
    writer_refusing = false;
    if (plan.main_pinned) {
        save_failed("replace", rb_file, plan.pinned_error);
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
    // When the backup's name cannot be replaced, the new file replaces the main file all the same:
    // the save is whole on disk before the rename, so only the save before it is lost.
    if (step == nullptr && !plan.keep_backup && !plan.backup_pinned) {
        if (platform::file_rename(rb_file, rb_file_bckp) == 0) {
            backup_lost = false;
        } else if (!platform::error_is_missing_file(platform::last_error())) {
            report_backup_lost(platform::last_error());
        }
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
    plan.keep_backup = false;
    if (platform::dir_sync() != 0) {
        save_failed("sync", "directory", platform::last_error());
        return;
    }
    add_one(saves_done);
    if (saves_failing) {
        saves_failing = false;
        log_text(2, kSaveAgain);
    }
}

// The writer thread: writes each image handed over, the newest one when several came meanwhile,
// until stopPLC asks it to end; an image handed over before that is written first.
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

// Hands the image of a finished pass to the writer, taking the buffer staged before in its
// place, or, with no module running, writes it at once on the calling thread.
void publish_image(Pass& pass) {
    switch (writer_state.load(std::memory_order_acquire)) {
        case Writer::kRunning: {
            const uint32_t old = staged.exchange(pass.image | kFresh, std::memory_order_acq_rel);
            pass.image = old & kIndex;
            images_published.fetch_add(1, std::memory_order_release);
            break;
        }
        case Writer::kAbsent:
            write_image(images[pass.image]);
            break;
        case Writer::kFailed:
            break;  // startPLC reported it; the image is dropped
    }
}

// Grants a save when one is due: more than one second since the last one (strictly), or the
// final cycle. Records the time of the save it grants, and gives the time it replaced.
bool grant_save(int64_t* granted_ms, int64_t* before_ms) {
    if (retain_info.data_size == 0) {
        return false;
    }
    const int64_t now_ms = platform::monotonic_ns() / 1000000;
    const bool forced = ForceSaveRetainReq() != 0;
    int64_t last = last_save_ms.load(std::memory_order_relaxed);
    do {  // a failed exchange: another thread was granted a save meanwhile
        if (!forced && last != kNoSave && now_ms - last <= 1000) {
            return false;
        }
    } while (!last_save_ms.compare_exchange_weak(last, now_ms, std::memory_order_relaxed));
    *granted_ms = now_ms;
    *before_ms = last;
    return true;
}

// Opens a pass when a save is due; its CRC starts as the header's.
void open_pass(Pass& pass) {
    if (retain_info.data_size > kImageBytes || !grant_save(&pass.granted_ms, &pass.before_ms)) {
        return;
    }
    pass.open = true;
    pass.in_order = true;
    pass.filled = 0;
    pass.next = 0;
    pass.crc = retain_info.header_crc;
    std::atomic_ref<uint32_t>(retain_crc).store(pass.crc, std::memory_order_relaxed);
}

// Copies count bytes of a value to offset in the pass's image and continues the CRC. A value
// that would lie outside the value area is not copied and not counted in the CRC. One that does
// not come where the one before ended leaves the image out of file order.
void add_value(Pass& pass, uint32_t offset, uint32_t count, const void* p) {
    if (!pass.open || p == nullptr || !within_value_area(offset, count)) {
        return;
    }
    if (offset == pass.filled) {
        pass.filled += count;
    } else {
        pass.in_order = false;
    }
    pass.crc = ~crc32_continue(~pass.crc, p, count);
    std::atomic_ref<uint32_t>(retain_crc).store(pass.crc, std::memory_order_relaxed);
    std::memcpy(images[pass.image].values + offset, p, count);
}

// Ends a pass: an image whose every value was written in file order goes to the writer; any
// other is refused, the files stay as they are, and the save it was granted stays due.
void close_pass(Pass& pass) {
    if (!pass.open) {
        return;
    }
    pass.open = false;
    if (!pass.in_order || pass.filled != retain_info.data_size) {
        int64_t granted = pass.granted_ms;
        last_save_ms.compare_exchange_strong(granted, pass.before_ms, std::memory_order_relaxed);
        add_one(images_refused);
        report_refused(&pass.refusing);
        return;
    }
    pass.refusing = false;
    images[pass.image].crc = pass.crc;
    publish_image(pass);
}

}  // namespace

void prepare_retain_saves(const SavePlan& found) {
    plan = found;
    saves_failing = false;
    backup_lost = false;
    writer_refusing = false;
}

void discard_unfinished_save() {
    platform::file_remove(kTempFile);
}

// Cycle: a new image when a save is due, its value area then filled from the start.
void start_retain_save() {
    open_pass(cycle_pass);
}

// Cycle: one retained value, at the next position of the value area. Outside the cycle's pass
// the row helpers serve a host's save.
void save_retained_value(uint32_t size, void* real) {
    Pass& pass = cycle_pass.open ? cycle_pass : host_pass;
    add_value(pass, pass.next, size, real);
    pass.next += size;
}

// Cycle: the save's image, its CRC last, goes to the writer; the cycle never waits for it and
// touches no file.
void finish_retain_save() {
    close_pass(cycle_pass);
}

extern "C" {

// 1 when a save is due: more than one second since the last one (strictly), or the final
// cycle. Records the time of the save it grants.
CM_EXTERN int RetainSaveNeeded(void) {
    int64_t granted_ms = 0;
    int64_t before_ms = 0;
    return grant_save(&granted_ms, &before_ms) ? 1 : 0;
}

// Starts a host's own save when one is due: its values then go into an image of its own, written
// from the start of the value area, whose CRC is continued from the header's.
CM_EXTERN void InValidateRetainBuffer(void) {
    open_pass(host_pass);
}

// Copies count bytes of a value to offset in the host's image and continues the CRC.
CM_EXTERN void Retain(uint32_t offset, uint32_t count, void* p) {
    add_value(host_pass, offset, count, p);
}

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

// Finishes a host's own save: a whole image goes to the writer, an incomplete one is refused and
// changes no file. A retain file that the host opened for reading (CheckRetainFile) is closed, as
// the call always did with the file it found open.
CM_EXTERN void ValidateRetainBuffer(void) {
    close_pass(host_pass);
    close_retain_buffer();
}

CM_EXTERN int GetRetainStats(RetainStats* out) {
    if (out == nullptr) {
        return 1;
    }
    out->saves = saves_done.load(std::memory_order_relaxed);
    out->failures = saves_failed.load(std::memory_order_relaxed);
    out->refused = images_refused.load(std::memory_order_relaxed);
    return 0;
}

}  // extern "C"

bool start_retain_writer() {
    // Touched here, so that no save of the cycle meets a page of them for the first time.
    std::memset(images, 0, sizeof images);
    saves_done.store(0, std::memory_order_relaxed);
    saves_failed.store(0, std::memory_order_relaxed);
    images_refused.store(0, std::memory_order_relaxed);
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
void wait_for_retain_writer() {
    while (writer_state.load(std::memory_order_acquire) == Writer::kRunning &&
           images_written.load(std::memory_order_acquire) !=
               images_published.load(std::memory_order_acquire)) {
        platform::sleep_ms(1);
    }
}
#endif  // CM_TEST_SEAM
