// debug_fuzz.cpp - the debugger under arbitrary call sequences of a host.
//
// Input: calls until the input ends, each an operation byte (taken modulo 12) and its arguments:
//   0 RegisterDebugVariable   row selector, a byte whose low bit asks for a forced value, then
//                             the value's bytes (a STRING's first byte is its length, 0 to 255)
//   1 ResetDebugVariables
//   2 __publish_debug         the debug and retain steps of a cycle
//   3 PLC_timer_notify        a whole cycle: stamp, program, Python exchange, publication
//   4 GetDebugData
//   5 FreeDebugData
//   6 suspendDebug            one byte, the argument
//   7 resumeDebug
//   8 time                    2 bytes of milliseconds added to the clock
//   9 PythonIterator          a length byte (odd: a null result) and up to 127 bytes of text
//  10 __for_each_variable_do
//  11 a per-row helper         as a host calls it: a helper byte (modulo 9), a descriptor (below)
//                             for 0-5, and then
//                               0 DebugIterator   1 RetainIterator   2 RemindIterator
//                               3 GetRetainSizeIterator   4 ResetDebugVariablesIterator
//                               5 UnpackVar       a byte whose bits 0 and 1 pass null out-pointers
//                               6 __for_each_variable_do with helper (byte % 5)
//                               7 a save of the host's own: InValidateRetainBuffer, a count byte
//                                 (modulo 5) of Retain calls, each a 32-bit offset, a count byte
//                                 and the value's bytes (count 0xFF: a null value), then
//                                 ValidateRetainBuffer
//                               8 a read of the host's own: a file byte (0 main, 1 backup, else a
//                                 null name) for CheckRetainFile, a count byte (modulo 5) of Remind
//                                 calls, each a 32-bit offset and a count byte, then
//                                 ValidateRetainBuffer, which closes what CheckRetainFile opened
// A row selector byte below 0xF0 names row (byte % (rows + 2)), the last two past the table;
// 0xF0 and above is followed by a 32-bit row index. A descriptor byte d names row d % rows of the
// table for d below 0xC0; 0xC0 to 0xDF a null descriptor; 0xE0 to 0xEF a descriptor with a null
// cell and a 32-bit code; 0xF0 and above a cell of the fuzzer's own with a 32-bit code: for codes
// 20 to 59 a reference cell whose pointer is null, else a plain cell, a flags byte and the value's
// bytes, exactly as long as the code's size.
//
// Each input starts the module as startPLC does, without the cycle thread. A model of the host's
// view follows the calls: which rows are traced and forced and with what values, whether
// snapshots are on, who holds the debug section, whether a snapshot is held and a notice is
// pending, and when a retain save is due. Checked: every result; each snapshot's bytes against
// the traced rows' shown values in row order (a STRING cut to its length byte plus one, at most
// the whole value); that a snapshot is taken exactly when the section is free,
// snapshots are on and the buffer was given back; forced values stay and forced outputs reach their
// storage; every retain file the module writes is one it accepts, holding the retained values. The
// value passed to RegisterDebugVariable is exactly as long as the row's type, so the sanitizers see
// any read past it. The per-row helpers, called as a host may call them, add an entry to the held
// snapshot only where it fits debug_buffer, read and write retain values only within the value
// area, and leave the module's own snapshots and saves as they were.
#include "fuzz_entries.h"
#include "fuzz_support.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kRows = app::kRowCount;
constexpr uint32_t kCanaryWord = 0xDEADBEEF;

struct Model {
    bool traced[kRows] = {};
    bool forced[kRows] = {};
    Bytes forced_value[kRows];
    bool snapshots_on = false;  // __DEBUG
    bool section_free = true;   // debug_sem's count
    bool held = false;          // buffer_state
    bool notice = false;        // debug_wait_sem's count
    bool transferred = false;   // a notice was given in this input: __debug_tick is known
    uint32_t transfer_tick = 0;
    Bytes snapshot;             // the bytes of the last snapshot
    int64_t last_save_ms = -1;  // -1: none in this input, the next cycle saves
    Bytes main_file;            // the main retain file as last written
    bool main_exists = false;
};

