// web_guard.h - who may talk to the web view: the address it listens on, the Host and Origin
// headers it accepts and the per-run token that every change must carry.
//
// Another web page open in the same browser can send requests to a server on the loopback
// address (cross-site request forgery), and a name it controls can be made to resolve to
// 127.0.0.1 (DNS rebinding), after which the browser treats our page as that page's own. The
// token, which only our page holds, stops the first; accepting only Host and Origin names that
// cannot be rebound (the served address, an IP literal on a wildcard address, localhost on
// loopback) at the served port stops the second.
#ifndef METRONOME_HOST_WEB_GUARD_H
#define METRONOME_HOST_WEB_GUARD_H

#include <string>
#include <string_view>

namespace host {

// The address the web view listens on.
struct ServedAddress {
    std::string ip;  // numeric, IPv6 without brackets: "127.0.0.1", "::1", "0.0.0.0"
    int port = 0;    // 0: any free port, replaced by the bound one once listening
    bool ipv6 = false;
    bool wildcard = false;  // 0.0.0.0 or ::
    bool loopback = false;  // 127.0.0.0/8 or ::1

    // "127.0.0.1:8080", "[::1]:8080": the authority a browser puts in Host for this address.
    std::string authority() const;
};

// Parses "[ADDR:]PORT": "8080", "0.0.0.0:8080", "[::1]:8080", "localhost:8080". ADDR defaults
// to 127.0.0.1 and must be a numeric address or localhost; PORT is 0-65535 (0: any free
// port). On failure a one-line reason.
bool parse_served_address(std::string_view text, ServedAddress& out, std::string& error);

// True when a Host header value names the served address at the served port.
bool host_allowed(std::string_view host_header, const ServedAddress& served);

// True when an Origin header value is this server's own origin ("http://" and an allowed
// Host). "null" and every other scheme are refused.
bool origin_allowed(std::string_view origin, const ServedAddress& served);

// A fresh token of 128 random bits as 32 hex digits; empty if no randomness could be had.
std::string make_token();

// Compares a presented token with the run's in time independent of where they differ.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace host

#endif  // METRONOME_HOST_WEB_GUARD_H
