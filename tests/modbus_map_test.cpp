// modbus_map_test.cpp - which variable a Modbus address reaches, and its value as registers.
//
// A client reads values as registers and writes registers back; the encodings must agree with
// the module's bytes both ways, in both word orders, and a written value that does not fit its
// type must be refused rather than truncated. The default map must keep addresses when rows
// are added after them, and a map file must be refused with its line when it cannot be served.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control_module.h"
#include "python_test_support.h"
#include "reference_checks.h"
#include "modbus/modbus_map.h"
#include "module/rows.h"
#include "module/values.h"

namespace {

using host::Bytes;
using host::ModbusEntry;
using host::ModbusMap;
using host::ModbusTable;
using host::Row;
using host::RowList;
using host::WordOrder;

// IEC type names and their base type codes.
struct Type {
    // Goes into Row::iec_type, while the code goes into Row::code; the two are paired by hand
    // below, so a new constant needs both to agree.
    const char* name;
    uint32_t code;
};
// The codes are not contiguous (8 is followed by 10, 10 by 15), so a type added here needs its own
// code and not the next free number.
constexpr Type kReal{"REAL", 0}, kLreal{"LREAL", 1}, kSint{"SINT", 2}, kInt{"INT", 3},
    kDint{"DINT", 4}, kLint{"LINT", 5}, kUsint{"USINT", 6}, kUint{"UINT", 7}, kUdint{"UDINT", 8},
    kTime{"TIME", 10}, kBool{"BOOL", 15}, kString{"STRING", 16};

// Sets only these four fields and leaves the rest of Row at its defaults. The default index and
// path are enough for the encoding tests, which look at the type alone; the map tests pass both,
// because they look rows up by them.
Row row_of(Type t, uint32_t index = 0, std::string path = "V") {
    Row r;
    r.index = index;
    r.path = std::move(path);
    r.iec_type = t.name;
    r.code = t.code;
    return r;
}

using reference::bytes_of;

// For a negative time both parts carry the sign: minus 1.5 seconds is passed as -1 and -500000000.
Bytes time_of(int32_t sec, int32_t nsec) {
    return bytes_of(TimeValue{sec, nsec});
}

// Gives the whole string structure, unlike the short snapshot form, which ends after the last
// character.
Bytes string_value(const std::string& text) {
    return bytes_of(python_test::iec_string(text));
}

struct Encoding {
    const char* name;
    Type type;
    Bytes value;                   // the module's bytes, full size
    std::vector<uint16_t> big;     // registers, most significant first
    std::vector<uint16_t> little;  // registers, least significant first
    bool round_trip = true;        // false where the registers hold less than the value
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// the structure's bytes.
void PrintTo(const Encoding& c, std::ostream* os) {
    *os << c.name;
}

// The cases instantiated from this fixture run under the name Types/RegisterEncoding, so the plain
// TEST further down can share the name without mixing fixtures in one suite.
class RegisterEncoding : public ::testing::TestWithParam<Encoding> {};

// The value read as registers gives the expected registers in each word order, and those
// registers written back give the same bytes.
TEST_P(RegisterEncoding, ReadsAndWritesBackInBothWordOrders) {
    const Encoding& c = GetParam();
    Row row = row_of(c.type);
    // An assertion that ends the case, since the expected vectors also size the buffer handed to
    // the encoder below.
    ASSERT_EQ(host::register_count(row), c.big.size());
    for (WordOrder order : {WordOrder::Big, WordOrder::Little}) {
        const std::vector<uint16_t>& want = order == WordOrder::Big ? c.big : c.little;
        // Prefilled with a pattern so that a register the encoder leaves unwritten shows up as
        // 0xAAAA and does not pass as an expected zero.
        std::vector<uint16_t> regs(want.size(), 0xAAAA);
        host::encode_registers(row, order, c.value, regs);
        EXPECT_EQ(regs, want) << "word order " << host::word_order_name(order);
        // Truncated and saturated times cannot give their original bytes back, so those cases
        // check the encoding only.
        if (c.round_trip) {
            // Starts empty, so the decoder has to produce the full size of the value as well as
            // its content.
            Bytes back;
            ASSERT_TRUE(host::decode_registers(row, order, want, back))
                << "word order " << host::word_order_name(order);
            EXPECT_EQ(back, c.value) << "word order " << host::word_order_name(order);
        }
    }
}

// TIME travels as signed 32-bit milliseconds: 4 s and 100000000 ns are 4100 ms, 0x00001004, and
// -1.5 s is -1500 ms, 0xFFFFFA24. Nanoseconds below a millisecond are dropped, so 250999999 ns
// reads as 250, 0x00FA. 3000000 s would be 3000000000 ms, beyond 2147483647, and reads as
// 0x7FFFFFFF; the negative counterpart stops at 0x80000000. One-register types look the same in
// both word orders.
INSTANTIATE_TEST_SUITE_P(
    Types, RegisterEncoding,
    ::testing::Values(
        Encoding{"sint_negative_sign_extended", kSint, bytes_of<int8_t>(-2), {0xFFFE}, {0xFFFE}},
        Encoding{"int_negative", kInt, bytes_of<int16_t>(-2), {0xFFFE}, {0xFFFE}},
        Encoding{"usint_high_bit", kUsint, bytes_of<uint8_t>(200), {0x00C8}, {0x00C8}},
        Encoding{"uint", kUint, bytes_of<uint16_t>(0xBEEF), {0xBEEF}, {0xBEEF}},
        Encoding{"dint", kDint, bytes_of<int32_t>(0x12345678), {0x1234, 0x5678}, {0x5678, 0x1234}},
        Encoding{
            "dint_minus_one", kDint, bytes_of<int32_t>(-1), {0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF}},
        Encoding{
            "udint", kUdint, bytes_of<uint32_t>(0x89ABCDEF), {0x89AB, 0xCDEF}, {0xCDEF, 0x89AB}},
        Encoding{"lint",
                 kLint,
                 bytes_of<int64_t>(0x0102030405060708),
                 {0x0102, 0x0304, 0x0506, 0x0708},
                 {0x0708, 0x0506, 0x0304, 0x0102}},
        Encoding{"real", kReal, bytes_of<float>(1.5f), {0x3FC0, 0x0000}, {0x0000, 0x3FC0}},
        Encoding{"lreal", kLreal, bytes_of<double>(-2.0), {0xC000, 0, 0, 0}, {0, 0, 0, 0xC000}},
        Encoding{"time_ms", kTime, time_of(4, 100000000), {0x0000, 0x1004}, {0x1004, 0x0000}},
        Encoding{
            "time_negative", kTime, time_of(-1, -500000000), {0xFFFF, 0xFA24}, {0xFA24, 0xFFFF}},
        Encoding{"time_below_ms_truncated",
                 kTime,
                 time_of(0, 250999999),
                 {0x0000, 0x00FA},
                 {0x00FA, 0x0000},
                 false},
        Encoding{"time_beyond_int32_ms_saturated",
                 kTime,
                 time_of(3000000, 0),
                 {0x7FFF, 0xFFFF},
                 {0xFFFF, 0x7FFF},
                 false},
        Encoding{"time_below_int32_ms_saturated",
                 kTime,
                 time_of(-3000000, 0),
                 {0x8000, 0x0000},
                 {0x0000, 0x8000},
                 false},
        Encoding{"bool_as_register", kBool, Bytes{1}, {1}, {1}},
        Encoding{"string_length_byte_first", kString, string_value("ABC"),
                 [] {
                     // The length byte and 126 characters make 127 bytes, which need 64 registers
                     // of two bytes each; those past the text are expected to be zero.
                     std::vector<uint16_t> r(64, 0);
                     r[0] = 0x0341;  // length 3, 'A'
                     r[1] = 0x4243;  // 'B', 'C'
                     return r;
                 }(),
                 [] {
                     // Identical to the big-endian list on purpose: word order applies to
                     // multi-register numbers, while a string's registers stay in reading order.
                     std::vector<uint16_t> r(64, 0);
                     r[0] = 0x0341;
                     r[1] = 0x4243;
                     return r;
                 }()}));

// A snapshot carries a STRING as its length byte and that many characters only.
TEST(RegisterEncoding, ShortStringEntryIsPaddedWithZeros) {
    Row row = row_of(kString);
    // Three bytes against 128 bytes of registers: the encoder has to stop at the end of the entry
    // and not read on for a full-size string.
    Bytes entry{2, 'h', 'i'};
    std::vector<uint16_t> regs(64, 0xAAAA);
    host::encode_registers(row, WordOrder::Big, entry, regs);
    EXPECT_EQ(regs[0], 0x0268);
    // 'i' is 0x69 and takes the high byte; the low byte has no character left and is padded with
    // zero.
    EXPECT_EQ(regs[1], 0x6900);
    for (size_t i = 2; i < regs.size(); ++i) {
        // Stops at the first bad register, so one missing padding loop does not report 62
        // failures.
        ASSERT_EQ(regs[i], 0) << "register " << i;
    }
}

struct Refused {
    const char* name;
    Type type;
    std::vector<uint16_t> regs;
};

void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.name;
}

class RegisterRange : public ::testing::TestWithParam<Refused> {};

// A written value outside the type is refused, not truncated into the cell.
TEST_P(RegisterRange, ValueOutsideTheTypeIsRefused) {
    const Refused& c = GetParam();
    // Holds a byte beforehand, but only the returned refusal is checked; this test does not pin
    // what the vector contains afterwards.
    Bytes value{0x5A};
    EXPECT_FALSE(host::decode_registers(row_of(c.type), WordOrder::Big, c.regs, value));
}

// Each value lies just past an edge: as signed 16-bit numbers 0x0080 is 128 and 0xFF7F is -129,
// while SINT ends at 127 and -128. The last case differs: its value is fine, but a DINT needs two
// registers and gets one.
INSTANTIATE_TEST_SUITE_P(Types, RegisterRange,
                         ::testing::Values(Refused{"sint_128", kSint, {0x0080}},
                                           Refused{"sint_minus_129", kSint, {0xFF7F}},
                                           Refused{"usint_256", kUsint, {0x0100}},
                                           Refused{"bool_2", kBool, {2}},
                                           Refused{"string_length_127", kString,
                                                   [] {
                                                       std::vector<uint16_t> r(64, 0);
                                                       // The high byte is the length: 0x7F is 127, one more
                                                       // than the 126 characters a STRING holds.
                                                       r[0] = 0x7F00;
                                                       return r;
                                                   }()},
                                           Refused{"dint_one_register_short", kDint, {0x0001}}));

// The edges of the small types go through.
TEST(RegisterRange, EdgesOfSmallTypesAreAccepted) {
    struct Edge {
        Type type;
        uint16_t reg;
        Bytes want;
    };
    // A negative SINT must arrive sign-extended, so -128 is 0xFF80 and not 0x0080, which the table
    // above refuses as 128. USINT is read unsigned, so its 255 is 0x00FF.
    for (const Edge& e :
         {Edge{kSint, 0xFF80, bytes_of<int8_t>(-128)}, Edge{kSint, 0x007F, bytes_of<int8_t>(127)},
          Edge{kUsint, 0x00FF, bytes_of<uint8_t>(255)},
          Edge{kInt, 0x8000, bytes_of<int16_t>(-32768)}}) {
        Bytes value;
        std::vector<uint16_t> regs{e.reg};
        ASSERT_TRUE(host::decode_registers(row_of(e.type), WordOrder::Big, regs, value))
            << e.type.name << " " << e.reg;
        EXPECT_EQ(value, e.want) << e.type.name << " " << e.reg;
    }
}

// Each row's index is the list's size before it is added, so index and position agree. Map entries
// point at these rows, so the returned list has to outlive any map built from it.
RowList rows_from(const std::vector<std::pair<std::string, Type>>& list) {
    RowList rows;
    for (const auto& [path, type] : list) {
        rows.rows.push_back(row_of(type, static_cast<uint32_t>(rows.rows.size()), path));
    }
    return rows;
}

// Flattens a map into coils first, then holding registers, each in stored order. Paths are copied
// out of the rows, so results from different row lists compare by value and stay valid after the
// map is gone.
std::vector<std::tuple<std::string, ModbusTable, uint32_t, uint32_t>> entries_of(
    const ModbusMap& map) {
    std::vector<std::tuple<std::string, ModbusTable, uint32_t, uint32_t>> out;
    for (const auto* t : {&map.coils, &map.holding}) {
        for (const ModbusEntry& e : *t) {
            out.emplace_back(e.row->path, e.table, e.address, e.count);
        }
    }
    return out;
}

// Coils, registers of widths 1, 2 and 4 and a STRING are interleaved, so numbering by row index
// would give wrong addresses. NAME sits at index 2, which the default map test relies on.
const std::vector<std::pair<std::string, Type>> kRowTypes = {
    {"RUN", kBool},  {"COUNT", kUint}, {"NAME", kString}, {"TOTAL", kDint},
    {"LAMP", kBool}, {"DELAY", kTime}, {"GAIN", kLreal},  {"STEP", kSint}};

// BOOL rows are coils, the numeric rows registers, each after the one before it in row order;
// STRING rows stay out.
TEST(DefaultModbusMap, CoilsAndRegistersInRowOrder) {
    RowList rows = rows_from(kRowTypes);
    ModbusMap map = host::default_modbus_map(rows);
    using E = std::tuple<std::string, ModbusTable, uint32_t, uint32_t>;
    // Each address is the previous address plus the previous count: COUNT takes 0, TOTAL 1-2,
    // DELAY 3-4, GAIN 5-8 and STEP 9. Coils count separately from 0.
    std::vector<E> want = {
        {"RUN", ModbusTable::Coil, 0, 1},      {"LAMP", ModbusTable::Coil, 1, 1},
        {"COUNT", ModbusTable::Holding, 0, 1}, {"TOTAL", ModbusTable::Holding, 1, 2},
        {"DELAY", ModbusTable::Holding, 3, 2}, {"GAIN", ModbusTable::Holding, 5, 4},
        {"STEP", ModbusTable::Holding, 9, 1}};
    EXPECT_EQ(entries_of(map), want);
    EXPECT_EQ(map.of_row(2), nullptr) << "a STRING row is served by default";
    // The extent is one past the last register in use: STEP at 9 plus its one register.
    EXPECT_EQ(map.extent(ModbusTable::Holding), 10u);
}

// A module that gains rows at the end keeps every address it had.
TEST(DefaultModbusMap, RowsAddedAfterKeepTheirAddresses) {
    RowList before = rows_from(kRowTypes);
    auto grown = kRowTypes;
    // Both tables grow, as FLAG is a coil and the other two are registers.
    grown.insert(grown.end(), {{"EXTRA", kDint}, {"FLAG", kBool}, {"MORE", kInt}});
    RowList after = rows_from(grown);
    auto old_entries = entries_of(host::default_modbus_map(before));
    auto new_entries = entries_of(host::default_modbus_map(after));
    for (const auto& e : old_entries) {
        // The whole tuple is searched for, so a changed table or register count fails as well as a
        // changed address.
        EXPECT_NE(std::find(new_entries.begin(), new_entries.end(), e), new_entries.end())
            << std::get<0>(e) << " moved when rows were added after it";
    }
    // None of the three added rows is a STRING, so each yields one entry.
    EXPECT_EQ(new_entries.size(), old_entries.size() + 3);
}

// Lookups inside a value of several registers find it; gaps find nothing.
TEST(DefaultModbusMap, AddressesInsideAValueFindIt) {
    RowList rows = rows_from(kRowTypes);
    ModbusMap map;
    std::string error;
    // TOTAL covers 10-11 and GAIN 20-23, leaving unused addresses before, between and after them.
    ASSERT_TRUE(
        host::parse_modbus_map("TOTAL,holding,10\nGAIN,holding,20\n", "m.csv", rows, map, error))
        << error;
    struct Probe {
        uint32_t address;
        const char* path;  // null: nothing there
    };
    for (const Probe& p : {Probe{9, nullptr}, Probe{10, "TOTAL"}, Probe{11, "TOTAL"},
                           Probe{12, nullptr}, Probe{19, nullptr}, Probe{20, "GAIN"},
                           Probe{23, "GAIN"}, Probe{24, nullptr}, Probe{65535, nullptr}}) {
        const ModbusEntry* e = map.at(ModbusTable::Holding, p.address);
        if (p.path == nullptr) {
            // The message is evaluated only when the check fails, that is when e is not null, so
            // reading its row here is sound.
            EXPECT_EQ(e, nullptr) << "address " << p.address << " found " << e->row->path;
        } else {
            ASSERT_NE(e, nullptr) << "address " << p.address;
            EXPECT_EQ(e->row->path, p.path) << "address " << p.address;
        }
    }
    // Address 10 is in use, but only among the holding registers.
    EXPECT_EQ(map.at(ModbusTable::Coil, 10), nullptr);
}

struct MapFile {
    const char* name;
    const char* text;
    const char* error;  // a part of the message; null: accepted
};

void PrintTo(const MapFile& c, std::ostream* os) {
    *os << c.name;
}

class ModbusMapFile : public ::testing::TestWithParam<MapFile> {};

TEST_P(ModbusMapFile, AcceptedOrRefusedWithItsLine) {
    const MapFile& c = GetParam();
    RowList rows = rows_from(kRowTypes);
    ModbusMap map;
    map.coils.push_back({&rows.rows[0], ModbusTable::Coil, 7, 1});  // must survive a refusal
    std::string error;
    bool ok = host::parse_modbus_map(c.text, "plant.csv", rows, map, error);
    if (c.error == nullptr) {
        EXPECT_TRUE(ok) << error;
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << "message: " << error;
    // Ends the test on a wrong size, as the next line indexes the first coil.
    ASSERT_EQ(map.coils.size(), 1u) << "a refused file changed the map";
    EXPECT_EQ(map.coils[0].address, 7u);
}

// The accepted file also shows that spaces, a carriage return and upper-case table names are
// tolerated, and that a STRING can be mapped when named explicitly. Overlap counts whole values:
// TOTAL at 0 fills 0-1, so COUNT at 1 clashes, and GAIN at 2 reaches up to 5. TOTAL at 65535 is
// refused because its second register would be 65536.
INSTANTIATE_TEST_SUITE_P(
    Files, ModbusMapFile,
    ::testing::Values(
        MapFile{"header_comments_blanks",
                "path,table,address\n# plant\n\nRUN, coil, 3\r\n"
                "NAME,holding,100\nTOTAL,HOLDING,0\n",
                nullptr},
        MapFile{"unknown_variable", "RUN,coil,0\nNOPE,coil,1\n", "plant.csv:2: unknown variable"},
        MapFile{"number_as_coil", "COUNT,coil,0\n", "plant.csv:1: COUNT is UINT: only BOOL"},
        MapFile{"string_as_coil", "NAME,coil,0\n", "only BOOL"},
        MapFile{"overlap_inside", "TOTAL,holding,0\nCOUNT,holding,1\n",
                "plant.csv:2: COUNT at holding 1-1 overlaps TOTAL at 0-1"},
        MapFile{"overlap_reaching_into", "COUNT,holding,5\nGAIN,holding,2\n",
                "plant.csv:2: GAIN at holding 2-5 overlaps COUNT at 5-5"},
        MapFile{"mapped_twice", "RUN,coil,0\nRUN,coil,1\n", "plant.csv:2: RUN is mapped twice"},
        MapFile{"beyond_address_space", "TOTAL,holding,65535\n", "beyond 65535"},
        MapFile{"address_too_big", "RUN,coil,65536\n", "not a number from 0 to 65535"},
        MapFile{"address_not_a_number", "RUN,coil,1x\n", "not a number"},
        MapFile{"bad_table", "RUN,input,0\n", "table 'input' is neither coil nor holding"},
        MapFile{"two_fields", "RUN,coil\n", "expected path,table,address"}));

// Same address in both tables is no clash: coils and registers are apart.
TEST(ModbusMapFile, TablesAreSeparateAddressSpaces) {
    RowList rows = rows_from(kRowTypes);
    ModbusMap map;
    std::string error;
    // LAMP is a BOOL placed among the registers, which is allowed, whereas a number in the coil
    // table is refused.
    ASSERT_TRUE(host::parse_modbus_map("RUN,coil,0\nCOUNT,holding,0\nLAMP,holding,1\n", "m.csv",
                                       rows, map, error))
        << error;
    EXPECT_EQ(map.at(ModbusTable::Coil, 0)->row->path, "RUN");
    EXPECT_EQ(map.at(ModbusTable::Holding, 0)->row->path, "COUNT");
    EXPECT_EQ(map.at(ModbusTable::Holding, 1)->row->path, "LAMP");
    EXPECT_EQ(map.rows().size(), 3u);
}

TEST(ModbusWordOrder, NamesAndRefusals) {
    // Each accepted name differs from the value held before it, so a parser that returned true
    // without storing the order would fail.
    WordOrder o = WordOrder::Big;
    std::string error;
    EXPECT_TRUE(host::parse_word_order("little", o, error));
    EXPECT_EQ(o, WordOrder::Little);
    EXPECT_TRUE(host::parse_word_order("BIG", o, error));
    EXPECT_EQ(o, WordOrder::Big);
    EXPECT_FALSE(host::parse_word_order("cdab", o, error));
    EXPECT_NE(error.find("'cdab'"), std::string::npos) << error;
}

}  // namespace
