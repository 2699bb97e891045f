// Idle, --mode idle: opens C connections, a bounded number of handshakes in
// flight at a time, and leaves them quiet; with --pid, reads what they cost
// the server in resident memory and in CPU time while nothing happens, then
// probes them all (probe.cpp) to show which the server still serves.
#include "modes.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace load {

int run_idle(const options& o)
{
    // Read before the first socket opens, as the baseline for both memory figures.
    const long rss_before = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(o.connections, -1);
    std::vector<std::uint8_t> state(o.connections, 0); // 0 connecting, 1 open, 2 failed
    // A connection counts as failed, pending or opened, and in just one of them; opened is worked
    // out from the other two.
    unsigned failed = 0;
    unsigned pending = 0;
    std::array<epoll_event, 256> events{};
    // Collects finished handshakes, waiting at most timeout_ms for the first. Each socket leaves
    // epoll after its one event; still registered, it would be reported as writable again and
    // pending would be lowered twice.
    const auto reap = [&](int timeout_ms) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout_ms);
        for (int i = 0; i < n; ++i) {
            const auto idx = events[static_cast<std::size_t>(i)].data.u32;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fds[idx], SOL_SOCKET, SO_ERROR, &err, &len);
            epoll_ctl(ep, EPOLL_CTL_DEL, fds[idx], nullptr);
            --pending;
            state[idx] = err == 0 ? 1 : 2;
            if (err != 0)
                ++failed;
        }
    };
    for (unsigned i = 0; i < o.connections; ++i) {
        fds[i] = open_socket(false);
        if (fds[i] < 0) {
            state[i] = 2;
            ++failed;
            // The descriptor stays -1, which the closing loop at the end skips.
            continue;
        }
        epoll_event ev{EPOLLOUT, {.u32 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        // Keep the handshakes in flight within what a listen queue holds.
        if (++pending >= 512)
            reap(100);
    }
    // Unfinished handshakes get 20 s more. Those still pending after that keep state 0: they are
    // reported and closed, but not probed.
    const std::uint64_t give_up = now_ns() + 20'000'000'000U;
    while (pending > 0 && now_ns() < give_up)
        reap(100);
    // For example, 1000 asked for, 10 failed and 5 pending leave 985.
    const unsigned opened = o.connections - failed - pending;

    // Gives the server time to finish the work of accepting, so that neither the memory reading
    // nor the CPU span includes it.
    sleep_until(now_ns() + static_cast<std::uint64_t>(o.settle * 1e9));
    const long rss_after = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    const double cpu0 = proc_cpu_seconds(o.pid);
    // Nothing is sent during this span, so the difference between the two CPU readings is the cost
    // of holding quiet connections.
    sleep_until(now_ns() + static_cast<std::uint64_t>(o.sample * 1e9));
    const double cpu1 = proc_cpu_seconds(o.pid);

    std::vector<int> open;
    for (unsigned i = 0; i < o.connections; ++i)
        if (state[i] == 1)
            open.push_back(fds[i]);
    // Comes after the idle readings because the requests make the server work. The probe leaves
    // the sockets open, so the next memory reading still includes them.
    const probe_result p = probe(open);
    const long rss_used = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    const double idle_cpu_ms = (cpu1 - cpu0) * 1000;
    // KiB to bytes, shared among the opened: 5000 KiB more over 1000 connections is 5120 bytes
    // each. With none opened it is 0 instead of a division by zero.
    const double per_conn = opened > 0 ? static_cast<double>(rss_after - rss_before) * 1024.0 / opened : 0;
    const double per_used = opened > 0 ? static_cast<double>(rss_used - rss_before) * 1024.0 / opened : 0;

    std::printf("idle: %u connection(s) asked for, %u opened, %u failed, %u still connecting\n", o.connections, opened,
                failed, pending);
    if (o.pid > 0) {
        std::printf("  server resident memory %ld KiB before, %ld KiB with them open: %.0f bytes per connection\n",
                    rss_before, rss_after, per_conn);
        std::printf("  server CPU time over %.1f s of idleness: %.0f ms\n", o.sample, idle_cpu_ms);
        std::printf("  after one request on each: %ld KiB, %.0f bytes per connection\n", rss_used, per_used);
    }
    std::printf("  one request on each open connection: %u answered, %u closed or wrong, %u silent\n", p.served,
                p.dropped, p.asked - p.served - p.dropped);
    std::printf("RESULT mode=idle opened=%u served=%u bytes_per_conn=%.0f bytes_per_used_conn=%.0f idle_cpu_ms=%.0f\n",
                opened, p.served, per_conn, per_used, idle_cpu_ms);
    // Covers the sockets still connecting as well as the open ones.
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    close(ep);
    return 0;
}

} // namespace load
