// mqtt_settings.cpp - parsing the broker's URL and the credentials file, and the id checks.
#include "mqtt/mqtt_settings.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "module/rows.h"

namespace host {

namespace {

// Turns the command line's broker URL, credentials file and Sparkplug ids into checked settings.
// The URL parser and the credentials reader fill different fields of one MqttSettings, so either
// may run first. The parser, the reader and the id check each return false with a one-line reason
// in error; after a failed parse or read the caller must drop the settings, because some fields
// may already have changed. No state is kept between calls.
constexpr size_t kMaxAuthFile = 64 * 1024;

}  // namespace

std::string MqttSettings::where() const {
    bool v6 = host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", tls ? "mqtts" : "mqtt", v6 ? "[" : "", host, v6 ? "]" : "",
                       port);
}

// Works from the left: scheme, host, then the optional port. The scheme sets out.port first, so a
// URL without a port keeps that default; out.host is assigned last, when every check has passed.
bool parse_mqtt_url(std::string_view text, MqttSettings& out, std::string& error) {
    std::string_view rest;
    if (text.rfind("mqtt://", 0) == 0) {
        out.tls = false;
        out.port = 1883;
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        out.tls = true;
        out.port = 8883;
        rest = text.substr(8);
    } else {
        error = "--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    // This must stay ahead of the later checks: their messages quote the whole URL and would print
    // a password held in it.
    if (rest.find('@') != std::string_view::npos) {
        error =
            "--mqtt: give the user name and password in a file with --mqtt-auth, not in the URL";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    std::string_view host = rest, port;
    // Brackets are handled first, because the colons of an IPv6 address would otherwise be taken
    // for the port's. In [::1]:1884 close is 4, the host is characters 1 to 3 and the port starts
    // at close + 2.
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < rest.size() && rest[close + 1] != ':')) {
            error = fmt::format("--mqtt '{}': an IPv6 address is written [ADDR]:PORT", text);
            return false;
        }
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            port = rest.substr(close + 2);
        }
    } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?# ") != std::string_view::npos) {
        error = fmt::format("--mqtt '{}' names no broker host", text);
        return false;
    }
    // An empty port is accepted only when no colon was written: "broker" keeps the default and
    // "broker:" is refused. rest.back() needs a non-empty rest, which the host check above has
    // ensured.
    if (!port.empty() || rest.back() == ':') {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit without an error, so the end test is what
        // refuses 1883x.
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            error = fmt::format("--mqtt '{}': the port is not from 1 to 65535", text);
            return false;
        }
        out.port = static_cast<int>(value);
    }
    out.host = host;
    return true;
}

// When a key is repeated the last line wins, so a later empty user= makes the file fail. Without a
// password line out.password stays as the caller left it.
bool read_mqtt_auth(const std::string& path, MqttSettings& out, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = fmt::format("--mqtt-auth {}: {}", path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = fmt::format("--mqtt-auth {} is not a regular file", path);
        return false;
    }
    // One permission bit for group or others is enough to refuse: 0640 fails on its 0040 bit, 0600
    // passes.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = fmt::format(
            "--mqtt-auth {} can be read by others (mode {:03o}): it holds a password; chmod 600 "
            "it",
            path, st.st_mode & 0777);
        return false;
    }
    if (static_cast<size_t>(st.st_size) > kMaxAuthFile) {
        error = fmt::format("--mqtt-auth {} is larger than a credentials file", path);
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        error = fmt::format("--mqtt-auth {} cannot be read", path);
        return false;
    }
    std::string line;
    bool have_user = false;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') {
            continue;
        }
        size_t eq = l.find('=');
        std::string_view key = eq == std::string_view::npos ? l : trim(l.substr(0, eq));
        if (eq != std::string_view::npos && key == "user") {
            out.user = trim(l.substr(eq + 1));
            have_user = !out.user.empty();
        } else if (eq != std::string_view::npos && key == "password") {
            // Cut from the untrimmed line, so spaces and further = signs survive: "password= a=b"
            // gives " a=b".
            out.password = line.substr(line.find('=') + 1);  // every byte after '=' is the secret's
        } else {
            // The line is not repeated: it may be the password itself.
            error = fmt::format("--mqtt-auth {} line {}: expected user=NAME or password=SECRET",
                                path, number);
            return false;
        }
    }
    if (!have_user) {
        error = fmt::format("--mqtt-auth {} names no user (a line user=NAME)", path);
        return false;
    }
    return true;
}

bool check_sparkplug_id(std::string_view option, std::string_view id, std::string& error) {
    if (id.empty()) {
        error = fmt::format("{} must not be empty", option);
        return false;
    }
    for (size_t i = 0; i < id.size(); ++i) {
        auto c = static_cast<unsigned char>(id[i]);
        if (c == '+' || c == '/' || c == '#') {
            error = fmt::format("{} '{}' must not hold +, / or #: they are topic characters",
                                option, id);
            return false;
        }
        if (c < 0x20 || c == 0x7F) {
            error = fmt::format("{} must not hold control characters", option);
            return false;
        }
        if (c >= 0x80) {
            // A UTF-8 sequence: a lead byte and its continuation bytes.
            size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
            // 0xC0 and 0xC1 could only start overlong forms of ASCII, so lead bytes begin at 0xC2.
            // A stray continuation byte has n = 0 and fails too.
            bool ok = n > 0 && c >= 0xC2;
            for (size_t k = 1; ok && k <= n; ++k) {
                ok = i + k < id.size() && (static_cast<unsigned char>(id[i + k]) & 0xC0) == 0x80;
            }
            if (!ok) {
                error = fmt::format("{} is not UTF-8 text", option);
                return false;
            }
            i += n;
        }
    }
    return true;
}

// The result passes check_sparkplug_id: the dash keeps it from being empty, and only printable
// ASCII without + / # is left. Replacement is by byte, so a two-byte UTF-8 character becomes two
// underscores.
std::string default_node_id(const std::string& module_path, const std::string& id_text) {
    std::string stem = std::filesystem::path(module_path).stem().string();
    // A file named just lib.so keeps its stem, which would otherwise become empty.
    if (stem.rfind("lib", 0) == 0 && stem.size() > 3) {
        stem = stem.substr(3);
    }
    std::string id = stem + "-" + id_text;
    for (char& c : id) {
        auto u = static_cast<unsigned char>(c);
        if (c == '+' || c == '/' || c == '#' || u < 0x20 || u >= 0x7F) {
            c = '_';
        }
    }
    return id;
}

}  // namespace host
