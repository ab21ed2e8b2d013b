// mqtt_sparkplug_test.cpp - the edge node's payloads and settings without a broker: every IEC
// type's datatype and value in the birth, commands decoded back into the module's bytes (and
// refused where they do not fit), data by exception with seq counting 0-255, and the URL,
// credentials file and id checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mqtt/mqtt_settings.h"
#include "mqtt/sparkplug.h"
#include "sparkplug_b.pb.h"

namespace {

using host::Bytes;
using host::Row;
using host::RowList;
using host::Snapshot;
using Metric = sparkplug_b::Payload::Metric;

template <typename T>
Bytes bytes_of(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// A STRING as the module holds it (127 bytes) and as a snapshot entry holds it.
Bytes iec_string(const std::string& text) {
    IEC_STRING s{};
    s.len = static_cast<int8_t>(text.size());
    std::memcpy(s.body, text.data(), text.size());
    return bytes_of(s);
}
Bytes string_entry(const std::string& text) {
    Bytes b(text.size() + 1);
    b[0] = static_cast<uint8_t>(text.size());
    std::memcpy(b.data() + 1, text.data(), text.size());
    return b;
}

// One row of each type the host reads, then one it cannot serve; each with a value whose
// encoding shows a fault (a sign, the top bit, a negative duration, a Latin-1 character).
struct TypeCase {
    const char* path;
    const char* type;
    uint32_t code;
    Bytes entry;  // as the snapshot holds it
    host::SparkplugType datatype;
    Metric::ValueCase field;
    uint64_t integer;  // int_value or long_value, or the boolean
    double real;
    std::string text;
};

const std::vector<TypeCase>& type_cases() {
    using T = host::SparkplugType;
    static const std::vector<TypeCase> cases = {
        {"B", "BOOL", 15, {1}, T::Boolean, Metric::kBooleanValue, 1, 0, ""},
        {"S8", "SINT", 2, bytes_of<int8_t>(-1), T::Int8, Metric::kIntValue, 0xFFFFFFFFu, 0, ""},
        {"S16", "INT", 3, bytes_of<int16_t>(-2), T::Int16, Metric::kIntValue, 0xFFFFFFFEu, 0, ""},
        {"S32", "DINT", 4, bytes_of<int32_t>(-300000), T::Int32, Metric::kIntValue,
         static_cast<uint32_t>(-300000), 0, ""},
        {"S64", "LINT", 5, bytes_of<int64_t>(-5), T::Int64, Metric::kLongValue,
         static_cast<uint64_t>(-5), 0, ""},
        {"U8", "USINT", 6, bytes_of<uint8_t>(255), T::UInt8, Metric::kIntValue, 255, 0, ""},
        {"U16", "UINT", 7, bytes_of<uint16_t>(65535), T::UInt16, Metric::kIntValue, 65535, 0, ""},
        {"U32", "UDINT", 8, bytes_of<uint32_t>(0xFFFFFFFFu), T::UInt32, Metric::kIntValue,
         0xFFFFFFFFu, 0, ""},
        {"U64", "ULINT", 9, bytes_of<uint64_t>(~uint64_t{0}), T::UInt64, Metric::kLongValue,
         ~uint64_t{0}, 0, ""},
        {"BY", "BYTE", 11, bytes_of<uint8_t>(0x80), T::UInt8, Metric::kIntValue, 0x80, 0, ""},
        {"WO", "WORD", 12, bytes_of<uint16_t>(0x8001), T::UInt16, Metric::kIntValue, 0x8001, 0, ""},
        {"DW", "DWORD", 13, bytes_of<uint32_t>(0x80000001u), T::UInt32, Metric::kIntValue,
         0x80000001u, 0, ""},
        {"LW", "LWORD", 14, bytes_of<uint64_t>(0x8000000000000001u), T::UInt64, Metric::kLongValue,
         0x8000000000000001u, 0, ""},
        {"R", "REAL", 0, bytes_of<float>(-2.5f), T::Float, Metric::kFloatValue, 0, -2.5, ""},
        {"LR", "LREAL", 1, bytes_of<double>(1e300), T::Double, Metric::kDoubleValue, 0, 1e300, ""},
        {"T", "TIME", 10, bytes_of(TimeValue{-1, -500000000}), T::Int64, Metric::kLongValue,
         static_cast<uint64_t>(int64_t{-1500}), 0, ""},
        {"TX", "STRING", 16, string_entry("caf\xE9"), T::String, Metric::kStringValue, 0, 0,
         "caf\xC3\xA9"},
    };
    return cases;
}

// The rows of type_cases() numbered 0, 1, ..., then a row the debugger skips.
RowList type_rows() {
    RowList list;
    for (const TypeCase& c : type_cases()) {
        list.rows.push_back(
            Row{static_cast<uint32_t>(list.rows.size()), c.path, c.type, c.code, c.code == 16});
    }
    list.rows.push_back(Row{static_cast<uint32_t>(list.rows.size()), "SKIPPED", "?", 60, false});
    return list;
}

Snapshot snapshot_of(const RowList& rows, std::vector<Bytes> entries, int64_t stamp_ns = 0) {
    Snapshot s;
    s.stamp_ns = stamp_ns;
    for (size_t i = 0; i < entries.size(); ++i) {
        s.layout.push_back(&rows.rows[i]);
    }
    s.entries = std::move(entries);
    return s;
}

std::vector<Bytes> type_entries() {
    std::vector<Bytes> e;
    for (const TypeCase& c : type_cases()) {
        e.push_back(c.entry);
    }
    return e;
}

sparkplug_b::Payload parse(const std::string& bytes) {
    sparkplug_b::Payload p;
    EXPECT_TRUE(p.ParseFromString(bytes));
    return p;
}

const Metric* by_name(const sparkplug_b::Payload& p, const std::string& name) {
    for (const Metric& m : p.metrics()) {
        if (m.name() == name) {
            return &m;
        }
    }
    return nullptr;
}

std::string property(const Metric& m, const std::string& key) {
    for (int i = 0; i < m.properties().keys_size(); ++i) {
        if (m.properties().keys(i) == key) {
            const auto& v = m.properties().values(i);
            return v.has_string_value() ? v.string_value() : v.boolean_value() ? "true" : "false";
        }
    }
    return "-";
}

TEST(SparkplugBirth, EveryIecTypeHasItsDatatypeValueAndProperties) {
    RowList rows = type_rows();
    host::SparkplugNode node(rows);
    ASSERT_EQ(node.served().size(), type_cases().size());  // SKIPPED is not served
    Snapshot s = snapshot_of(rows, type_entries(), 1'700'000'000'123'456'789);
    s.forced = {1};
    CycleStats cycles{};
    cycles.cycles = 42;
    cycles.period_ns = 100'000'000;
    sparkplug_b::Payload p = parse(node.birth(s, cycles, 7, 1234));
    EXPECT_EQ(p.seq(), 0u);
    EXPECT_EQ(p.timestamp(), 1234u);
    for (size_t i = 0; i < type_cases().size(); ++i) {
        const TypeCase& c = type_cases()[i];
        SCOPED_TRACE(c.type);
        const Metric* m = by_name(p, c.path);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->alias(), i);
        EXPECT_EQ(m->timestamp(), 1'700'000'000'123u);  // the cycle stamp in ms
        EXPECT_EQ(m->datatype(), static_cast<uint32_t>(c.datatype));
        ASSERT_EQ(m->value_case(), c.field);
        switch (c.field) {
            case Metric::kBooleanValue:
                EXPECT_EQ(m->boolean_value(), c.integer != 0);
                break;
            case Metric::kIntValue:
                EXPECT_EQ(m->int_value(), c.integer);
                break;
            case Metric::kLongValue:
                EXPECT_EQ(m->long_value(), c.integer);
                break;
            case Metric::kFloatValue:
                EXPECT_EQ(m->float_value(), c.real);
                break;
            case Metric::kDoubleValue:
                EXPECT_EQ(m->double_value(), c.real);
                break;
            default:
                EXPECT_EQ(m->string_value(), c.text);
        }
        EXPECT_EQ(property(*m, "iecType"), c.type);
        EXPECT_EQ(property(*m, "engUnit"), std::string(c.type) == "TIME" ? "ms" : "-");
        EXPECT_EQ(property(*m, "retained"), c.code == 16 ? "true" : "false");
        EXPECT_EQ(property(*m, "forced"), i == 1 ? "true" : "false");
    }
    EXPECT_EQ(by_name(p, "SKIPPED"), nullptr);
    const Metric* rebirth = by_name(p, "Node Control/Rebirth");
    ASSERT_NE(rebirth, nullptr);
    EXPECT_EQ(rebirth->alias(), rows.rows.size());
    EXPECT_FALSE(rebirth->boolean_value());
    const Metric* bd = by_name(p, "bdSeq");
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->datatype(), static_cast<uint32_t>(host::SparkplugType::Int64));
    EXPECT_EQ(bd->long_value(), 7u);
    ASSERT_NE(by_name(p, "Cycle/Cycles"), nullptr);
    EXPECT_EQ(by_name(p, "Cycle/Cycles")->long_value(), 42u);
    EXPECT_EQ(by_name(p, "Cycle/Period")->long_value(), 100'000'000u);
    EXPECT_EQ(property(*by_name(p, "Cycle/Period"), "engUnit"), "ns");

