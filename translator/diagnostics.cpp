// diagnostics.cpp - the error list every phase reports into.
#include "diagnostics.h"

namespace st {

// Collects errors in the order they are found and renders them as text, with file names looked up
// by the index that registration handed out.
int Diagnostics::add_file(std::string name) {
    files_.push_back(std::move(name));
    return static_cast<int>(files_.size()) - 1;
}

void Diagnostics::error(Location where, std::string message) {
    errors_.push_back({where, std::move(message)});
}

std::string Diagnostics::format(const Diagnostic& d) const {
    // An index not yet registered, such as 0 while the list is empty, gets a placeholder name
    // instead.
    const std::string& file = d.where.file < static_cast<int>(files_.size())
                                  ? files_[d.where.file]
                                  : std::string("<input>");
    return file + ":" + std::to_string(d.where.line) + ":" + std::to_string(d.where.column) + ": " +
           d.message;
}

std::string Diagnostics::format_all() const {
    std::string out;
    for (const Diagnostic& d : errors_) {
        out += format(d);
        out += '\n';
    }
    return out;
}

}  // namespace st
