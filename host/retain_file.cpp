// retain_file.cpp - the retain file decoder behind `metronome retain`.
#include "retain_file.h"

#include <fmt/format.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "control_module.h"

namespace host {

namespace {

// Builds the value byte by byte, so the result does not depend on the host's byte order: 10 01 00
// 00 (hex) gives 0x110. It checks no bounds; the caller must ensure pos + 4 <= b.size().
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

// Returns early only when the file cannot be read or is under 12 bytes. Otherwise every check runs
// and the values are listed even if one fails, so the report shows all the reasons at once.
RetainVerdict check_retain_file(const std::string& path, const RowList& rows, const Bytes& id) {
    RetainVerdict v;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        v.report = "cannot read retain file " + path;
        return v;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        v.report = "cannot read retain file " + path;
        return v;
    }
    v.readable = true;

    uint32_t expected_data = 0;
    std::vector<const Row*> retained;
    for (const Row& row : rows.rows) {
        // Must select the same rows in the same order as the file's values, since the loop below
        // finds each value only by adding up the sizes before it.
        if (row.retained && row.code < TYPE_CODE_NONE) {
            retained.push_back(&row);
            expected_data += type_size(row.code);
        }
    }

    std::string& r = v.report;
    r += fmt::format("retain file {}: {} bytes\n", path, file.size());
    // Two 4-byte sizes and the 4-byte CRC. Past this point the header reads are in bounds and
    // file.size() - 4 cannot wrap.
    if (file.size() < 12) {
        r +=
            fmt::format("length: {} bytes is shorter than the 12 bytes of header and CRC: FAILED\n",
                        file.size());
        r += "verdict: NOT VALID\n";
        return v;
    }
    uint32_t data_size = le32(file, 0);
    uint32_t hash_size = le32(file, 4);
    // Summed in 64 bits, because both sizes come from the file and could wrap a 32-bit sum into a
    // plausible length.
    uint64_t expected_length = uint64_t{12} + hash_size + data_size;
    bool length_ok = expected_length == file.size();
    // Stops the identity at the CRC whatever hash_size claims: in a 20-byte file with hash_size
    // 100, min(108, 16) gives 16, so 8 bytes are taken and reported as cut short.
    size_t identity_end = std::min<uint64_t>(uint64_t{8} + hash_size, file.size() - 4);
    Bytes identity(file.begin() + 8, file.begin() + static_cast<long>(identity_end));

    uint32_t stored_crc = le32(file, file.size() - 4);
    uint32_t computed_crc = crc32_of(file.data(), file.size() - 4);
    uint32_t residue = crc32_of(file.data(), file.size());
    // The residue alone decides; the stored and computed CRCs are there for the report.
    bool crc_ok = residue == kRetainCrcResidue;
    // The size is compared as well because a clamped identity could match id by its bytes alone.
    bool identity_ok = hash_size == id.size() && identity == id;
    bool data_ok = data_size == expected_data;

    r += fmt::format("header: data_size {}, hash_size {}, identity {}{}\n", data_size, hash_size,
                     to_hex(identity), identity.size() < hash_size ? " (cut short)" : "");
    r += fmt::format("crc: stored 0x{:08X}, computed 0x{:08X}, whole-file residue 0x{:08X}: {}\n",
                     stored_crc, computed_crc, residue, mark(crc_ok));
    r += fmt::format("length: 12 + hash_size + data_size = {}: {}\n", expected_length,
                     mark(length_ok));
    r += fmt::format("identity: file {} against program id {}: {}\n", to_hex(identity), to_hex(id),
                     mark(identity_ok));
    r += fmt::format("data_size: file {} against {} bytes retained by this module: {}\n", data_size,
                     expected_data, mark(data_ok));

    // The values, where the file holds them, by the row list's retained rows in row order.
    r += fmt::format("values ({} retained rows):\n", retained.size());
    size_t pos = size_t{8} + hash_size;
    for (const Row* row : retained) {
        uint32_t size = type_size(row->code);
        // The 4 keeps the trailing CRC from being shown as a value. In a 33-byte file with
        // hash_size 16, values start at 24: a 4-byte one fits (24 + 4 + 4 = 32), then a 1-byte one
        // at 28 (33), and nothing after it.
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

    v.valid = crc_ok && identity_ok && data_ok && length_ok;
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
