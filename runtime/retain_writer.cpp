// retain_writer.cpp - the saves of the retain file: the images the cycle fills, the writer
// thread that writes them, and the durable replace of the main file. The format, the checks and
// the restore are retain.cpp's.
//
// The cycle never touches a file. When a save is due (InValidateRetainBuffer) the cycle's one
// pass over the table copies each retained value into an image in memory (Retain), and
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

// The steady clock's time of the last save; none at load, so the first cycle after load saves.
// The interval is measured on the steady clock: a step of the system time, back or forward,
// neither stops the saves nor lets them come every cycle.
bool saved_since_load = false;
int64_t last_save_ms = 0;

// What the restore found (prepare_retain_saves), then the writer's alone.
SavePlan plan{};
// True from a failed save to the next one that completes: one report per run of failures.
bool saves_failing = false;

// Position of the next value in the image's value area during a save pass.
uint32_t save_offset = 0;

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
    if (step == nullptr && !plan.keep_backup && !plan.backup_pinned &&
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
    plan.keep_backup = false;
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

void prepare_retain_saves(const SavePlan& found) {
    plan = found;
    saves_failing = false;
}

void discard_unfinished_save() {
    platform::file_remove(kTempFile);
}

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
    retain_crc = ~crc32_continue(~retain_crc, p, count);
    if (!pass_broken) {
        std::memcpy(images[building].values + offset, p, count);
    }
}

}  // extern "C"

// Cycle: the save's value area is written from its start, into a new file when one is due.
void start_retain_save() {
    save_offset = 0;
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
    Retain(save_offset, size, real);
    save_offset += size;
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
void wait_for_retain_writer() {
    while (writer_state.load(std::memory_order_acquire) == Writer::kRunning &&
           images_written.load(std::memory_order_acquire) !=
               images_published.load(std::memory_order_acquire)) {
        platform::sleep_ms(1);
    }
}
#endif  // CM_TEST_SEAM
