// web_guard.cpp - the served address, the Host and Origin checks and the run's token.
#include "web/web_guard.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "module/rows.h"

namespace host {

namespace {

// A port of 1-5 decimal digits, 0-65535.
bool parse_port(std::string_view text, int& port) {
    // Five digits are at most 99999, so the number fits an int before its range is checked.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    // from_chars would take a leading minus sign, so everything but digits is turned away first.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size() && port <= 65535;
}

// Splits "name[:port]" or "[v6][:port]" into the name (brackets removed) and the port text
// (empty when absent). False when the brackets do not close or junk follows them.
bool split_authority(std::string_view text, std::string_view& name, std::string_view& port,
                     bool& bracketed) {
    bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // "[::1]:8080" gives the name "::1" and leaves ":8080" for the port.
        name = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (rest.empty()) {
            port = {};
            return true;
        }
        if (rest[0] != ':') {
            return false;
        }
        port = rest.substr(1);
        // A colon with nothing after it is an error, not an absent port.
        return !port.empty();
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        name = text;
        port = {};
        return true;
    }
    if (text.find(':') != colon) {
        return false;  // a bare IPv6 address: Host must bracket it
    }
    name = text.substr(0, colon);
    port = text.substr(colon + 1);
    return !port.empty();
}

// An address in network byte order. IPv4 fills the first 4 bytes and leaves the rest zero, so all
// 16 can be compared for either family.
struct Ip {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
};

bool parse_ip(const std::string& text, bool v6, Ip& ip) {
    ip.v6 = v6;
    return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), ip.bytes.data()) == 1;
}

bool same_ip(const Ip& a, const Ip& b) {
    return a.v6 == b.v6 && a.bytes == b.bytes;
}

}  // namespace

std::string ServedAddress::authority() const {
    return ipv6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// The error is written first and cleared only on success, so each early return already carries its
// reason. out is left alone on failure.
bool parse_served_address(std::string_view text, ServedAddress& out, std::string& error) {
    error = fmt::format(
        "--http '{}' is not [ADDR:]PORT with a numeric address (or localhost) and a port "
        "0-65535",
        text);
    std::string_view name, port;
    bool bracketed = false;
    if (text.find(':') == std::string_view::npos) {
        name = "127.0.0.1";
        port = text;
    } else if (!split_authority(text, name, port, bracketed) || port.empty()) {
        return false;
    }
    ServedAddress a;
    if (!parse_port(port, a.port)) {
        return false;
    }
    std::string n = lower(name);
    if (n == "localhost" && !bracketed) {
        n = "127.0.0.1";
    }
    Ip ip;
    if (!parse_ip(n, bracketed, ip)) {
        return false;
    }
    a.ipv6 = bracketed;
    char buffer[INET6_ADDRSTRLEN] = {};
    // Printing the parsed bytes back gives one spelling: "0:0:0:0:0:0:0:1" is stored as "::1".
    inet_ntop(a.ipv6 ? AF_INET6 : AF_INET, ip.bytes.data(), buffer, sizeof buffer);
    a.ip = buffer;
    const std::array<uint8_t, 16> zero{};
    if (a.ipv6) {
        std::array<uint8_t, 16> one{};
        one[15] = 1;
        a.wildcard = ip.bytes == zero;
        a.loopback = ip.bytes == one;
    } else {
        // Only the first 4 bytes belong to an IPv4 address.
        a.wildcard = std::equal(ip.bytes.begin(), ip.bytes.begin() + 4, zero.begin());
        a.loopback = ip.bytes[0] == 127;
    }
    out = a;
    error.clear();
    return true;
}

// Checks the form, then the port, then the name. Every name except localhost must parse as a
// numeric address.
bool host_allowed(std::string_view host_header, const ServedAddress& served) {
    std::string_view name_view, port_text;
    bool bracketed = false;
    if (!split_authority(host_header, name_view, port_text, bracketed)) {
        return false;
    }
    // A browser leaves out the default port of http, so a Host without one stands for port 80 and
    // passes only when 80 is served.
    int port = 80;
    if (!port_text.empty() && !parse_port(port_text, port)) {
        return false;
    }
    if (port != served.port) {
        return false;
    }
    std::string name = lower(name_view);
    if (name == "localhost" && !bracketed) {
        // Names are never looked up; localhost is always this machine, so it is as safe as an
        // address wherever the loopback is served.
        return served.loopback || served.wildcard;
    }
    Ip ip;
    if (!parse_ip(name, bracketed, ip)) {
        return false;  // a name that some resolver might point at us
    }
    if (served.wildcard) {
        // Dual-stack "::" also takes IPv4; "0.0.0.0" only IPv4.
        return served.ipv6 || !ip.v6;
    }
    Ip own;
    // Compares bytes, not text, so another spelling of the same IPv6 address still matches.
    return parse_ip(served.ip, served.ipv6, own) && same_ip(ip, own);
}

bool origin_allowed(std::string_view origin, const ServedAddress& served) {
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || lower(origin.substr(0, kScheme.size())) != kScheme) {
        return false;
    }
    std::string_view rest = origin.substr(kScheme.size());
    // An origin has no path, so even a trailing slash is refused.
    if (rest.find('/') != std::string_view::npos) {
        return false;
    }
    return host_allowed(rest, served);
}

std::string make_token() {
    std::array<uint8_t, 16> bytes{};
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled. Any other failure gives an empty token, which token_matches
    // never accepts.
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return {};
        }
        got += static_cast<size_t>(n);
    }
    std::string out;
    for (uint8_t b : bytes) {
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Differences are gathered over the whole length instead of stopping at the first one. Only an
// empty token or a wrong length returns early.
bool token_matches(std::string_view presented, std::string_view token) {
    if (token.empty() || presented.size() != token.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
    }
    return diff == 0;
}

}  // namespace host
