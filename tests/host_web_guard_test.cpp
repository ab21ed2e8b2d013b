// host_web_guard_test.cpp - which addresses the web view listens on and which Host and Origin
// headers it accepts there: a name that any resolver could point at 127.0.0.1 (the DNS
// rebinding attack), another port on the same machine or another scheme must never pass.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "web/web_guard.h"

namespace {

using host::ServedAddress;

// Rows that expect a refusal give just the text and ok; aggregate initialization leaves ip null
// and the rest 0 or false, so ip may be read only where ok is true.
struct AddressCase {
    const char* text;
    bool ok;
    const char* ip;
    int port;
    bool wildcard;
    bool loopback;
};

// GoogleTest finds this overload through argument-dependent lookup and uses it to describe a
// failed case; the quotes keep the empty input visible.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << "'" << c.text << "'";
}

class ServedAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServedAddressParse, GivesTheAddressOrARefusal) {
    const AddressCase& c = GetParam();
    ServedAddress a;
    std::string error;
    bool ok = host::parse_served_address(c.text, a, error);
    ASSERT_EQ(ok, c.ok) << "error: " << error;
    // A refused row must end here: its ip is null, and comparing a std::string with a null pointer
    // is undefined. An empty text is found at position 0 of any string, so for that row the
    // refusal itself is what counts.
    if (!ok) {
        EXPECT_NE(error.find(c.text), std::string::npos)
            << "the message names the input: " << error;
        return;
    }
    EXPECT_EQ(a.ip, c.ip);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.wildcard, c.wildcard);
    EXPECT_EQ(a.loopback, c.loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServedAddressParse,
    ::testing::Values(AddressCase{"8080", true, "127.0.0.1", 8080, false, true},
                      AddressCase{"0", true, "127.0.0.1", 0, false, true},
                      AddressCase{"127.0.0.1:80", true, "127.0.0.1", 80, false, true},
                      AddressCase{"localhost:9000", true, "127.0.0.1", 9000, false, true},
                      AddressCase{"0.0.0.0:8080", true, "0.0.0.0", 8080, true, false},
                      AddressCase{"192.168.7.2:8080", true, "192.168.7.2", 8080, false, false},
                      AddressCase{"[::1]:8080", true, "::1", 8080, false, true},
                      AddressCase{"[::]:8080", true, "::", 8080, true, false},
                      AddressCase{"65536", false}, AddressCase{"-1", false},
                      AddressCase{"80a", false}, AddressCase{"", false},
                      AddressCase{"plc.example:8080", false},  // names are never resolved
                      AddressCase{"::1:8080", false},          // IPv6 needs brackets
                      AddressCase{"[::1]", false}, AddressCase{"127.0.0.1:", false},
                      AddressCase{"127.1:8080", false}, AddressCase{":8080", false}));

// The two expectations agree in each row below, but are kept apart so that a failure tells which
// of the two checks went wrong.
struct HeaderCase {
    const char* served;
    const char* value;
    bool host_ok;    // as a Host header
    bool origin_ok;  // "http://" + value as an Origin header
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.served << " <- '" << c.value << "'";
}

