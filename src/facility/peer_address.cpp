/*
 * Turns a socket address into text without allocating. format_peer gathers host, scope and port in
 * local buffers, with ipv6_text for IPv6 hosts that are not IPv4-mapped, and joins them with one
 * snprintf into the caller's buffer. A text that does not fit counts as none.
 */
#include "facility/peer_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace facility {

namespace {

// inet_ntop writes IPv6 as RFC 5952 section 4 asks, bar one form: an address
// in ::/96 with more than 16 bits set ("IPv4-compatible") comes out dotted,
// and RFC 5952 keeps hex for everything but mapped IPv4.
void ipv6_text(const in6_addr& address, char (&out)[INET6_ADDRSTRLEN])
{
    const std::uint8_t* b = address.s6_addr;
    static constexpr std::uint8_t zeros[12] = {};
    if (std::memcmp(b, zeros, sizeof zeros) == 0 && (b[12] != 0 || b[13] != 0))
        std::snprintf(out, sizeof out, "::%x:%x", unsigned{b[12]} << 8 | b[13], unsigned{b[14]} << 8 | b[15]);
    else
        inet_ntop(AF_INET6, &address, out, sizeof out);
}

} // namespace

std::size_t format_peer(const sockaddr* address, std::span<char> out) noexcept
{
    char host[INET6_ADDRSTRLEN] = {};
    char scope[IF_NAMESIZE + 1] = {};
    unsigned port = 0;
    bool bracketed = false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        port = ntohs(v6.sin6_port);
        bracketed = !IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
        if (!bracketed)
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
        else
            ipv6_text(v6.sin6_addr, host);
        // The name goes in behind a first character that stays NUL until the lookup succeeds, so
        // an interface that is gone leaves the scope out altogether.
        if (bracketed && v6.sin6_scope_id != 0 && if_indextoname(v6.sin6_scope_id, scope + 1) != nullptr)
            scope[0] = '%';
    } else {
        return 0;
    }
    const int n = bracketed ? std::snprintf(out.data(), out.size(), "[%s%s]:%u", host, scope, port)
                            : std::snprintf(out.data(), out.size(), "%s:%u", host, port);
    return n > 0 && static_cast<std::size_t>(n) < out.size() ? static_cast<std::size_t>(n) : 0;
}

} // namespace facility
