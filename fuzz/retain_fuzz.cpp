// retain_fuzz.cpp - the restore at start under arbitrary retain files and program identities.
//
// Input: a control byte, PLC_ID, the main file, the backup.
//   byte 0   bit 0: write "retain_buffer_file"; bit 1: write "retain_buffer_file.bak";
//            bit 2: PLC_ID null; bit 3: after the restore, change the retained values, save
//            them in one cycle and start again; bit 4 (main file), bit 5 (backup): seal the
//            file, its last 4 bytes replaced by the CRC-32 of the bytes before them, so that
//            arbitrary headers and lengths get past the checksum to the checks behind it;
//            bit 6: a read error during the start (see below)
//   byte 1   n, then n bytes of PLC_ID (a NUL among them ends the text there)
//   2 bytes  with bit 6 only: k (little-endian); the stream being read when k reads have
//            succeeded fails from then on
//   2 bytes  m (little-endian), then m bytes of the main file; the rest is the backup
// The start is __init, as startPLC runs it: the application's init, then the restore. Checked
// beyond what the sanitizers see: the retained rows hold the value area of the first of the two
// files that a program with this identity accepts, else their initial values and the level-1
// warning is logged; no other row changes; no file is left open or altered; a save afterwards
// writes a file that is accepted and restored, and leaves the last good file as the backup.
// A read error during the start lasts until its stream is closed: the start, which tries a file
// that gave an I/O error again, must come to exactly what it comes to without the error.
#include "fuzz_entries.h"
#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr char kWarning[] = "RETAIN memory invalid - defaults used";

// The application's rows as its init leaves them, and which of them are retained.
struct Table {
    std::vector<bool> retained;
    std::vector<Bytes> initial;
    uint32_t data_size = 0;
};

const Table& setup() {
    static const Table t = [] {
        fuzz::install_fake_platform();
        fuzz::use_scratch_files();
        fuzz::use_read_faults();
        fuzz::create_module_semaphores();
        config_init__();
        Table t;
        for (uint32_t row = 0; row < app::kRowCount; ++row) {
            fuzz::RowView v = fuzz::view_row(row);
            bool retained = v.code < 20 && (*v.flags & CELL_RETAIN) != 0;
            t.retained.push_back(retained);
            t.initial.push_back(fuzz::real_bytes(row));
            t.data_size += retained ? v.size : 0;
        }
        return t;
    }();
    return t;
}

