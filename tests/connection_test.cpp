// Connections as the server reports them on standard output, and how one
// client's behaviour bears on another's.
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

class Connections : public ::testing::Test {
  protected:
    wire::server server;

    std::string arrival(const wire::client& c) { return "Incoming connection from " + c.peer_text(); }
    std::string closing(const std::string& peer, const char* number)
    {
        return "Connection from " + peer + " closed, with maxium pkt_id = " + number;
    }
};

TEST_F(Connections, LinesNameThePeerOverIpv4AndIpv6)
{
    for (const char* host : {"127.0.0.1", "::1"}) {
        wire::client c(host, server.port());
        const std::string peer = c.peer_text();
        EXPECT_EQ(server.next_line(), arrival(c));
        EXPECT_EQ(peer.front(), std::string(host) == "::1" ? '[' : '1');
        c.close();
        EXPECT_EQ(server.next_line(), closing(peer, "4294967295"));
    }
}

TEST_F(Connections, ClosingLineCountsFramesLessOne)
{
    const struct {
        const char* what;
        std::vector<const char*> requests;
        const char* number;
    } cases[] = {
        {"three frames", {"00 01 00 00 00 02 01 2B", "00 02 00 00 00 02 01 2B", "00 03 00 00 00 02 01 2B"}, "2"},
        {"only non-zero protocols", {"00 01 00 01 00 01 01", "00 02 01 00 00 01 01"}, "4294967295"},
    };
    for (const auto& c : cases) {
        wire::client client("127.0.0.1", server.port());
        const std::string peer = client.peer_text();
        for (const char* request : c.requests) {
            client.send_hex(request);
            EXPECT_EQ(client.recv_hex(9).size(), 26U) << c.what;
        }
        client.close();
        EXPECT_EQ(server.next_line(), "Incoming connection from " + peer) << c.what;
        EXPECT_EQ(server.next_line(), closing(peer, c.number)) << c.what;
    }
}

TEST_F(Connections, EveryWayOfEndingPrintsTheClosingLine)
{
    // Half-close, reset mid-frame, and a header whose function code never comes.
    {
        wire::client c("127.0.0.1", server.port());
        const std::string peer = c.peer_text();
        c.send_hex("00 01 00 00 00 02 01 2B");
        EXPECT_EQ(c.recv_hex(9), "00 01 00 00 00 03 01 AB 01");
        c.shutdown_write();
        server.next_line();
        EXPECT_EQ(server.next_line(), closing(peer, "0"));
    }
    {
        wire::client c("::1", server.port());
        const std::string peer = c.peer_text();
        c.send_hex("00 01 00 00");
        // Accepted before the reset: the bytes sent before it are read all
        // the same.
        EXPECT_EQ(server.next_line(), arrival(c));
        c.reset();
        // The call waiting on the header ends with what was buffered: an
        // all-zero header that counts, and no reply.
        EXPECT_EQ(server.next_line(), closing(peer, "0"));
    }
    {
        wire::client c("127.0.0.1", server.port());
        const std::string peer = c.peer_text();
        c.send_hex("00 01 00 00 00 02 01");
        EXPECT_TRUE(c.silent_for(1500ms));
        c.close();
        server.next_line();
        EXPECT_EQ(server.next_line(), closing(peer, "0")); // the header counted
    }
}

TEST_F(Connections, AnIdleClientIsNeverDropped)
{
    wire::client c("127.0.0.1", server.port());
    EXPECT_TRUE(c.silent_for(2500ms));
    EXPECT_EQ(c.exchange("00 01 00 00 00 02 01 2B", 9), "00 01 00 00 00 03 01 AB 01");
}

TEST_F(Connections, AClientThatNeverReadsDelaysNoOtherAndCostsBoundedMemory)
{
    wire::client hog("127.0.0.1", server.port());
    fcntl(hog.fd(), F_SETFL, fcntl(hog.fd(), F_GETFL) | O_NONBLOCK);
    const auto request = wire::from_hex("00 01 00 00 00 06 03 03 00 00 00 03");
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 4096; ++i)
        burst.insert(burst.end(), request.begin(), request.end());

    // Push until both directions' socket buffers are full: send stalls for
    // half a second (bounded: 10 MB or 10 s).
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < 10'000'000 && std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - last_progress < 500ms) {
        const ssize_t n = send(hog.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_LT(sent, 10'000'000U) << "the server took everything: nothing pushes back";

    for (int i = 0; i < 20; ++i) {
        wire::client other("127.0.0.1", server.port());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(other.exchange("00 01 00 00 00 06 01 03 00 02 00 01", 11), "00 01 00 00 00 05 01 03 02 00 01");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
    EXPECT_LT(server.resident_kib(), 64 * 1024);
}

// The sanitizers inflate every allocation: their builds leave this out.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(Connections, IdleConnectionsCostLittleMemory)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    // A first batch lets every event loop thread set up its allocator; the
    // second is measured.
    constexpr int warm_up = 200;
    constexpr int count = 3000;
    std::vector<std::unique_ptr<wire::client>> idle;
    idle.reserve(warm_up + count);
    const auto open = [&](int n) {
        for (int i = 0; i < n; ++i)
            idle.push_back(std::make_unique<wire::client>("127.0.0.1", server.port()));
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(server.next_line()); // accepted and set up
    };
    open(warm_up);
    const long before = server.resident_kib();
    open(count);
    const long per_connection_bytes = (server.resident_kib() - before) * 1024 / count;
    EXPECT_LT(per_connection_bytes, 4096);
}
#endif

} // namespace
