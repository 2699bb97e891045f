#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

namespace facility {

// Writes the text of a peer address into out: "a.b.c.d:port" for IPv4 and for
// IPv4-mapped IPv6, "[v6%interface]:port" for IPv6 in its RFC 5952 form.
// Returns the number of characters written (no terminator), 0 when the family
// is unknown or out is too small.
std::size_t format_peer(const sockaddr* address, std::span<char> out) noexcept;

} // namespace facility