// The retained rows' values in row order, as the file's value area holds them.
Bytes retained_values(const Table& t) {
    Bytes out;
    for (uint32_t row = 0; row < app::kRowCount; ++row) {
        if (t.retained[row]) {
            Bytes b = fuzz::real_bytes(row);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    return out;
}

// Retained rows hold `values`; every other row still holds what init gave it.
void check_rows(const Table& t, const Bytes& values, const char* source) {
    Bytes got = retained_values(t);
    FUZZ_CHECK(got == values, "retained values from %s: expected %s, got %s", source,
               fuzz::hex(values).c_str(), fuzz::hex(got).c_str());
    for (uint32_t row = 0; row < app::kRowCount; ++row) {
        if (!t.retained[row]) {
            Bytes b = fuzz::real_bytes(row);
            FUZZ_CHECK(b == t.initial[row], "row %u is not retained but changed: %s -> %s", row,
                       fuzz::hex(t.initial[row]).c_str(), fuzz::hex(b).c_str());
        }
    }
}

using reference::warning_since;

// Ends the file in the CRC-32 of its other bytes: over its last 4 bytes, or after a file
// shorter than that.
void seal(Bytes& f) {
    const size_t body = f.size() < 4 ? f.size() : f.size() - 4;
    const uint32_t crc = fuzz::crc32(f.data(), body);
    f.resize(body);
    fuzz::append_le32(f, crc);
}

void place_file(const char* name, bool present, const Bytes& bytes) {
    if (present) {
        fuzz::write_scratch(name, bytes);
    } else {
        fuzz::remove_file(name);
    }
}

// The file as it must be on disk: these bytes, or absent.
void check_file(const char* name, bool present, const Bytes& bytes, const char* why) {
    if (!present) {
        FUZZ_CHECK(!fuzz::file_exists(name), "%s must not exist (%s)", name, why);
        return;
    }
    Bytes got = fuzz::read_scratch(name);
    FUZZ_CHECK(fuzz::file_exists(name) && got == bytes, "%s (%s): expected %s, got %s", name, why,
               fuzz::hex(bytes).c_str(), fuzz::hex(got).c_str());
}

enum class Source { kMain, kBackup, kDefaults };

// One cycle's save of changed values, then a second start, which must restore them.
void save_and_restart(const Table& t, Source source, bool has_main, const Bytes& main, bool has_bak,
                      const Bytes& bak) {
    const Bytes identity = fuzz::module_identity();
    for (uint32_t row = 0; row < app::kRowCount; ++row) {
        if (t.retained[row]) {
            fuzz::RowView v = fuzz::view_row(row);
            for (uint32_t i = 0; i < v.size; ++i) {
                v.real[i] = static_cast<uint8_t>(~v.real[i] + i);
            }
        }
    }
    const Bytes saved = retained_values(t);
    fuzz::clock_ms() += 10000;  // a save is due
    __publish_debug();
    FUZZ_CHECK(retain_buffer == nullptr, "the save leaves no file open");

    Bytes written = fuzz::read_scratch(rb_file);
    FUZZ_CHECK(fuzz::retain_file_valid(written, identity, t.data_size),
               "the saved file is not one the module accepts: %s", fuzz::hex(written).c_str());
    Bytes area = fuzz::retain_values(written, identity.size(), t.data_size);
    FUZZ_CHECK(area == saved, "saved values: expected %s, got %s", fuzz::hex(saved).c_str(),
               fuzz::hex(area).c_str());
    // The previous main file becomes the backup, except after a restore from the backup: the
    // backup is then the last good file and stays.
    if (source == Source::kBackup) {
        check_file(rb_file_bckp, true, bak, "the backup restored from is kept");
    } else if (has_main) {
        check_file(rb_file_bckp, true, main, "the previous main file");
    } else {
        check_file(rb_file_bckp, has_bak, bak, "no main file to rename");
    }

    __cleanup();
    const uint32_t before = GetLogCount(1);
    FUZZ_CHECK(__init(0, nullptr) == 0, "second start failed");
    check_rows(t, saved, "the file just saved");
    FUZZ_CHECK(GetLogCount(1) == before, "second start warned: %s", warning_since(before).c_str());
}

}  // namespace

int retain_fuzz_one(const uint8_t* data, size_t size) {
    const Table& t = setup();
    fuzz::ByteReader in(data, size);
    const uint8_t control = in.u8();
    const Bytes id_bytes = in.bytes(in.u8());
    const std::string id(id_bytes.begin(), id_bytes.end());
    const long fault_after = (control & 64) != 0 ? in.u16() : -1;
    Bytes main = in.bytes(in.u16());
    Bytes bak = in.rest();
    const bool has_main = (control & 1) != 0;
    const bool has_bak = (control & 2) != 0;
    const bool null_id = (control & 4) != 0;
    if ((control & 16) != 0) {
        seal(main);
    }
    if ((control & 32) != 0) {
        seal(bak);
    }

    place_file(rb_file, has_main, main);
    place_file(rb_file_bckp, has_bak, bak);
    std::string id_text = id.c_str();  // what the module sees of it
    PLC_ID = null_id ? nullptr : id_text.data();

    const uint32_t before = GetLogCount(1);
    fuzz::read_fault() = fuzz::ReadFault{fault_after, nullptr, false};
    FUZZ_CHECK(__init(0, nullptr) == 0, "start failed");
    const bool faulted = fuzz::read_fault().hit;
    fuzz::read_fault() = fuzz::ReadFault{};
    FUZZ_CHECK(retain_buffer == nullptr, "the restore leaves no file open");
    const uint32_t hash_size = null_id ? 0 : static_cast<uint32_t>(id_text.size() / 2);
    FUZZ_CHECK(retain_info.hash_size == hash_size && retain_info.header_size == hash_size + 8,
               "identity of %zu characters: hash_size %u, header_size %u", id_text.size(),
               retain_info.hash_size, retain_info.header_size);
    FUZZ_CHECK(retain_info.data_size == t.data_size, "data_size %u, the table retains %u",
               retain_info.data_size, t.data_size);

    const Bytes identity = fuzz::module_identity();
    Source source = Source::kDefaults;
    Bytes expected;
    if (has_main && fuzz::retain_file_valid(main, identity, t.data_size)) {
        source = Source::kMain;
        expected = fuzz::retain_values(main, identity.size(), t.data_size);
    } else if (has_bak && fuzz::retain_file_valid(bak, identity, t.data_size)) {
        source = Source::kBackup;
        expected = fuzz::retain_values(bak, identity.size(), t.data_size);
    } else {
        for (uint32_t row = 0; row < app::kRowCount; ++row) {
            if (t.retained[row]) {
                expected.insert(expected.end(), t.initial[row].begin(), t.initial[row].end());
            }
        }
    }
    const char* names[] = {"the main file", "the backup", "the initial values"};
    check_rows(t, expected,
               faulted ? "a start with one read error" : names[static_cast<int>(source)]);

    const std::string warning = warning_since(before);
    if (source == Source::kDefaults) {
        FUZZ_CHECK(
            GetLogCount(1) == before + 1 && warning == std::string(kWarning, sizeof kWarning),
            "no valid file: expected one warning, got %u: \"%s\"", GetLogCount(1) - before,
            warning.c_str());
    } else {
        FUZZ_CHECK(GetLogCount(1) == before, "restored from %s but warned: \"%s\"",
                   names[static_cast<int>(source)], warning.c_str());
    }
    check_file(rb_file, has_main, main, "the restore only reads");
    check_file(rb_file_bckp, has_bak, bak, "the restore only reads");

    if ((control & 8) != 0) {
        save_and_restart(t, source, has_main, main, has_bak, bak);
    }
    __cleanup();
    PLC_ID = nullptr;
    return 0;
}

#ifndef METRONOME_FUZZ_ENTRY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return retain_fuzz_one(data, size);
}
#endif