    sparkplug_b::Payload death = parse(host::SparkplugNode::death(7, 99));
    ASSERT_EQ(death.metrics_size(), 1);
    EXPECT_EQ(death.metrics(0).name(), "bdSeq");
    EXPECT_EQ(death.metrics(0).long_value(), 7u);
    EXPECT_FALSE(death.has_seq());
}

std::string command(const std::vector<Metric>& metrics) {
    sparkplug_b::Payload p;
    for (const Metric& m : metrics) {
        *p.add_metrics() = m;
    }
    return p.SerializeAsString();
}

host::NodeCommand decode(const RowList& rows, const std::string& payload) {
    host::NodeCommand out;
    std::string error;
    std::vector<const Row*> served = host::sparkplug_rows(rows);
    EXPECT_TRUE(host::decode_command(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
        rows, served, out, error))
        << error;
    return out;
}

// What a host application reads in a birth it can send back: each metric of the birth, as a
// command, writes the module's own bytes (a STRING's full 127).
TEST(SparkplugCommand, TheBirthsValuesWriteTheModulesBytesBack) {
    RowList rows = type_rows();
    host::SparkplugNode node(rows);
    sparkplug_b::Payload birth = parse(node.birth(snapshot_of(rows, type_entries()), {}, 0, 0));
    for (size_t i = 0; i < type_cases().size(); ++i) {
        const TypeCase& c = type_cases()[i];
        SCOPED_TRACE(c.type);
        Metric by_alias = *by_name(birth, c.path);
        by_alias.clear_name();
        by_alias.clear_properties();
        Metric named = by_alias;
        named.clear_alias();
        named.set_name(host::lower(c.path));  // names ignore case
        for (const Metric& m : {by_alias, named}) {
            host::NodeCommand cmd = decode(rows, command({m}));
            ASSERT_EQ(cmd.writes.size(), 1u) << (cmd.refused.empty() ? "" : cmd.refused[0]);
            EXPECT_EQ(cmd.writes[0].row, &rows.rows[i]);
            EXPECT_EQ(cmd.writes[0].value,
                      std::string(c.type) == "STRING" ? iec_string("caf\xE9") : c.entry);
        }
    }
}

