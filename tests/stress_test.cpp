// Many clients at once, and clients that push far more than they read: each
// connection keeps its own units, and nobody's latency or the server's memory
// depends on what another client does.
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr bool sanitized = MODBUS_TEST_SANITIZED;

void raise_open_file_limit()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

std::string hex16(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", (v >> 8) & 0xFFU, v & 0xFFU);
    return text;
}

long ms(clock_type::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TEST(Stress, TwoThousandConcurrentConnectionsEachKeepTheirOwnUnits)
{
    raise_open_file_limit();
    constexpr std::size_t count = 2000;
    wire::server server(wire::server_options{.stdout_capacity = 1 << 20});

    const auto start = clock_type::now();
    std::vector<std::unique_ptr<wire::client>> clients;
    for (std::size_t i = 0; i < count; ++i)
        clients.push_back(std::make_unique<wire::client>(i % 2 == 0 ? "127.0.0.1" : "::1", server.port()));
    const auto connected = clock_type::now();

    // Three rounds over all connections at once: every request is sent before
    // any reply is read, so the server has all of them in flight. Each
    // connection writes values of its own to unit 3 (function 16 in one round,
    // function 6 in another) and reads them back.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string hi = hex16(static_cast<unsigned>(i)), lo = hex16(static_cast<unsigned>(round));
            if (round == 1)
                clients[i]->send_hex("00 01 00 00 00 06 03 06 00 00 " + hi + " 00 02 00 00 00 06 03 06 00 01 " + lo);
            else
                clients[i]->send_hex("00 01 00 00 00 0B 03 10 00 00 00 02 04 " + hi + " " + lo);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::string hi = hex16(static_cast<unsigned>(i)), lo = hex16(static_cast<unsigned>(round));
            if (round == 1)
                ASSERT_EQ(clients[i]->recv_hex(24, 10s),
                          "00 01 00 00 00 06 03 06 00 00 " + hi + " 00 02 00 00 00 06 03 06 00 01 " + lo)
                    << "connection " << i;
            else
                ASSERT_EQ(clients[i]->recv_hex(12, 10s), "00 01 00 00 00 06 03 10 00 00 00 02") << "connection " << i;
        }
        for (std::size_t i = 0; i < count; ++i)
            clients[i]->send_hex("00 03 00 00 00 06 03 03 00 00 00 03 00 04 00 00 00 06 01 03 00 00 00 03");
        for (std::size_t i = 0; i < count; ++i) {
            const std::string hi = hex16(static_cast<unsigned>(i)), lo = hex16(static_cast<unsigned>(round));
            ASSERT_EQ(clients[i]->recv_hex(30, 10s), "00 03 00 00 00 09 03 03 06 " + hi + " " + lo +
                                                         " 00 00 00 04 00 00 00 09 01 03 06 4D 42 00 01 00 01")
                << "connection " << i << ", round " << round;
        }
    }
    const auto served = clock_type::now();
    std::printf("%zu connections: connected in %ld ms, 3 rounds of 4 requests each in %ld ms\n", count,
                ms(connected - start), ms(served - connected));

    clients.clear();
    std::size_t arrivals = 0, closings = 0;
    while (closings < count) {
        const auto line = server.next_line(10s);
        ASSERT_TRUE(line) << arrivals << " arrivals, " << closings << " closings";
        if (line->starts_with("Incoming connection from "))
            ++arrivals;
        else if (line->ends_with("closed, with maxium pkt_id = 9"))
            ++closings;
        else
            ADD_FAILURE() << *line;
    }
    EXPECT_EQ(arrivals, count);
}

