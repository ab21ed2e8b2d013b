// csv_log.cpp - the comma-separated recording behind `metronome run --csv`.
//
// Fields are what other tools read as numbers where they can (BOOL 0/1, TIME in seconds with
// every digit kept) and text otherwise, quoted as RFC 4180 quotes; a row the snapshot does not
// hold leaves its field empty rather than repeating an old value.
#include "record/csv_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "module/values.h"

namespace host {

namespace {

// A field in double quotes, doubled inside, only when it holds a comma, a quote or a line end.
std::string quoted(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace

// A STRING's raw text (not the live view's escaped form: CSV quoting carries any byte).
std::string csv_field(const Row& row, const Bytes& value) {
    int64_t n = 0;
    switch (kind_of(row)) {
        case Kind::Time:
            return value_as_integer(row, value, n) ? format_seconds(n) : "";
        case Kind::String: {
            if (value.empty()) {
                return "";
            }
            size_t len = std::min<size_t>(value[0], value.size() - 1);
            return quoted(std::string_view(reinterpret_cast<const char*>(value.data()) + 1, len));
        }
        default:
            return quoted(format_value(row, value));
    }
}

bool CsvLog::open(const std::string& path, const std::vector<const Row*>& columns,
                  std::string& error) {
    if (!out_.create(path, error)) {
        return false;
    }
    columns_ = columns;
    std::string header = "t,tick";
    for (const Row* row : columns_) {
        header += ',' + quoted(row->path);
    }
    fmt::print(out_.get(), "{}\n", header);
    return true;
}

void CsvLog::sample(double t, const Snapshot& s) {
    if (!out_.is_open()) {
        return;
    }
    std::string line = fmt::format("{:.3f},{}", t, s.tick);
    for (const Row* row : columns_) {
        const Bytes* value = s.value_of(*row);
        line += ",";
        if (value != nullptr) {
            line += csv_field(*row, *value);
        }
    }
    fmt::print(out_.get(), "{}\n", line);
}

}  // namespace host
