// journal_lines.cpp - priority prefixes on every line of standard output and error.
#include "service/journal_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace host {

namespace {

bool has_prefix(std::string_view line) {
    return line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
}

// "t=<seconds>s tick=<n> " starts a value change or a log line of the pipe output.
bool after_cycle_stamp(std::string_view line, std::string_view& rest) {
    if (line.substr(0, 2) != "t=") {
        return false;
    }
    size_t tick = line.find(" tick=");
    if (tick == std::string_view::npos) {
        return false;
    }
    size_t end = line.find(' ', tick + 6);
    if (end == std::string_view::npos) {
        return false;
    }
    rest = line.substr(end + 1);
    return true;
}

// Writes all of `data` to `fd`, again after a signal.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One stream's state: its descriptor and the part of a line written so far.
struct LineStream {
    int fd;
    bool error_stream;
    std::string partial;
};

void emit(LineStream& s, std::string_view line) {
    int priority = journal_priority(line, s.error_stream);
    std::string out;
    out.reserve(line.size() + 4);
    if (priority >= 0) {
        out += '<';
        out += static_cast<char>('0' + priority);
        out += '>';
    }
    out.append(line);
    out += '\n';
    write_all(s.fd, out.data(), out.size());
}

ssize_t stream_write(void* cookie, const char* buf, size_t size) {
    auto& s = *static_cast<LineStream*>(cookie);
    std::string_view data(buf, size);
    while (!data.empty()) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
            s.partial.append(data);
            break;
        }
        s.partial.append(data.substr(0, nl));
        emit(s, s.partial);
        s.partial.clear();
        data.remove_prefix(nl + 1);
    }
    return static_cast<ssize_t>(size);
}

// A line cut short by the end of the output still reaches the journal.
void emit_partial(LineStream& s) {
    if (!s.partial.empty()) {
        emit(s, s.partial);
        s.partial.clear();
    }
}

int stream_close(void* cookie) {
    emit_partial(*static_cast<LineStream*>(cookie));
    return 0;
}

// The two streams' states live as long as the process: the standard streams are flushed at
// exit but never closed, so a state made on the heap would never be freed.
LineStream out_state{STDOUT_FILENO, false, {}};
LineStream err_state{STDERR_FILENO, true, {}};

// At exit, after the streams are flushed, what is left of an unfinished line is written.
void emit_partials_at_exit() {
    std::fflush(stdout);
    std::fflush(stderr);
    emit_partial(out_state);
    emit_partial(err_state);
}

FILE* open_line_stream(LineStream& state) {
    cookie_io_functions_t io{};
    io.write = stream_write;
    io.close = stream_close;
    FILE* f = fopencookie(&state, "w", io);
    if (f == nullptr) {
        return nullptr;
    }
    // Each line reaches the journal as soon as it is complete.
    setvbuf(f, nullptr, _IOLBF, 4096);
    return f;
}

}  // namespace

int journal_priority(std::string_view line, bool error_stream) {
    if (has_prefix(line)) {
        return -1;
    }
    if (error_stream) {
        return kPriorityError;
    }
    std::string_view rest;
    if (after_cycle_stamp(line, rest)) {
        // The module's log: "log LEVEL #id: text", at the level's priority.
        if (rest.substr(0, 4) == "log ") {
            std::string_view level = rest.substr(4);
            if (level.substr(0, 9) == "CRITICAL ") {
                return kPriorityCritical;
            }
            if (level.substr(0, 8) == "WARNING ") {
                return kPriorityWarning;
            }
            if (level.substr(0, 5) == "INFO ") {
                return kPriorityInfo;
            }
            return kPriorityDebug;
        }
        return kPriorityDebug;  // a value change
    }
    // Log messages overwritten before they were read.
    if (line.substr(0, 4) == "log " && line.find(" overwritten ") != std::string_view::npos) {
        return kPriorityWarning;
    }
    return kPriorityInfo;
}

bool journal_attached() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) {
        return false;
    }
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
            return true;
        }
    }
    return false;
}

bool use_journal_lines() {
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = open_line_stream(out_state);
    FILE* err = open_line_stream(err_state);
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) {
            std::fclose(out);
        }
        if (err != nullptr) {
            std::fclose(err);
        }
        return false;
    }
    stdout = out;
    stderr = err;
    std::atexit(emit_partials_at_exit);
    return true;
}

}  // namespace host
