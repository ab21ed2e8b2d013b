// vcd.cpp - the value change dump writer behind `metronome run --vcd`.
//
// The header is written when the file opens, so a run killed at once still leaves a dump a
// viewer opens; values are written only when they change, at the snapshot's time in ms since the
// first snapshot; close writes the stop time, where the dump ends.
#include "record/vcd.h"

#include <fmt/format.h>

#include <ctime>
#include <memory>

namespace host {

namespace {

// Short identifier codes of printable ASCII '!'..'~', as VCD writers use them.
std::string id_code(size_t n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n-- > 0);
    return id;
}

// A scope tree in the order in which paths first name its members.
struct Scope {
    std::string name;
    struct Item {
        std::unique_ptr<Scope> scope;  // a nested scope, or
        size_t signal = 0;             // a signal of this scope
    };
    std::vector<Item> items;

    Scope* child(const std::string& n) {
        for (Item& item : items) {
            if (item.scope && item.scope->name == n) {
                return item.scope.get();
            }
        }
        items.push_back({std::make_unique<Scope>(), 0});
        items.back().scope->name = n;
        return items.back().scope.get();
    }
};

// The last part of a dotted path, the signal's name inside its scope.
std::string leaf_name(const std::string& path) {
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

}  // namespace

bool VcdWriter::open(const std::string& path, const std::vector<const Row*>& variables,
                     std::string& error) {
    if (!out_.create(path, error)) {
        return false;
    }
    file_ = out_.get();
    std::string left_out;
    Scope top;
    top.name = "plc";
    for (const Row* row : variables) {
        unsigned width = kind_of(*row) == Kind::Time ? 0 : integer_width(*row);
        if (width == 0 && kind_of(*row) != Kind::Time) {
            left_out += (left_out.empty() ? "" : ", ") + row->path + " (" + row->iec_type + ")";
            continue;
        }
        Scope* scope = &top;
        size_t start = 0;
        for (size_t dot; (dot = row->path.find('.', start)) != std::string::npos; start = dot + 1) {
            scope = scope->child(row->path.substr(start, dot - start));
        }
        scope->items.push_back({nullptr, signals_.size()});
        signals_.push_back({row, id_code(signals_.size()), width, ""});
    }

    char date[64] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
    fmt::print(file_, "$date\n   {}\n$end\n", date);
    fmt::print(file_, "$version\n   metronome host\n$end\n");
    fmt::print(file_,
               "$comment\n   Time 0 is the cycle stamp of the first snapshot. BOOL variables are "
               "1-bit wires, integers vectors of their width (two's complement), TIME real "
               "numbers of seconds.{}\n$end\n",
               left_out.empty() ? "" : " Not recorded: " + left_out + ".");
    fmt::print(file_, "$timescale 1 ms $end\n");

    struct Emit {
        VcdWriter& w;
        void operator()(const Scope& s) const {
            fmt::print(w.file_, "$scope module {} $end\n", s.name);
            for (const Scope::Item& item : s.items) {
                if (item.scope) {
                    (*this)(*item.scope);
                    continue;
                }
                const Signal& sig = w.signals_[item.signal];
                if (sig.width == 0) {
                    fmt::print(w.file_, "$var real 64 {} {} $end\n", sig.id,
                               leaf_name(sig.row->path));
                } else {
                    fmt::print(w.file_, "$var wire {} {} {} $end\n", sig.width, sig.id,
                               leaf_name(sig.row->path));
                }
            }
            fmt::print(w.file_, "$upscope $end\n");
        }
    };
    Emit{*this}(top);
    fmt::print(file_, "$enddefinitions $end\n");
    return true;
}

std::string VcdWriter::encode(const Signal& s, const Bytes& value) const {
    int64_t n = 0;
    if (!value_as_integer(*s.row, value, n)) {
        return unknown(s);
    }
    if (s.width == 0) {
        return 'r' + format_seconds(n) + " " + s.id;
    }
    if (s.width == 1) {
        return (n != 0 ? "1" : "0") + s.id;
    }
    uint64_t bits = static_cast<uint64_t>(n);
    if (s.width < 64) {
        bits &= (uint64_t{1} << s.width) - 1;
    }
    std::string digits;
    for (int i = static_cast<int>(s.width) - 1; i >= 0; --i) {
        if (((bits >> i) & 1) != 0 || !digits.empty() || i == 0) {
            digits += ((bits >> i) & 1) != 0 ? '1' : '0';
        }
    }
    return 'b' + digits + " " + s.id;
}

void VcdWriter::sample(int64_t time_ms, const std::vector<const Row*>& layout,
                       const std::vector<Bytes>& entries) {
    if (file_ == nullptr) {
        return;
    }
    // Times must rise: a stamp that went back (wall clock set) is recorded at the last time.
    if (time_ms < last_time_) {
        time_ms = last_time_;
    }
    std::string changes;
    for (Signal& s : signals_) {
        std::string text;
        for (size_t i = 0; i < layout.size() && i < entries.size(); ++i) {
            if (layout[i] == s.row) {
                text = encode(s, entries[i]);
            }
        }
        if (text.empty()) {
            if (dumped_) {
                continue;  // not in this snapshot: keeps its value
            }
            text = unknown(s);
        }
        if (!dumped_ || text != s.last) {
            changes += text + "\n";
            s.last = std::move(text);
        }
    }
    if (!dumped_) {
        fmt::print(file_, "#{}\n$dumpvars\n{}$end\n", time_ms, changes);
        dumped_ = true;
        last_time_ = time_ms;
        return;
    }
    if (changes.empty()) {
        return;
    }
    if (time_ms != last_time_) {
        fmt::print(file_, "#{}\n", time_ms);
        last_time_ = time_ms;
    }
    std::fputs(changes.c_str(), file_);
}

std::string VcdWriter::unknown(const Signal& s) {
    // A real has no unknown value; NaN stands for it.
    return s.width == 0 ? "rnan " + s.id : s.width == 1 ? 'x' + s.id : "bx " + s.id;
}

bool VcdWriter::close(int64_t end_ms, std::string& error) {
    if (file_ == nullptr) {
        return true;
    }
    if (!dumped_) {
        std::string values;
        for (const Signal& s : signals_) {
            values += VcdWriter::unknown(s) + "\n";
        }
        fmt::print(file_, "#0\n$dumpvars\n{}$end\n", values);
        dumped_ = true;
        last_time_ = 0;
    }
    if (end_ms > last_time_) {
        // A time with no change after it: where the dump ends.
        fmt::print(file_, "#{}\n", end_ms);
        last_time_ = end_ms;
    }
    file_ = nullptr;
    return out_.close(error);
}

}  // namespace host
