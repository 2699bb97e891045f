// Steady load, --mode load: C connections opened up front and shared out
// among the threads, each keeping D requests outstanding on every one of
// its connections and checking every reply, in order, as it arrives.
#include "modes.hpp"
#include "timed.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace load {

namespace {

struct steady_conn {
    int fd = -1;
    std::uint64_t seq_sent = 0;               // requests sent; the low 16 bits are the next transaction id
    std::uint64_t seq_done = 0;               // replies complete
    std::unique_ptr<std::uint64_t[]> sent_at; // send time of request seq, at seq % depth
    std::unique_ptr<std::uint8_t[]> rx;
    std::size_t rx_len = 0;
    std::vector<std::uint8_t> backlog; // bytes the socket would not take yet
    bool want_out = false;
};

// A connection that fails is given up for the rest of the run: the error is
// counted, and the thread's other connections go on.
void drop(int ep, steady_conn& c, thread_result& r, const char* why)
{
    fail(r, why);
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
}

void steady_send(int ep, steady_conn& c, unsigned count, unsigned depth, std::uint64_t t, std::uint8_t* scratch,
                 thread_result& r)
{
    for (unsigned i = 0; i < count; ++i) {
        make_request(scratch + i * request_size, static_cast<std::uint16_t>(c.seq_sent));
        c.sent_at[c.seq_sent % depth] = t;
        ++c.seq_sent;
    }
    const std::size_t n = count * request_size;
    std::size_t off = 0;
    if (c.backlog.empty()) {
        const ssize_t w = send(c.fd, scratch, n, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
            drop(ep, c, r, "send failed");
            return;
        }
        off = w < 0 ? 0 : static_cast<std::size_t>(w);
    }
    if (off < n) {
        c.backlog.insert(c.backlog.end(), scratch + off, scratch + n);
        if (!c.want_out) {
            c.want_out = true;
            epoll_event ev{EPOLLIN | EPOLLOUT, {.ptr = &c}};
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }
}

void steady_thread(unsigned depth, std::vector<int> fds, const timeline& tl, thread_result& r)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<steady_conn> conns(fds.size());
    std::vector<std::uint8_t> scratch(depth * request_size);
    const std::size_t rx_cap = (depth + 1) * reply_size;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        steady_conn& c = conns[i];
        c.fd = fds[i];
        c.sent_at = std::make_unique<std::uint64_t[]>(depth);
        c.rx = std::make_unique<std::uint8_t[]>(rx_cap);
        epoll_event ev{EPOLLIN, {.ptr = &c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    for (auto& c : conns)
        steady_send(ep, c, depth, depth, now_ns(), scratch.data(), r);

    bool measuring = false;
    std::array<epoll_event, 256> events{};
    for (;;) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        std::uint64_t t = now_ns();
        if (!tl.still_running(t, measuring, r))
            break;
        for (int i = 0; i < n; ++i) {
            steady_conn& c = *static_cast<steady_conn*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (c.fd < 0)
                continue;
            if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) && !c.backlog.empty()) {
                const ssize_t w = send(c.fd, c.backlog.data(), c.backlog.size(), MSG_NOSIGNAL);
                if (w > 0)
                    c.backlog.erase(c.backlog.begin(), c.backlog.begin() + w);
                if (c.backlog.empty()) {
                    c.want_out = false;
                    epoll_event ev{EPOLLIN, {.ptr = &c}};
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
            const ssize_t got = recv(c.fd, c.rx.get() + c.rx_len, rx_cap - c.rx_len, 0);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0) {
                drop(ep, c, r, got == 0 ? "server closed the connection" : "receive failed");
                continue;
            }
            t = now_ns();
            c.rx_len += static_cast<std::size_t>(got);
            unsigned completed = 0;
            std::size_t off = 0;
            const char* bad = nullptr;
            while (c.rx_len - off >= reply_size) {
                if (c.seq_done == c.seq_sent) {
                    bad = "reply without a request";
                    break;
                }
                if ((bad = check_reply(c.rx.get() + off, static_cast<std::uint16_t>(c.seq_done))) != nullptr)
                    break;
                r.latency.record(t - c.sent_at[c.seq_done % depth]);
                ++c.seq_done;
                ++completed;
                off += reply_size;
            }
            // A short reply, such as an exception, shows in its first bytes.
            if (bad == nullptr && c.rx_len > off)
                bad = check_reply(c.rx.get() + off, static_cast<std::uint16_t>(c.seq_done), c.rx_len - off);
            if (bad != nullptr) {
                drop(ep, c, r, bad);
                continue;
            }
            std::memmove(c.rx.get(), c.rx.get() + off, c.rx_len - off);
            c.rx_len -= off;
            r.done += completed;
            if (completed > 0)
                steady_send(ep, c, completed, depth, t, scratch.data(), r);
        }
    }
    close_all(conns, ep);
}

} // namespace

int run_steady(const options& o)
{
    // The server's memory before the connections, to tell what they cost it.
    const long rss_idle = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    std::vector<std::vector<int>> fds(o.threads);
    for (unsigned i = 0; i < o.connections; ++i) {
        const int fd = open_socket(true);
        if (fd < 0) {
            std::fprintf(stderr, "load: cannot connect to %s port %s: %s\n", o.host.c_str(), o.port.c_str(),
                         std::strerror(errno));
            return 1;
        }
        fds[i % o.threads].push_back(fd);
    }
    // Each thread takes its own list; no two touch the same one.
    const auto body = [&](unsigned i, const timeline& tl, thread_result& r) {
        steady_thread(o.depth, std::move(fds[i]), tl, r);
    };
    return run_timed(o, body, rss_idle);
}

} // namespace load
