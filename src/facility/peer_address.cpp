#include "facility/peer_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace facility {

namespace {

// Appends with bounds; the caller checks overflow once at the end.
struct text {
    std::span<char> out;
    std::size_t used = 0;
    bool overflow = false;

    void put(const char* s, std::size_t n)
    {
        if (used + n > out.size()) {
            overflow = true;
            return;
        }
        std::memcpy(out.data() + used, s, n);
        used += n;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void put_hex(unsigned value)
    {
        char digits[8];
        const int n = std::snprintf(digits, sizeof digits, "%x", value);
        put(digits, static_cast<std::size_t>(n));
    }
    void put_port(std::uint16_t port_network_order)
    {
        char digits[8];
        const int n = std::snprintf(digits, sizeof digits, ":%u", unsigned{ntohs(port_network_order)});
        put(digits, static_cast<std::size_t>(n));
    }
};

void put_ipv4(text& t, const void* address)
{
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, address, buf, sizeof buf) != nullptr)
        t.put(buf);
}

// RFC 5952 section 4: lower-case hex without leading zeros; the longest run of
// two or more zero groups (the first of equal runs) becomes "::".
void put_ipv6(text& t, const in6_addr& address)
{
    unsigned groups[8];
    for (std::size_t i = 0; i < 8; ++i)
        groups[i] = static_cast<unsigned>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);

    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }

    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            t.put("::");
            i += best_length - 1;
            continue;
        }
        if (i > 0 && i != best_start + best_length)
            t.put(":");
        t.put_hex(groups[i]);
    }
}

} // namespace

std::size_t format_peer(const sockaddr* address, std::span<char> out) noexcept
{
    text t{out};
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        put_ipv4(t, &v4.sin_addr);
        t.put_port(v4.sin_port);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            put_ipv4(t, &v6.sin6_addr.s6_addr[12]);
        } else {
            t.put("[");
            put_ipv6(t, v6.sin6_addr);
            char name[IF_NAMESIZE];
            if (v6.sin6_scope_id != 0 && if_indextoname(v6.sin6_scope_id, name) != nullptr) {
                t.put("%");
                t.put(name);
            }
            t.put("]");
        }
        t.put_port(v6.sin6_port);
    } else {
        return 0;
    }
    return t.overflow ? 0 : t.used;
}

} // namespace facility
