// A stop on SIGTERM or SIGINT, as clients and standard output see it: the
// request in progress is answered, nothing new is served, every arrival line
// gets its closing line, and the process exits 0 within the stop's bound.
#include "facility/stop.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* read_unit3 = "00 01 00 00 00 06 03 03 00 00 00 03";
constexpr const char* read_unit3_reply = "00 01 00 00 00 09 03 03 06 00 00 00 00 00 00";

// The first n lines, which must come.
std::vector<std::string> first_lines(wire::server& server, int n)
{
    std::vector<std::string> lines;
    while (n-- > 0)
        if (auto line = server.next_line())
            lines.push_back(*line);
    return lines;
}

// Arrival and closing lines by peer, all the server wrote: each arrival must
// have exactly one closing line after it.
void expect_paired(std::vector<std::string> lines, wire::server& server, std::size_t connections)
{
    for (auto& line : server.remaining_lines())
        lines.push_back(std::move(line));
    const std::string arrival = "Incoming connection from ";
    const std::string closing = "Connection from ";
    std::map<std::string, int> open;
    std::size_t closed = 0;
    for (const auto& line : lines) {
        if (line.starts_with(arrival)) {
            EXPECT_EQ(++open[line.substr(arrival.size())], 1) << line;
        } else if (line.starts_with(closing)) {
            const std::string peer = line.substr(closing.size(), line.find(" closed") - closing.size());
            EXPECT_EQ(--open[peer], 0) << line;
            ++closed;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(closed, connections);
    for (const auto& [peer, count] : open)
        EXPECT_EQ(count, 0) << peer << " has no closing line";
}

// A client that sends requests and never reads a reply, until the server's
// replies fill every buffer on the way and the server has stopped reading:
// its sends then find no room for a good while.
std::unique_ptr<wire::client> not_reading(std::uint16_t port)
{
    auto c = std::make_unique<wire::client>("127.0.0.1", port);
    const auto request = wire::from_hex(read_unit3);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 200; ++i)
        burst.insert(burst.end(), request.begin(), request.end());
    const auto until = clock_type::now() + 20s;
    while (clock_type::now() < until) {
        if (send(c->fd(), burst.data(), burst.size(), MSG_DONTWAIT) > 0)
            continue;
        pollfd room{c->fd(), POLLOUT, 0};
        if (poll(&room, 1, 1000) == 0)
            return c;
    }
    ADD_FAILURE() << "the server kept reading";
    return c;
}

TEST(Stop, AnswersTheRequestInProgressClosesEveryConnectionWithItsLineAndExitsZero)
{
    wire::server server;
    wire::client idle("127.0.0.1", server.port());
    wire::client served("::1", server.port());
    EXPECT_EQ(served.exchange(read_unit3, 15), read_unit3_reply);
    wire::client in_progress("127.0.0.1", server.port());
    in_progress.send_hex("00 07 00 00 00 06 03 03 00"); // header, function, half the address
    const auto arrivals = first_lines(server, 3);

    const auto began = clock_type::now();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    // The listener closes at once: a new client is refused, or never served.
    std::this_thread::sleep_for(200ms);
    in_progress.send_hex("00 00 03");
    EXPECT_EQ(in_progress.recv_hex(15), "00 07 00 00 00 09 03 03 06 00 00 00 00 00 00");
    EXPECT_EQ(in_progress.recv_hex(1, 2000ms), "") << "the connection ends after its last reply";
    EXPECT_EQ(idle.recv_hex(1, 2000ms), "");
    EXPECT_EQ(served.recv_hex(1, 2000ms), "");

    EXPECT_EQ(server.stop(0), 0);
    const auto took = clock_type::now() - began;
    EXPECT_LT(took, facility::stop_grace) << "nothing held the stop";
    expect_paired(arrivals, server, 3);
    std::printf("stop with idle, served and mid-request connections took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Every loop has connections whose request is on its way when the stop
// begins: served ones, and ones the server may not yet have accepted, or not
// yet handed to their loop. Each is answered, then ended in order (a FIN,
// never a reset), and every arrival line gets its closing line.
TEST(Stop, AnswersEveryRequestOnItsWayOnEveryLoop)
{
    wire::server server;
    wire::client first("127.0.0.1", server.port());
    EXPECT_EQ(first.exchange(read_unit3, 15), read_unit3_reply);
    const int loops = server.loops();
    ASSERT_GE(loops, 1);
    const int count = std::max(16, 4 * loops);
    std::vector<std::unique_ptr<wire::client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<wire::client>(i % 2 == 0 ? "127.0.0.1" : "::1", server.port()));
        clients.back()->send_hex("00 07 00 00 00 06 03 03 00"); // header, function, half the address
    }
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(200ms); // the clients take their time with the rest
    for (auto& c : clients)
        c->send_hex("00 00 03");
    int answered = 0, clean = 0;
    for (auto& c : clients) {
        answered += c->recv_hex(15) == "00 07 00 00 00 09 03 03 06 00 00 00 00 00 00" ? 1 : 0;
        clean += c->ends_cleanly() ? 1 : 0;
    }
    EXPECT_EQ(answered, count) << "on " << loops << " loops";
    EXPECT_EQ(clean, count);
    EXPECT_TRUE(first.ends_cleanly());
    EXPECT_EQ(server.stop(0), 0);
    expect_paired({}, server, static_cast<std::size_t>(count) + 1);
}

TEST(Stop, StartsNoNewRequestAndRefusesNewConnections)
{
    wire::server server;
    wire::client c("127.0.0.1", server.port());
    const auto arrivals = first_lines(server, 1);
    ASSERT_EQ(kill(server.pid(), SIGINT), 0);
    std::this_thread::sleep_for(300ms);
    // The connection has ended without serving what it is sent now.
    c.send_hex(read_unit3);
    EXPECT_EQ(c.recv_hex(15, 1000ms), "");
    EXPECT_THROW(wire::client("127.0.0.1", server.port()), std::exception);
    EXPECT_EQ(server.stop(0), 0);
    expect_paired(arrivals, server, 1);
}

TEST(Stop, AClientThatNeverReadsHoldsItOnlyUntilTheGraceRunsOut)
{
    wire::server server;
    auto stuck = not_reading(server.port());
    wire::client idle("::1", server.port());
    const auto arrivals = first_lines(server, 2);

    const auto began = clock_type::now();
    EXPECT_EQ(server.stop(SIGTERM, facility::stop_grace + 10s), 0);
    const auto took = clock_type::now() - began;
    // Under the sanitizers the server reads so slowly that a client's sends
    // can find no room for a second while the server still has room to
    // write: it may then not be held at all.
    if (!MODBUS_TEST_SANITIZED) {
        EXPECT_GE(took, facility::stop_grace - 500ms);
    }
    EXPECT_LT(took, facility::stop_grace + 5s);
    expect_paired(arrivals, server, 2);
    std::printf("stop held by a client that never reads took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A standard output that nobody reads, with connections coming and going
// until the lines' queue is full and the loops wait to write theirs: nothing
// any client does can move the stop then, and it ends all the same, within
// its bound and with status 0. ThreadSanitizer reports the threads that the
// end at the bound leaves running: its build leaves this out.
#if !defined(__SANITIZE_THREAD__)
TEST(Stop, AStandardOutputNobodyReadsHoldsItNoLongerThanItsBound)
{
    wire::server server(wire::server_options{.stdout_capacity = 4096});
    std::vector<std::unique_ptr<wire::client>> open;
    open.reserve(32);
    for (int i = 0; i < 32; ++i)
        open.push_back(std::make_unique<wire::client>(i % 2 == 0 ? "127.0.0.1" : "::1", server.port()));
    bool stalled = false;
    for (int i = 0; i < 4000 && !stalled; ++i) {
        wire::client c("127.0.0.1", server.port());
        c.send_hex(read_unit3);
        stalled = c.recv_hex(15, 1000ms) != read_unit3_reply;
    }
    ASSERT_TRUE(stalled) << "the server answered 4000 connections with its standard output full";

    const auto began = clock_type::now();
    EXPECT_EQ(server.stop(SIGTERM, facility::stop_bound + 10s), 0);
    const auto took = clock_type::now() - began;
    EXPECT_LT(took, facility::stop_bound + 2s);
    EXPECT_NE(server.stderr_text().find("unwritten"), std::string::npos) << server.stderr_text();
    std::printf("stop with standard output blocked took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}
#endif

// Under the sanitizers no client can be relied on to hold the stop, and
// ThreadSanitizer reports the threads that _exit leaves running: their builds
// leave this out.
#if !MODBUS_TEST_SANITIZED
TEST(Stop, ASecondSignalEndsTheProcessAtOnce)
{
    wire::server server;
    auto stuck = not_reading(server.port());
    ASSERT_TRUE(server.next_line());
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(200ms);
    const auto began = clock_type::now();
    EXPECT_EQ(server.stop(SIGINT, 3s), 128 + SIGINT);
    EXPECT_LT(clock_type::now() - began, 2s);
}
#endif

} // namespace
