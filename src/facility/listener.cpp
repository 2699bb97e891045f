/*
 * Parses the port, then tries a dual-stack IPv6 socket and, if the host lacks IPv6, an IPv4 one.
 * Failure comes back as an error code beside an invalid listener; success clears the code and
 * hands the descriptor to the listener, which closes it unless released.
 */
#include "facility/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

namespace facility {

namespace {

// The port of ":port", or -1 when address is not that.
int port_of(std::string_view address)
{
    if (address.size() < 2 || address.front() != ':')
        return -1;
    unsigned port = 0;
    const char* end = address.data() + address.size();
    const auto [last, error] = std::from_chars(address.data() + 1, end, port);
    // ":502" gives 502; ":80x" stops short of the end, ":70000" fails the range check, and ":-1"
    // fails because an unsigned parse takes no sign.
    return error == std::errc{} && last == end && port <= 65535 ? static_cast<int>(port) : -1;
}

int open_listening_socket(const sockaddr* at, socklen_t length, std::error_code& ec)
{
    const int family = at->sa_family;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    // The options must precede bind to affect it; the chain stops at the first failure, so errno
    // is that call's.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(fd, at, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved before close, which may overwrite errno.
        ec.assign(errno, std::system_category());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    ec.clear();
    return fd;
}

} // namespace

listener::~listener()
{
    if (fd_ >= 0)
        close(fd_);
}

listener listen(std::string_view network, std::string_view address, std::error_code& ec)
{
    const int port = port_of(address);
    if (network != "tcp" || port < 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    v6.sin6_addr = in6addr_any;
    int fd = open_listening_socket(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, ec);
    // Other errors, such as a port in use, are returned without trying IPv4.
    if (fd < 0 && (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL)) {
        // A host without IPv6: every IPv4 address instead.
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = v6.sin6_port;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        fd = open_listening_socket(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, ec);
    }
    return listener(fd);
}

} // namespace facility
