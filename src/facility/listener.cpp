#include "facility/facility.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace facility {

namespace {

std::error_code last_error()
{
    return {errno, std::system_category()};
}

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to its first socket, and the connection lines meant for standard output
// would go to a client. /dev/null takes those places first.
void occupy_standard_descriptors() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd)
                close(opened); // a lower one was free after all
        }
    }
}

struct endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

bool parse_address(std::string_view address, endpoint& out, bool& any_host)
{
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    std::string host(address.substr(0, colon));
    const std::string_view port_text = address.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return false;

    any_host = host.empty();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (any_host || inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        if (any_host)
            v6->sin6_addr = in6addr_any;
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        out.length = sizeof(sockaddr_in);
        return true;
    }
    return false;
}

int open_listening_socket(const endpoint& at, std::error_code& ec)
{
    const int family = at.storage.ss_family;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return -1;
    }
    const int on = 1;
    const int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&at.storage), at.length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ec = last_error();
        close(fd);
        return -1;
    }
    ec.clear();
    return fd;
}

} // namespace

listener& listener::operator=(listener&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

listener::~listener()
{
    if (fd_ >= 0)
        close(fd_);
}

std::uint16_t listener::port() const noexcept
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    if (bound.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

listener listen(std::string_view network, std::string_view address, std::error_code& ec)
{
    occupy_standard_descriptors();

    endpoint at;
    bool any_host = false;
    if (network != "tcp" || !parse_address(address, at, any_host)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    int fd = open_listening_socket(at, ec);
    if (fd < 0 && any_host && (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL)) {
        // A host without IPv6: every IPv4 address instead.
        const auto port = reinterpret_cast<const sockaddr_in6*>(&at.storage)->sin6_port;
        endpoint v4_any;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&v4_any.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4_any.length = sizeof(sockaddr_in);
        fd = open_listening_socket(v4_any, ec);
    }
    return listener(fd);
}

} // namespace facility
