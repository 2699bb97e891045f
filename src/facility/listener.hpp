// The listening socket: made, bound and listening before any loop runs, so
// that a server that cannot have its port says so before it serves. It owns
// the socket until it is closed, by the acceptor or by its end.
#pragma once

#include <string_view>
#include <system_error>
#include <utility>

namespace facility {

// A listening TCP socket, not yet watched by any event loop.
class listener {
  public:
    listener() = default;
    explicit listener(int fd) noexcept : fd_(fd) {}
    listener(listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    listener& operator=(listener&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~listener();

    bool valid() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Creates a listener. network is "tcp"; address is ":port", every local
// address: IPv6 and IPv4 through one socket, or IPv4 alone where the host
// has no IPv6. Anything else is std::errc::invalid_argument.
listener listen(std::string_view network, std::string_view address, std::error_code& ec);

} // namespace facility
