// Many thousands of connections opened and closed: afterwards nothing of them
// is left, neither in svc_ctx nor in the server's resident memory.
#include "core/connection_state.hpp"
#include "modbus/modbus.hpp"
#include "support/driver.hpp"
#include "support/registry_testing.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr bool sanitized = MODBUS_TEST_SANITIZED;

long ms(clock_type::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// From outside: every arrival line gets its closing line, and the server's
// resident memory after 20,000 connections is where it was after the first
// thousand. (Under the sanitizers freed memory sits in quarantine, so there
// only the lines are checked, over fewer connections.)
TEST(Soak, TwentyThousandConnectionsComeAndGoWithoutTrace)
{
    constexpr std::size_t total = sanitized ? 4000 : 20000;
    constexpr std::size_t batch = 100;
    wire::server server;
    std::map<std::string, int> open; // peer text -> arrivals not yet closed
    std::size_t arrivals = 0, closings = 0;
    auto read_lines = [&](std::size_t until_closings) {
        while (closings < until_closings) {
            const auto line = server.next_line(10s);
            ASSERT_TRUE(line) << closings << " of " << until_closings << " closing lines";
            constexpr std::string_view arrival = "Incoming connection from ";
            constexpr std::string_view closing = "Connection from ";
            if (line->starts_with(arrival)) {
                ++open[line->substr(arrival.size())];
                ++arrivals;
            } else if (line->starts_with(closing)) {
                const std::string peer = line->substr(closing.size(), line->find(" closed,") - closing.size());
                ASSERT_GT(open[peer]--, 0) << "closing line without arrival: " << *line;
                ++closings;
            } else {
                FAIL() << *line;
            }
        }
    };

    const auto start = clock_type::now();
    long rss_warm = 0;
    for (std::size_t done = 0; done < total; done += batch) {
        std::vector<std::unique_ptr<wire::client>> clients;
        for (std::size_t i = 0; i < batch; ++i) {
            clients.push_back(std::make_unique<wire::client>(i % 2 == 0 ? "127.0.0.1" : "::1", server.port()));
            clients.back()->send_hex("00 01 00 00 00 0B 03 10 00 00 00 02 04 4D 42 00 03 "
                                     "00 02 00 00 00 06 03 03 00 02 00 01");
        }
        for (std::size_t i = 0; i < batch; ++i) {
            ASSERT_EQ(clients[i]->recv_hex(23), "00 01 00 00 00 06 03 10 00 00 00 02 00 02 00 00 00 05 03 03 02 00 01");
            // Three ways of leaving; resets leave no TIME_WAIT behind.
            if (i % 3 == 0)
                clients[i]->reset();
            else if (i % 3 == 1)
                clients[i]->shutdown_write();
        }
        clients.clear();
        read_lines(done + batch);
        if (done + batch == 1000)
            rss_warm = server.resident_kib();
    }
    const auto elapsed = clock_type::now() - start;
    std::this_thread::sleep_for(200ms);
    const long rss_end = server.resident_kib();

    EXPECT_EQ(arrivals, total);
    EXPECT_EQ(closings, total);
    for (const auto& [peer, count] : open)
        EXPECT_EQ(count, 0) << peer;
    if (!sanitized) {
        EXPECT_LT(rss_end, rss_warm + 4L * 1024) << "resident KiB after 1000 connections: " << rss_warm;
    }
    std::printf("%zu connections in %ld ms; resident memory after 1000: %ld KiB, after %zu: %ld KiB\n", total,
                ms(elapsed), rss_warm, total, rss_end);
}

// From inside: the whole request path served in this process over socketpairs
// on two event-loop threads; svc_ctx holds exactly the live connections, and
// nothing once they have all ended.
TEST(Soak, SvcCtxHoldsExactlyTheLiveConnections)
{
    constexpr std::size_t total = sanitized ? 4000 : 20000;
    constexpr std::size_t batch = 200;

    // The connection lines would flood the test's output.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);

    const facility::connection_setup setup{modbus::handle, core::prepare, std::chrono::milliseconds{1000}};
    facility::worker workers[2];
    std::thread threads[2] = {std::thread([&] { workers[0].run(); }), std::thread([&] { workers[1].run(); })};

    auto wait_for_size = [](std::size_t n) {
        const auto until = clock_type::now() + 10s;
        while (core::registry_testing::filed(core::svc_ctx) != n && clock_type::now() < until)
            std::this_thread::sleep_for(1ms);
        return core::registry_testing::filed(core::svc_ctx);
    };

    const auto start = clock_type::now();
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 3, 6, 0, 1, 0, 3};
    for (std::size_t done = 0; done < total; done += batch) {
        std::vector<int> clients;
        for (std::size_t i = 0; i < batch; ++i) {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ASSERT_TRUE(driver::serve_connection(workers[i % 2], setup, pair[0]));
            clients.push_back(pair[1]);
            ASSERT_EQ(write(pair[1], request, sizeof request), static_cast<ssize_t>(sizeof request));
        }
        for (const int fd : clients) {
            std::uint8_t reply[12] = {};
            std::size_t got = 0;
            while (got < sizeof reply) {
                const ssize_t n = read(fd, reply + got, sizeof reply - got);
                ASSERT_GT(n, 0);
                got += static_cast<std::size_t>(n);
            }
            ASSERT_EQ(0, std::memcmp(reply, request, sizeof reply));
        }
        ASSERT_EQ(core::registry_testing::filed(core::svc_ctx), static_cast<std::size_t>(batch));
        for (const int fd : clients)
            close(fd);
        ASSERT_EQ(wait_for_size(0), 0U) << "after " << done + batch << " connections";
    }
    const auto elapsed = clock_type::now() - start;

    workers[0].stop();
    workers[1].stop();
    for (auto& t : threads)
        t.join();
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    std::printf("%zu in-process connections in %ld ms; svc_ctx empty after each batch of %zu\n", total, ms(elapsed),
                batch);
}

} // namespace
