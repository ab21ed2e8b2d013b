// modbus_map.cpp - the default map, map files, and values as coils and registers.
#include "modbus/modbus_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "control_module.h"
#include "state/file_read.h"

namespace host {

namespace {

// Assigns the variables of a row list to coil and holding-register addresses and converts their
// values between module bytes and registers. A map comes either from default_modbus_map, which
// numbers rows in list order, or from read_modbus_map, which hands a file's text to
// parse_modbus_map; there add_entry keeps both tables sorted and free of overlaps, which at() and
// extent() rely on. Entries point into the RowList, so that list must outlive the map and its rows
// must not move. encode_registers and decode_registers mirror each other through put_words and
// get_words, with register_count fixing the width for both.
constexpr uint32_t kAddressSpace = 65536;
// Rounded up, so an odd byte count still gets a register for its last byte: one length byte plus
// 126 characters gives (127 + 1) / 2 = 64.
constexpr uint32_t kStringRegisters = (sizeof(IEC_STRING) + 1) / 2;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

const char* table_name(ModbusTable t) {
    return t == ModbusTable::Coil ? "coil" : "holding";
}

// The value's bits as an unsigned number of the row's size (little-endian machine).
uint64_t bits_of(std::span<const uint8_t> entry, uint32_t size) {
    // Starting from zero makes a short or empty entry read as if its missing high bytes were 0.
    // `size` must not exceed 8, the width of `bits`.
    uint64_t bits = 0;
    std::memcpy(&bits, entry.data(), std::min<size_t>(size, entry.size()));
    return bits;
}

// `bits` as `regs.size()` registers in the given word order.
void put_words(uint64_t bits, WordOrder order, std::span<uint16_t> regs) {
    size_t n = regs.size();
    for (size_t i = 0; i < n; ++i) {
        uint16_t word = static_cast<uint16_t>(bits >> (16 * i));  // i-th least significant
        regs[order == WordOrder::Big ? n - 1 - i : i] = word;
    }
}

uint64_t get_words(std::span<const uint16_t> regs, WordOrder order) {
    size_t n = regs.size();
    uint64_t bits = 0;
    for (size_t i = 0; i < n; ++i) {
        uint16_t word = regs[order == WordOrder::Big ? n - 1 - i : i];
        // Widened before the shift: a uint16_t would be promoted to int, too narrow for the shifts
        // by 32 and 48 that a 64-bit value needs.
        bits |= uint64_t{word} << (16 * i);
    }
    return bits;
}

// Adds an entry to its table, keeping the table in address order. False, with the reason,
// when it leaves the address space or overlaps an entry already there.
bool add_entry(ModbusMap& map, const ModbusEntry& e, std::string& error) {
    // The sum cannot wrap, because the parser has already limited the address to below 65536. An
    // entry ending exactly at 65536 still fits.
    if (e.address + e.count > kAddressSpace) {
        error = fmt::format("{} at {} address {} needs {} addresses, beyond 65535", e.row->path,
                            table_name(e.table), e.address, e.count);
        return false;
    }
    std::vector<ModbusEntry>& t = e.table == ModbusTable::Coil ? map.coils : map.holding;
    // `pos` is the first entry starting at or after the new address. As the table is sorted and
    // free of overlaps, checking this entry and the one before it is enough. With 10-13 in the
    // table, a new entry at 12 is caught by the second test, since 10 + 4 > 12.
    auto pos = std::lower_bound(
        t.begin(), t.end(), e.address,
        [](const ModbusEntry& x, uint32_t address) { return x.address < address; });
    const ModbusEntry* clash = nullptr;
    if (pos != t.end() && pos->address < e.address + e.count) {
        clash = &*pos;
    } else if (pos != t.begin() && std::prev(pos)->address + std::prev(pos)->count > e.address) {
        clash = &*std::prev(pos);
    }
    if (clash != nullptr) {
        error = fmt::format("{} at {} {}-{} overlaps {} at {}-{}", e.row->path, table_name(e.table),
                            e.address, e.address + e.count - 1, clash->row->path, clash->address,
                            clash->address + clash->count - 1);
        return false;
    }
    // `pos` is still valid here because nothing has changed the table since the search, and
    // inserting before it keeps the address order.
    t.insert(pos, e);
    return true;
}

}  // namespace

const ModbusEntry* ModbusMap::at(ModbusTable t, uint32_t address) const {
    const std::vector<ModbusEntry>& v = table(t);
    // Finds the first entry starting beyond `address`; the one before it is the sole candidate to
    // cover it. With entries at 0 (count 2) and 4 (count 1), address 3 leads to the entry at 0,
    // which ends at 1, so the result is null.
    auto pos = std::upper_bound(
        v.begin(), v.end(), address,
        [](uint32_t address, const ModbusEntry& x) { return address < x.address; });
    if (pos == v.begin()) {
        return nullptr;
    }
    const ModbusEntry& e = *std::prev(pos);
    return address < e.address + e.count ? &e : nullptr;
}

// A linear search, as the tables are sorted by address and not by row. The pointer refers into the
// map's own vectors and is lost when they change.
const ModbusEntry* ModbusMap::of_row(uint32_t row_index) const {
    for (const std::vector<ModbusEntry>* t : {&coils, &holding}) {
        for (const ModbusEntry& e : *t) {
            if (e.row->index == row_index) {
                return &e;
            }
        }
    }
    return nullptr;
}

std::vector<const Row*> ModbusMap::rows() const {
    std::vector<const Row*> out;
    for (const std::vector<ModbusEntry>* t : {&coils, &holding}) {
        for (const ModbusEntry& e : *t) {
            out.push_back(e.row);
        }
    }
    // The tables were appended one after the other in address order, so row order has to be
    // restored.
    std::sort(out.begin(), out.end(),
              [](const Row* a, const Row* b) { return a->index < b->index; });
    return out;
}

uint32_t ModbusMap::extent(ModbusTable t) const {
    const std::vector<ModbusEntry>& v = table(t);
    // The last entry has the highest end because the table is sorted and its entries do not
    // overlap.
    return v.empty() ? 0 : v.back().address + v.back().count;
}

uint32_t register_count(const Row& row) {
    switch (kind_of(row)) {
        case Kind::Bool:
            return 1;
        case Kind::Signed:
        case Kind::Unsigned:
        case Kind::Real:
            // The size in bytes halved, but at least 1: for an 8-bit type 1 / 2 gives 0, which
            // callers would take as "cannot be held in registers".
            return std::max<uint32_t>(1, cm_type_size(row.code) / 2);
        case Kind::Time:
            return 2;
        case Kind::String:
            return kStringRegisters;
        case Kind::Raw:
            break;
    }
    return 0;
}

ModbusMap default_modbus_map(const RowList& rows) {
    ModbusMap map;
    // The next free address of each table. Both only grow, so push_back leaves the tables sorted
    // and disjoint without add_entry.
    uint32_t coil = 0, reg = 0;
    for (const Row& row : rows.rows) {
        Kind k = kind_of(row);
        if (k == Kind::Bool) {
            if (coil < kAddressSpace) {
                map.coils.push_back({&row, ModbusTable::Coil, coil, 1});
            }
            // Advances even when the row did not fit, as `reg` does below. Once a row is too wide
            // for the space left, later narrower rows do not slip into the gap, so an address
            // depends solely on the rows before it.
            ++coil;
        } else if (k == Kind::Signed || k == Kind::Unsigned || k == Kind::Real || k == Kind::Time) {
            uint32_t n = register_count(row);
            if (reg + n <= kAddressSpace) {
                map.holding.push_back({&row, ModbusTable::Holding, reg, n});
            }
            reg += n;
        }
    }
    return map;
}

bool parse_modbus_map(std::string_view text, const std::string& name, const RowList& rows,
                      ModbusMap& map, std::string& error) {
    // Filled in place of `map`, which is replaced after the last line has passed; on failure the
    // caller's map is unchanged.
    ModbusMap result;
    // Indexed by Row::index, so this relies on each index being smaller than the number of rows.
    std::vector<bool> seen(rows.rows.size(), false);
    unsigned line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = trim(line);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string_view> f;
        // Splits at commas and keeps empty fields: "a,coil," gives three fields, the last one
        // empty, and is then refused for its address, not its field count.
        for (size_t start = 0;;) {
            size_t comma = line.find(',', start);
            f.push_back(
                trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
        auto fail = [&](const std::string& why) {
            error = fmt::format("{}:{}: {}", name, line_no, why);
            return false;
        };
        if (f.size() != 3) {
            return fail(fmt::format("expected path,table,address, found '{}'", line));
        }
        if (lower(f[0]) == "path" && lower(f[1]) == "table" && lower(f[2]) == "address") {
            continue;  // the header line
        }
        const Row* row = rows.find(f[0]);
        if (row == nullptr) {
            return fail(fmt::format("unknown variable '{}' (metronome vars lists them)", f[0]));
        }
        ModbusEntry e;
        e.row = row;
        std::string table = lower(f[1]);
        if (table == "coil") {
            e.table = ModbusTable::Coil;
        } else if (table == "holding") {
            e.table = ModbusTable::Holding;
        } else {
            return fail(fmt::format("table '{}' is neither coil nor holding", f[1]));
        }
        // from_chars stops at the first character that is not a digit, so `end` must be compared
        // too: "12x" would otherwise pass as 12. "70000" parses but fails the range test.
        auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), e.address);
        if (ec != std::errc() || end != f[2].data() + f[2].size() || f[2].empty() ||
            e.address >= kAddressSpace) {
            return fail(fmt::format("address '{}' is not a number from 0 to 65535", f[2]));
        }
        if (e.table == ModbusTable::Coil) {
            if (kind_of(*row) != Kind::Bool) {
                return fail(fmt::format("{} is {}: only BOOL variables can be coils", row->path,
                                        row->iec_type));
            }
            e.count = 1;
        } else {
            // A BOOL row may be placed here as well and takes one register. Zero marks a kind that
            // registers cannot hold.
            e.count = register_count(*row);
            if (e.count == 0) {
                return fail(fmt::format("{} is {}: it cannot be held in registers", row->path,
                                        row->iec_type));
            }
        }
        if (seen[row->index]) {
            return fail(fmt::format("{} is mapped twice", row->path));
        }
        seen[row->index] = true;
        std::string why;
        if (!add_entry(result, e, why)) {
            return fail(why);
        }
    }
    map = std::move(result);
    return true;
}

