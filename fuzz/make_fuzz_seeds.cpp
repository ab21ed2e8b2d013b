// make_fuzz_seeds.cpp - writes the seed inputs of the three fuzz targets:
//   make_fuzz_seeds <corpus dir>   writes <dir>/retain/*, <dir>/log/*, <dir>/debug/*
// The retain seeds hold files that the module itself saved (through the same scratch mapping as
// the targets), so the fuzzer starts from images that pass the checksum; the log and debugger
// seeds are call sequences in the targets' input format, one per behaviour worth reaching.
#include <initializer_list>

#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

void put(const std::filesystem::path& dir, const char* name, const Bytes& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void append(Bytes& out, std::initializer_list<int> bytes) {
    for (int b : bytes) {
        out.push_back(static_cast<uint8_t>(b));
    }
}

void append_u16(Bytes& out, uint32_t v) {
    append(out, {static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF)});
}

// ---- Retain: files saved by the module --------------------------------------------------------

struct Saved {
    Bytes older;  // the first save, the backup after the second
    Bytes newer;  // the second save
};

void set_counter(IEC_UINT n) {
    RES0__INSTANCE0.COUNT.value = n;
    RES0__INSTANCE0.TEXT.value = counter_text(n);
    RES0__INSTANCE0.CHECK.value = counter_check(n);
}

// Two saves under an identity, as two cycles a few seconds apart write them.
Saved save_twice(const char* plc_id, IEC_UINT first) {
    fuzz::remove_file(rb_file);
    fuzz::remove_file(rb_file_bckp);
    PLC_ID = const_cast<char*>(plc_id);
    __init(0, nullptr);
    Saved s;
    set_counter(first);
    fuzz::clock_ms() += 5000;
    __publish_debug();
    s.older = fuzz::read_scratch(rb_file);
    set_counter(static_cast<IEC_UINT>(first + 1));
    fuzz::clock_ms() += 5000;
    __publish_debug();
    s.newer = fuzz::read_scratch(rb_file);
    __cleanup();
    PLC_ID = nullptr;
    return s;
}

// control byte, PLC_ID, [read error after k reads], main file, backup: the retain target's
// input. A fault_after of -1 injects no read error.
Bytes retain_input(uint8_t control, const std::string& id, const Bytes& main, const Bytes& bak,
                   long fault_after = -1) {
    if (fault_after >= 0) {
        control |= 64;
    }
    Bytes in{control, static_cast<uint8_t>(id.size())};
    in.insert(in.end(), id.begin(), id.end());
    if (fault_after >= 0) {
        append_u16(in, static_cast<uint32_t>(fault_after));
    }
    append_u16(in, static_cast<uint32_t>(main.size()));
    in.insert(in.end(), main.begin(), main.end());
    in.insert(in.end(), bak.begin(), bak.end());
    return in;
}

void retain_seeds(const std::filesystem::path& dir) {
    constexpr uint8_t kMain = 1, kBak = 2, kNullId = 4, kSaveRestart = 8, kSealMain = 16,
                      kSealBak = 32;
    const Saved s = save_twice("DEADBEEF01", 41);
    put(dir, "pair", retain_input(kMain | kBak, "DEADBEEF01", s.newer, s.older));
    put(dir, "pair-save-restart",
        retain_input(kMain | kBak | kSaveRestart, "DEADBEEF01", s.newer, s.older));
    Bytes damaged = s.newer;
    damaged[damaged.size() / 2] ^= 0x40;
    put(dir, "damaged-main-good-backup",
        retain_input(kMain | kBak | kSaveRestart, "DEADBEEF01", damaged, s.older));
    put(dir, "other-identity", retain_input(kMain | kBak, "DEADBEEF02", s.newer, s.older));
    put(dir, "main-only", retain_input(kMain, "DEADBEEF01", s.newer, {}));
    put(dir, "no-files", retain_input(kSaveRestart, "DEADBEEF01", {}, {}));
    // Files that the target seals with a correct CRC: a value area one byte too long, a header
    // that claims another data_size, a file too short to hold its identity.
    Bytes longer = s.newer;
    longer.insert(longer.end() - 4, 0x5A);
    Bytes other_size = s.newer;
    other_size[0] ^= 0x01;
    put(dir, "sealed-wrong-length-and-size",
        retain_input(kMain | kBak | kSealMain | kSealBak, "DEADBEEF01", longer, other_size));
    // A read error in the checksum pass of the main file, and one while the values are read.
    put(dir, "read-error-checking-main",
        retain_input(kMain | kBak, "DEADBEEF01", s.newer, s.older, 20));
    put(dir, "read-error-restoring",
        retain_input(kMain | kBak, "DEADBEEF01", s.newer, s.older, 160));
    const Bytes short_file(s.newer.begin(), s.newer.begin() + 12);
    put(dir, "sealed-short", retain_input(kMain | kSealMain, "DEADBEEF01", short_file, {}));

    const Saved n = save_twice(nullptr, 9);
    put(dir, "null-id-pair", retain_input(kMain | kBak | kNullId, "", n.newer, n.older));
    const Saved odd = save_twice("abc", 200);  // one identity byte, from "ab"
    put(dir, "odd-id-backup-only", retain_input(kBak | kSaveRestart, "abc", {}, odd.newer));
}