uint32_t read_row(fuzz::ByteReader& in) {
    const uint8_t b = in.u8();
    return b < 0xF0 ? b % (kRows + 2) : in.u32();
}

// The snapshot that the traced rows give as the cells stand.
Bytes expected_snapshot(const Model& m) {
    Bytes out;
    for (uint32_t row = 0; row < kRows; ++row) {
        if (!m.traced[row]) {
            continue;
        }
        fuzz::RowView v = fuzz::view_row(row);
        const uint8_t* shown = fuzz::shown_value(v);
        out.insert(out.end(), shown, shown + cm_snapshot_entry_size(v.code, shown));
    }
    return out;
}

// Flags, forced values and forced outputs as the model has them.
void check_cells(const Model& m, const char* after) {
    for (uint32_t row = 0; row < kRows; ++row) {
        fuzz::RowView v = fuzz::view_row(row);
        const uint8_t want = (m.traced[row] ? CELL_DEBUG : 0) | (m.forced[row] ? CELL_FORCE : 0);
        FUZZ_CHECK((*v.flags & (CELL_DEBUG | CELL_FORCE)) == want,
                   "after %s: row %u flags %02x, expected traced/forced bits %02x", after, row,
                   *v.flags, want);
        if (!m.forced[row]) {
            continue;
        }
        // A Python result is written into EXCHANGE's characters whether or not the cell is
        // forced; only its length byte is a guarded store.
        const bool exchange = dbgvardsc[row].ptr == &RES0__INSTANCE0.POLLER.EXCHANGE;
        const Bytes shown(fuzz::shown_value(v), fuzz::shown_value(v) + (exchange ? 1 : v.size));
        const Bytes& forced_value =
            exchange ? Bytes(m.forced_value[row].begin(), m.forced_value[row].begin() + 1)
                     : m.forced_value[row];
        FUZZ_CHECK(shown == forced_value, "after %s: forced row %u shows %s, forced to %s", after,
                   row, fuzz::hex(shown).c_str(), fuzz::hex(forced_value).c_str());
        if (v.code >= 40) {
            const Bytes real = fuzz::real_bytes(row);
            FUZZ_CHECK(real == m.forced_value[row],
                       "after %s: forced output row %u holds %s, forced to %s", after, row,
                       fuzz::hex(real).c_str(), fuzz::hex(m.forced_value[row]).c_str());
        }
    }
}

void check_semaphores(const Model& m, const char* after) {
    FUZZ_CHECK(__DEBUG == (m.snapshots_on ? 1 : 0), "after %s: __DEBUG %u", after, __DEBUG);
    FUZZ_CHECK(fuzz::semaphore_count(debug_sem) == (m.section_free ? 1 : 0),
               "after %s: debug section %s, expected %s", after,
               fuzz::semaphore_count(debug_sem) ? "free" : "held",
               m.section_free ? "free" : "held");
    FUZZ_CHECK(fuzz::semaphore_count(debug_wait_sem) == (m.notice ? 1 : 0),
               "after %s: snapshot notice %d, expected %d", after,
               fuzz::semaphore_count(debug_wait_sem), m.notice ? 1 : 0);
}

void register_variable(fuzz::ByteReader& in, Model& m) {
    const uint32_t row = read_row(in);
    const bool with_value = (in.u8() & 1) != 0;
    const uint32_t size = row < kRows ? fuzz::view_row(row).size : 0;
    // Exactly the row type's size; nothing may be read for a row outside the table.
    auto* value = static_cast<uint8_t*>(std::malloc(size));
    const Bytes given = in.bytes(size);
    for (uint32_t i = 0; i < size; ++i) {
        value[i] = i < given.size() ? given[i] : 0;
    }
    RegisterDebugVariable(row, with_value ? value : nullptr);
    if (row < kRows) {
        m.traced[row] = true;
        if (with_value) {
            m.forced[row] = true;
            m.forced_value[row] = Bytes(value, value + size);
        }
    }
    std::free(value);
    check_cells(m, "RegisterDebugVariable");
}

