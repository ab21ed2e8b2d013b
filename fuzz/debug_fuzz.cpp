// debug_fuzz.cpp - the debugger under arbitrary call sequences of a host.
//
// Input: calls until the input ends, each an operation byte (taken modulo 11) and its arguments:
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
// A row selector byte below 0xF0 names row (byte % (rows + 2)), the last two past the table;
// 0xF0 and above is followed by a 32-bit row index.
//
// Each input starts the module as startPLC does, without the cycle thread. A model of the host's
// view follows the calls: which rows are traced and forced and with what values, whether
// snapshots are on, who holds the debug section, whether a snapshot is held and a notice is
// pending, and when a retain save is due. Checked: every result; each snapshot's bytes against
// the traced rows' shown values in row order (a STRING cut to its length byte plus one, counted
// in 8 bits, at most the whole value); that a snapshot is taken exactly when the section is free,
// snapshots are on and the buffer was given back; forced values stay and forced outputs reach their
// storage; every retain file the module writes is one it accepts, holding the retained values. The
// value passed to RegisterDebugVariable is exactly as long as the row's type, so the sanitizers see
// any read past it.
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
        m.main_file = fuzz::read_file(rb_file);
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
            FUZZ_CHECK(fuzz::read_file(rb_file_bckp) == previous,
                       "after %s: the backup is not the previous main file", what);
        }
    } else {
        FUZZ_CHECK(fuzz::read_file(rb_file) == m.main_file,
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
        switch (in.u8() % 11) {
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
