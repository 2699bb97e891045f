// ceiling: the least a Modbus/TCP server can do for the load generator's
// request, as a baseline. Every 12 bytes received are answered with a fixed
// 15-byte Read Holding Registers reply carrying the request's transaction id.
// One epoll loop per core, each with its own SO_REUSEPORT listener; all
// complete requests found by one read are answered by one write.
//
//   ceiling PORT [THREADS [EVENTS]]
//
// EVENTS is how many readiness reports one epoll_wait may return (256 unless
// given); libuv's loop takes up to 1024 at a time.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t request_size = 12;
constexpr std::size_t reply_size = 15;
constexpr std::size_t read_size = 4096;

struct conn {
    int fd;
    std::size_t partial = 0; // bytes of an incomplete request kept from the last read
    std::array<std::uint8_t, request_size> head{};
    std::vector<std::uint8_t> unsent; // reply bytes the socket would not take yet
};

int make_listener(std::uint16_t port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    const int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
        std::perror("ceiling: listen");
        std::exit(1);
    }
    return fd;
}

void close_conn(conn* c)
{
    close(c->fd);
    delete c;
}

// Answers every complete request in in[0..n) (after any kept partial one) with
// one write. False when the connection is to be closed.
bool answer(int ep, conn* c, const std::uint8_t* in, std::size_t n, std::uint8_t* out)
{
    static constexpr std::uint8_t reply[reply_size] = {0, 0, 0, 0, 0, 9, 3, 3, 6, 0, 0, 0, 0, 0, 0};
    std::size_t replies = 0;
    std::size_t off = 0;
    if (c->partial > 0) {
        const std::size_t take = std::min(request_size - c->partial, n);
        std::memcpy(c->head.data() + c->partial, in, take);
        c->partial += take;
        off = take;
        if (c->partial < request_size)
            return true;
        std::memcpy(out, reply, reply_size);
        out[0] = c->head[0];
        out[1] = c->head[1];
        replies = 1;
        c->partial = 0;
    }
    for (; n - off >= request_size; off += request_size, ++replies) {
        std::uint8_t* r = out + replies * reply_size;
        std::memcpy(r, reply, reply_size);
        r[0] = in[off];
        r[1] = in[off + 1];
    }
    if (off < n) {
        c->partial = n - off;
        std::memcpy(c->head.data(), in + off, c->partial);
    }
    const std::size_t len = replies * reply_size;
    if (len == 0)
        return true;
    if (!c->unsent.empty()) {
        c->unsent.insert(c->unsent.end(), out, out + len);
        return true;
    }
    const ssize_t w = send(c->fd, out, len, MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN)
        return false;
    const std::size_t sent = w < 0 ? 0 : static_cast<std::size_t>(w);
    if (sent < len) {
        c->unsent.assign(out + sent, out + len);
        epoll_event ev{EPOLLOUT, {.ptr = c}}; // stop reading until the client catches up
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    }
    return true;
}

void serve(std::uint16_t port, std::size_t batch)
{
    const int lfd = make_listener(port);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{EPOLLIN, {.ptr = nullptr}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    std::vector<std::uint8_t> in(read_size);
    std::vector<std::uint8_t> out((read_size / request_size + 1) * reply_size);
    std::vector<epoll_event> events(batch);
    for (;;) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const epoll_event& e = events[static_cast<std::size_t>(i)];
            if (e.data.ptr == nullptr) {
                for (;;) {
                    const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0)
                        break;
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* c = new conn{fd, 0, {}, {}};
                    epoll_event ev{EPOLLIN, {.ptr = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            auto* c = static_cast<conn*>(e.data.ptr);
            if (!c->unsent.empty()) {
                const ssize_t w = send(c->fd, c->unsent.data(), c->unsent.size(), MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN) {
                    close_conn(c);
                    continue;
                }
                if (w > 0)
                    c->unsent.erase(c->unsent.begin(), c->unsent.begin() + w);
                if (c->unsent.empty()) {
                    epoll_event ev{EPOLLIN, {.ptr = c}};
                    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                }
                continue;
            }
            const ssize_t got = recv(c->fd, in.data(), in.size(), 0);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0 || !answer(ep, c, in.data(), static_cast<std::size_t>(got), out.data()))
                close_conn(c);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ceiling PORT [THREADS [EVENTS]]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    if (threads == 0)
        threads = 1;
    const std::size_t batch = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : 256;
    std::vector<std::thread> loops;
    for (unsigned i = 0; i < threads; ++i)
        loops.emplace_back(serve, port, batch);
    for (auto& t : loops)
        t.join();
}