// The debug and retain steps of one cycle, as the model expects them.
void publish(Model& m, bool whole_cycle) {
    const bool takes = m.section_free && m.snapshots_on && !m.held;
    const bool saves = m.last_save_ms < 0 || fuzz::clock_ms() - m.last_save_ms > 1000;
    const Bytes before(debug_buffer, debug_buffer + m.snapshot.size());
    if (whole_cycle) {
        PLC_timer_notify();
    } else {
        __publish_debug();
    }
    const char* what = whole_cycle ? "a cycle" : "__publish_debug";
    if (takes) {
        m.held = true;
        m.notice = true;
        m.transferred = true;
        m.transfer_tick = __tick;
        m.snapshot = expected_snapshot(m);
    }
    FUZZ_CHECK(debug_snapshot_size() == m.snapshot.size(),
               "after %s (%s a snapshot): size %u, expected %zu", what,
               takes ? "taking" : "not taking", debug_snapshot_size(), m.snapshot.size());
    const Bytes got(debug_buffer, debug_buffer + m.snapshot.size());
    FUZZ_CHECK(got == (takes ? m.snapshot : before), "after %s: snapshot %s, expected %s", what,
               fuzz::hex(got).c_str(), fuzz::hex(takes ? m.snapshot : before).c_str());
    check_semaphores(m, what);
    check_cells(m, what);
    FUZZ_CHECK(retain_buffer == nullptr, "after %s: a retain file is left open", what);

    if (saves) {
        m.last_save_ms = fuzz::clock_ms();
        const Bytes previous = m.main_file;
        const bool had_main = m.main_exists;
        m.main_file = fuzz::read_scratch(rb_file);
        m.main_exists = fuzz::file_exists(rb_file);
        FUZZ_CHECK(m.main_exists && fuzz::retain_file_valid(m.main_file, {}, retain_info.data_size),
                   "after %s: the saved file is not one the module accepts: %s", what,
                   fuzz::hex(m.main_file).c_str());
        Bytes values;
        for (uint32_t row = 0; row < kRows; ++row) {
            fuzz::RowView v = fuzz::view_row(row);
            if ((*v.flags & CELL_RETAIN) != 0) {
                values.insert(values.end(), v.real, v.real + v.size);
            }
        }
        FUZZ_CHECK(fuzz::retain_values(m.main_file, 0, retain_info.data_size) == values,
                   "after %s: the file holds %s, the retained rows %s", what,
                   fuzz::hex(m.main_file).c_str(), fuzz::hex(values).c_str());
        if (had_main) {
            FUZZ_CHECK(fuzz::read_scratch(rb_file_bckp) == previous,
                       "after %s: the backup is not the previous main file", what);
        }
    } else {
        FUZZ_CHECK(fuzz::read_scratch(rb_file) == m.main_file,
                   "after %s: the main file changed %lld ms after the last save", what,
                   static_cast<long long>(fuzz::clock_ms() - m.last_save_ms));
    }
}

void get_debug_data(Model& m) {
    uint32_t tick = kCanaryWord, size = kCanaryWord;
    void* buffer = &tick;
    const int res = GetDebugData(&tick, &size, &buffer);
    FUZZ_CHECK(res == (m.notice ? 0 : 1), "GetDebugData returned %d with%s a notice", res,
               m.notice ? "" : "out");
    if (m.transferred) {
        FUZZ_CHECK(tick == m.transfer_tick, "GetDebugData: tick %u, handed over at %u", tick,
                   m.transfer_tick);
    }
    if (m.notice) {
        FUZZ_CHECK(size == m.snapshot.size() && buffer == debug_buffer,
                   "GetDebugData: size %u, expected %zu; buffer %s", size, m.snapshot.size(),
                   buffer == debug_buffer ? "debug_buffer" : "elsewhere");
    } else {
        FUZZ_CHECK(size == kCanaryWord && buffer == &tick,
                   "GetDebugData failed but wrote size %u or the buffer", size);
    }
    m.notice = false;
    check_semaphores(m, "GetDebugData");
}

