// retain_file.cpp - the retain file decoder behind `metronome retain` and the state checks of
// `metronome run`.
#include "state/retain_file.h"

#include <fmt/format.h>
#include <zlib.h>

#include "control_module.h"

namespace host {

namespace {

// Decodes a retain file and judges whether it fits this module and program id. The layout is
// data_size and hash_size (4 bytes each, little-endian), the identity, the values packed in row
// order, then a 4-byte CRC. decode_retain() splits the file and checks only its own consistency;
// retained_rows() and retained_size() say what this module expects. check_retain_file() compares
// the two and writes the report, while retained_values() just extracts the bytes. le32() checks no
// bounds, so four bytes must exist at `pos`.
uint32_t le32(const Bytes& b, size_t pos) {
    return uint32_t{b[pos]} | uint32_t{b[pos + 1]} << 8 | uint32_t{b[pos + 2]} << 16 |
           uint32_t{b[pos + 3]} << 24;
}

// The standard reflected CRC-32 (polynomial 0xEDB88320), as the module computes it.
uint32_t crc32_of(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

const char* mark(bool ok) {
    return ok ? "ok" : "FAILED";
}

}  // namespace

RetainImage decode_retain(const Bytes& file) {
    RetainImage im;
    im.size = file.size();
    // Two size fields and the CRC take 12 bytes; the reads below, including file.size() - 4,
    // depend on at least that many.
    if (file.size() < 12) {
        return im;
    }
    im.has_header = true;
    im.data_size = le32(file, 0);
    im.hash_size = le32(file, 4);
    // Summed in 64 bits, since two large 32-bit sizes from a damaged header could otherwise wrap
    // round to a matching length.
    im.length_ok = uint64_t{12} + im.hash_size + im.data_size == file.size();
    // hash_size comes from the file and may point past its end, so the identity is cut off before
    // the CRC. In a 20-byte file with hash_size 32 it ends at min(40, 16) = 16, leaving 8 bytes.
    size_t identity_end = std::min<uint64_t>(uint64_t{8} + im.hash_size, file.size() - 4);
    im.identity.assign(file.begin() + 8, file.begin() + static_cast<long>(identity_end));
    im.stored_crc = le32(file, file.size() - 4);
    im.computed_crc = crc32_of(file.data(), file.size() - 4);
    im.residue = crc32_of(file.data(), file.size());
    // A CRC-32 run over data followed by its own little-endian CRC gives the same constant
    // whatever the data, so one comparison checks the whole file.
    im.crc_ok = im.residue == kRetainCrcResidue;
    // Taken from the header unclamped, so it can lie beyond the file; readers test each value's
    // range first.
    im.values_at = size_t{8} + im.hash_size;
    return im;
}

// The order of the row list matters, because value offsets are found by adding up the sizes of the
// rows before. The pointers refer into `rows`, which must outlive them.
std::vector<const Row*> retained_rows(const RowList& rows) {
    std::vector<const Row*> out;
    for (const Row& row : rows.rows) {
        if (row.retained && row.code < TYPE_CODE_NONE) {
            out.push_back(&row);
        }
    }
    return out;
}

uint32_t retained_size(const RowList& rows) {
    uint32_t total = 0;
    for (const Row* row : retained_rows(rows)) {
        total += cm_type_size(row->code);
    }
    return total;
}

// Gives one pair for each retained row, with empty bytes where the file does not hold the value.
// CRC, identity and lengths are not judged here.
std::vector<std::pair<const Row*, Bytes>> retained_values(const Bytes& file, const RowList& rows) {
    std::vector<std::pair<const Row*, Bytes>> out;
    RetainImage im = decode_retain(file);
    size_t pos = im.values_at;
    for (const Row* row : retained_rows(rows)) {
        uint32_t size = cm_type_size(row->code);
        Bytes value;
        // The extra 4 keeps the CRC from being read as a value. With values_at 40 and a 52-byte
        // file, two 4-byte rows fit (44 + 4 + 4 = 52) and a third row stays empty.
        if (im.has_header && pos + size + 4 <= file.size()) {
            value.assign(file.begin() + static_cast<long>(pos),
                         file.begin() + static_cast<long>(pos + size));
        }
        out.emplace_back(row, std::move(value));
        pos += size;
    }
    return out;
}

uint64_t largest_retain_file(const RowList& rows) {
    return 12 + kMaxPlcIdBytes + uint64_t{retained_size(rows)};
}

bool read_retain_file(const std::string& path, const RowList& rows, Bytes& bytes,
                      std::string& error, ReadFailure* failure) {
    const uint64_t limit = largest_retain_file(rows);
    // A local reason is needed even when the caller passes no `failure`, since the TooLong message
    // below depends on it.
    ReadFailure why = ReadFailure::None;
    bool ok = read_bounded(path, limit, bytes, error, &why);
    if (failure != nullptr) {
        *failure = why;
    }
    if (ok) {
        return true;
    }
    if (why == ReadFailure::TooLong) {
        error = fmt::format("{} is longer than any retain file of this module ({} bytes at most)",
                            path, limit);
    }
    return false;
}

RetainVerdict check_retain_file(const std::string& path, const RowList& rows, const Bytes& id) {
    RetainVerdict v;
    Bytes file;
    std::string error;
    if (!read_retain_file(path, rows, file, error)) {
        v.report = error;
        return v;
    }
    v.readable = true;
    std::vector<const Row*> retained = retained_rows(rows);
    uint32_t expected_data = retained_size(rows);
    RetainImage im = decode_retain(file);

    // `r` refers to the report inside `v`, so the early return below still carries the text
    // written so far.
    std::string& r = v.report;
    r += fmt::format("retain file {}: {} bytes\n", path, file.size());
    if (!im.has_header) {
        r +=
            fmt::format("length: {} bytes is shorter than the 12 bytes of header and CRC: FAILED\n",
                        file.size());
        r += "verdict: NOT VALID\n";
        return v;
    }
    // An identity cut short by the end of the file fails here, because its bytes are then fewer
    // than the id's.
    bool identity_ok = im.hash_size == id.size() && im.identity == id;
    bool data_ok = im.data_size == expected_data;

    r += fmt::format("header: data_size {}, hash_size {}, identity {}{}\n", im.data_size,
                     im.hash_size, to_hex(im.identity),
                     im.identity.size() < im.hash_size ? " (cut short)" : "");
    r += fmt::format("crc: stored 0x{:08X}, computed 0x{:08X}, whole-file residue 0x{:08X}: {}\n",
                     im.stored_crc, im.computed_crc, im.residue, mark(im.crc_ok));
    r += fmt::format("length: 12 + hash_size + data_size = {}: {}\n",
                     uint64_t{12} + im.hash_size + im.data_size, mark(im.length_ok));
    r += fmt::format("identity: file {} against program id {}: {}\n", to_hex(im.identity),
                     to_hex(id), mark(identity_ok));
    r += fmt::format("data_size: file {} against {} bytes retained by this module: {}\n",
                     im.data_size, expected_data, mark(data_ok));

    // The values, where the file holds them, by the row list's retained rows in row order.
    r += fmt::format("values ({} retained rows):\n", retained.size());
    // The start follows the file's own hash_size, not the length of `id`, so the values of a file
    // from another program are still listed.
    size_t pos = im.values_at;
    for (const Row* row : retained) {
        uint32_t size = cm_type_size(row->code);
        if (pos + size + 4 > file.size()) {
            r += fmt::format("  row {:<4} {:<28} {:<6} (not in the file)\n", row->index, row->path,
                             row->iec_type);
            continue;
        }
        std::span<const uint8_t> value(file.data() + pos, size);
        r += fmt::format("  row {:<4} {:<28} {:<6} {}\n", row->index, row->path, row->iec_type,
                         format_value(*row, value));
        pos += size;
    }

    // The checks cover different cases: an undamaged file with a good CRC can still belong to
    // another program id or hold a different amount of data.
    v.valid = im.crc_ok && identity_ok && data_ok && im.length_ok;
    if (v.valid) {
        r += fmt::format(
            "verdict: VALID: this module started with program id {} restores these "
            "values\n",
            to_hex(id));
    } else {
        r += fmt::format(
            "verdict: NOT VALID: this module started with program id {} would use "
            "its defaults\n",
            to_hex(id));
    }
    return v;
}

}  // namespace host
