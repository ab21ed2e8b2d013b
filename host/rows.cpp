// rows.cpp - reading the row list file (row, path, iec_type, type_code, retained).
#include "rows.h"

#include <charconv>
#include <fstream>

#include "control_module.h"

namespace host {

namespace {

// Value sizes in bytes, indexed by type code modulo 20.
constexpr uint8_t kBaseSizes[20] = CM_BASE_TYPE_SIZES;

// The fields are views into the caller's line and die when it changes. Empty fields are kept, so
// "a\t\tb" gives three and an empty line gives one.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// Accepts only a whole decimal number that fits 32 bits: from_chars takes no sign or leading
// space, and the end check rejects "12x".
bool parse_u32(std::string_view text, uint32_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// The pointer refers into rows, so it holds only while that vector is neither changed nor
// destroyed.
const Row* RowList::find(std::string_view path) const {
    for (const Row& row : rows) {
        if (row.path == path) {
            return &row;
        }
    }
    return nullptr;
}

const Row* RowList::lookup(std::string_view path, std::string& error) const {
    const Row* row = find(path);
    if (row == nullptr) {
        error = "unknown variable '" + std::string(path) + "' (metronome vars lists them)";
    }
    return row;
}

std::string rows_path_for(const std::string& module_path) {
    return module_path + ".rows.tsv";
}

// Rows gather in a local list that replaces the caller's only at the end, so a failure leaves list
// as it was.
bool read_rows(const std::string& path, RowList& list, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the row list " + path;
        return false;
    }
    std::string line;
    // rfind at position 0 is a prefix test, so a trailing '\r' or further header columns pass.
    if (!std::getline(in, line) || line.rfind("row\tpath\tiec_type\ttype_code\tretained", 0) != 0) {
        error = "row list " + path + " has no header line 'row path iec_type type_code retained'";
        return false;
    }
    RowList result;
    for (unsigned line_no = 2; std::getline(in, line); ++line_no) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        std::vector<std::string_view> f = split_tabs(line);
        Row row;
        uint32_t retained = 0;
        if (f.size() != 5 || !parse_u32(f[0], row.index) || f[1].empty() ||
            !parse_u32(f[3], row.code) || !parse_u32(f[4], retained) || retained > 1) {
            error = path + ":" + std::to_string(line_no) + ": malformed row: " + line;
            return false;
        }
        // Keeps each row's index equal to its position in the list; gaps, duplicates and reordered
        // rows are refused.
        if (row.index != result.rows.size()) {
            error = path + ":" + std::to_string(line_no) + ": expected row " +
                    std::to_string(result.rows.size()) + ", found " + std::string(f[0]);
            return false;
        }
        row.path = f[1];
        row.iec_type = f[2];
        row.retained = retained == 1;
        result.rows.push_back(std::move(row));
    }
    list = std::move(result);
    return true;
}

uint32_t base_code(uint32_t code) {
    return code % 20;
}

// Codes repeat their base type every 20, so 27 reads the same entry as 7 if it is below
// TYPE_CODE_NONE. Codes from there up have size 0.
uint32_t type_size(uint32_t code) {
    return code < TYPE_CODE_NONE ? kBaseSizes[code % 20] : 0;
}

}  // namespace host
