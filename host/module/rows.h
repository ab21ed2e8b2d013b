// rows.h - the row list of a module's debug table, read from the file installed beside it.
//
// A variable's row index is its identity towards the module; the list gives each row's path,
// IEC type, type code and whether it is retained, so the host can register variables by name,
// split snapshots and decode retain files without asking the module anything.
#ifndef METRONOME_HOST_ROWS_H
#define METRONOME_HOST_ROWS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct Row {
    uint32_t index = 0;
    std::string path;      // e.g. "GEN.ON_TIMER.ET"
    std::string iec_type;  // e.g. "TIME"
    uint32_t code = 0;     // type code: variant * 20 + base
    bool retained = false;
};

struct RowList {
    std::vector<Row> rows;  // in row order

    // The row with this path, or null. Case does not matter: IEC identifiers ignore it.
    const Row* find(std::string_view path) const;

    // As find, or null with the one-line message that names an unknown variable and, when a
    // path is close to it, asks whether that one was meant.
    const Row* lookup(std::string_view path, std::string& error) const;

    // The rows that a list of names selects, in the order given, each once: a name, a
    // pattern with * and ? (GEN.*), or "all". Spaces around a name are ignored. False with
    // a one-line reason for a name that is unknown or a pattern that selects nothing.
    bool select(const std::vector<std::string>& names, std::vector<const Row*>& out,
                std::string& error) const;
};

// The text without the spaces and tabs around it (names and values as typed in lists).
std::string_view trim(std::string_view text);

// The text in lower case (ASCII): names, keywords and host names are compared ignoring case.
std::string lower(std::string_view text);

// The row list file of a module: "<module path>.rows.tsv".
std::string rows_path_for(const std::string& module_path);

// Reads a row list (tab-separated, header line first). Rows must be numbered 0, 1, 2, ...
bool read_rows(const std::string& path, RowList& list, std::string& error);

// Base type code (0-19) of a type code. The value size of a code is cm_type_size of the
// module's header.
uint32_t base_code(uint32_t code);

}  // namespace host

#endif  // METRONOME_HOST_ROWS_H
