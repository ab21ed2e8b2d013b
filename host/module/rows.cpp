// rows.cpp - reading the row list file (row, path, iec_type, type_code, retained), and finding
// rows by the names and patterns users type.
//
// The file is the build's, written beside each module from the application's debug_rows.def;
// a line that does not parse, a row out of order or a duplicate name refuses the whole file,
// since a shifted row number would register the wrong variable with the module.
#include "module/rows.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "control_module.h"
#include "state/file_read.h"

namespace host {

namespace {

// The row list's fields are tab-separated: paths never hold a tab.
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

// IEC names are case-insensitive: GEN.ON_TIME and gen.on_time are one variable.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Edits (insert, delete, replace, case ignored) that turn one name into the other.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            bool same = same_name(a.substr(i - 1, 1), b.substr(j - 1, 1));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Decimal digits only, the whole field.
bool parse_u32(std::string_view text, uint32_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

const Row* RowList::find(std::string_view path) const {
    for (const Row& row : rows) {
        if (same_name(row.path, path)) {
            return &row;
        }
    }
    return nullptr;
}

const Row* RowList::lookup(std::string_view path, std::string& error) const {
    const Row* row = find(path);
    if (row != nullptr) {
        return row;
    }
    // The closest path within a few edits, or the one whose last part is the name.
    const Row* near = nullptr;
    size_t best = std::max<size_t>(2, path.size() / 4) + 1;
    for (const Row& r : rows) {
        size_t d = edit_distance(path, r.path);
        size_t dot = r.path.rfind('.');
        if (dot != std::string::npos && same_name(std::string_view(r.path).substr(dot + 1), path)) {
            d = 1;
        }
        if (d < best) {
            best = d;
            near = &r;
        }
    }
    error = "unknown variable '" + std::string(path) + "'" +
            (near ? " (did you mean " + near->path + "? metronome vars lists them)"
                  : " (metronome vars lists them)");
    return nullptr;
}

bool RowList::select(const std::vector<std::string>& names, std::vector<const Row*>& out,
                     std::string& error) const {
    std::vector<const Row*> chosen;
    auto add = [&](const Row& row) {
        if (std::find(chosen.begin(), chosen.end(), &row) == chosen.end()) {
            chosen.push_back(&row);
        }
    };
    for (const std::string& given : names) {
        std::string_view name = trim(given);
        if (name.empty()) {
            error = "an empty name in a list of variables";
            return false;
        }
        if (same_name(name, "all")) {
            for (const Row& row : rows) {
                add(row);
            }
            continue;
        }
        if (name.find_first_of("*?[") == std::string_view::npos) {
            const Row* row = lookup(name, error);
            if (row == nullptr) {
                return false;
            }
            add(*row);
            continue;
        }
        std::string pattern(name);
        size_t matched = 0;
        for (const Row& row : rows) {
            if (fnmatch(pattern.c_str(), row.path.c_str(), FNM_CASEFOLD) == 0) {
                add(row);
                ++matched;
            }
        }
        if (matched == 0) {
            error = "no variable matches '" + pattern + "' (metronome vars lists them)";
            return false;
        }
    }
    out = std::move(chosen);
    return true;
}

std::string_view trim(std::string_view text) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string_view::npos) {
        return {};
    }
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string rows_path_for(const std::string& module_path) {
    return module_path + ".rows.tsv";
}

bool read_rows(const std::string& path, RowList& list, std::string& error) {
    Bytes bytes;
    std::string why;
    ReadFailure failure = ReadFailure::None;
    if (!read_bounded(path, kMaxInputFile, bytes, why, &failure)) {
        if (failure == ReadFailure::Missing) {
            error = "cannot read the row list " + path +
                    ": the build writes it beside each module from the application's "
                    "debug_rows.def; copy it along with the module";
        } else {
            error = "cannot read the row list: " + why;
        }
        return false;
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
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

// Codes 0-59 are the 20 base types in three variants (plain, reference, output reference:
// variant * 20 + base), so the base type is the code modulo 20.
uint32_t base_code(uint32_t code) {
    return code % 20;
}

}  // namespace host
