// modbus_fuzz.cpp - the Modbus server's side of the protocol: the framer, the request check
// against the map, the write values' decoding, the exception answer, and map files.
//
// Input: a control byte (bit 0: little word order; bit 1: writes allowed; bit 2: the map comes
// from the text that follows, up to a zero byte; else the default map of the rows below), then
// the bytes of a connection, framed as the server frames them. Checked against the protocol and
// the map: every function outside 1, 3, 5, 6, 15, 16 (0x80-0xFF included) gets ILLEGAL FUNCTION
// and an answer with the exception bit; a served request covers exactly the mapped values of its
// range (a write only whole values); a written value is the row's size and encodes back to the
// registers that were sent; a map file that is accepted has no overlaps and each row's count.
#include <modbus/modbus.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "control_module.h"
#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_rows.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_server.h"

namespace {

using host::ModbusEntry;
using host::ModbusMap;
using host::ModbusTable;

// A row of every kind the map encodes: BOOL, SINT, UINT, DINT, TIME, STRING, REAL, LINT, BYTE.
const host::RowList& rows() {
    static const host::RowList list = fuzz::make_rows({{"RUN", "BOOL", 15},
                                                       {"STEP", "SINT", 2},
                                                       {"COUNT", "UINT", 7},
                                                       {"TOTAL", "DINT", 4},
                                                       {"DELAY", "TIME", 10},
                                                       {"NAME", "STRING", 16},
                                                       {"LAMP", "BOOL", 15},
                                                       {"GAIN", "REAL", 0},
                                                       {"BIG", "LINT", 1},
                                                       {"MASK", "BYTE", 6}});
    return list;
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void check_map(const ModbusMap& map) {
    std::set<uint32_t> seen_rows;
    for (ModbusTable t : {ModbusTable::Coil, ModbusTable::Holding}) {
        uint32_t end = 0;
        for (const ModbusEntry& e : map.table(t)) {
            FUZZ_CHECK(e.address >= end, "entry of %s at %u overlaps the one before (end %u)",
                       e.row->path.c_str(), e.address, end);
            FUZZ_CHECK(e.table == t, "entry of %s in the wrong table", e.row->path.c_str());
            uint32_t want = t == ModbusTable::Coil ? 1 : host::register_count(*e.row);
            FUZZ_CHECK(e.count == want && want > 0, "%s takes %u, not %u", e.row->path.c_str(),
                       e.count, want);
            FUZZ_CHECK(seen_rows.insert(e.row->index).second, "%s mapped twice",
                       e.row->path.c_str());
            FUZZ_CHECK(map.at(t, e.address) == &e && map.at(t, e.address + e.count - 1) == &e,
                       "at() does not find %s", e.row->path.c_str());
            end = e.address + e.count;
        }
    }
}

bool known_function(uint8_t f) {
    return f == 1 || f == 3 || f == 5 || f == 6 || f == 15 || f == 16;
}

void check_request(const ModbusMap& map, bool write, host::WordOrder order, const uint8_t* frame,
                   size_t length) {
    std::span<const uint8_t> pdu(frame + 7, length - 7);
    host::ModbusRequest r;
    host::decode_modbus_request(map, write, order, pdu, r);
    const uint8_t f = pdu[0];
    FUZZ_CHECK(r.exception >= 0 && r.exception <= 3, "exception %d", r.exception);
    if (!known_function(f) || (!write && f != 1 && f != 3)) {
        FUZZ_CHECK(r.exception == MODBUS_EXCEPTION_ILLEGAL_FUNCTION,
                   "function 0x%02X got exception %d", f, r.exception);
    }
    std::vector<uint8_t> answer = host::modbus_exception_answer(
        std::span<const uint8_t>(frame, length), r.exception == 0 ? 1 : r.exception);
    FUZZ_CHECK(answer.size() == 9 && answer[0] == frame[0] && answer[1] == frame[1] &&
                   answer[2] == 0 && answer[3] == 0 && answer[4] == 0 && answer[5] == 3 &&
                   answer[6] == frame[6] && answer[7] == (f | 0x80) && (answer[7] & 0x80) != 0,
               "exception answer to function 0x%02X: function byte 0x%02X", f, answer[7]);
    if (r.exception != 0) {
        FUZZ_CHECK(r.entries.empty() && r.values.empty(), "a refused request kept entries");
        return;
    }
    const bool coils = r.table == ModbusTable::Coil;
    FUZZ_CHECK(coils == (f == 1 || f == 5 || f == 15), "function 0x%02X served from the %s table",
               f, coils ? "coil" : "holding");
    FUZZ_CHECK(!r.entries.empty() && r.quantity >= 1, "served with no entries");
    FUZZ_CHECK(r.entries.front()->address <= r.address &&
                   r.entries.front()->address + r.entries.front()->count > r.address,
               "first entry does not cover address %u", r.address);
    for (size_t i = 1; i < r.entries.size(); ++i) {
        FUZZ_CHECK(r.entries[i]->address == r.entries[i - 1]->address + r.entries[i - 1]->count,
                   "a gap at %u served", r.entries[i]->address);
    }
    const ModbusEntry& last = *r.entries.back();
    FUZZ_CHECK(last.address < r.address + r.quantity &&
                   last.address + last.count >= r.address + r.quantity,
               "last entry does not end the range");
    if (r.read) {
        FUZZ_CHECK(f == 1 || f == 3, "function 0x%02X served as a read", f);
        FUZZ_CHECK(r.values.empty(), "a read carries values");
        return;
    }
    // A write: whole values only, each the row's full size, each encoding back to what came.
    FUZZ_CHECK(write, "a write served though writes are not allowed");
    FUZZ_CHECK(r.entries.front()->address == r.address &&
                   last.address + last.count == r.address + r.quantity,
               "a write covers part of a value");
    FUZZ_CHECK(r.values.size() == r.entries.size(), "%zu values for %zu entries", r.values.size(),
               r.entries.size());
    const uint8_t* data = f == 5 || f == 6 ? pdu.data() + 3 : pdu.data() + 6;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const ModbusEntry& e = *r.entries[i];
        const host::Bytes& v = r.values[i];
        FUZZ_CHECK(v.size() == cm_type_size(e.row->code), "%s written with %zu bytes",
                   e.row->path.c_str(), v.size());
        const uint32_t offset = e.address - r.address;
        if (coils) {
            bool sent =
                f == 5 ? be16(data) == 0xFF00 : ((data[offset / 8] >> (offset % 8)) & 1) != 0;
            FUZZ_CHECK(host::encode_coil(v) == sent, "coil %u written as %d", e.address, !sent);
            continue;
        }
        std::vector<uint16_t> back(e.count);
        host::encode_registers(*e.row, order, v, back);
        for (uint32_t k = 0; k < e.count; ++k) {
            uint16_t sent = be16(data + 2 * (offset + k));
            if (std::strcmp(e.row->iec_type.c_str(), "STRING") == 0 && k == e.count - 1) {
                sent &= 0xFF00;  // past the 127 bytes of the value
            }
            FUZZ_CHECK(back[k] == sent, "%s register %u: sent 0x%04X, encodes back as 0x%04X",
                       e.row->path.c_str(), k, sent, back[k]);
        }
    }
}

}  // namespace