void python_iterator(fuzz::ByteReader& in) {
    const uint8_t n = in.u8();
    Bytes text = in.bytes(n / 2);
    text.push_back(0);
    void* id = nullptr;
    const char* command =
        PythonIterator((n & 1) ? nullptr : reinterpret_cast<const char*>(text.data()), &id);
    if (command == nullptr) {
        return;
    }
    // The text is the request's EXCHANGE characters, as many as its length byte counts (0 to
    // 126), terminated right after them.
    FUZZ_CHECK(id == &RES0__INSTANCE0.POLLER, "PythonIterator: a request from an unknown block");
    const IEC_STRING& exchange = RES0__INSTANCE0.POLLER.EXCHANGE.value;
    const size_t length = exchange.len < 0 ? 0 : static_cast<size_t>(exchange.len);
    const size_t count = length > IEC_STRING_CAPACITY ? IEC_STRING_CAPACITY : length;
    FUZZ_CHECK(std::equal(command, command + count, exchange.body) && command[count] == '\0',
               "PythonIterator: the command is not the %zu characters of EXCHANGE", count);
}

uint32_t visits = 0;

// ---- Per-row helpers called by the host -----------------------------------------------------

// A descriptor as a host may hand one in: a row of the table, null, or one of the fuzzer's own.
struct HostRow {
    const VarDescriptor* dsc = nullptr;
    int table_row = -1;   // row of the table, -1 for any other descriptor
    VarDescriptor own{};  // the fuzzer's own descriptor
    Bytes cell;           // its cell, exactly as long as the code's shape
};

void read_descriptor(fuzz::ByteReader& in, HostRow& r) {
    const uint8_t d = in.u8();
    if (d < 0xC0) {
        r.table_row = d % kRows;
        r.dsc = &dbgvardsc[r.table_row];
        return;
    }
    if (d < 0xE0) {
        return;  // null
    }
    r.own.type = in.u32();
    if (d < 0xF0) {
        r.own.ptr = nullptr;
    } else if (r.own.type >= 20 && r.own.type < 60) {
        r.cell.assign(sizeof(void*) + 1 + 127, 0);  // a reference cell whose pointer is null
        r.own.ptr = r.cell.data();
    } else {
        const uint32_t size = cm_type_size(r.own.type);
        r.cell.assign(size + 1, 0);
        const uint8_t flags = in.u8();
        const Bytes value = in.bytes(size);
        std::copy(value.begin(), value.end(), r.cell.begin());
        r.cell[size] = flags;
        r.own.ptr = r.cell.data();
    }
    r.dsc = &r.own;
}

// What DebugIterator adds to the held snapshot for one descriptor: the shown value of a traced
// row with a cell shape, if the entry fits what is left of debug_buffer.
void expect_debug_entry(Model& m, const HostRow& r) {
    const uint8_t* shown = nullptr;
    uint32_t code = 0;
    if (r.table_row >= 0) {
        if (!m.traced[r.table_row]) {
            return;
        }
        fuzz::RowView v = fuzz::view_row(static_cast<uint32_t>(r.table_row));
        shown = fuzz::shown_value(v);
        code = v.code;
    } else if (r.dsc != nullptr && r.dsc->ptr != nullptr && r.own.type < 20) {
        const uint32_t size = cm_type_size(r.own.type);
        if ((r.cell[size] & CELL_DEBUG) == 0) {
            return;
        }
        shown = r.cell.data();
        code = r.own.type;
    } else {
        return;
    }
    const uint32_t entry = cm_snapshot_entry_size(code, shown);
    if (m.snapshot.size() + entry <= app::kDebugBufferSize) {
        m.snapshot.insert(m.snapshot.end(), shown, shown + entry);
    }
}

