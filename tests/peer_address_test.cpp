/*
 * Checks the text that facility::format_peer writes for a socket address: dotted IPv4, bracketed
 * IPv6, and an interface name after a scoped address. Each case fills a sockaddr, formats it into
 * a local buffer and compares as many characters as the call returned. The IPv6 tests share
 * v6_text for those steps.
 */
#include "facility/peer_address.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

namespace {

std::string v6_text(const char* address, std::uint16_t port, std::uint32_t scope = 0)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Network byte order: 502 is 0x01F6 and must lie in memory as 01 F6.
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = scope;
    // ASSERT_EQ needs a void function, so a bad literal is only reported here and formatting still
    // runs.
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    char out[80];
    const auto n = facility::format_peer(reinterpret_cast<const sockaddr*>(&v6), out);
    // The returned length bounds the string, so no terminating null is relied on.
    return {out, n};
}

TEST(PeerAddress, Ipv4IsDottedWithPort)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(40000);
    inet_pton(AF_INET, "192.0.2.17", &v4.sin_addr);
    char out[80];
    const auto n = facility::format_peer(reinterpret_cast<const sockaddr*>(&v4), out);
    EXPECT_EQ(std::string(out, n), "192.0.2.17:40000");
}

TEST(PeerAddress, Ipv6FollowsRfc5952)
{
    const struct {
        const char* address;
        const char* text;
    } cases[] = {
        {"::ffff:127.0.0.1", "127.0.0.1:502"}, // mapped IPv4 shows as IPv4
        {"::1", "[::1]:502"},
        {"::", "[::]:502"},
        {"2001:DB8:0:0:0:0:0:1", "[2001:db8::1]:502"},
        {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:502"},    // first of equal runs
        {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:502"},          // longest run
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:502"}, // one zero group stays
        {"fe80:0:0:0:0:0:0:0", "[fe80::]:502"},
        {"0:0:0:0:0:0:102:304", "[::102:304]:502"}, // compatible form is not dotted
        {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:502"},
    };
    // Scope 0 names no interface, so even fe80:: is expected without a % suffix.
    for (const auto& c : cases)
        EXPECT_EQ(v6_text(c.address, 502, 0), c.text) << c.address;
}

TEST(PeerAddress, ScopedAddressNamesItsInterface)
{
    // The index is looked up because it is the system's to assign; 0 means there is no such
    // interface.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0U);
    EXPECT_EQ(v6_text("fe80::1", 7, lo), "[fe80::1%lo]:7");
    EXPECT_EQ(v6_text("fe80::1", 7, 99999), "[fe80::1]:7"); // no such interface: nothing added
}

} // namespace
