// csv_log.cpp - the comma-separated recording behind `metronome run --csv`.
#include "csv_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "values.h"

namespace host {

namespace {

// Records snapshots as comma-separated text: open() creates the file and writes the header,
// sample() appends one line per snapshot, and close() reports whether the writing succeeded. The
// columns given to open() fix the field order of every later line, and their rows must stay alive
// while samples are taken. A null file_ means nothing is being recorded, and the other methods
// then do nothing.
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

std::string csv_field(const Row& row, const Bytes& value) {
    int64_t n = 0;
    switch (kind_of(row)) {
        case Kind::Time:
            return value_as_integer(row, value, n) ? format_seconds(n) : "";
        case Kind::String: {
            if (value.empty()) {
                return "";
            }
            // The first byte holds the length and the text follows it. The cap keeps a length
            // larger than the data from reading past the end: a length byte of 10 in a 4-byte
            // value yields 3 characters.
            size_t len = std::min<size_t>(value[0], value.size() - 1);
            return quoted(std::string_view(reinterpret_cast<const char*>(value.data()) + 1, len));
        }
        default:
            return quoted(format_value(row, value));
    }
}

// A write error found here is dropped, so a caller that wants to know must call close() itself
// first.
CsvLog::~CsvLog() {
    std::string ignored;
    close(ignored);
}

bool CsvLog::open(const std::string& path, const std::vector<const Row*>& columns,
                  std::string& error) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        error = fmt::format("cannot create {}", path);
        return false;
    }
    path_ = path;
    columns_ = columns;
    std::string header = "t,tick";
    for (const Row* row : columns_) {
        header += "," + quoted(row->path);
    }
    fmt::print(file_, "{}\n", header);
    return true;
}

void CsvLog::sample(double t, const Snapshot& s) {
    if (file_ == nullptr) {
        return;
    }
    std::string line = fmt::format("{:.3f},{}", t, s.tick);
    for (const Row* row : columns_) {
        const Bytes* value = s.value_of(*row);
        // The comma is written even when the snapshot lacks the row: an empty field keeps later
        // columns under their headers.
        line += ",";
        if (value != nullptr) {
            line += csv_field(*row, *value);
        }
    }
    fmt::print(file_, "{}\n", line);
}

void CsvLog::flush_if_due() {
    auto now = std::chrono::steady_clock::now();
    if (file_ != nullptr && now - last_flush_ >= kFlushInterval) {
        std::fflush(file_);
        last_flush_ = now;
    }
}

bool CsvLog::close(std::string& error) {
    if (file_ == nullptr) {
        return true;
    }
    bool ok = std::ferror(file_) == 0;
    // fclose() writes out what is still buffered, so its result counts too. It stands left of &&
    // so that the file is closed even after an earlier error.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) {
        error = fmt::format("cannot write {}", path_);
    }
    return ok;
}

}  // namespace host
