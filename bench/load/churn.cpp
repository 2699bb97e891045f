// Churn, --mode churn: C connections at a time, shared out among the
// threads, each connecting, asking one request, checking its reply and
// closing, then starting over; a cycle's latency runs from connect to the
// checked reply.
#include "modes.hpp"
#include "timed.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace load {

namespace {

// One connection's place in the churn. The slot outlives its sockets: churn_start refills it for
// each new cycle, and epoll carries its address.
struct churn_slot {
    int fd = -1;
    bool connected = false;
    std::uint64_t started = 0;
    std::uint16_t tx = 0;
    std::array<std::uint8_t, reply_size> rx{};
    std::size_t rx_len = 0;
};

void churn_start(int ep, churn_slot& s, std::uint16_t tx, thread_result& r)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Taken afresh on every attempt, so the latency leaves out failed tries and the sleeps
        // between them.
        s.started = now_ns();
        s.fd = open_socket(false);
        if (s.fd >= 0)
            break;
        fail(r, "connect failed");
        usleep(1000);
    }
    // After 100 failed attempts the slot stays out of epoll with fd -1, so no event brings it back
    // during this run.
    if (s.fd < 0)
        return;
    s.connected = false;
    s.tx = tx;
    s.rx_len = 0;
    // A non-blocking connect reports its end as writability, whether it succeeded or failed;
    // churn_thread asks SO_ERROR which it was.
    epoll_event ev{EPOLLOUT, {.ptr = &s}};
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
}

void churn_thread(unsigned slots_here, const timeline& tl, thread_result& r)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    // Sized once and never resized, because epoll holds pointers to the elements.
    std::vector<churn_slot> slots(slots_here);
    std::uint16_t tx = 0;
    for (auto& s : slots)
        churn_start(ep, s, tx++, r);

    bool measuring = false;
    std::array<epoll_event, 256> events{};
    for (;;) {
        // The 10 ms limit lets the loop notice the end of the run even when no socket stirs.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        const std::uint64_t t = now_ns();
        if (!tl.still_running(t, measuring, r))
            break;
        for (int i = 0; i < n; ++i) {
            churn_slot& s = *static_cast<churn_slot*>(events[static_cast<std::size_t>(i)].data.ptr);
            const char* bad = nullptr;
            bool finished = false;
            if (!s.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    bad = "connect failed";
                } else {
                    std::uint8_t req[request_size];
                    make_request(req, s.tx);
                    if (send(s.fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
                        bad = "send failed";
                    } else {
                        s.connected = true;
                        // Waits for input only from here on; a writable socket would otherwise
                        // wake the loop continually.
                        epoll_event ev{EPOLLIN, {.ptr = &s}};
                        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                    }
                }
            } else {
                // A reply may come in pieces. Asking only for the missing bytes keeps rx within
                // bounds, and as the count is never 0 here, a result of 0 means the peer closed.
                const ssize_t got = recv(s.fd, s.rx.data() + s.rx_len, reply_size - s.rx_len, 0);
                if (got < 0 && errno == EAGAIN)
                    continue;
                if (got <= 0) {
                    bad = "server closed the connection";
                } else {
                    s.rx_len += static_cast<std::size_t>(got);
                    if (s.rx_len == reply_size) {
                        bad = check_reply(s.rx.data(), s.tx);
                        finished = bad == nullptr;
                    }
                }
            }
            if (bad != nullptr)
                fail(r, bad);
            if (bad != nullptr || finished) {
                if (finished) {
                    r.latency.record(now_ns() - s.started);
                    ++r.done;
                }
                // Closing also takes the socket out of epoll, and a slot has at most one event in
                // a batch, so it can be refilled at once.
                close(s.fd);
                churn_start(ep, s, tx++, r);
            }
        }
    }
    close_all(slots, ep);
}

} // namespace

int run_churn(const options& o)
{
    const auto body = [&](unsigned i, const timeline& tl, thread_result& r) {
        // The first threads take the remainder: 10 connections on 4 threads give 3, 3, 2 and 2.
        churn_thread(o.connections / o.threads + (i < o.connections % o.threads), tl, r);
    };
    return run_timed(o, body, -1);
}

} // namespace load
