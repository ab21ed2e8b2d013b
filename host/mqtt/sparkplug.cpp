// sparkplug.cpp - encoding and decoding the Sparkplug B payloads with the generated protobuf
// classes of sparkplug_b.proto.
#include "mqtt/sparkplug.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sparkplug_b.pb.h"

namespace host {

namespace {

using Metric = sparkplug_b::Payload::Metric;
using PropertySet = sparkplug_b::Payload::PropertySet;

// Builds the Sparkplug B node's birth, data and death payloads from snapshots, and turns command
// payloads back into bytes for rows. A birth describes every served row by name, alias and type
// and records what it sent; data compares later snapshots with that record and sends only the
// differences, by alias, so it yields nothing before the first birth. Commands go the other way:
// each metric is matched to a row and converted to the row's layout, and a bad metric is refused
// without stopping the others. SparkplugNode takes no lock here, so its caller must serialise
// birth and data, which share the sequence number and the record.
template <typename T>
T get(std::span<const uint8_t> bytes) {
    T v{};
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
}

// Replaces whatever bytes held, so the result is exactly as long as the type.
template <typename T>
void put(Bytes& bytes, const T& v) {
    bytes.assign(sizeof v, 0);
    std::memcpy(bytes.data(), &v, sizeof v);
}

// The cycle monitor's figures that the node publishes, in alias order after the rebirth metric.
struct Figure {
    const char* name;
    // A pointer to member lets birth and data read each figure in one loop, as cycles.*field.
    uint64_t CycleStats::*field;
    const char* unit;
};
// A figure's alias is node_alias_ + 1 + its position here, so with a node alias of 40 Cycle/Period
// gets 43. Changing the order changes the aliases, while birth and data stay in step because both
// use this table.
constexpr Figure kFigures[] = {
    {"Cycle/Cycles", &CycleStats::cycles, nullptr},
    {"Cycle/Overruns", &CycleStats::overruns, nullptr},
    {"Cycle/Period", &CycleStats::period_ns, "ns"},
    {"Cycle/Lateness Mean", &CycleStats::lateness_mean_ns, "ns"},
    {"Cycle/Lateness Max", &CycleStats::lateness_max_ns, "ns"},
    {"Cycle/Execution Mean", &CycleStats::exec_mean_ns, "ns"},
    {"Cycle/Execution Max", &CycleStats::exec_max_ns, "ns"},
};
constexpr size_t kFigureCount = sizeof kFigures / sizeof kFigures[0];

// IEC STRING bytes are Latin-1; a protobuf string is UTF-8.
std::string latin1_to_utf8(std::span<const uint8_t> text) {
    std::string out;
    for (uint8_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The top two bits go into the lead byte and the low six into the continuation byte:
            // 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 back to Latin-1; false for a character outside it or bytes that are not UTF-8.
bool utf8_to_latin1(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // Only the lead bytes 0xC2 and 0xC3 encode U+0080 to U+00FF; a higher one means a
        // character Latin-1 lacks. 0xC3 0xA9 gives 3 << 6 | 0x29, which is 0xE9 again.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
            (static_cast<uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
            out += static_cast<char>((c & 0x03) << 6 | (static_cast<uint8_t>(text[i + 1]) & 0x3F));
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

// Keys and values are parallel lists matched by position, so each key must be added together with
// exactly one value.
void add_property(PropertySet& set, const char* key, bool value) {
    set.add_keys(key);
    auto* v = set.add_values();
    v->set_type(static_cast<uint32_t>(SparkplugType::Boolean));
    v->set_boolean_value(value);
}

// Callers wrap literals in std::string on purpose: a bare const char* converts to bool in
// preference to std::string and would pick the overload above.
void add_property(PropertySet& set, const char* key, const std::string& value) {
    set.add_keys(key);
    auto* v = set.add_values();
    v->set_type(static_cast<uint32_t>(SparkplugType::String));
    v->set_string_value(value);
}

// The metric's value from a snapshot entry of the row (an entry holds a STRING's length byte
// and its characters only). False when the entry is too short for the type.
bool set_value(const Row& row, std::span<const uint8_t> entry, Metric& m) {
    const uint32_t size = cm_type_size(row.code);
    // Strings are handled before the size check because their entries are as long as the text,
    // usually shorter than the full type.
    if (kind_of(row) == Kind::String) {
        if (entry.empty()) {
            return false;
        }
        // The length byte is not taken at its word: the smallest of it, the bytes present and the
        // capacity is used, so subspan stays inside the entry.
        size_t len = std::min<size_t>({entry[0], entry.size() - 1, IEC_STRING_CAPACITY});
        m.set_string_value(latin1_to_utf8(entry.subspan(1, len)));
        return true;
    }
    // The get calls below copy a whole value without checking, so they rely on this test.
    if (entry.size() < size) {
        return false;
    }
    switch (kind_of(row)) {
        case Kind::Bool:
            m.set_boolean_value(entry[0] != 0);
            return true;
        case Kind::Signed: {
            int64_t v = 0;
            value_as_integer(row, entry, v);
            // Int8 to Int32 in the 32-bit field as their two's complement, Int64 in the 64-bit.
            if (size == 8) {
                m.set_long_value(static_cast<uint64_t>(v));
            } else {
                // Going through int32_t keeps the sign in all 32 bits: an 8-bit -5 is sent as
                // 4294967291, which command_integer reads back as -5.
                m.set_int_value(static_cast<uint32_t>(static_cast<int32_t>(v)));
            }
            return true;
        }
        case Kind::Unsigned:
            switch (size) {
                case 1:
                    m.set_int_value(get<uint8_t>(entry));
                    return true;
                case 2:
                    m.set_int_value(get<uint16_t>(entry));
                    return true;
                case 4:
                    m.set_int_value(get<uint32_t>(entry));
                    return true;
                default:
                    m.set_long_value(get<uint64_t>(entry));
                    return true;
            }
        case Kind::Real:
            if (size == 4) {
                m.set_float_value(get<float>(entry));
            } else {
                m.set_double_value(get<double>(entry));
            }
            return true;
        case Kind::Time: {
            int64_t ns = 0;
            value_as_integer(row, entry, ns);
            // The division drops what is below a millisecond, toward zero: 1999999 ns is sent as
            // 1. A negative time goes out as its 64-bit two's complement.
            m.set_long_value(static_cast<uint64_t>(ns / 1000000));
            return true;
        }
        default:
            return false;
    }
}

// An integer from a command metric: the 32-bit field read as the datatype's two's complement
// when the row is signed, or the 64-bit field.
bool command_integer(const Metric& m, bool is_signed, int64_t& v, uint64_t& u) {
    if (m.value_case() == Metric::kIntValue) {
        u = m.int_value();
        v = is_signed ? static_cast<int32_t>(m.int_value()) : static_cast<int64_t>(m.int_value());
        return true;
    }
    // The 64-bit field is accepted for narrower rows as well; the caller's range check decides
    // whether the value fits.
    if (m.value_case() == Metric::kLongValue) {
        u = m.long_value();
        v = static_cast<int64_t>(m.long_value());
        return true;
    }
    return false;
}

// The bytes to write into the row from a command metric's value; false with a reason.
bool command_value(const Row& row, const Metric& m, Bytes& out, std::string& error) {
    const uint32_t size = cm_type_size(row.code);
    // Each case either returns or sets wanted and breaks, and the end of the function makes the
    // wrong-type message from wanted.
    const Kind kind = kind_of(row);
    const char* wanted = "";
    switch (kind) {
        case Kind::Bool:
            if (m.value_case() == Metric::kBooleanValue) {
                out.assign(1, m.boolean_value() ? 1 : 0);
                return true;
            }
            wanted = "boolean_value";
            break;
        case Kind::Signed: {
            int64_t v = 0;
            uint64_t u = 0;
            if (!command_integer(m, true, v, u)) {
                wanted = size == 8 ? "long_value" : "int_value";
                break;
            }
            // For size 1 the limits are -128 and 127. Eight bytes are a separate case because the
            // shift by 63 and the arithmetic on it would overflow int64_t.
            int64_t lo =
                size == 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (8 * size - 1));
            int64_t hi = size == 8 ? std::numeric_limits<int64_t>::max()
                                   : (int64_t{1} << (8 * size - 1)) - 1;
            if (v < lo || v > hi) {
                error = fmt::format("{} ({}) cannot hold {}", row.path, row.iec_type, v);
                return false;
            }
            out.assign(size, 0);
            std::memcpy(out.data(), &v, size);  // little-endian: the low bytes
            return true;
        }
        case Kind::Unsigned: {
            int64_t v = 0;
            uint64_t u = 0;
            if (!command_integer(m, false, v, u)) {
                wanted = size == 8 ? "long_value" : "int_value";
                break;
            }
            // For size 2 the limit is 65535. A shift by 64 is undefined, hence the separate case
            // for eight bytes. A negative number in the 64-bit field arrives as a huge u, so
            // narrower rows refuse it.
            uint64_t hi =
                size == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * size)) - 1;
            if (u > hi) {
                error = fmt::format("{} ({}) cannot hold {}", row.path, row.iec_type, u);
                return false;
            }
            out.assign(size, 0);
            std::memcpy(out.data(), &u, size);
            return true;
        }
        case Kind::Real: {
            double d = 0;
            if (m.value_case() == Metric::kFloatValue) {
                d = m.float_value();
            } else if (m.value_case() == Metric::kDoubleValue) {
                d = m.double_value();
            } else {
                wanted = size == 4 ? "float_value" : "double_value";
                break;
            }
            if (size == 4) {
                // Casting a finite double beyond float's range is undefined, so 1e39 is refused
                // first. Infinities and NaN have float forms and go through.
                if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
                    error = fmt::format("{} (REAL) cannot hold {}", row.path, d);
                    return false;
                }
                put(out, static_cast<float>(d));
            } else {
                put(out, d);
            }
            return true;
        }
        case Kind::Time: {
            int64_t ms = 0;
            uint64_t u = 0;
            // The 32-bit field is refused although command_integer can read it, because TIME is
            // announced as Int64 and travels in the 64-bit field.
            if (!command_integer(m, true, ms, u) || m.value_case() != Metric::kLongValue) {
                wanted = "long_value (milliseconds)";
                break;
            }
            int64_t sec = ms / 1000;
            if (sec < std::numeric_limits<int32_t>::min() ||
                sec > std::numeric_limits<int32_t>::max()) {
                error = fmt::format("{} (TIME) cannot hold {} ms", row.path, ms);
                return false;
            }
            // Both parts keep the sign of ms: 1500 gives 1 s and 500000000 ns, -1500 gives -1 s
            // and -500000000 ns. The remainder is below 1000, so the nanoseconds stay within
            // int32_t.
            TimeValue tv{static_cast<int32_t>(sec), static_cast<int32_t>(ms % 1000 * 1000000)};
            put(out, tv);
            return true;
        }
        case Kind::String: {
            if (m.value_case() != Metric::kStringValue) {
                wanted = "string_value";
                break;
            }
            std::string text;
            if (!utf8_to_latin1(m.string_value(), text)) {
                error = fmt::format("{} (STRING) holds Latin-1 text only", row.path);
                return false;
            }
            // Counted after conversion, so the limit is in characters, not UTF-8 bytes. It must
            // come before the copy into the fixed body below.
            if (text.size() > IEC_STRING_CAPACITY) {
                error = fmt::format("{} (STRING) holds at most {} characters, not {}", row.path,
                                    IEC_STRING_CAPACITY, text.size());
                return false;
            }
            // The zeroed struct is written whole, so the bytes after the text are 0 and no older
            // text stays behind it.
            IEC_STRING s{};
            s.len = static_cast<int8_t>(text.size());
            std::memcpy(s.body, text.data(), text.size());
            put(out, s);
            return true;
        }
        case Kind::Raw:
            break;
    }
    // An empty wanted means that no field type would do, as for a Raw row.
    if (*wanted == '\0') {
        error = fmt::format("{} cannot be written", row.path);
    } else {
        error = fmt::format("{} ({}) takes a {}", row.path, row.iec_type, wanted);
    }
    return false;
}

// Forcing is looked up by row index in the snapshot itself, so the flag and the value sent with it
// belong to the same moment.
bool is_forced(const Snapshot& s, const Row& row) {
    return std::find(s.forced.begin(), s.forced.end(), row.index) != s.forced.end();
}

// The name and unit go out in a birth only; in data the alias stands for them, as the receiver
// knows it from the birth.
void add_figure(sparkplug_b::Payload& p, const Figure& f, uint64_t value, uint64_t alias,
                uint64_t ms, bool with_name) {
    Metric* m = p.add_metrics();
    if (with_name) {
        m->set_name(f.name);
        if (f.unit != nullptr) {
            add_property(*m->mutable_properties(), "engUnit", std::string(f.unit));
        }
    }
    m->set_alias(alias);
    m->set_timestamp(ms);
    m->set_datatype(static_cast<uint32_t>(SparkplugType::UInt64));
    m->set_long_value(value);
}

std::string serialized(const sparkplug_b::Payload& p) {
    std::string out;
    p.SerializeToString(&out);
    return out;
}

}  // namespace

// Unknown means the row is not served: sparkplug_rows filters on it, and set_value and
// command_value rely on that filter for their rows.
SparkplugType sparkplug_type(const Row& row) {
    // Rows without a type code leave here, before the size and kind are looked up from it.
    if (row.code >= TYPE_CODE_NONE) {
        return SparkplugType::Unknown;
    }
    const uint32_t size = cm_type_size(row.code);
    switch (kind_of(row)) {
        case Kind::Bool:
            return SparkplugType::Boolean;
        case Kind::Signed:
            return size == 1   ? SparkplugType::Int8
                   : size == 2 ? SparkplugType::Int16
                   : size == 4 ? SparkplugType::Int32
                               : SparkplugType::Int64;
        case Kind::Unsigned:
            return size == 1   ? SparkplugType::UInt8
                   : size == 2 ? SparkplugType::UInt16
                   : size == 4 ? SparkplugType::UInt32
                               : SparkplugType::UInt64;
        case Kind::Real:
            return size == 4 ? SparkplugType::Float : SparkplugType::Double;
        case Kind::Time:
            return SparkplugType::Int64;
        case Kind::String:
            return SparkplugType::String;
        case Kind::Raw:
            break;
    }
    return SparkplugType::Unknown;
}

// The pointers lead into rows.rows, so the list must outlive them and must not grow or be
// reordered afterwards.
std::vector<const Row*> sparkplug_rows(const RowList& rows) {
    std::vector<const Row*> out;
    for (const Row& row : rows.rows) {
        if (sparkplug_type(row) != SparkplugType::Unknown) {
            out.push_back(&row);
        }
    }
    return out;
}

// Returns false only when the payload as a whole cannot be parsed. Otherwise the usable writes,
// the rebirth request and the refusals are all added to out, which is not cleared first, so the
// caller passes a fresh one.
bool decode_command(std::span<const uint8_t> payload, const RowList& rows,
                    const std::vector<const Row*>& served, NodeCommand& out, std::string& error) {
    sparkplug_b::Payload p;
    // ParseFromArray takes an int length; a larger size would be cut by the cast, so it is refused
    // before.
    if (payload.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        error = "the command is not a Sparkplug B payload";
        return false;
    }
    const uint64_t node_alias = rebirth_alias(rows);
    for (const Metric& m : p.metrics()) {
        const bool named = m.has_name();
        const std::string what = named ? m.name() : fmt::format("alias {}", m.alias());
        if (!named && !m.has_alias()) {
            out.refused.push_back("a metric without a name or an alias");
            continue;
        }
        // Tested before the row lookup, so the rebirth metric never ends up as a write. When a
        // metric has both a name and an alias, the name decides. A value of false is accepted and
        // does nothing.
        if ((named && m.name() == kRebirthMetric) || (!named && m.alias() == node_alias)) {
            if (m.value_case() != Metric::kBooleanValue) {
                out.refused.push_back(fmt::format("{} takes a boolean_value", kRebirthMetric));
            } else if (m.boolean_value()) {
                out.rebirth = true;
            }
            continue;
        }
        const Row* row = nullptr;
        if (named) {
            row = rows.find(m.name());
        } else if (m.alias() < rows.rows.size()) {
            // The alias is used as a position, while birth sends row.index as the alias, so
            // row.index must equal the row's place in rows.rows.
            row = &rows.rows[m.alias()];
        }
        // Pointers are compared, so served must have been built from this same rows. A row that
        // exists but is not served is refused like an unknown one.
        if (row == nullptr || std::find(served.begin(), served.end(), row) == served.end()) {
            out.refused.push_back(fmt::format("no metric {} to write", what));
            continue;
        }
        Force w{row, {}};
        std::string why;
        if (!command_value(*row, m, w.value, why)) {
            out.refused.push_back(why);
            continue;
        }
        out.writes.push_back(std::move(w));
    }
    return true;
}

// sent_ has one entry for each served row at the same position. Members are initialised in
// declaration order, so served_ must be declared before sent_, which takes its size from it.
SparkplugNode::SparkplugNode(const RowList& rows)
    : served_(sparkplug_rows(rows)),
      node_alias_(rebirth_alias(rows)),
      sent_(served_.size()),
      figures_sent_(kFigureCount, 0) {}

// Lets a caller wait for a snapshot that holds every served row; birth does not insist on it and
// sends a missing row as null.
bool SparkplugNode::complete(const Snapshot& s) const {
    return std::all_of(served_.begin(), served_.end(),
                       [&](const Row* row) { return s.value_of(*row) != nullptr; });
}

// Resets the record of sent values and figures along with seq_, so the next data call compares
// with exactly this message. bd_seq must be the one given to the session's death payload, since
// that number ties the two together.
std::string SparkplugNode::birth(const Snapshot& s, const CycleStats& cycles, uint64_t bd_seq,
                                 uint64_t now_ms) {
    sparkplug_b::Payload p;
    p.set_timestamp(now_ms);
    seq_ = 0;
    p.set_seq(seq_);
    // Rows carry the time of the snapshot, while the payload, the node's own metrics and the
    // figures carry the time of sending.
    const auto stamp_ms = static_cast<uint64_t>(s.stamp_ns / 1000000);
    for (size_t i = 0; i < served_.size(); ++i) {
        const Row& row = *served_[i];
        Metric* m = p.add_metrics();
        m->set_name(row.path);
        m->set_alias(row.index);
        m->set_timestamp(stamp_ms);
        m->set_datatype(static_cast<uint32_t>(sparkplug_type(row)));
        const Bytes* v = s.value_of(row);
        if (v == nullptr || !set_value(row, *v, *m)) {
            m->set_is_null(true);
        }
        PropertySet* props = m->mutable_properties();
        add_property(*props, "iecType", row.iec_type);
        if (kind_of(row) == Kind::Time) {
            add_property(*props, "engUnit", std::string("ms"));
        }
        add_property(*props, "retained", row.retained);
        sent_[i].forced = is_forced(s, row);
        add_property(*props, "forced", sent_[i].forced);
        // A missing row is recorded as empty bytes, so its value counts as changed, and is sent,
        // once a snapshot holds it.
        sent_[i].value = v != nullptr ? *v : Bytes{};
    }
    Metric* rebirth = p.add_metrics();
    rebirth->set_name(std::string(kRebirthMetric));
    rebirth->set_alias(node_alias_);
    rebirth->set_timestamp(now_ms);
    rebirth->set_datatype(static_cast<uint32_t>(SparkplugType::Boolean));
    rebirth->set_boolean_value(false);
    Metric* bd = p.add_metrics();
    bd->set_name("bdSeq");
    bd->set_timestamp(now_ms);
    bd->set_datatype(static_cast<uint32_t>(SparkplugType::Int64));
    bd->set_long_value(bd_seq);
    for (size_t k = 0; k < kFigureCount; ++k) {
        figures_sent_[k] = cycles.*kFigures[k].field;
        add_figure(p, kFigures[k], figures_sent_[k], node_alias_ + 1 + k, now_ms, true);
    }
    born_ = true;
    return serialized(p);
}

// Returns true only when out holds a message that must now be published: the record and seq_ have
// already moved on. If it were dropped, its changes would stay unsent until they change again or a
// birth comes, so the caller checks for room in its queue first.
bool SparkplugNode::data(const Snapshot& s, const CycleStats& cycles, bool figures, uint64_t now_ms,
                         std::string& out) {
    if (!born_) {
        return false;
    }
    sparkplug_b::Payload p;
    const auto stamp_ms = static_cast<uint64_t>(s.stamp_ns / 1000000);
    for (size_t i = 0; i < served_.size(); ++i) {
        const Row& row = *served_[i];
        const Bytes* v = s.value_of(row);
        // A row missing from this snapshot keeps its record and is compared again next time; it is
        // not reported as null.
        if (v == nullptr) {
            continue;
        }
        const bool forced = is_forced(s, row);
        // Raw bytes are compared, not numbers, so an unchanged NaN is not sent again, while a TIME
        // that moved by less than a millisecond is.
        const bool value_changed = *v != sent_[i].value;
        if (!value_changed && forced == sent_[i].forced) {
            continue;
        }
        Metric* m = p.add_metrics();
        m->set_alias(row.index);
        m->set_timestamp(stamp_ms);
        m->set_datatype(static_cast<uint32_t>(sparkplug_type(row)));
        if (!set_value(row, *v, *m)) {
            m->set_is_null(true);
        }
        // Forcing can change while the value does not; the metric then repeats the value and
        // carries the new flag.
        if (forced != sent_[i].forced) {
            add_property(*m->mutable_properties(), "forced", forced);
        }
        sent_[i].value = *v;
        sent_[i].forced = forced;
    }
    // Figures are compared with the last ones sent, not the last ones seen, so calls without them
    // lose nothing: the next call with figures sends the newest values.
    if (figures) {
        for (size_t k = 0; k < kFigureCount; ++k) {
            uint64_t value = cycles.*kFigures[k].field;
            if (value != figures_sent_[k]) {
                figures_sent_[k] = value;
                add_figure(p, kFigures[k], value, node_alias_ + 1 + k, now_ms, false);
            }
        }
    }
    // Leaving before seq_ advances matters: a number used without a message would look like a lost
    // one to the receiver.
    if (p.metrics_size() == 0) {
        return false;
    }
    // The number runs from 0 to 255 and wraps, so after 255 a data message has 0 just as a birth
    // does.
    seq_ = (seq_ + 1) % 256;
    p.set_timestamp(now_ms);
    p.set_seq(seq_);
    out = serialized(p);
    return true;
}

// Carries bdSeq and no seq, and leaves seq_ and the sent record alone, so it can be built before a
// session exists, as a will requires.
std::string SparkplugNode::death(uint64_t bd_seq, uint64_t now_ms) {
    sparkplug_b::Payload p;
    p.set_timestamp(now_ms);
    Metric* bd = p.add_metrics();
    bd->set_name("bdSeq");
    bd->set_timestamp(now_ms);
    bd->set_datatype(static_cast<uint32_t>(SparkplugType::Int64));
    bd->set_long_value(bd_seq);
    return serialized(p);
}

}  // namespace host