class HostAndOrigin : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HostAndOrigin, AcceptOnlyNamesThatCannotBeRebound) {
    const HeaderCase& c = GetParam();
    ServedAddress a;
    std::string error;
    ASSERT_TRUE(host::parse_served_address(c.served, a, error)) << error;
    EXPECT_EQ(host::host_allowed(c.value, a), c.host_ok) << "Host: " << c.value;
    std::string origin = std::string("http://") + c.value;
    EXPECT_EQ(host::origin_allowed(origin, a), c.origin_ok) << "Origin: " << origin;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAndOrigin,
    ::testing::Values(
        HeaderCase{"8080", "127.0.0.1:8080", true, true},
        HeaderCase{"8080", "localhost:8080", true, true},
        HeaderCase{"8080", "LocalHost:8080", true, true},
        HeaderCase{"8080", "127.0.0.1:8081", false, false},  // another server on this machine
        HeaderCase{"8080", "127.0.0.1", false, false},       // port 80 implied
        HeaderCase{"80", "127.0.0.1", true, true},
        HeaderCase{"8080", "evil.example:8080", false, false},
        HeaderCase{"8080", "127.0.0.1.nip.example:8080", false, false},
        HeaderCase{"8080", "127.0.0.2:8080", false, false},  // not the address served
        HeaderCase{"8080", "[::1]:8080", false, false},      // nor is the IPv6 loopback
        HeaderCase{"8080", "127.0.0.1:08080x", false, false}, HeaderCase{"8080", "", false, false},
        HeaderCase{"8080", "127.0.0.1:8080/path", false, false},
        HeaderCase{"[::1]:8080", "[::1]:8080", true, true},
        HeaderCase{"[::1]:8080", "[0:0:0:0:0:0:0:1]:8080", true, true},
        HeaderCase{"[::1]:8080", "localhost:8080", true, true},
        HeaderCase{"[::1]:8080", "::1:8080", false, false},
        HeaderCase{"0.0.0.0:8080", "192.168.7.2:8080", true, true},  // any literal address
        HeaderCase{"0.0.0.0:8080", "localhost:8080", true, true},
        HeaderCase{"0.0.0.0:8080", "plc.local:8080", false, false},
        HeaderCase{"0.0.0.0:8080", "[fe80::1]:8080", false, false},  // IPv4 only there
        HeaderCase{"[::]:8080", "[fe80::1]:8080", true, true},
        HeaderCase{"[::]:8080", "10.1.2.3:8080", true, true},
        HeaderCase{"192.168.7.2:8080", "192.168.7.2:8080", true, true},
        HeaderCase{"192.168.7.2:8080", "localhost:8080", false, false},
        HeaderCase{"192.168.7.2:8080", "127.0.0.1:8080", false, false}));

TEST(OriginHeader, RefusesOtherSchemesAndOpaqueOrigins) {
    ServedAddress a;
    std::string error;
    ASSERT_TRUE(host::parse_served_address("8080", a, error)) << error;
    // Several of these differ from the accepted origin in one point: the scheme, its absence, or
    // just a trailing slash. The accepted one below shows that the scheme is compared without
    // regard to case.
    for (const char* origin : {"null", "https://127.0.0.1:8080", "file://", "127.0.0.1:8080",
                               "http://", "http://127.0.0.1:8080/", "ws://127.0.0.1:8080"}) {
        EXPECT_FALSE(host::origin_allowed(origin, a)) << origin;
    }
    EXPECT_TRUE(host::origin_allowed("HTTP://127.0.0.1:8080", a));
}

TEST(RunToken, IsFreshHexAndComparedWhole) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string t = host::make_token();
        ASSERT_EQ(t.size(), 32u) << t;
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    // The set drops duplicates, so a size of 8 means that all eight tokens differed.
    EXPECT_EQ(seen.size(), 8u) << "tokens repeat";

    std::string t = host::make_token();
    EXPECT_TRUE(host::token_matches(t, t));
    EXPECT_FALSE(host::token_matches("", t));
    // Neither a prefix of 31 characters nor the whole token with one more may match, so a
    // comparison that stops at the shorter length fails here.
    EXPECT_FALSE(host::token_matches(t.substr(0, 31), t));
    EXPECT_FALSE(host::token_matches(t + "0", t));
    std::string last = t;
    // Swaps the last digit for a different one: '0' becomes '1', anything else becomes '0'. The
    // length stays 32, so just the final character can give the mismatch away.
    last.back() = last.back() == '0' ? '1' : '0';
    EXPECT_FALSE(host::token_matches(last, t));
    EXPECT_FALSE(host::token_matches("", "")) << "an empty token must never match";
}

}  // namespace
