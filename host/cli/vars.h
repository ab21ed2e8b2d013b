// vars.h - the row list as `metronome vars` prints it: a table for people, JSON for tools.
//
// Each row's JSON object starts with row, path, type, code and retained; a tool that gives rows
// an address of its own (a protocol server, say) adds its field to the object through a
// RowFields function, so the list stays one object per row whoever adds to it.
#ifndef METRONOME_HOST_VARS_H
#define METRONOME_HOST_VARS_H

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "module/rows.h"

namespace host {

using Json = nlohmann::ordered_json;

// Adds fields to the object of one row.
using RowFields = std::function<void(const Row& row, Json& object)>;

// {"row", "path", "type", "code", "retained"} of one row.
Json row_object(const Row& row);

// A JSON array of one object per row, in row order, each with the fields of every `extra`.
std::string vars_json(const RowList& rows, const std::vector<RowFields>& extra = {});

// The table: row, path, IEC type, type code, retained.
std::string vars_table(const RowList& rows);

}  // namespace host

#endif  // METRONOME_HOST_VARS_H