bool read_modbus_map(const std::string& path, const RowList& rows, ModbusMap& map,
                     std::string& error) {
    Bytes bytes;
    std::string why;
    ReadFailure failure = ReadFailure::None;
    if (!read_bounded(path, kMaxInputFile, bytes, why, &failure)) {
        // A missing file gets a message with its path and the system's text for that error; other
        // failures pass on the reason from read_bounded.
        error = failure == ReadFailure::Missing
                    ? fmt::format("cannot read the Modbus map {}: {}", path, std::strerror(ENOENT))
                    : "cannot read the Modbus map: " + why;
        return false;
    }
    return parse_modbus_map(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path, rows,
        map, error);
}

// `order` is written only on success, so a default set by the caller survives a failure.
bool parse_word_order(std::string_view text, WordOrder& order, std::string& error) {
    std::string t = lower(text);
    if (t == "big") {
        order = WordOrder::Big;
    } else if (t == "little") {
        order = WordOrder::Little;
    } else {
        error = fmt::format(
            "word order '{}' is neither big (most significant register first) nor little", text);
        return false;
    }
    return true;
}

const char* word_order_name(WordOrder order) {
    return order == WordOrder::Big ? "big" : "little";
}

bool encode_coil(std::span<const uint8_t> entry) {
    // An empty entry counts as off, and a nonzero first byte as on.
    return !entry.empty() && entry[0] != 0;
}

