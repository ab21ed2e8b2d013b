// fuzz_rows.h - the rows a host-side fuzz target serves, made from a table of path, IEC type
// and type code, numbered in table order as a module's row list numbers them.
#ifndef METRONOME_FUZZ_ROWS_H
#define METRONOME_FUZZ_ROWS_H

#include <cstdint>
#include <initializer_list>

#include "module/rows.h"

namespace fuzz {

struct RowSpec {
    const char* path;
    const char* type;
    uint32_t code;
};

inline host::RowList make_rows(std::initializer_list<RowSpec> table) {
    host::RowList list;
    for (const RowSpec& r : table) {
        host::Row row;
        row.index = static_cast<uint32_t>(list.rows.size());
        row.path = r.path;
        row.iec_type = r.type;
        row.code = r.code;
        list.rows.push_back(row);
    }
    return list;
}

}  // namespace fuzz

#endif  // METRONOME_FUZZ_ROWS_H
