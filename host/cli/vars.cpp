// vars.cpp - printing the row list: a table for people, JSON for tools (one object per row,
// fields other rooms add, such as a Modbus address, kept in the same object).
#include "cli/vars.h"

#include <fmt/format.h>

#include <algorithm>

namespace host {

Json row_object(const Row& row) {
    Json o;
    o["row"] = row.index;
    o["path"] = row.path;
    o["type"] = row.iec_type;
    o["code"] = row.code;
    o["retained"] = row.retained;
    return o;
}

std::string vars_json(const RowList& rows, const std::vector<RowFields>& extra) {
    Json list = Json::array();
    for (const Row& row : rows.rows) {
        Json o = row_object(row);
        for (const RowFields& add : extra) {
            add(row, o);
        }
        list.push_back(std::move(o));
    }
    // Paths come from a file: a byte that is not UTF-8 is replaced, never fatal.
    return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string vars_table(const RowList& rows) {
    size_t width = 4;
    for (const Row& row : rows.rows) {
        width = std::max(width, row.path.size());
    }
    std::string out = fmt::format("{:>4}  {:<{}}  {:<8} {:>4}  {}\n", "row", "path", width,
                                  "IEC type", "code", "retained");
    for (const Row& row : rows.rows) {
        out += fmt::format("{:>4}  {:<{}}  {:<8} {:>4}  {}\n", row.index, row.path, width,
                           row.iec_type, row.code, row.retained ? "yes" : "no");
    }
    return out;
}

}  // namespace host
