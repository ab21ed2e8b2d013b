// translate.cpp - runs the phases (see translate.h).
#include "translate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "checker.h"
#include "lexer.h"
#include "parser.h"

namespace st {

namespace {

// Turns source text into generated files in stages that share one Translation and one Unit: each
// source is lexed and parsed into the Unit, the checker then works on the whole of it, and
// generation runs only if no error has been recorded. Reading the sources from disk and writing
// the result to a folder are separate steps around that core. Failures are reported through the
// diagnostics or, for writing and interval parsing, through a false return.
std::string stem(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    // Cuts at the first dot, not the last: "a/pump.v2.st" gives "pump", while ".st" leaves nothing
    // and ends up as "app".
    const size_t dot = base.find('.');
    if (dot != std::string::npos) {
        base = base.substr(0, dot);
    }
    std::string out;
    for (char c : base) {
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return out.empty() ? "app" : out;
}

}  // namespace

Translation translate(const std::vector<Source>& sources, int64_t default_interval_ns) {
    Translation t;
    Unit unit;
    std::string names;
    for (const Source& s : sources) {
        const int file = t.diags.add_file(s.name);
        const std::vector<Token> tokens = lex(s.text, file, t.diags);
        parse(tokens, unit, t.diags);
        names += (names.empty() ? "" : ", ") + s.name.substr(s.name.find_last_of('/') + 1);
    }
    // Tested after the loop, so one run reports the errors of all sources, and the checker never
    // sees a Unit from a failed parse.
    if (t.diags.has_errors()) {
        return t;
    }
    Options options;
    options.default_name = sources.empty() ? "app" : stem(sources[0].name);
    options.default_interval_ns = default_interval_ns;
    Checker checker(unit, t.diags, options);
    checker.run();
    if (t.diags.has_errors()) {
        return t;
    }
    t.files = generate(unit, checker.model(), names);
    return t;
}

Translation translate_files(const std::vector<std::string>& paths, int64_t default_interval_ns) {
    std::vector<Source> sources;
    Translation failed;
    for (const std::string& p : paths) {
        std::ifstream in(p, std::ios::binary);
        if (!in) {
            // The location needs a file index, so the unreadable path is registered first;
            // continuing lets one run name every such path.
            const int file = failed.diags.add_file(p);
            failed.diags.error(Location{file, 1, 1},
                               std::string("cannot read the file: ") + std::strerror(errno));
            continue;
        }
        std::ostringstream text;
        text << in.rdbuf();
        sources.push_back({p, text.str()});
    }
    if (failed.diags.has_errors()) {
        return failed;
    }
    return translate(sources, default_interval_ns);
}

bool write_files(const Files& files, const std::string& dir, std::string& error) {
    // Only the last path component is created, so the parent must exist; EEXIST lets a folder be
    // reused.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& [name, content] : files) {
        const std::string path = dir + "/" + name;
        {
            std::ifstream old(path, std::ios::binary);
            if (old) {
                std::ostringstream text;
                text << old.rdbuf();
                if (text.str() == content) {
                    continue;
                }
            }
        }
        // The block above has closed its reader before this truncates the same path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        // Closing flushes the buffer, so the test below also catches writes that fail late, such
        // as on a full disk.
        out.close();
        if (!out) {
            error = path + ": cannot write";
            return false;
        }
    }
    return true;
}

bool parse_interval(const std::string& text, int64_t& ns) {
    std::string s = text;
    for (const char* prefix : {"T#", "t#", "TIME#", "time#"}) {
        if (s.rfind(prefix, 0) == 0) {
            s = s.substr(std::strlen(prefix));
        }
    }
    Diagnostics d;
    // Dropping the prefix and adding it back lets "2s" and "T#2s" reach the lexer as the same
    // text.
    const std::vector<Token> toks = lex("T#" + s, d.add_file("interval"), d);
    if (d.has_errors() || toks.size() != 2 || toks[0].kind != Tok::Time) {
        return false;
    }
    ns = toks[0].ivalue;
    // ns is already overwritten when this fails: 1500000 is refused for its remainder of 500000,
    // and zero or negative values for being under 1000000.
    return ns >= 1000000 && ns % 1000000 == 0;
}

}  // namespace st
