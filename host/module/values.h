// values.h - IEC values as the host reads, writes and shows them.
//
// A value is held as the bytes the module uses for it (the machine's own representation): what
// a snapshot entry holds, what RegisterDebugVariable copies from, what the retain file stores.
// The kind of a row decides how its bytes are parsed from text and shown.
#ifndef METRONOME_HOST_VALUES_H
#define METRONOME_HOST_VALUES_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module/rows.h"

namespace host {

using Bytes = std::vector<uint8_t>;

enum class Kind { Bool, Signed, Unsigned, Real, Time, String, Raw };

// The kind of a row, from its IEC type name and type code; Raw when the two do not agree or
// the type is unknown (the value is then shown as hex bytes and cannot be forced).
Kind kind_of(const Row& row);

// Parses `text` as a value of the row's type into the type's full size in bytes (a STRING is
// always 127 bytes), ready for RegisterDebugVariable. On failure a one-line reason.
bool parse_value(const Row& row, std::string_view text, Bytes& value, std::string& error);

// Parses an assignment "NAME=VALUE": the row named (see RowList::lookup) and its value (see
// parse_value). On failure a one-line reason.
bool parse_assignment(const RowList& rows, std::string_view text, const Row*& row, Bytes& value,
                      std::string& error);

// Parses a duration: "4s", "250ms", "1.5s", "T#4s250ms", "T#1m30s", "-2s", "100us", "10ns".
// Every number carries its unit. Result in nanoseconds.
bool parse_duration(std::string_view text, int64_t& ns);

// Parses the duration of a command line option (`option` names it in the message): the grammar
// of parse_duration, or a plain number of seconds ("1.5"), spaces around it ignored. It must be
// positive, or with `zero_allowed` not negative.
bool parse_option_duration(std::string_view option, std::string_view text, bool zero_allowed,
                           int64_t& ns, std::string& error);

// Shows a value (a snapshot entry, or a value of the type's full size). Booleans as 1/0, or as
// TRUE/FALSE with `words`; TIME as seconds ("4.100s"); STRING quoted.
std::string format_value(const Row& row, std::span<const uint8_t> value, bool words = false);

// Shows a duration in nanoseconds as seconds with milliseconds ("4.100s"), or with all nine
// digits when it is not a whole number of milliseconds.
std::string format_duration(int64_t ns);

// A duration in nanoseconds as a plain number of seconds, every digit kept but no trailing
// zeros ("4.1", "0.000000001", "-2"): for recordings that other tools read as numbers.
std::string format_seconds(int64_t ns);

// The wall clock (CLOCK_REALTIME) in nanoseconds: the clock of the module's cycle stamps.
int64_t wall_clock_ns();

// A wall clock time as the views show it, local "HH:MM:SS.mmm".
std::string clock_text(int64_t wall_ns);

// The value as a number, for charts and value change dumps: BOOL 0/1, integers, TIME in
// nanoseconds. False for the other kinds.
bool value_as_integer(const Row& row, std::span<const uint8_t> value, int64_t& out);

// The value as a number for a chart's axis: BOOL 0/1, integers, REAL, TIME in seconds. False
// for STRING and unknown types.
bool value_as_number(const Row& row, std::span<const uint8_t> value, double& out);

// Width in bits of a value shown as a number (BOOL 1, integers 8 * size, TIME 64), else 0.
unsigned integer_width(const Row& row);

// Splits a debug snapshot into one entry per traced row (in row order, as the snapshot holds
// them). Sizes by type code; a STRING entry is its length byte and that many characters, at
// most the whole 127-byte value.
// False when the bytes do not make up exactly these entries.
bool split_snapshot(const std::vector<const Row*>& layout, std::span<const uint8_t> data,
                    std::vector<Bytes>& entries);

// The longest program id the host accepts, in bytes (twice as many hex digits).
inline constexpr size_t kMaxPlcIdBytes = 256;

// Parses a program identity: a non-empty, even-length text of hexadecimal digits, at most
// kMaxPlcIdBytes of them.
bool parse_plc_id(std::string_view text, Bytes& bytes, std::string& error);

// Hex text of bytes, upper case, no separators.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace host

#endif  // METRONOME_HOST_VALUES_H