Metric metric(const char* name, void (*set)(Metric&)) {
    Metric m;
    m.set_name(name);
    set(m);
    return m;
}

TEST(SparkplugCommand, ValuesThatDoNotFitAreRefusedOneLineEach) {
    RowList rows = type_rows();
    struct Case {
        Metric m;
        const char* refused;
    };
    const Case cases[] = {
        {metric("S8", [](Metric& m) { m.set_int_value(128); }), "S8 (SINT) cannot hold 128"},
        {metric("S8", [](Metric& m) { m.set_int_value(0xFFFFFF7Fu); }),
         "S8 (SINT) cannot hold -129"},
        {metric("U8", [](Metric& m) { m.set_int_value(256); }), "U8 (USINT) cannot hold 256"},
        {metric("U32", [](Metric& m) { m.set_long_value(uint64_t{1} << 32); }),
         "U32 (UDINT) cannot hold 4294967296"},
        {metric("B", [](Metric& m) { m.set_int_value(1); }), "B (BOOL) takes a boolean_value"},
        {metric("T", [](Metric& m) { m.set_int_value(5); }),
         "T (TIME) takes a long_value (milliseconds)"},
        {metric("T", [](Metric& m) { m.set_long_value(uint64_t{1} << 62); }),
         "T (TIME) cannot hold"},
        {metric("R", [](Metric& m) { m.set_double_value(1e300); }), "R (REAL) cannot hold"},
        {metric("TX", [](Metric& m) { m.set_string_value("\xE2\x82\xAC"); }),
         "TX (STRING) holds Latin-1 text only"},
        {metric("TX", [](Metric& m) { m.set_string_value(std::string(127, 'x')); }),
         "TX (STRING) holds at most 126 characters, not 127"},
        {metric("NOPE", [](Metric& m) { m.set_boolean_value(true); }), "no metric NOPE to write"},
        {metric("SKIPPED", [](Metric& m) { m.set_int_value(1); }), "no metric SKIPPED to write"},
        {metric("Node Control/Rebirth", [](Metric& m) { m.set_int_value(1); }),
         "Node Control/Rebirth takes a boolean_value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        host::NodeCommand cmd = decode(rows, command({c.m}));
        EXPECT_TRUE(cmd.writes.empty());
        EXPECT_FALSE(cmd.rebirth);
        ASSERT_EQ(cmd.refused.size(), 1u);
        EXPECT_EQ(cmd.refused[0].rfind(c.refused, 0), 0u) << cmd.refused[0];
    }
    // Past the rows' aliases only the rebirth's is known.
    Metric far;
    far.set_alias(rows.rows.size() + 1);
    far.set_boolean_value(true);
    EXPECT_EQ(decode(rows, command({far})).refused.size(), 1u);

    host::NodeCommand out;
    std::string error;
    const uint8_t junk[] = {0xFF, 0xFF, 0x01};
    EXPECT_FALSE(host::decode_command(junk, rows, host::sparkplug_rows(rows), out, error));
    EXPECT_EQ(error, "the command is not a Sparkplug B payload");
}

TEST(SparkplugCommand, RebirthByNameOrAliasAndOnlyWhenTrue) {
    RowList rows = type_rows();
    Metric by_alias;
    by_alias.set_alias(host::rebirth_alias(rows));
    by_alias.set_boolean_value(true);
    EXPECT_TRUE(decode(rows, command({by_alias})).rebirth);
    EXPECT_TRUE(decode(rows, command({metric("Node Control/Rebirth",
                                             [](Metric& m) { m.set_boolean_value(true); })}))
                    .rebirth);
    host::NodeCommand no = decode(
        rows,
        command({metric("Node Control/Rebirth", [](Metric& m) { m.set_boolean_value(false); })}));
    EXPECT_FALSE(no.rebirth);
    EXPECT_TRUE(no.refused.empty());
}

TEST(SparkplugData, OnlyChangesGoAndSeqCountsToTwoHundredFiftyFiveThenZero) {
    RowList rows = type_rows();
    host::SparkplugNode node(rows);
    std::vector<Bytes> values = type_entries();
    std::string out;
    EXPECT_FALSE(node.data(snapshot_of(rows, values), {}, false, 0, out)) << "data before birth";
    node.birth(snapshot_of(rows, values), {}, 0, 0);
    EXPECT_FALSE(node.data(snapshot_of(rows, values), {}, false, 0, out));
    EXPECT_EQ(node.seq(), 0u) << "a message that was not made counted";

    values[2] = bytes_of<int16_t>(9);
    ASSERT_TRUE(node.data(snapshot_of(rows, values, 5'000'000), {}, false, 77, out));
    sparkplug_b::Payload p = parse(out);
    EXPECT_EQ(p.seq(), 1u);
    ASSERT_EQ(p.metrics_size(), 1);
    EXPECT_FALSE(p.metrics(0).has_name());
    EXPECT_EQ(p.metrics(0).alias(), 2u);
    EXPECT_EQ(p.metrics(0).int_value(), 9u);
    EXPECT_EQ(p.metrics(0).timestamp(), 5u);

    // A force that begins sends the row with the property, though its value stays.
    Snapshot forced = snapshot_of(rows, values);
    forced.forced = {0};
    ASSERT_TRUE(node.data(forced, {}, false, 0, out));
    p = parse(out);
    ASSERT_EQ(p.metrics_size(), 1);
    EXPECT_EQ(p.metrics(0).alias(), 0u);
    EXPECT_EQ(property(p.metrics(0), "forced"), "true");
    ASSERT_TRUE(node.data(snapshot_of(rows, values), {}, false, 0, out));
    EXPECT_EQ(property(parse(out).metrics(0), "forced"), "false");

    // A snapshot without a row leaves it as last sent.
    Snapshot partial = snapshot_of(rows, {values[0], values[1]});
    EXPECT_FALSE(node.data(partial, {}, false, 0, out));

    // The cycle figures only when asked for, and only those that changed.
    CycleStats cycles{};
    cycles.cycles = 10;
    EXPECT_FALSE(node.data(snapshot_of(rows, values), cycles, false, 0, out));
    ASSERT_TRUE(node.data(snapshot_of(rows, values), cycles, true, 0, out));
    p = parse(out);
    ASSERT_EQ(p.metrics_size(), 1);
    EXPECT_EQ(p.metrics(0).alias(), host::rebirth_alias(rows) + 1);
    EXPECT_EQ(p.metrics(0).long_value(), 10u);
    EXPECT_FALSE(node.data(snapshot_of(rows, values), cycles, true, 0, out));

    uint64_t seq = node.seq();
    for (int i = 0; i < 300; ++i) {
        values[6] = bytes_of<uint16_t>(static_cast<uint16_t>(i));
        ASSERT_TRUE(node.data(snapshot_of(rows, values), {}, false, 0, out));
        seq = (seq + 1) % 256;
        ASSERT_EQ(parse(out).seq(), seq);
    }
    node.birth(snapshot_of(rows, values), {}, 1, 0);
    EXPECT_EQ(node.seq(), 0u);
}

TEST(MqttSettings, BrokerUrls) {
    struct Case {
        const char* url;
        const char* host;  // null: refused, with `message` in the error
        int port;
        bool tls;
        const char* message;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", "127.0.0.1", 1883, false, ""},
        {"mqtt://broker.plant:1884/", "broker.plant", 1884, false, ""},
        {"mqtts://broker", "broker", 8883, true, ""},
        {"mqtts://[::1]:8884", "::1", 8884, true, ""},
        {"mqtt://[::1]", "::1", 1883, false, ""},
        {"mqtt://user:secret@broker", nullptr, 0, false, "not in the URL"},
        {"mqtt://broker:", nullptr, 0, false, "the port is not from 1 to 65535"},
        {"mqtt://broker:65536", nullptr, 0, false, "the port is not from 1 to 65535"},
        {"mqtt://broker:1x", nullptr, 0, false, "the port is not from 1 to 65535"},
        {"mqtt://", nullptr, 0, false, "names no broker host"},
        {"mqtt://[::1", nullptr, 0, false, "[ADDR]:PORT"},
        {"http://broker", nullptr, 0, false, "--mqtt takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        host::MqttSettings s;
        std::string error;
        bool ok = host::parse_mqtt_url(c.url, s, error);
        ASSERT_EQ(ok, c.host != nullptr) << error;
        if (ok) {
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
            EXPECT_EQ(s.tls, c.tls);
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        }
    }
    host::MqttSettings s;
    std::string error;
    ASSERT_TRUE(host::parse_mqtt_url("mqtts://[::1]:8884", s, error));
    EXPECT_EQ(s.where(), "mqtts://[::1]:8884");
}

TEST(MqttSettings, SparkplugIdsAndTheDefaultNode) {
    std::string error;
    for (const char* good : {"node1", "Line 3.press-A", "K\xC3\xA4lte"}) {
        EXPECT_TRUE(host::check_sparkplug_id("--mqtt-node", good, error)) << good << error;
    }
    for (const char* bad : {"", "a/b", "a+b", "a#", "tab\there", "\xC3", "\xFF"}) {
        EXPECT_FALSE(host::check_sparkplug_id("--mqtt-node", bad, error)) << bad;
    }
    EXPECT_EQ(host::default_node_id("/x/libcontrol_module.so", "4D45545231"),
              "control_module-4D45545231");
    EXPECT_EQ(host::default_node_id("/x/my+mod#1.so", "AB"), "my_mod_1-AB");
}

class AuthFile : public ::testing::Test {
  protected:
    std::string path = ::testing::TempDir() + "mqtt_auth_" + std::to_string(getpid());
    void TearDown() override { unlink(path.c_str()); }
    bool read(const std::string& text, mode_t mode, host::MqttSettings& s, std::string& error) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return host::read_mqtt_auth(path, s, error);
    }
};

TEST_F(AuthFile, UserAndPasswordFromAFileOnlyItsOwnerReads) {
    host::MqttSettings s;
    std::string error;
    ASSERT_TRUE(read("# broker\n\nuser = plant\npassword=  with spaces=\n", 0600, s, error))
        << error;
    EXPECT_EQ(s.user, "plant");
    EXPECT_EQ(s.password, "  with spaces=");
    struct Case {
        std::string text;
        mode_t mode;
        const char* message;
    };
    const Case refused[] = {
        {"user=plant\npassword=pw-one\n", 0640, "can be read by others (mode 640)"},
        {"password=pw-one\n", 0600, "names no user"},
        {"user=plant\npw-one\n", 0600, "line 2: expected user=NAME or password=SECRET"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        host::MqttSettings t;
        EXPECT_FALSE(read(c.text, c.mode, t, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find("pw-one"), std::string::npos) << error;
    }
}

}  // namespace