// The model's side of one helper call on one descriptor.
void expect_helper(Model& m, int helper, const HostRow& r) {
    if (helper == 0) {
        expect_debug_entry(m, r);
    } else if (helper == 4 && r.table_row >= 0) {
        m.traced[r.table_row] = m.forced[r.table_row] = false;
    }
}

VarVisitor helper_function(int helper) {
    static const VarVisitor helpers[] = {DebugIterator, RetainIterator, RemindIterator,
                                         GetRetainSizeIterator, ResetDebugVariablesIterator};
    return helpers[helper];
}

// UnpackVar against the cell records of the public header: the flags the row reports (an output
// reference adds CELL_OUTPUT), the value shown and the real value's address; a descriptor without
// a cell shape reports flags 0 and returns what the real-value pointer held.
void check_unpack(const HostRow& r, uint8_t nulls) {
    void* preset = &visits;
    void* real = preset;
    uint8_t flags = 0xEE;
    void* shown = UnpackVar(r.dsc, (nulls & 1) ? nullptr : &real, (nulls & 2) ? nullptr : &flags);
    if (r.table_row < 0 && (r.dsc == nullptr || r.dsc->ptr == nullptr || r.own.type >= 20)) {
        FUZZ_CHECK((nulls & 2) || flags == 0, "UnpackVar: a row with no cell reported flags %02x",
                   flags);
        FUZZ_CHECK(shown == ((nulls & 1) ? nullptr : preset),
                   "UnpackVar: a row with no cell returned another address");
        return;
    }
    if (r.table_row < 0) {
        const uint32_t size = cm_type_size(r.own.type);
        FUZZ_CHECK((nulls & 2) || flags == r.cell[size], "UnpackVar: own cell flags %02x, not %02x",
                   flags, r.cell[size]);
        FUZZ_CHECK(shown == r.cell.data(), "UnpackVar: own cell shown elsewhere");
        return;
    }
    fuzz::RowView v = fuzz::view_row(static_cast<uint32_t>(r.table_row));
    const uint8_t want = static_cast<uint8_t>(*v.flags | (v.code >= 40 ? CELL_OUTPUT : 0));
    FUZZ_CHECK((nulls & 2) || flags == want, "UnpackVar: row %d flags %02x, expected %02x",
               r.table_row, flags, want);
    FUZZ_CHECK(shown == fuzz::shown_value(v), "UnpackVar: row %d shows another value", r.table_row);
    FUZZ_CHECK((nulls & 1) || real == v.real, "UnpackVar: row %d real value elsewhere",
               r.table_row);
}

