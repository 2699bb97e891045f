// The idle mode's last step: one request on each connection it kept open,
// to tell the ones the server still serves from the ones it has closed or
// no longer answers.
#include "modes.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace load {

probe_result probe(const std::vector<int>& fds)
{
    // 0x1D1E reads IDLE in a capture.
    constexpr std::uint16_t tx = 0x1D1E;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::uint8_t req[request_size];
    make_request(req, tx);
    probe_result p;
    for (unsigned i = 0; i < fds.size(); ++i) {
        if (send(fds[i], req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req)) {
            epoll_event ev{EPOLLIN, {.u32 = i}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
            ++p.asked;
        }
    }
    std::vector<std::uint8_t> got(fds.size(), 0);
    std::vector<std::array<std::uint8_t, reply_size>> replies(fds.size());
    std::array<epoll_event, 256> events{};
    const std::uint64_t probe_end = now_ns() + 10'000'000'000U;
    while (p.served + p.dropped < p.asked && now_ns() < probe_end) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const auto idx = events[static_cast<std::size_t>(i)].data.u32;
            std::uint8_t* buf = replies[idx].data();
            const ssize_t r = recv(fds[idx], buf + got[idx], reply_size - got[idx], 0);
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r <= 0) {
                ++p.dropped;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[idx], nullptr);
                continue;
            }
            got[idx] = static_cast<std::uint8_t>(got[idx] + r);
            if (got[idx] == reply_size) {
                if (check_reply(buf, tx) == nullptr)
                    ++p.served;
                else
                    ++p.dropped;
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[idx], nullptr);
            }
        }
    }
    close(ep);
    return p;
}

} // namespace load