// ---- Log: call sequences ----------------------------------------------------------------------

enum LogOp { kLog = 0, kGet = 1, kReset = 2, kCount = 3, kTime = 4 };
constexpr int kSize8 = 0, kSize16 = 1, kBoundary = 3;  // selector kinds; boundary index * 4 + 3

void log_seeds(const std::filesystem::path& dir) {
    Bytes levels;  // one message per level, read back, counted
    for (int level = 0; level < 4; ++level) {
        append(levels, {kLog, level, kSize8, 10 + level, 'a' + level});
        append(levels, {kGet, level, 1, kSize8, 64, 0});
        append(levels, {kCount, level});
    }
    put(dir, "one-per-level", levels);

    Bytes limits;  // the longest message, one byte more (refused), a read of the overflow text
    append(limits, {kLog, 2, 4 * 4 + kBoundary, 'x'});
    append(limits, {kLog, 2, 5 * 4 + kBoundary, 'y'});
    append(limits, {kGet, 2, 1, kSize16, 0xFF, 0x7F, 0, kGet, 0, 1, kSize8, 40, 0});
    append(limits, {kCount, 0, kCount, 2, kLog, 7, kSize8, 3, 'z', kCount, 7});
    put(dir, "length-limits", limits);

    Bytes wrap;  // messages of 1000 bytes around the ring, then old and new ids
    append(wrap, {kTime, 0x10, 0x27, 1, 2, 3, 4});
    for (int i = 0; i < 20; ++i) {
        append(wrap, {kLog, 1, kSize16, 0xE8, 0x03, i});
    }
    append(wrap, {kGet, 1, 1, kSize16, 0xE8, 0x03, 0, kGet, 1, 16, kSize16, 0xE8, 0x03, 0});
    append(wrap, {kGet, 1, 17, kSize16, 0xE8, 0x03, 0, kGet, 1, 0x80, 0, 0, 0, 0, kSize8, 8, 0});
    put(dir, "ring-wrap", wrap);

    Bytes reset;  // reset, reads that find nothing, a small capacity, null out-pointers
    append(reset, {kLog, 3, kSize8, 30, 'r', kReset, kGet, 3, 1, kSize8, 30, 0, kCount, 3});
    append(reset, {kLog, 3, kSize8, 30, 's', kGet, 3, 1, kSize8, 5, 0});
    append(reset, {kGet, 3, 1, 0 * 4 + kBoundary, 0, kGet, 3, 1, kSize8, 30, 0x0F});
    append(reset, {kLog, 0, kSize8, 0, 0, kGet, 0, 1, kSize8, 4, 0, kGet, 0, 0, kSize8, 4, 0});
    put(dir, "reset-and-capacity", reset);
}

// ---- Debugger: call sequences ----------------------------------------------------------------

enum DebugOp {
    kRegister = 0,
    kResetVars = 1,
    kPublish = 2,
    kCycle = 3,
    kGetData = 4,
    kFree = 5,
    kSuspend = 6,
    kResume = 7,
    kClock = 8,
    kPython = 9,
    kVisit = 10,
    kHelper = 11
};
enum Helper {
    kDebugIterator = 0,
    kRetainIterator = 1,
    kRemindIterator = 2,
    kUnpack = 5,
    kPass = 6,
    kHostSave = 7,
    kHostRead = 8
};
enum Row { kCountRow = 0, kTextRow = 1, kOutCount = 8, kOutText = 9, kInOffset = 10 };
constexpr int kExchangeRow = 16;

Bytes string_value(int length, char fill) {
    Bytes v(127, static_cast<uint8_t>(fill));
    v[0] = static_cast<uint8_t>(length);
    return v;
}

