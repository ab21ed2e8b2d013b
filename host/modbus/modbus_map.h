// modbus_map.h - which variable sits at which Modbus address, and how its value is encoded.
//
// BOOL rows are coils; numeric rows are holding registers: 8- and 16-bit types one register,
// 32-bit types two, 64-bit types four, TIME two (signed milliseconds). Registers are big-endian
// on the wire (libmodbus sends them so); a value of several registers is sent most significant
// register first unless the word order is "little". STRING rows are served only when a map file
// names them: 64 registers holding the length byte and the 126 characters, two bytes a register,
// the first in the high byte.
//
// The default map gives coils to the BOOL rows and registers to the numeric rows in row order,
// so a row keeps its address when rows are added after it.
#ifndef METRONOME_HOST_MODBUS_MAP_H
#define METRONOME_HOST_MODBUS_MAP_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module/rows.h"
#include "module/values.h"

namespace host {

enum class ModbusTable { Coil, Holding };

// How the registers of a value of several registers are ordered.
enum class WordOrder {
    Big,     // most significant register first
    Little,  // least significant register first
};

struct ModbusEntry {
    const Row* row = nullptr;
    ModbusTable table = ModbusTable::Coil;
    uint32_t address = 0;  // 0-based, as on the wire
    uint32_t count = 0;    // coils or registers
};

// The addresses of both tables; no two entries of a table overlap.
struct ModbusMap {
    std::vector<ModbusEntry> coils;    // by address
    std::vector<ModbusEntry> holding;  // by address

    const std::vector<ModbusEntry>& table(ModbusTable t) const {
        return t == ModbusTable::Coil ? coils : holding;
    }
    // The entry of the table that covers `address`, or null.
    const ModbusEntry* at(ModbusTable t, uint32_t address) const;
    // The entry of the row, or null when the row is not served.
    const ModbusEntry* of_row(uint32_t row_index) const;
    // The rows served, in row order.
    std::vector<const Row*> rows() const;
    // One past the highest address in use (0 for an empty table).
    uint32_t extent(ModbusTable t) const;
};

// Registers a row's value takes in the holding table, 0 when it cannot go there.
uint32_t register_count(const Row& row);

// The map derived from the row list: BOOL rows as coils, numeric and TIME rows as registers.
ModbusMap default_modbus_map(const RowList& rows);

// Reads a map file: one line "path,table,address" per served row (table "coil" or "holding",
// address 0-based). Blank lines, lines starting with '#' and a header line are skipped. Only
// the rows it names are served. On failure a one-line reason naming the file and line.
bool read_modbus_map(const std::string& path, const RowList& rows, ModbusMap& map,
                     std::string& error);
// The same from text; `name` stands for the file in messages.
bool parse_modbus_map(std::string_view text, const std::string& name, const RowList& rows,
                      ModbusMap& map, std::string& error);

// "big" or "little".
bool parse_word_order(std::string_view text, WordOrder& order, std::string& error);
const char* word_order_name(WordOrder order);

// A snapshot entry of the row (values.h: the row's bytes, a STRING its length byte and text)
// as `regs.size()` == register_count registers, or as one coil (0 or 1).
void encode_registers(const Row& row, WordOrder order, std::span<const uint8_t> entry,
                      std::span<uint16_t> regs);
bool encode_coil(std::span<const uint8_t> entry);

// Registers written by a client as the row's value in its full size, ready for a one-shot
// write. False when they are not a value of the row's type (out of range, a bad length byte).
bool decode_registers(const Row& row, WordOrder order, std::span<const uint16_t> regs,
                      Bytes& value);
Bytes decode_coil(bool on);

// How a row's registers read, for the map table: e.g. "int32", "uint16", "ms int32", "bit".
std::string encoding_name(const ModbusEntry& entry);

// The map as a table, one line per entry: table, address, count, path, IEC type, encoding.
std::string format_modbus_map(const ModbusMap& map, WordOrder order);

}  // namespace host

#endif  // METRONOME_HOST_MODBUS_MAP_H
