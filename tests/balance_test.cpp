// Connections that move between loops, as a client sees them: light load,
// then a burst from many threads that brings the other loops in, then quiet,
// which gives their connections back. Every connection keeps its own units
// and its order throughout: each writes a stamp of its own, and every read
// must show that stamp, with the transaction ids it sent, in order. Among
// them, one holds half a request across the quiet, and one reads none of its
// replies until the burst is over. A stop right after a burst loses nothing.
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

constexpr int connections = 64;
constexpr int threads = 8;
constexpr int batch = 8; // requests in flight on a connection during the burst

void put_u16(bytes& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Function 16 on unit 3, registers 0 and 1: the stamp.
bytes write_stamp(unsigned id, std::uint32_t stamp)
{
    bytes b;
    put_u16(b, id);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x0B, 0x03, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04});
    put_u16(b, stamp >> 16);
    put_u16(b, stamp & 0xFFFF);
    return b;
}
bytes stamp_written(unsigned id)
{
    bytes b;
    put_u16(b, id);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x06, 0x03, 0x10, 0x00, 0x00, 0x00, 0x02});
    return b;
}

// Function 3 on unit 3, registers 0 to 2, and what it must read.
bytes read_unit3(unsigned id)
{
    bytes b;
    put_u16(b, id);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x06, 0x03, 0x03, 0x00, 0x00, 0x00, 0x03});
    return b;
}
bytes unit3_reads(unsigned id, std::uint32_t stamp)
{
    bytes b;
    put_u16(b, id);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x09, 0x03, 0x03, 0x06});
    put_u16(b, stamp >> 16);
    put_u16(b, stamp & 0xFFFF);
    put_u16(b, 0); // never unit 3's target
    return b;
}

bool send_all(int fd, const bytes& b)
{
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

bytes recv_exactly(int fd, std::size_t n, std::chrono::milliseconds wait = 5000ms)
{
    bytes got(n);
    std::size_t have = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (have < n) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
        if (r <= 0)
            break;
        have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
}

// Where what came first differs from what should have, with the bytes
// around it: a whole reply stream is too long to read as gtest prints it.
std::string first_difference(const bytes& got, const bytes& want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    const auto around = [at](const bytes& b) {
        std::string text;
        const std::size_t from = at < 30 ? 0 : at - 30;
        for (std::size_t i = from; i < b.size() && i < at + 30; ++i) {
            static constexpr char digits[] = "0123456789abcdef";
            text += i == at ? '|' : ' ';
            text += digits[b[i] >> 4];
            text += digits[b[i] & 15];
        }
        return text;
    };
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           "; first difference at byte " + std::to_string(at) + "\n got: " + around(got) + "\nwant: " + around(want);
}

// One connection with a stamp of its own, and the transactions it has sent.
struct peer {
    std::unique_ptr<wire::client> conn;
    std::string name; // as the server's lines give it
    std::uint32_t stamp = 0;
    unsigned next_id = 1;
    unsigned requests = 0; // headers sent, each counted by the server

    bool read_back(int count)
    {
        bytes out, expected;
        for (int i = 0; i < count; ++i) {
            const unsigned id = next_id++ & 0xFFFF;
            const bytes r = read_unit3(id);
            out.insert(out.end(), r.begin(), r.end());
            const bytes e = unit3_reads(id, stamp);
            expected.insert(expected.end(), e.begin(), e.end());
        }
        requests += static_cast<unsigned>(count);
        return send_all(conn->fd(), out) && recv_exactly(conn->fd(), expected.size()) == expected;
    }
};

std::vector<peer> open_peers(const wire::server& server, int n)
{
    std::vector<peer> peers(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        peer& p = peers[static_cast<std::size_t>(i)];
        p.conn = std::make_unique<wire::client>(i % 2 == 0 ? "127.0.0.1" : "::1", server.port());
        p.name = p.conn->peer_text();
        p.stamp = 0x00C0FFEEU + static_cast<std::uint32_t>(i);
        const unsigned id = p.next_id++;
        EXPECT_TRUE(send_all(p.conn->fd(), write_stamp(id, p.stamp)));
        EXPECT_EQ(recv_exactly(p.conn->fd(), 12), stamp_written(id)) << "connection " << i;
        ++p.requests;
    }
    return peers;
}

// Every connection from its own threads, batch after batch, for `length`;
// false at the first reply that is not what its own requests must read.
bool burst(std::vector<peer>& peers, std::chrono::milliseconds length, std::size_t skip = SIZE_MAX)
{
    std::atomic<bool> right{true};
    const auto until = std::chrono::steady_clock::now() + length;
    std::vector<std::thread> load;
    load.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        load.emplace_back([&, t] {
            while (right && std::chrono::steady_clock::now() < until) {
                for (std::size_t i = static_cast<std::size_t>(t); i < peers.size(); i += threads) {
                    if (i != skip && !peers[i].read_back(batch)) {
                        right = false;
                        return;
                    }
                }
            }
        });
    }
    for (auto& l : load)
        l.join();
    return right;
}

