// retain_file.h - decoding a retain file without loading the module that wrote it.
//
// The file is a header (data_size, hash_size, identity bytes), the retained values in row order
// and a CRC-32 of everything before it. The row list says which rows are retained and how big
// each value is, so the host can show the values by name and say whether the module, started
// with a given program id, would restore them.
#ifndef METRONOME_HOST_RETAIN_FILE_H
#define METRONOME_HOST_RETAIN_FILE_H

#include <string>

#include "rows.h"
#include "values.h"

namespace host {

// The whole-file CRC-32 of any file that ends in the little-endian CRC-32 of its other bytes.
inline constexpr uint32_t kRetainCrcResidue = 0x2144DF1C;

struct RetainVerdict {
    bool readable = false;  // false: the file could not be read at all (`report` says why)
    bool valid = false;     // the module started with the given id would accept the file
    std::string report;     // the decoded contents and each check, one item per line
};

// Reads and checks the retain file at `path` against the row list and the program id bytes.
RetainVerdict check_retain_file(const std::string& path, const RowList& rows, const Bytes& id);

}  // namespace host

#endif  // METRONOME_HOST_RETAIN_FILE_H
