// values.cpp - parsing, showing and splitting IEC values held as the module's bytes.
//
// A value is never converted into a C++ type to be kept: it stays the bytes the module copies
// (little-endian, the machine's own), so what is parsed from a command line is exactly what
// RegisterDebugVariable copies into the cell, and what is shown is read from a snapshot's bytes
// without a type of ours in between. The row's kind (kind_of) picks the grammar.
#include "module/values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "control_module.h"

namespace host {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// IEC keywords (TRUE, T#, 16#) are case-insensitive.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// A STRING type code, with or without the type code's flags: its snapshot entry has a length.
bool is_string_code(uint32_t code) {
    return code < TYPE_CODE_NONE && base_code(code) == CM_TYPE_STRING;
}

// Integer range of a row of kind Signed or Unsigned.
void integer_range(const Row& row, int64_t& lo, int64_t& hi, uint64_t& uhi) {
    unsigned bits = 8 * cm_type_size(row.code);
    if (kind_of(row) == Kind::Signed) {
        lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
        hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
        uhi = static_cast<uint64_t>(hi);
    } else {
        lo = 0;
        uhi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
        hi = bits == 64 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(uhi);
    }
}

// Decimal, or IEC 16#/8#/2# based, with an optional sign for decimals. Underscores are digit
// separators in IEC literals.
bool parse_integer_text(std::string_view text, bool& negative, uint64_t& magnitude) {
    std::string t;
    for (char c : text) {
        if (c != '_') {
            t += c;
        }
    }
    negative = false;
    size_t pos = 0;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        pos = 1;
    }
    int base = 10;
    size_t hash = t.find('#', pos);
    if (hash != std::string::npos) {
        std::string_view prefix(t.data() + pos, hash - pos);
        if (prefix == "16") {
            base = 16;
        } else if (prefix == "8") {
            base = 8;
        } else if (prefix == "2") {
            base = 2;
        } else {
            return false;
        }
        pos = hash + 1;
    } else if (t.size() > pos + 2 && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    const char* first = t.data() + pos;
    const char* last = t.data() + t.size();
    if (first == last) {
        return false;
    }
    auto [end, ec] = std::from_chars(first, last, magnitude, base);
    return ec == std::errc() && end == last;
}

// A value's bytes as the module holds it, and back: memcpy, because the bytes of a snapshot
// entry have no alignment.
template <typename T>
void put(Bytes& out, T value) {
    out.resize(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
}

template <typename T>
T get(std::span<const uint8_t> bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
    return value;
}

// A STRING's text in double quotes, with quote, backslash and every byte outside printable
// ASCII escaped: the text is bytes from the program and may hold anything.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// The kind is decided by the IEC type's name and checked against the size its type code has,
// so a row list that names a type the module does not hold is shown as raw bytes rather than
// misread.
Kind kind_of(const Row& row) {
    if (row.code >= TYPE_CODE_NONE) {
        return Kind::Raw;
    }
    uint32_t size = cm_type_size(row.code);
    const std::string& t = row.iec_type;
    struct Entry {
        const char* name;
        Kind kind;
        uint32_t size;
    };
    static const Entry kTypes[] = {
        {"BOOL", Kind::Bool, 1},      {"SINT", Kind::Signed, 1},     {"INT", Kind::Signed, 2},
        {"DINT", Kind::Signed, 4},    {"LINT", Kind::Signed, 8},     {"USINT", Kind::Unsigned, 1},
        {"UINT", Kind::Unsigned, 2},  {"UDINT", Kind::Unsigned, 4},  {"ULINT", Kind::Unsigned, 8},
        {"BYTE", Kind::Unsigned, 1},  {"WORD", Kind::Unsigned, 2},   {"DWORD", Kind::Unsigned, 4},
        {"LWORD", Kind::Unsigned, 8}, {"REAL", Kind::Real, 4},       {"LREAL", Kind::Real, 8},
        {"TIME", Kind::Time, 8},      {"STRING", Kind::String, 127},
    };
    for (const Entry& e : kTypes) {
        if (t == e.name && size == e.size) {
            return e.kind;
        }
    }
    return Kind::Raw;
}

namespace {

// A duration's text against the IEC grammar; `bare_seconds` also takes a plain number as
// seconds. Malformed and too-large texts are told apart for the options' messages.
enum class DurationText { Ok, Malformed, OutOfRange };

DurationText read_duration(std::string_view text, bool bare_seconds, int64_t& ns) {
    std::string t = upper(text);
    size_t pos = 0;
    bool prefixed = false;
    if (t.rfind("TIME#", 0) == 0) {
        pos = 5;
        prefixed = true;
    } else if (t.rfind("T#", 0) == 0) {
        pos = 2;
        prefixed = true;
    }
    bool negative = false;
    if (pos < t.size() && (t[pos] == '-' || t[pos] == '+')) {
        negative = t[pos] == '-';
        ++pos;
    }
    struct Unit {
        const char* name;
        int64_t ns;
    };
    // Longer names first, so that "MS" is not read as minutes followed by "S".
    static const Unit kUnits[] = {{"MS", 1000000},
                                  {"US", 1000},
                                  {"NS", 1},
                                  {"D", 86400 * kNsPerSecond},
                                  {"H", 3600 * kNsPerSecond},
                                  {"M", 60 * kNsPerSecond},
                                  {"S", kNsPerSecond}};
    static const Unit kSeconds = {"", kNsPerSecond};
    long double total = 0;
    bool any = false;
    while (pos < t.size()) {
        if (t[pos] == '_') {
            ++pos;
            continue;
        }
        size_t start = pos;
        while (pos < t.size() &&
               (std::isdigit(static_cast<unsigned char>(t[pos])) || t[pos] == '.')) {
            ++pos;
        }
        std::string number = t.substr(start, pos - start);
        if (number.empty() || number == "." || number.find('.') != number.rfind('.')) {
            return DurationText::Malformed;
        }
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits) {
            if (t.compare(pos, std::strlen(u.name), u.name) == 0) {
                unit = &u;
                break;
            }
        }
        if (unit == nullptr && bare_seconds && !prefixed && !any && pos == t.size()) {
            unit = &kSeconds;
        }
        if (unit == nullptr) {
            return DurationText::Malformed;
        }
        pos += std::strlen(unit->name);
        total += std::strtold(number.c_str(), nullptr) * static_cast<long double>(unit->ns);
        any = true;
    }
    if (!any) {
        return DurationText::Malformed;
    }
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max() / 2)) {
        return DurationText::OutOfRange;
    }
    ns = static_cast<int64_t>(std::llroundl(total));
    if (negative) {
        ns = -ns;
    }
    return DurationText::Ok;
}

}  // namespace