Bytes decode_coil(bool on) {
    return Bytes{static_cast<uint8_t>(on ? 1 : 0)};
}

void encode_registers(const Row& row, WordOrder order, std::span<const uint8_t> entry,
                      std::span<uint16_t> regs) {
    // Needed because the STRING case ORs its bytes in and may end before the last register; a Raw
    // row leaves these zeros as its result.
    std::fill(regs.begin(), regs.end(), 0);
    uint32_t size = cm_type_size(row.code);
    switch (kind_of(row)) {
        case Kind::Bool:
            regs[0] = encode_coil(entry) ? 1 : 0;
            return;
        case Kind::Signed:
            if (size == 1) {
                // The cast through int8_t makes the register a valid 16-bit number for the client:
                // -5 is stored as 0xFB and sent as 0xFFFB.
                regs[0] = static_cast<uint16_t>(static_cast<int16_t>(
                    static_cast<int8_t>(entry.empty() ? 0 : entry[0])));  // sign-extended
                return;
            }
            put_words(bits_of(entry, size), order, regs);
            return;
        case Kind::Unsigned:
        case Kind::Real:
            put_words(bits_of(entry, size), order, regs);
            return;
        case Kind::Time: {
            int64_t ns = 0;
            value_as_integer(row, entry, ns);
            // Division truncates toward zero, so fractions of a millisecond are dropped. The clamp
            // holds times beyond about 24.8 days at the int32 limit instead of letting them wrap
            // to the other sign.
            int64_t ms = std::clamp<int64_t>(ns / kNsPerMs, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
            put_words(static_cast<uint32_t>(static_cast<int32_t>(ms)), order, regs);
            return;
        }
        case Kind::String:
            // The bytes as the module holds them (length byte first), two to a register.
            for (size_t i = 0; i < entry.size() && i / 2 < regs.size(); ++i) {
                // Even bytes go to the high half: length 3 with "ABC" becomes 0x0341, 0x4243.
                // Bytes beyond the last register are dropped.
                regs[i / 2] |= static_cast<uint16_t>(entry[i] << (i % 2 == 0 ? 8 : 0));
            }
            return;
        case Kind::Raw:
            return;
    }
}

bool decode_registers(const Row& row, WordOrder order, std::span<const uint16_t> regs,
                      Bytes& value) {
    // The cases below index `regs` without further checks and depend on this count. The caller
    // should use `value` only when true is returned, as a refused STRING has already overwritten
    // it.
    if (regs.size() != register_count(row)) {
        return false;
    }
    uint32_t size = cm_type_size(row.code);
    switch (kind_of(row)) {
        case Kind::Bool:
            if (regs[0] > 1) {
                return false;
            }
            value = decode_coil(regs[0] == 1);
            return true;
        case Kind::Signed:
        case Kind::Unsigned: {
            uint64_t bits = get_words(regs, order);
            if (size == 1) {
                if (kind_of(row) == Kind::Signed) {
                    // The whole register is judged as a signed 16-bit number, matching the sign
                    // extension in encode_registers: 0xFFFB is accepted as -5, while 0x00FB is 251
                    // and refused.
                    int16_t v = static_cast<int16_t>(regs[0]);
                    if (v < std::numeric_limits<int8_t>::min() ||
                        v > std::numeric_limits<int8_t>::max()) {
                        return false;
                    }
                } else if (regs[0] > std::numeric_limits<uint8_t>::max()) {
                    return false;
                }
            }
            value.resize(size);
            // Takes the low `size` bytes, which come first in memory on a little-endian machine;
            // for an 8-bit type the range test has shown that the dropped byte carries no
            // information.
            std::memcpy(value.data(), &bits, size);
            return true;
        }
        case Kind::Real: {
            // No range test as for integers: each bit pattern of this width is a floating-point
            // value.
            uint64_t bits = get_words(regs, order);
            value.resize(size);
            std::memcpy(value.data(), &bits, size);
            return true;
        }
        case Kind::Time: {
            // The int32_t cast restores the sign and the 64-bit product avoids overflow. Quotient
            // and remainder both truncate toward zero, so -1500 ms becomes -1 s and -500000000 ns,
            // with matching signs.
            int64_t ns = int64_t{static_cast<int32_t>(get_words(regs, order))} * kNsPerMs;
            TimeValue tv{static_cast<int32_t>(ns / kNsPerSecond),
                         static_cast<int32_t>(ns % kNsPerSecond)};
            value.resize(sizeof tv);
            std::memcpy(value.data(), &tv, sizeof tv);
            return true;
        }
        case Kind::String: {
            value.assign(sizeof(IEC_STRING), 0);
            for (size_t i = 0; i < value.size(); ++i) {
                value[i] = static_cast<uint8_t>(regs[i / 2] >> (i % 2 == 0 ? 8 : 0));
            }
            // The first byte is the length; one above the capacity would claim more text than the
            // string can hold.
            return value[0] <= IEC_STRING_CAPACITY;
        }
        case Kind::Raw:
            break;
    }
    return false;
}

std::string encoding_name(const ModbusEntry& e) {
    if (e.table == ModbusTable::Coil) {
        return "bit";
    }
    const Row& row = *e.row;
    uint32_t bits = 8 * cm_type_size(row.code);
    switch (kind_of(row)) {
        case Kind::Bool:
            return "0/1";
        case Kind::Signed:
            // An 8-bit value is named after the 16-bit register it fills, with the range
            // decode_registers accepts.
            return bits == 8 ? "int16 (-128..127)" : fmt::format("int{}", bits);
        case Kind::Unsigned:
            return bits == 8 ? "uint16 (0..255)" : fmt::format("uint{}", bits);
        case Kind::Real:
            return fmt::format("float{}", bits);
        case Kind::Time:
            return "ms int32";
        case Kind::String:
            return "length byte, text";
        case Kind::Raw:
            break;
    }
    return "-";
}

std::string format_modbus_map(const ModbusMap& map, WordOrder order) {
    // The length of the heading "path", so the column is never narrower than its title.
    size_t width = 4;
    for (const Row* row : map.rows()) {
        width = std::max(width, row->path.size());
    }
    std::string out = fmt::format("{:<7}  {:>7}  {:>5}  {:<{}}  {:<8}  {}\n", "table", "address",
                                  "count", "path", width, "IEC type", "encoding");
    for (const std::vector<ModbusEntry>* t : {&map.coils, &map.holding}) {
        for (const ModbusEntry& e : *t) {
            out += fmt::format("{:<7}  {:>7}  {:>5}  {:<{}}  {:<8}  {}\n", table_name(e.table),
                               e.address, e.count, e.row->path, width, e.row->iec_type,
                               encoding_name(e));
        }
    }
    // Counted by width, not by entry: an int32 and an int16 make 3. Coils need no such sum, as
    // their entries have a count of 1.
    uint32_t registers = 0;
    for (const ModbusEntry& e : map.holding) {
        registers += e.count;
    }
    out += fmt::format(
        "{} coils, {} holding registers; addresses 0-based as on the wire; "
        "word order {} ({} register first)\n",
        map.coils.size(), registers, word_order_name(order),
        order == WordOrder::Big ? "most significant" : "least significant");
    return out;
}

}  // namespace host