// A save the host makes itself. Its values go into an image of its own, from the start of the
// value area; only an image whose every value the host wrote, in file order, may replace the main
// file (the files then rotate as for any save). Any other is refused: no file changes, and the
// save stays due. Nothing is ever written outside the value area.
void host_save(fuzz::ByteReader& in, Model& m) {
    const bool due = m.last_save_ms < 0 || fuzz::clock_ms() - m.last_save_ms > 1000;
    const uint32_t crc_before = retain_crc;
    InValidateRetainBuffer();
    FUZZ_CHECK(retain_buffer == nullptr, "InValidateRetainBuffer opened a file");
    FUZZ_CHECK(retain_crc == (due ? retain_info.header_crc : crc_before),
               "InValidateRetainBuffer: CRC %08x with a save %s", retain_crc,
               due ? "due" : "not due");
    const uint32_t area = retain_info.data_size;
    uint32_t filled = 0;
    bool in_order = true;
    const int calls = in.u8() % 5;
    for (int i = 0; i < calls; ++i) {
        const uint32_t offset = in.u32();
        const uint8_t count = in.u8();
        Bytes value = in.bytes(count == 0xFF ? 0 : count);
        value.resize(count == 0xFF ? 0 : count);
        const bool inside = offset <= area && count <= area - offset;
        if (count != 0xFF && inside) {
            in_order = in_order && offset == filled;
            filled += in_order ? count : 0;
        }
        Retain(offset, count == 0xFF ? 4 : count, count == 0xFF ? nullptr : value.data());
    }
    const Bytes previous = m.main_file;
    const Bytes previous_backup = fuzz::read_scratch(rb_file_bckp);
    const bool had_main = m.main_exists;
    ValidateRetainBuffer();
    FUZZ_CHECK(retain_buffer == nullptr, "ValidateRetainBuffer left the file open");
    if (!due) {
        return;
    }
    const bool whole = in_order && filled == area;
    m.main_file = fuzz::read_scratch(rb_file);
    m.main_exists = fuzz::file_exists(rb_file);
    if (!whole) {
        FUZZ_CHECK(m.main_exists == had_main && m.main_file == previous &&
                       fuzz::read_scratch(rb_file_bckp) == previous_backup,
                   "the host's incomplete save (%u of %u bytes%s) changed a file", filled, area,
                   in_order ? "" : ", out of order");
        return;  // still due
    }
    m.last_save_ms = fuzz::clock_ms();
    FUZZ_CHECK(m.main_exists && fuzz::retain_file_valid(m.main_file, {}, area),
               "the host's whole save wrote a file the module refuses: %zu bytes",
               m.main_file.size());
    if (had_main) {
        FUZZ_CHECK(fuzz::read_scratch(rb_file_bckp) == previous,
                   "the host's save: the backup is not the previous main file");
    }
}

// A read the host makes itself: CheckRetainFile's verdict is the file's, and Remind reads the
// file's value bytes where they lie wholly inside the value area, and nothing elsewhere.
void host_read(fuzz::ByteReader& in) {
    const uint8_t which = in.u8();
    const char* name = which == 0 ? rb_file : which == 1 ? rb_file_bckp : nullptr;
    const Bytes file = name != nullptr ? fuzz::read_scratch(name) : Bytes{};
    const bool valid = name != nullptr && fuzz::file_exists(name) &&
                       fuzz::retain_file_valid(file, {}, retain_info.data_size);
    const int opened = CheckRetainFile(name);
    FUZZ_CHECK(opened == (valid ? 1 : 0), "CheckRetainFile(%s) gave %d for a %s file",
               name ? name : "null", opened, valid ? "valid" : "invalid");
    const int calls = in.u8() % 5;
    for (int i = 0; i < calls; ++i) {
        const uint32_t offset = in.u32();
        const uint32_t count = in.u8();
        Bytes out(count + 1, 0xA5);
        Remind(offset, count, out.data());
        const bool inside =
            offset <= retain_info.data_size && count <= retain_info.data_size - offset;
        Bytes want(count + 1, 0xA5);
        if (opened && inside) {
            std::copy(file.begin() + 8 + offset, file.begin() + 8 + offset + count, want.begin());
        }
        FUZZ_CHECK(out == want, "Remind(%u, %u) read %s, expected %s", offset, count,
                   fuzz::hex(out).c_str(), fuzz::hex(want).c_str());
    }
    ValidateRetainBuffer();
    FUZZ_CHECK(retain_buffer == nullptr, "the file CheckRetainFile opened is still open");
    if (name != nullptr) {
        FUZZ_CHECK(fuzz::read_scratch(name) == file, "reading %s changed it", name);
    }
}