// Each arrival line has its closing line, with the count of that
// connection's headers less one.
void expect_lines_paired(wire::server& server, const std::vector<peer>& peers, const std::vector<std::string>& lines)
{
    std::map<std::string, std::string> closing;
    int arrivals = 0;
    for (const auto& line : lines) {
        if (line.starts_with("Incoming connection from "))
            ++arrivals;
        else if (const auto at = line.find(" closed, with maxium pkt_id = "); at != std::string::npos)
            closing[line.substr(16, at - 16)] = line.substr(at + 30);
    }
    EXPECT_EQ(arrivals, static_cast<int>(peers.size()));
    EXPECT_EQ(closing.size(), peers.size());
    for (const auto& p : peers)
        EXPECT_EQ(closing[p.name], std::to_string(p.requests - 1)) << p.name;
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(Balance, EveryConnectionKeepsItsStateAndOrderWhileTheWorkSpreadsAndComesBack)
{
    wire::server server;
    std::vector<peer> peers = open_peers(server, connections);
    for (auto& p : peers)
        ASSERT_TRUE(p.read_back(1)); // light load

    // One connection reads none of its replies through the burst: more than
    // its socket holds, so that the server holds the rest, and stops reading
    // its requests, until it does.
    peer& slow = peers.back();
    constexpr int held = 20000;
    const int slow_fd = slow.conn->fd();
    const int small = 4096;
    setsockopt(slow_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bytes requests, unread;
    for (int i = 0; i < held; ++i) {
        const unsigned id = slow.next_id++ & 0xFFFF;
        const bytes r = read_unit3(id);
        requests.insert(requests.end(), r.begin(), r.end());
        const bytes e = unit3_reads(id, slow.stamp);
        unread.insert(unread.end(), e.begin(), e.end());
    }
    slow.requests += held;
    std::thread sender([&] { send_all(slow_fd, requests); }); // may block until the server reads them
    ASSERT_TRUE(burst(peers, 1500ms, peers.size() - 1)) << "a reply during the burst was wrong";
    // Then it reads them all at once. Through a window of 4 KiB they would
    // trickle out for some ten seconds, and the server's reading of its
    // requests with them, window by window: the rest of a request cut at the
    // end of the server's buffer could then come later than the read
    // timeout, and be answered as a late request is, not as this test
    // expects. (Once in CI: that connection's count two short and its
    // replies as long as expected, as two exceptions and two refused
    // headers in place of three replies are.)
    const int large = 1 << 20;
    setsockopt(slow_fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
    const bytes replies = recv_exactly(slow_fd, unread.size(), 20000ms);
    EXPECT_TRUE(replies == unread) << first_difference(replies, unread);
    sender.join();

    // Quiet, with half a request pending on one connection: the rest comes
    // before the read timeout, and the connection is answered in full.
    peer& half = peers.front();
    const unsigned id = half.next_id++ & 0xFFFF;
    const bytes request = read_unit3(id);
    ASSERT_TRUE(send_all(half.conn->fd(), bytes(request.begin(), request.begin() + 5)));
    std::this_thread::sleep_for(400ms); // the clients are quiet: the work goes back to few loops
    ASSERT_TRUE(send_all(half.conn->fd(), bytes(request.begin() + 5, request.end())));
    EXPECT_EQ(recv_exactly(half.conn->fd(), 15), unit3_reads(id, half.stamp));
    ++half.requests;
    std::this_thread::sleep_for(1000ms);

    for (auto& p : peers)
        ASSERT_TRUE(p.read_back(2)); // light load again
    ASSERT_TRUE(burst(peers, 500ms)) << "a reply during the second burst was wrong";

    for (auto& p : peers)
        p.conn->close();
    std::vector<std::string> lines;
    while (lines.size() < 2 * peers.size()) {
        const auto line = server.next_line(10000ms);
        ASSERT_TRUE(line) << "only " << lines.size() << " lines";
        lines.push_back(*line);
    }
    expect_lines_paired(server, peers, lines);
}

TEST(Balance, AStopRightAfterABurstAnswersEveryRequestAndClosesEveryConnectionWithItsLine)
{
    wire::server server;
    std::vector<peer> peers = open_peers(server, connections);
    ASSERT_TRUE(burst(peers, 800ms));
    // The burst is over and the connections are going back to fewer loops.
    for (auto& p : peers)
        ASSERT_TRUE(send_all(p.conn->fd(), read_unit3(p.next_id & 0xFFFF)));
    EXPECT_EQ(server.stop(SIGTERM), 0);
    for (auto& p : peers) {
        EXPECT_EQ(recv_exactly(p.conn->fd(), 15), unit3_reads(p.next_id++ & 0xFFFF, p.stamp));
        ++p.requests;
        EXPECT_TRUE(p.conn->ends_cleanly());
    }
    expect_lines_paired(server, peers, server.remaining_lines());
}

} // namespace