bool parse_duration(std::string_view text, int64_t& ns) {
    return read_duration(text, false, ns) == DurationText::Ok;
}

bool parse_option_duration(std::string_view option, std::string_view text, bool zero_allowed,
                           int64_t& ns, std::string& error) {
    std::string_view t = trim(text);
    if (t.empty()) {
        error = fmt::format("{} needs a duration, e.g. 12s, 500ms or 1.5 (seconds)", option);
        return false;
    }
    switch (read_duration(t, true, ns)) {
        case DurationText::Malformed:
            error = fmt::format(
                "{} '{}' is not a duration: use e.g. 12s, 500ms, T#1m30s or 1.5 (seconds)", option,
                text);
            return false;
        case DurationText::OutOfRange:
            error = fmt::format("{} '{}' is out of range", option, text);
            return false;
        case DurationText::Ok:
            break;
    }
    if (ns < 0 || (ns == 0 && !zero_allowed)) {
        error = fmt::format("{} '{}' must be {}", option, text,
                            zero_allowed ? "zero or more" : "positive");
        return false;
    }
    return true;
}

bool parse_value(const Row& row, std::string_view text, Bytes& value, std::string& error) {
    const std::string what = row.path + " (" + row.iec_type + ")";
    switch (kind_of(row)) {
        case Kind::Bool: {
            std::string t = upper(text);
            if (t == "1" || t == "TRUE") {
                value = {1};
            } else if (t == "0" || t == "FALSE") {
                value = {0};
            } else {
                error = fmt::format("'{}' is not a BOOL for {}: use 0, 1, TRUE or FALSE", text,
                                    row.path);
                return false;
            }
            return true;
        }
        case Kind::Signed:
        case Kind::Unsigned: {
            int64_t lo = 0, hi = 0;
            uint64_t uhi = 0;
            integer_range(row, lo, hi, uhi);
            bool negative = false;
            uint64_t magnitude = 0;
            bool ok = parse_integer_text(text, negative, magnitude);
            bool fits = ok && (negative ? magnitude <= static_cast<uint64_t>(-(lo + 1)) + 1 &&
                                              (lo < 0 || magnitude == 0)
                                        : magnitude <= uhi);
            if (!fits) {
                error = fmt::format("'{}' does not fit {}: expected an integer from {} to {}", text,
                                    what, lo, uhi);
                return false;
            }
            // Two's complement of the magnitude, cut to the type's size.
            uint64_t bits = negative ? ~magnitude + 1 : magnitude;
            value.resize(cm_type_size(row.code));
            std::memcpy(value.data(), &bits, value.size());  // little-endian machine
            return true;
        }
        case Kind::Real: {
            std::string t(text);
            char* end = nullptr;
            double d = std::strtod(t.c_str(), &end);
            if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) {
                error = fmt::format("'{}' is not a number for {}", text, what);
                return false;
            }
            if (cm_type_size(row.code) == 4) {
                put(value, static_cast<float>(d));
            } else {
                put(value, d);
            }
            return true;
        }
        case Kind::Time: {
            int64_t ns = 0;
            int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} * kNsPerSecond;
            if (!parse_duration(text, ns) || ns > limit || ns < -limit) {
                error = fmt::format("'{}' is not a TIME for {}: use e.g. 4s, 250ms or T#4s", text,
                                    row.path);
                return false;
            }
            TimeValue tv{static_cast<int32_t>(ns / kNsPerSecond),
                         static_cast<int32_t>(ns % kNsPerSecond)};
            put(value, tv);
            return true;
        }
        case Kind::String: {
            std::string_view s = text;
            if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
                s = s.substr(1, s.size() - 2);
            }
            if (s.size() > IEC_STRING_CAPACITY) {
                error = fmt::format("text of {} characters does not fit {}: at most {}", s.size(),
                                    what, IEC_STRING_CAPACITY);
                return false;
            }
            IEC_STRING str{};
            str.len = static_cast<int8_t>(s.size());
            std::memcpy(str.body, s.data(), s.size());
            put(value, str);
            return true;
        }
        case Kind::Raw:
            break;
    }
    error = fmt::format("cannot give a value to {}: type not supported", what);
    return false;
}