// Ten megabytes of valid requests from clients that read no reply while they
// push: TCP flow control holds them back, the server's memory stays bounded and
// other clients see no delay. When the pushers start reading, every request
// they sent is answered, in order: nothing the server took is lost.
TEST(Stress, TenMegabytesOfUnreadRepliesCostOthersNothing)
{
    constexpr std::size_t megabytes = sanitized ? 2 : 10;
    constexpr std::size_t pushers = 2;
    constexpr std::size_t request_size = 12, reply_size = 15;
    constexpr std::size_t requests = megabytes * 1'000'000 / request_size;

    wire::server server;
    {
        wire::client first("127.0.0.1", server.port());
        EXPECT_EQ(first.exchange("00 07 00 00 00 06 01 03 00 02 00 01", 11), "00 07 00 00 00 05 01 03 02 00 01");
    }
    const long rss_before = server.resident_kib();

    struct pusher {
        std::unique_ptr<wire::client> client;
        std::thread sender;
        std::atomic<std::size_t> sent{0};
    };
    std::vector<std::unique_ptr<pusher>> hogs;
    for (std::size_t h = 0; h < pushers; ++h) {
        auto p = std::make_unique<pusher>();
        p->client = std::make_unique<wire::client>("127.0.0.1", server.port());
        p->sender = std::thread([p = p.get()] {
            // Transaction identifiers count up, so the replies' order can be checked.
            std::vector<std::uint8_t> block;
            for (std::size_t i = 0; i < requests;) {
                block.clear();
                for (int k = 0; k < 1000 && i < requests; ++k, ++i) {
                    const auto id = static_cast<std::uint16_t>(i);
                    const std::uint8_t request[] = {static_cast<std::uint8_t>(id >> 8),
                                                    static_cast<std::uint8_t>(id),
                                                    0,
                                                    0,
                                                    0,
                                                    6,
                                                    3,
                                                    3,
                                                    0,
                                                    0,
                                                    0,
                                                    3};
                    block.insert(block.end(), std::begin(request), std::end(request));
                }
                std::size_t done = 0;
                while (done < block.size()) {
                    const ssize_t n = send(p->client->fd(), block.data() + done, block.size() - done, MSG_NOSIGNAL);
                    if (n <= 0)
                        return;
                    done += static_cast<std::size_t>(n);
                }
                p->sent += block.size();
            }
        });
        hogs.push_back(std::move(p));
    }

    // Wait until both pushers are stalled: nothing sent for half a second.
    std::size_t last = 0;
    auto last_change = clock_type::now();
    const auto give_up = clock_type::now() + 20s;
    while (clock_type::now() - last_change < 500ms && clock_type::now() < give_up) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now_sent = hogs[0]->sent + hogs[1]->sent;
        if (now_sent != last) {
            last = now_sent;
            last_change = clock_type::now();
        }
    }
    // Loopback buffers grow to several megabytes per direction, so only the
    // full ten megabytes are sure to meet the push-back.
    if (!sanitized) {
        EXPECT_LT(last, pushers * requests * request_size) << "the server took everything: nothing pushes back";
    }

    // And until the server has caught up with what it took: it sits idle,
    // held back by the replies nobody reads (slow under the sanitizers).
    for (auto cpu = server.cpu_time(); clock_type::now() < give_up + 60s;) {
        std::this_thread::sleep_for(300ms);
        const auto now_cpu = server.cpu_time();
        if (now_cpu - cpu < 30ms)
            break;
        cpu = now_cpu;
    }

    clock_type::duration worst{};
    for (std::size_t i = 0; i < 50; ++i) {
        wire::client other(i % 2 == 0 ? "127.0.0.1" : "::1", server.port());
        const auto begin = clock_type::now();
        EXPECT_EQ(other.exchange("00 07 00 00 00 06 01 03 00 02 00 01", 11), "00 07 00 00 00 05 01 03 02 00 01");
        worst = std::max(worst, clock_type::now() - begin);
    }
    EXPECT_LT(worst, 500ms);
    const long rss_stalled = server.resident_kib();
    EXPECT_LT(rss_stalled, rss_before + 16L * 1024);

    // Now read: every request gets its reply, in order, and the pushers finish.
    const auto drain_start = clock_type::now();
    std::vector<std::thread> readers;
    std::vector<std::size_t> replies(pushers, 0);
    std::vector<std::string> faults(pushers);
    for (std::size_t h = 0; h < pushers; ++h) {
        readers.emplace_back([&, h] {
            std::vector<std::uint8_t> pending;
            std::uint8_t buf[65536];
            while (replies[h] < requests) {
                const ssize_t n = recv(hogs[h]->client->fd(), buf, sizeof buf, 0);
                if (n <= 0) {
                    faults[h] = "connection ended after " + std::to_string(replies[h]) + " replies";
                    return;
                }
                pending.insert(pending.end(), buf, buf + n);
                std::size_t at = 0;
                for (; pending.size() - at >= reply_size; at += reply_size, ++replies[h]) {
                    const auto id = static_cast<std::uint16_t>(replies[h]);
                    const std::uint8_t expected[] = {static_cast<std::uint8_t>(id >> 8),
                                                     static_cast<std::uint8_t>(id),
                                                     0,
                                                     0,
                                                     0,
                                                     9,
                                                     3,
                                                     3,
                                                     6,
                                                     0,
                                                     0,
                                                     0,
                                                     0,
                                                     0,
                                                     0};
                    if (!std::equal(std::begin(expected), std::end(expected),
                                    pending.begin() + static_cast<long>(at))) {
                        faults[h] = "reply " + std::to_string(replies[h]) + " is wrong";
                        return;
                    }
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
            }
        });
    }
    for (auto& r : readers)
        r.join();
    for (auto& h : hogs)
        h->sender.join();
    for (std::size_t h = 0; h < pushers; ++h) {
        EXPECT_EQ(faults[h], "");
        EXPECT_EQ(replies[h], requests);
        EXPECT_EQ(hogs[h]->sent, requests * request_size);
    }
    std::printf("%zu pushers x %zu MB: stalled after %zu bytes; others' worst latency %ld ms; RSS %ld -> %ld KiB; "
                "drained %zu requests in %ld ms\n",
                pushers, megabytes, last,
                static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(worst).count() / 1000),
                rss_before, rss_stalled, pushers * requests, ms(clock_type::now() - drain_start));
}

} // namespace