void debug_seeds(const std::filesystem::path& dir) {
    Bytes road;  // trace one row, collect its snapshots, give them back
    append(road, {kSuspend, 0, kResetVars, kRegister, kCountRow, 0, kResume});
    append(road, {kCycle, kGetData, kCycle, kFree, kCycle, kGetData, kFree, kVisit});
    put(dir, "trace-one-row", road);

    Bytes force;  // force a STRING with length 255, a forced output STRING, a forced input
    append(force, {kSuspend, 0, kRegister, kTextRow, 1});
    const Bytes long_text = string_value(255, 'T');
    force.insert(force.end(), long_text.begin(), long_text.end());
    append(force, {kRegister, kOutText, 1});
    const Bytes out_text = string_value(200, 'O');
    force.insert(force.end(), out_text.begin(), out_text.end());
    append(force, {kRegister, kInOffset, 1, 0x34, 0x12, kRegister, kOutCount, 1, 0xFF, 0xFF});
    append(force, {kResume, kCycle, kGetData, kFree, kCycle, kPublish, kGetData});
    append(force, {kRegister, kTextRow, 0, kResetVars, kCycle, kGetData, kFree});
    put(dir, "force-strings", force);

    Bytes held;  // a held snapshot across cycles and saves, a disabled section, odd rows
    append(held, {kResume, kRegister, 2, 0, kCycle, kCycle, kClock, 0xDC, 0x05, kPublish});
    append(held, {kSuspend, 1, kCycle, kFree, kCycle, kGetData, kResume, kResume, kCycle});
    append(held, {kRegister, 17, 1, kRegister, 18, 0, kRegister, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 1});
    append(held, {kSuspend, 0, kSuspend, 0, kPublish, kResume, kPublish, kGetData, kGetData});
    put(dir, "held-snapshot", held);

    Bytes python;  // the poller's request answered, then its EXCHANGE forced past 126
    append(python, {kCycle, kPython, 1, kPython, 8, '4', '2', '!', '?', kCycle, kCycle});
    append(python, {kRegister, kExchangeRow, 1});
    const Bytes exchange = string_value(127, 'E');
    python.insert(python.end(), exchange.begin(), exchange.end());
    append(python, {kCycle, kPython, 0, kCycle, kPython, 1, kCycle, kResume, kCycle, kGetData});
    put(dir, "python-exchange", python);

    Bytes helpers;  // every row traced in full, a held snapshot, then passes of the host's own
    append(helpers, {kSuspend, 0});
    for (int row = 0; row < static_cast<int>(app::kRowCount); ++row) {
        const bool is_string = dbgvardsc[row].type % 20 == CM_TYPE_STRING;
        append(helpers, {kRegister, row, is_string ? 1 : 0});
        // The value's bytes follow with or without the force bit.
        const Bytes value =
            is_string ? string_value(126, 'F') : Bytes(cm_type_size(dbgvardsc[row].type), 0);
        helpers.insert(helpers.end(), value.begin(), value.end());
    }
    append(helpers, {kResume, kCycle, kGetData, kHelper, kPass, kDebugIterator});
    append(helpers, {kHelper, kPass, kDebugIterator, kHelper, kDebugIterator, kTextRow});
    append(helpers, {kHelper, kUnpack, kOutText, 0, kHelper, kUnpack, 0xC0, 3});
    append(helpers, {kHelper, kDebugIterator, 0xF0, CM_TYPE_BOOL, 0, 0, 0, CELL_DEBUG, 1});
    append(helpers, {kFree, kCycle, kGetData, kClock, 0xDC, 0x05, kHelper, kHostSave, 3});
    append(helpers, {0, 0, 0, 0, 2, 7, 7, 0x84, 0, 0, 0, 4, 1, 2, 3, 4});
    append(helpers, {0xF0, 0xFF, 0xFF, 0xFF, 4, 9, 9, 9, 9});
    append(helpers, {kClock, 0xDC, 0x05, kCycle, kHelper, kHostRead, 0, 3});
    append(helpers, {0, 0, 0, 0, 2, 0x84, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1});
    append(helpers, {kHelper, kPass, kRetainIterator, kHelper, kRemindIterator, 0xE0, 16, 0, 0, 0});
    put(dir, "host-row-helpers", helpers);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    fuzz::install_fake_platform();
    fuzz::use_scratch_files();
    fuzz::create_module_semaphores();
    const std::filesystem::path corpus(argv[1]);
    retain_seeds(corpus / "retain");
    log_seeds(corpus / "log");
    debug_seeds(corpus / "debug");
    return 0;
}
