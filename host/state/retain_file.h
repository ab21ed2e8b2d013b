// retain_file.h - decoding a retain file without loading the module that wrote it.
//
// The file is a header (data_size, hash_size, identity bytes), the retained values in row order
// and a CRC-32 of everything before it. The row list says which rows are retained and how big
// each value is, so the host can show the values by name and say whether the module, started
// with a given program id, would restore them.
#ifndef METRONOME_HOST_RETAIN_FILE_H
#define METRONOME_HOST_RETAIN_FILE_H

#include <string>
#include <utility>
#include <vector>

#include "module/rows.h"
#include "module/values.h"
#include "state/file_read.h"

namespace host {

// The whole-file CRC-32 of any file that ends in the little-endian CRC-32 of its other bytes.
inline constexpr uint32_t kRetainCrcResidue = 0x2144DF1C;

// A retain file's bytes, taken apart.
struct RetainImage {
    uint64_t size = 0;        // bytes in the file
    bool has_header = false;  // at least the 12 bytes of header and CRC
    uint32_t data_size = 0;
    uint32_t hash_size = 0;
    Bytes identity;          // as far as the file holds it
    bool crc_ok = false;     // the whole-file residue is right
    bool length_ok = false;  // 12 + hash_size + data_size bytes
    uint32_t stored_crc = 0, computed_crc = 0, residue = 0;
    size_t values_at = 0;  // where the value area begins

    // Written whole by some module: the CRC and the length agree with the header.
    bool intact() const { return has_header && crc_ok && length_ok; }
};

RetainImage decode_retain(const Bytes& file);

// The retained rows of a row list, in row order, and the bytes their values take.
std::vector<const Row*> retained_rows(const RowList& rows);
uint32_t retained_size(const RowList& rows);

// The values of the retained rows as the file holds them, in row order (a value the file is too
// short for is left empty).
std::vector<std::pair<const Row*, Bytes>> retained_values(const Bytes& file, const RowList& rows);

// The largest retain file that a module with this row list writes under an id of at most
// kMaxPlcIdBytes: no valid file is longer, so no read needs to go further.
uint64_t largest_retain_file(const RowList& rows);

// Reads a retain file of this row list (file_read.h: a regular file, interruptions retried a
// bounded number of times), no longer than largest_retain_file. False with a one-line reason.
bool read_retain_file(const std::string& path, const RowList& rows, Bytes& bytes,
                      std::string& error, ReadFailure* failure = nullptr);

struct RetainVerdict {
    bool readable = false;  // false: the file could not be read at all (`report` says why)
    bool valid = false;     // the module started with the given id would accept the file
    std::string report;     // the decoded contents and each check, one item per line
};

// Reads and checks the retain file at `path` against the row list and the program id bytes.
RetainVerdict check_retain_file(const std::string& path, const RowList& rows, const Bytes& id);

}  // namespace host

#endif  // METRONOME_HOST_RETAIN_FILE_H