bool parse_assignment(const RowList& rows, std::string_view text, const Row*& row, Bytes& value,
                      std::string& error) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) {
        error = fmt::format("'{}' is not NAME=VALUE", text);
        return false;
    }
    row = rows.lookup(trim(text.substr(0, eq)), error);
    if (row == nullptr) {
        return false;
    }
    // Spaces may belong to a STRING's text; around any other value they are not part of it.
    std::string_view v = text.substr(eq + 1);
    return parse_value(*row, kind_of(*row) == Kind::String ? v : trim(v), value, error);
}

std::string format_duration(int64_t ns) {
    const char* sign = ns < 0 ? "-" : "";
    uint64_t m = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    uint64_t s = m / kNsPerSecond, frac = m % kNsPerSecond;
    if (frac % 1000000 == 0) {
        return fmt::format("{}{}.{:03}s", sign, s, frac / 1000000);
    }
    return fmt::format("{}{}.{:09}s", sign, s, frac);
}

// format_duration without the unit and the trailing zeros, so no digit is invented or lost.
std::string format_seconds(int64_t ns) {
    std::string text = format_duration(ns);
    text.pop_back();  // the unit
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

bool value_as_integer(const Row& row, std::span<const uint8_t> value, int64_t& out) {
    uint32_t size = cm_type_size(row.code);
    if (value.size() < size) {
        return false;
    }
    switch (kind_of(row)) {
        case Kind::Bool:
            out = value[0] != 0 ? 1 : 0;
            return true;
        case Kind::Signed:
            switch (size) {
                case 1:
                    out = get<int8_t>(value);
                    return true;
                case 2:
                    out = get<int16_t>(value);
                    return true;
                case 4:
                    out = get<int32_t>(value);
                    return true;
                default:
                    out = get<int64_t>(value);
                    return true;
            }
        case Kind::Unsigned:
            switch (size) {
                case 1:
                    out = get<uint8_t>(value);
                    return true;
                case 2:
                    out = get<uint16_t>(value);
                    return true;
                case 4:
                    out = get<uint32_t>(value);
                    return true;
                default:
                    out = static_cast<int64_t>(get<uint64_t>(value));
                    return true;
            }
        case Kind::Time: {
            TimeValue tv = get<TimeValue>(value);
            out = int64_t{tv.tv_sec} * kNsPerSecond + tv.tv_nsec;
            return true;
        }
        default:
            return false;
    }
}

// Unsigned values are read as the integer's bits and converted unsigned, so ULINT and LWORD
// above 2^63 stay positive.
bool value_as_number(const Row& row, std::span<const uint8_t> value, double& out) {
    int64_t n = 0;
    switch (kind_of(row)) {
        case Kind::Real:
            if (value.size() == 4) {
                out = get<float>(value);
                return true;
            }
            if (value.size() == 8) {
                out = get<double>(value);
                return true;
            }
            return false;
        case Kind::Time:
            if (!value_as_integer(row, value, n)) {
                return false;
            }
            out = static_cast<double>(n) / static_cast<double>(kNsPerSecond);
            return true;
        case Kind::Unsigned:
            if (!value_as_integer(row, value, n)) {
                return false;
            }
            out = static_cast<double>(static_cast<uint64_t>(n));
            return true;
        default:
            if (!value_as_integer(row, value, n)) {
                return false;
            }
            out = static_cast<double>(n);
            return true;
    }
}

unsigned integer_width(const Row& row) {
    switch (kind_of(row)) {
        case Kind::Bool:
            return 1;
        case Kind::Signed:
        case Kind::Unsigned:
            return 8 * cm_type_size(row.code);
        case Kind::Time:
            return 64;
        default:
            return 0;
    }
}

// A value that cannot be read as its kind (too short, an unknown type) is shown as #hex of its
// bytes, never as a made-up number.
std::string format_value(const Row& row, std::span<const uint8_t> value, bool words) {
    int64_t n = 0;
    switch (kind_of(row)) {
        case Kind::Bool:
            if (value.empty()) {
                break;
            }
            return value[0] != 0 ? (words ? "TRUE" : "1") : (words ? "FALSE" : "0");
        case Kind::Signed:
        case Kind::Unsigned:
            if (!value_as_integer(row, value, n)) {
                break;
            }
            if (kind_of(row) == Kind::Unsigned) {
                return fmt::format("{}", static_cast<uint64_t>(n));
            }
            return fmt::format("{}", n);
        case Kind::Time:
            if (!value_as_integer(row, value, n)) {
                break;
            }
            return format_duration(n);
        case Kind::Real:
            if (value.size() == 4) {
                return fmt::format("{}", get<float>(value));
            }
            if (value.size() == 8) {
                return fmt::format("{}", get<double>(value));
            }
            break;
        case Kind::String: {
            if (value.empty()) {
                break;
            }
            size_t len = std::min<size_t>(value[0], value.size() - 1);
            return quote(std::string_view(reinterpret_cast<const char*>(value.data()) + 1, len));
        }
        case Kind::Raw:
            break;
    }
    return '#' + to_hex(value);
}

// The snapshot is the registered rows' cells one after the other, each its type's size, a
// STRING its length byte and that many characters; any byte left over or missing means the
// snapshot was not taken with this layout.
bool split_snapshot(const std::vector<const Row*>& layout, std::span<const uint8_t> data,
                    std::vector<Bytes>& entries) {
    entries.clear();
    size_t pos = 0;
    for (const Row* row : layout) {
        // A STRING entry's size follows from its length byte, the entry's first byte.
        if (is_string_code(row->code) && pos >= data.size()) {
            return false;
        }
        size_t size = cm_snapshot_entry_size(row->code, data.data() + pos);
        if (size > data.size() - pos) {
            return false;
        }
        entries.emplace_back(data.begin() + pos, data.begin() + pos + size);
        pos += size;
    }
    return pos == data.size();
}

bool parse_plc_id(std::string_view text, Bytes& bytes, std::string& error) {
    if (text.empty() || text.size() % 2 != 0) {
        error = fmt::format("program id '{}' must be an even number of hex digits, e.g. 4D45545231",
                            text);
        return false;
    }
    if (text.size() > 2 * kMaxPlcIdBytes) {
        error = fmt::format("program id of {} hex digits is too long: at most {}", text.size(),
                            2 * kMaxPlcIdBytes);
        return false;
    }
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc() || end != text.data() + i + 2) {
            error = fmt::format("program id '{}' is not hexadecimal: use digits 0-9 and A-F", text);
            return false;
        }
        out.push_back(b);
    }
    bytes = std::move(out);
    return true;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        out += fmt::format("{:02X}", b);
    }
    return out;
}

int64_t wall_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string clock_text(int64_t wall_ns) {
    std::time_t secs = static_cast<std::time_t>(wall_ns / 1000000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return fmt::format("{}.{:03}", buf, (wall_ns / 1000000) % 1000);
}

}  // namespace host
