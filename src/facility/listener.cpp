/*
 * Turns an address text into a bound, listening TCP socket. listen has the text parsed into a
 * sockaddr_storage, whose family then decides what kind of socket is opened, and wraps the
 * descriptor in a listener, which closes it on destruction unless it was released. A failure comes
 * back in ec, with a listener that holds no descriptor.
 */
#include "facility/listener.hpp"

#include <uv.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace facility {

namespace {

// "host:port", "[v6]:port", or ":port" for every address (IPv6, which takes
// IPv4 too); false when it is none of these.
bool parse_address(std::string_view address, sockaddr_storage& out)
{
    // The last colon, since an IPv6 host has colons of its own: "[::1]:502" splits into "[::1]"
    // and 502.
    const auto colon = address.rfind(':');
    unsigned port = 0;
    const char* end = address.data() + address.size();
    if (colon == std::string_view::npos || std::from_chars(address.data() + colon + 1, end, port).ptr != end ||
        port > 65535)
        return false;
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const int p = static_cast<int>(port);
    return uv_ip6_addr(host.empty() ? "::" : host.c_str(), p, reinterpret_cast<sockaddr_in6*>(&out)) == 0 ||
           uv_ip4_addr(host.c_str(), p, reinterpret_cast<sockaddr_in*>(&out)) == 0;
}

int open_listening_socket(const sockaddr_storage& at, std::error_code& ec)
{
    const int family = at.ss_family;
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    // Both options have to be set before bind. The chain stops at the first call that fails, so
    // errno is that call's.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&at), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Read before close, which may change errno.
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
    sockaddr_storage at{};
    if (network != "tcp" || !parse_address(address, at)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    int fd = open_listening_socket(at, ec);
    if (fd < 0 && address.front() == ':' && (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL)) {
        // A host without IPv6: every IPv4 address instead.
        const auto port = reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port;
        at = {};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
        v4->sin_family = AF_INET;
        // Copied as it is: sin6_port is already in network byte order.
        v4->sin_port = port;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        fd = open_listening_socket(at, ec);
    }
    return listener(fd);
}

} // namespace facility