void row_helper(fuzz::ByteReader& in, Model& m) {
    const int helper = in.u8() % 9;
    if (helper == 6) {
        const int each = in.u8() % 5;
        __for_each_variable_do(helper_function(each));
        for (uint32_t row = 0; row < kRows; ++row) {
            HostRow r;
            r.table_row = static_cast<int>(row);
            r.dsc = &dbgvardsc[row];
            expect_helper(m, each, r);
        }
    } else if (helper == 7) {
        host_save(in, m);
    } else if (helper == 8) {
        host_read(in);
    } else {
        HostRow r;
        read_descriptor(in, r);
        if (helper == 5) {
            check_unpack(r, in.u8());
        } else {
            // Only the reset touches a cell of the fuzzer's own, and only a plain one's flags.
            Bytes cell_want = r.cell;
            if (helper == 4 && r.table_row < 0 && r.dsc != nullptr && r.own.ptr != nullptr &&
                r.own.type < 20) {
                cell_want[cm_type_size(r.own.type)] &=
                    static_cast<uint8_t>(~(CELL_DEBUG | CELL_FORCE));
            }
            helper_function(helper)(r.dsc);
            expect_helper(m, helper, r);
            FUZZ_CHECK(r.cell == cell_want, "helper %d changed the fuzzer's own cell", helper);
        }
    }
    FUZZ_CHECK(debug_snapshot_size() == m.snapshot.size(),
               "after helper %d: snapshot size %u, expected %zu", helper, debug_snapshot_size(),
               m.snapshot.size());
    const Bytes got(debug_buffer, debug_buffer + m.snapshot.size());
    FUZZ_CHECK(got == m.snapshot, "after helper %d: snapshot %s, expected %s", helper,
               fuzz::hex(got).c_str(), fuzz::hex(m.snapshot).c_str());
    check_cells(m, "a per-row helper");
    check_semaphores(m, "a per-row helper");
}

}  // namespace

int debug_fuzz_one(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        fuzz::install_fake_platform();
        fuzz::use_scratch_files();
        return true;
    }();
    (void)ready;

    // A start as startPLC makes it, from a state that no earlier input leaves behind.
    fuzz::remove_file(rb_file);
    fuzz::remove_file(rb_file_bckp);
    PLC_ID = nullptr;
    fuzz::clock_ms() += 1000000;
    fuzz::create_module_semaphores();
    __DEBUG = 0;
    __tick = 0;
    counter_qw0 = 0;
    std::memset(&counter_qs0, 0, sizeof counter_qs0);
    counter_iw0 = 0;
    ResetDebugVariables();
    FUZZ_CHECK(__init(0, nullptr) == 0, "start failed");

    Model m;
    fuzz::ByteReader in(data, size);
    while (!in.empty()) {
        switch (in.u8() % 12) {
            case 0:
                register_variable(in, m);
                break;
            case 1:
                ResetDebugVariables();
                for (uint32_t row = 0; row < kRows; ++row) {
                    m.traced[row] = m.forced[row] = false;
                }
                check_cells(m, "ResetDebugVariables");
                break;
            case 2:
                publish(m, false);
                break;
            case 3:
                publish(m, true);
                break;
            case 4:
                get_debug_data(m);
                break;
            case 5: {
                const int res = FreeDebugData();
                FUZZ_CHECK(res == (m.held ? 1 : 0), "FreeDebugData returned %d, held %d", res,
                           m.held ? 1 : 0);
                m.held = false;
                break;
            }
            case 6: {
                const uint8_t disable = in.u8();
                FUZZ_CHECK(suspendDebug(disable) == 0, "suspendDebug(%u) did not return 0",
                           disable);
                m.snapshots_on = disable == 0;
                m.section_free = disable != 0;
                check_semaphores(m, "suspendDebug");
                break;
            }
            case 7:
                resumeDebug();
                m.snapshots_on = true;
                m.section_free = true;
                check_semaphores(m, "resumeDebug");
                break;
            case 8:
                fuzz::clock_ms() += in.u16();
                break;
            case 9:
                python_iterator(in);
                break;
            case 11:
                row_helper(in, m);
                break;
            default:
                visits = 0;
                __for_each_variable_do([](const VarDescriptor*) { ++visits; });
                FUZZ_CHECK(visits == kRows, "__for_each_variable_do visited %u of %u rows", visits,
                           kRows);
                break;
        }
    }
    __cleanup();
    return 0;
}

#ifndef METRONOME_FUZZ_ENTRY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return debug_fuzz_one(data, size);
}
#endif
