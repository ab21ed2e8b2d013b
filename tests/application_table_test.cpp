// application_table_test.cpp - the debug variable table of the carried application: every row
// designates the cell its path names with the code of that cell's type, the retained column
// matches the flags after initialisation, and the row list installed beside the module agrees.
//
// White-box: reads dbgvardsc and RES0__INSTANCE0 of the testable module; the row list's path
// comes from the build (METRONOME_ROWS_FILE).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_seam.h"
#include "control_module.h"
#include "wave_program.h"

namespace {

struct Row {
    std::string path;
    std::string iec_type;
    uint32_t code;
    int retained;
    void* cell;
    std::string cell_expr;  // the cell as written in the row
    size_t value_size;
    uint8_t* flags;
};

// The rows as debug_rows.def writes them, each with the address and value size of its cell.
std::vector<Row> def_rows() {
    return {
#define DBG_ROW(path, iec_type, code, retained, cell) \
    {path, #iec_type, code, retained, &(cell), #cell, sizeof((cell).value), &(cell).flags},
#include "debug_rows.def"
#undef DBG_ROW
    };
}

uint32_t code_of(const std::string& iec_type) {
    if (iec_type == "BOOL")
        return CM_TYPE_BOOL;
    if (iec_type == "TIME")
        return CM_TYPE_TIME;
    if (iec_type == "SINT")
        return CM_TYPE_SINT;
    return TYPE_CODE_NONE;
}

// Flags survive init by design, so each case starts from the zero-filled instance of a fresh
// module.
class DebugTable : public ::testing::Test {
  protected:
    void SetUp() override { std::memset(&RES0__INSTANCE0, 0, sizeof RES0__INSTANCE0); }
};

TEST_F(DebugTable, EachRowDesignatesTheCellItsPathNames) {
    const std::vector<Row> rows = def_rows();
    ASSERT_EQ(rows.size(), app::kRowCount);
    const char* previous = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(r.cell_expr, "RES0__INSTANCE0." + r.path) << "row " << i;
        EXPECT_EQ(dbgvardsc[i].ptr, r.cell) << "row " << i << " (" << r.path << ")";
        EXPECT_EQ(dbgvardsc[i].type, r.code) << "row " << i << " (" << r.path << ")";
        EXPECT_EQ(r.code, code_of(r.iec_type)) << "row " << i << ": code of " << r.iec_type;
        EXPECT_EQ(r.value_size, cm_type_size(r.code))
            << "row " << i << ": the cell's value size does not fit code " << r.code;
        const char* here = static_cast<const char*>(r.cell);
        EXPECT_TRUE(previous == nullptr || here > previous)
            << "row " << i << " (" << r.path << ") is out of record order";
        previous = here;
    }
    const char* base = reinterpret_cast<const char*>(&RES0__INSTANCE0);
    EXPECT_EQ(rows.front().cell, base) << "the first row is not the first cell";
    EXPECT_EQ(static_cast<const char*>(rows.back().cell) + sizeof(BOOL_CELL),
              base + sizeof(MAINPROGRAM))
        << "the last row is not the last cell";
}

TEST_F(DebugTable, RetainedColumnMatchesFlagsAfterInit) {
    config_init__();
    uint32_t retained_bytes = 0;
    for (const Row& r : def_rows()) {
        EXPECT_EQ((*r.flags & CELL_RETAIN) != 0, r.retained == 1) << r.path;
        EXPECT_EQ(*r.flags & ~CELL_RETAIN, 0) << r.path << ": init set another flag";
        if (r.retained) {
            retained_bytes += cm_type_size(r.code);
        }
    }
    EXPECT_EQ(retained_bytes, 2u) << "the retained data is the two edge memories";
}

TEST_F(DebugTable, InitWithRetainMarksEveryRowAndNeverClearsFlags) {
    MAINPROGRAM_init__(&RES0__INSTANCE0, 1);
    for (const Row& r : def_rows()) {
        EXPECT_EQ(*r.flags, CELL_RETAIN) << r.path << " after init with retain TRUE";
        *r.flags = CELL_DEBUG | CELL_FORCE;
    }
    RES0__INSTANCE0.GEN.ON_TIME.value = {9, 0};
    RES0__INSTANCE0.BUTTON.value = 1;
    config_init__();
    for (const Row& r : def_rows()) {
        const uint8_t expected = CELL_DEBUG | CELL_FORCE | (r.retained ? CELL_RETAIN : 0);
        EXPECT_EQ(*r.flags, expected) << r.path << ": init cleared a flag bit";
    }
    EXPECT_EQ(RES0__INSTANCE0.GEN.ON_TIME.value.tv_sec, 4) << "forced cell not re-initialised";
    EXPECT_EQ(RES0__INSTANCE0.BUTTON.value, 0) << "forced cell not re-initialised";
}

TEST_F(DebugTable, InstalledRowListMatchesTheTable) {
    std::ifstream in(METRONOME_ROWS_FILE);
    ASSERT_TRUE(in) << "cannot open " << METRONOME_ROWS_FILE;
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "row\tpath\tiec_type\ttype_code\tretained");
    const std::vector<Row> rows = def_rows();
    size_t n = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(n, rows.size()) << "extra line in the row list: " << line;
        const Row& r = rows[n];
        std::ostringstream want;
        want << n << '\t' << r.path << '\t' << r.iec_type << '\t' << dbgvardsc[n].type << '\t'
             << r.retained;
        EXPECT_EQ(line, want.str()) << "row " << n;
        ++n;
    }
    EXPECT_EQ(n, app::kRowCount) << "the row list has a different number of rows";
}

}  // namespace
