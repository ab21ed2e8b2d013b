// host_program_test.h - running the metronome program from tests, and reading what it writes.
//
// The host is tested as its users see it: as a program run with arguments, whose exit status,
// output and files are checked. Each run gets stdin from /dev/null, so the program takes its
// plain (non-terminal) form, and is killed if it outlives a generous time limit.
#ifndef METRONOME_HOST_PROGRAM_TEST_H
#define METRONOME_HOST_PROGRAM_TEST_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reference_checks.h"

namespace host_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or -1 when killed at the time limit
    std::string out;
    std::string err;
};

using reference::read_text;
using reference::write_text;

// Starts `program` with `args` in the current directory; stdout and stderr go to files.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args) {
        static int serial = 0;
        std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
        out_ = fs::current_path() / ("stdout-" + tag + ".txt");
        err_ = fs::current_path() / ("stderr-" + tag + ".txt");
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // What the process has written to stdout so far.
    std::string out_so_far() const { return read_text(out_); }

    // Waits for the end, killing the process after `limit`.
    Outcome wait(std::chrono::seconds limit) {
        Outcome o;
        auto deadline = std::chrono::steady_clock::now() + limit;
        int wstatus = 0;
        while (true) {
            pid_t r = waitpid(pid_, &wstatus, WNOHANG);
            if (r == pid_) {
                o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        o.out = read_text(out_);
        o.err = read_text(err_);
        return o;
    }

  private:
    pid_t pid_ = -1;
    fs::path out_, err_;
};

inline Outcome run(const std::vector<std::string>& args, int limit_s = 60) {
    return Process(METRONOME_PROGRAM, args).wait(std::chrono::seconds(limit_s));
}

// Runs `metronome` with `args` until done(output so far) holds, checked every 20 ms for 30 s at
// most, then stops it with SIGINT as a user would: for runs that must last until the module has
// got somewhere, however long a loaded or instrumented machine takes, rather than a set time.
inline Outcome run_until(const std::vector<std::string>& args,
                         const std::function<bool(const std::string&)>& done) {
    Process p(METRONOME_PROGRAM, args);
    for (int i = 0; i < 1500 && !done(p.out_so_far()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.signal(SIGINT);
    return p.wait(std::chrono::seconds(30));
}

// The lines of a text, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// The words of a line, split at spaces.
inline std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// True when `text` is one or more decimal digits.
inline bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A printed line of a run on a pipe: "t=0.100s tick=1 LAMP 0" or "... LAMP 0 -> 1", with
// --every perhaps "... LAMP 1 -> 0 (1 earlier change held back)".
struct ChangeLine {
    double t = -1;
    long tick = -1;
    std::string path, from, to;  // `from` empty for a first value
    long held = 0;               // earlier changes held back
};

inline bool parse_change(const std::string& line, ChangeLine& c) {
    std::vector<std::string> w = words_of(line);
    if (w.size() == 11 && w[4] == "->" && w[6].size() > 1 && w[6][0] == '(' &&
        all_digits(w[6].substr(1)) && w[7] == "earlier" && w[9] == "held" && w[10] == "back)") {
        c.held = std::stol(w[6].substr(1));
        w.resize(6);
    }
    if (w.size() != 4 && !(w.size() == 6 && w[4] == "->")) {
        return false;
    }
    if (w[0].rfind("t=", 0) != 0 || w[0].back() != 's' || w[1].rfind("tick=", 0) != 0 ||
        !all_digits(w[1].substr(5)) || w[2] == "log" || w[2] == "python") {
        return false;
    }
    c.t = std::strtod(w[0].c_str() + 2, nullptr);
    c.tick = std::stol(w[1].substr(5));
    c.path = w[2];
    c.from = w.size() == 6 ? w[3] : "";
    c.to = w.size() == 6 ? w[5] : w[3];
    return true;
}

inline std::vector<ChangeLine> changes_of(const std::string& out) {
    std::vector<ChangeLine> list;
    for (const std::string& l : lines_of(out)) {
        ChangeLine c;
        if (parse_change(l, c)) {
            list.push_back(c);
        }
    }
    return list;
}

inline bool has_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A value change dump read back: every signal by its full dotted name, with its value changes
// (time, value) in order; vector values without the 'b' and leading zeros, reals in one
// spelling.
struct Vcd {
    std::string timescale;
    std::map<std::string, unsigned> width;
    std::map<std::string, std::vector<std::pair<int64_t, std::string>>> changes;
    std::string error;

    // The time of the first change of `name` to `value` at or after `from`, or -1.
    int64_t first(const std::string& name, const std::string& value, int64_t from = 0) const {
        auto it = changes.find(name);
        if (it == changes.end()) {
            return -1;
        }
        for (const auto& [t, v] : it->second) {
            if (t >= from && v == value) {
                return t;
            }
        }
        return -1;
    }
};

inline std::string normalise_vector(std::string v) {
    size_t nz = v.find_first_not_of('0');
    if (nz == std::string::npos) {
        return "0";
    }
    return v.substr(nz);
}

// A real value in one spelling, whichever writer spelt it ("4.1", "4.100000").
inline std::string normalise_real(const std::string& v) {
    std::ostringstream out;
    out.precision(15);
    out << std::strtod(v.c_str(), nullptr);
    return out.str();
}

inline Vcd read_vcd(const fs::path& p) {
    Vcd vcd;
    std::ifstream in(p);
    if (!in) {
        vcd.error = "cannot open " + p.string();
        return vcd;
    }
    std::vector<std::string> scopes;
    std::map<std::string, std::vector<std::string>> names_of_id;
    std::string tok;
    int64_t now = 0;
    auto set = [&](const std::string& id, const std::string& value) {
        auto it = names_of_id.find(id);
        if (it == names_of_id.end()) {
            vcd.error = "value for undeclared id " + id;
            return;
        }
        for (const std::string& name : it->second) {
            auto& list = vcd.changes[name];
            if (list.empty() || list.back().second != value) {
                list.emplace_back(now, value);
            }
        }
    };
    while (in >> tok) {
        if (tok == "$scope") {
            std::string kind, name, end;
            in >> kind >> name >> end;
            scopes.push_back(name);
        } else if (tok == "$upscope") {
            in >> tok;
            if (!scopes.empty()) {
                scopes.pop_back();
            }
        } else if (tok == "$var") {
            std::string kind, id, ref, t;
            unsigned w = 0;
            in >> kind >> w >> id >> ref;
            while (in >> t && t != "$end") {
                // a bit range such as [63:0] may follow the name
            }
            std::string full;
            for (size_t i = 1; i < scopes.size(); ++i) {  // below the top scope
                full += scopes[i] + ".";
            }
            full += ref;
            names_of_id[id].push_back(full);
            vcd.width[full] = w;
        } else if (tok == "$timescale") {
            std::string t;
            while (in >> t && t != "$end") {
                vcd.timescale += t;
            }
        } else if (tok == "$date" || tok == "$version" || tok == "$comment") {
            std::string t;
            while (in >> t && t != "$end") {
            }
        } else if (tok == "$dumpvars" || tok == "$end" || tok == "$enddefinitions" ||
                   tok == "$dumpall" || tok == "$dumpon" || tok == "$dumpoff") {
            continue;
        } else if (tok[0] == '#') {
            now = std::stoll(tok.substr(1));
        } else if (tok[0] == 'b' || tok[0] == 'B') {
            std::string id;
            in >> id;
            set(id, normalise_vector(tok.substr(1)));
        } else if (tok[0] == 'r' || tok[0] == 'R') {
            std::string id;
            in >> id;
            set(id, normalise_real(tok.substr(1)));
        } else if (tok[0] == '0' || tok[0] == '1' || tok[0] == 'x' || tok[0] == 'z') {
            set(tok.substr(1), tok.substr(0, 1));
        }
    }
    return vcd;
}

// The figures of the "cycles:" line that `metronome run` prints at its end (the module's cycle
// monitor): lateness and execution time last/mean/max in us.
struct CycleLine {
    bool found = false;
    unsigned long long period_ms = 0, cycles = 0, overruns = 0;
    double lateness[3] = {}, exec[3] = {};
};

inline CycleLine cycle_line(const std::string& out) {
    CycleLine c;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("cycles: ", 0) != 0) {
            continue;
        }
        c.found = std::sscanf(l.c_str(),
                              "cycles: period %llu ms, %llu cycles, %llu overruns, lateness "
                              "last/mean/max %lf/%lf/%lf us, exec last/mean/max %lf/%lf/%lf us",
                              &c.period_ms, &c.cycles, &c.overruns, &c.lateness[0], &c.lateness[1],
                              &c.lateness[2], &c.exec[0], &c.exec[1], &c.exec[2]) == 9;
    }
    return c;
}

}  // namespace host_test

#endif  // METRONOME_HOST_PROGRAM_TEST_H