int modbus_fuzz_one(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    const host::WordOrder order = control & 1 ? host::WordOrder::Little : host::WordOrder::Big;
    const bool write = (control & 2) != 0;
    std::span<const uint8_t> rest(data + 1, size - 1);

    ModbusMap map = host::default_modbus_map(rows());
    if (control & 4) {
        const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
        size_t text_size = zero != nullptr ? static_cast<size_t>(zero - rest.data()) : rest.size();
        std::string_view text(reinterpret_cast<const char*>(rest.data()), text_size);
        ModbusMap from_file;
        std::string error;
        if (host::parse_modbus_map(text, "fuzz.csv", rows(), from_file, error)) {
            map = std::move(from_file);
            FUZZ_CHECK(!host::format_modbus_map(map, order).empty(), "no table for a map");
        } else {
            FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos,
                       "a refused map file needs one line, got '%s'", error.c_str());
        }
        rest = rest.subspan(std::min(rest.size(), text_size + 1));
    }
    check_map(map);

    // The connection's bytes, framed as the server frames them.
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t length = 0;
        host::ModbusFrame what = host::modbus_frame(rest.subspan(pos), length);
        const uint8_t* frame = rest.data() + pos;
        if (what == host::ModbusFrame::Partial) {
            FUZZ_CHECK(rest.size() - pos < 7 || rest.size() - pos < 6u + be16(frame + 4),
                       "a whole frame taken as partial");
            break;
        }
        if (what == host::ModbusFrame::Malformed) {
            FUZZ_CHECK(be16(frame + 2) != 0 || be16(frame + 4) < 2 || be16(frame + 4) > 254,
                       "a Modbus TCP header refused");
            break;
        }
        FUZZ_CHECK(length == 6u + be16(frame + 4) && length >= 8 && length <= 260 &&
                       length <= rest.size() - pos,
                   "frame of %zu bytes", length);
        check_request(map, write, order, frame, length);
        pos += length;
    }
    return 0;
}

#ifndef METRONOME_FUZZ_ENTRY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return modbus_fuzz_one(data, size);
}
#endif
