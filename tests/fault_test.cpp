// Faults a client or the machine can cause: clients that vanish mid-frame,
// descriptors running out, a standard output nobody reads. The server must not
// die, spin or hold up other clients, and must recover when the fault passes.
#include "facility/standard_output.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr bool sanitized = MODBUS_TEST_SANITIZED;

bool alive(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Reads lines until every arrival has its closing line; returns the arrivals.
int count_until_all_closed(wire::server& server, int expected)
{
    int arrivals = 0, closings = 0;
    while (closings < expected) {
        const auto line = server.next_line(10s);
        if (!line)
            break;
        if (line->starts_with("Incoming connection from "))
            ++arrivals;
        else if (line->find(" closed, with maxium pkt_id = ") != std::string::npos)
            ++closings;
    }
    EXPECT_EQ(closings, expected);
    return arrivals;
}

TEST(Faults, ClientsThatVanishMidFrameEndCleanlyAndDelayNoOne)
{
    constexpr std::size_t rude = sanitized ? 300 : 1000;
    wire::server server(wire::server_options{.stdout_capacity = 1 << 20});
    wire::client steady("127.0.0.1", server.port());

    // Every way of leaving: reset mid-header, reset mid-request, half-close
    // mid-frame, a header and then gone, a whole request and gone before the
    // reply, a reset with nothing sent. Meanwhile a steady client is served.
    clock_type::duration worst{};
    for (std::size_t i = 0; i < rude; ++i) {
        {
            wire::client c(i % 2 == 0 ? "127.0.0.1" : "::1", server.port());
            switch (i % 6) {
            case 0:
                c.send_hex("00 01 00");
                c.reset();
                break;
            case 1:
                c.send_hex("00 01 00 00 00 0B 03 10 00 00 00 02 04 4D");
                c.reset();
                break;
            case 2:
                c.send_hex("00 01 00 00 00 06 03 03 00");
                c.shutdown_write();
                break;
            case 3:
                c.send_hex("00 01 00 00 00 06 03");
                break;
            case 4:
                c.send_hex("00 01 00 00 00 06 03 03 00 00 00 03");
                c.reset();
                break;
            default:
                c.reset();
                break;
            }
        }
        if (i % 20 == 0) {
            const auto begin = clock_type::now();
            EXPECT_EQ(steady.exchange("00 09 00 00 00 06 01 03 00 02 00 01", 11), "00 09 00 00 00 05 01 03 02 00 01");
            worst = std::max(worst, clock_type::now() - begin);
        }
    }
    EXPECT_LT(worst, 500ms);
    EXPECT_EQ(count_until_all_closed(server, static_cast<int>(rude)),
              static_cast<int>(rude) + 1); // the steady client's arrival too
    EXPECT_TRUE(alive(server.pid()));
    std::printf("%zu vanishing clients; steady client's worst latency %ld us\n", rude,
                static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
}

// A client that pushes requests without reading until the server is blocked
// sending it replies, then resets: the blocked send fails, the connection
// ends at once, and its closing line counts every frame it took.
TEST(Faults, AResetEndsAConnectionBlockedInSending)
{
    wire::server server;
    wire::client hog("127.0.0.1", server.port());
    const std::string peer = hog.peer_text();
    EXPECT_EQ(server.next_line(), "Incoming connection from " + peer);
    fcntl(hog.fd(), F_SETFL, fcntl(hog.fd(), F_GETFL) | O_NONBLOCK);
    const auto request = wire::from_hex("00 01 00 00 00 06 03 03 00 00 00 03");
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 4096; ++i)
        burst.insert(burst.end(), request.begin(), request.end());
    auto last_progress = clock_type::now();
    for (const auto until = clock_type::now() + 20s;
         clock_type::now() < until && clock_type::now() - last_progress < 500ms;) {
        if (send(hog.fd(), burst.data(), burst.size(), MSG_NOSIGNAL) > 0)
            last_progress = clock_type::now();
        else
            std::this_thread::sleep_for(10ms);
    }
    hog.reset();
    const auto line = server.next_line(3s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("Connection from " + peer + " closed, with maxium pkt_id = ")) << *line;
    wire::client next("::1", server.port());
    EXPECT_EQ(next.exchange("00 02 00 00 00 06 01 03 00 02 00 01", 11), "00 02 00 00 00 05 01 03 02 00 01");
}

// A client that resets right after connecting is still named in both lines:
// getpeername(2) would fail with ENOTCONN by then, so the address is the one
// accept(2) returned.
TEST(Faults, AClientThatResetsAtOnceIsStillNamed)
{
    wire::server server(wire::server_options{.stdout_capacity = 1 << 20});
    for (int i = 0; i < 300; ++i) {
        wire::client c(i % 2 == 0 ? "127.0.0.1" : "::1", server.port());
        c.reset();
    }
    int lines = 0, unnamed = 0;
    while (const auto line = server.next_line(1s)) {
        ++lines;
        if (*line == "Incoming connection from " || line->starts_with("Connection from  closed"))
            ++unnamed;
    }
    EXPECT_GT(lines, 0);
    EXPECT_EQ(unnamed, 0) << "of " << lines << " lines";
}

// With the open-file limit at 64 the server runs out of descriptors for new
// connections: accept fails with EMFILE. It says so once per burst of
// failures, backs off instead of spinning, and accepts again as soon as
// descriptors free up.
TEST(Faults, DescriptorsRunningOutCostOneLineAndNoSpin)
{
    wire::server server(wire::server_options{.open_files = 64});
    constexpr std::size_t burst = 120; // well past what 64 descriptors can hold
    const auto cpu_before = server.cpu_time();

    // Every client sends its request at once; those accepted are answered.
    std::vector<std::unique_ptr<wire::client>> clients;
    for (std::size_t i = 0; i < burst; ++i) {
        clients.push_back(std::make_unique<wire::client>("127.0.0.1", server.port()));
        clients.back()->send_hex("00 01 00 00 00 06 01 03 00 02 00 01");
    }
    int answered = 0;
    std::vector<bool> done(burst, false);
    for (std::size_t i = 0; i < burst; ++i) {
        if (clients[i]->recv_hex(11, i == 0 ? 3000ms : 20ms) == "00 01 00 00 00 05 01 03 02 00 01") {
            done[i] = true;
            ++answered;
        }
    }
    std::this_thread::sleep_for(2s); // twenty back-off periods while descriptors stay short
    const auto cpu_failing = server.cpu_time() - cpu_before;
    const std::string errors = server.stderr_text();
    EXPECT_GT(answered, 10);
    EXPECT_LT(answered, burst);
    EXPECT_EQ(count_of(errors, "accept failed: Too many open files"), 1) << errors;
    EXPECT_LT(cpu_failing, 500ms) << "the server spins while accept fails";
    EXPECT_TRUE(alive(server.pid()));

    // Free the descriptors: every client still waiting is accepted and answered.
    for (std::size_t i = 0; i < burst; ++i)
        if (done[i])
            clients[i].reset();
    const auto resumed = clock_type::now();
    int late = 0;
    for (std::size_t i = 0; i < burst; ++i) {
        if (done[i])
            continue;
        EXPECT_EQ(clients[i]->recv_hex(11, 5s), "00 01 00 00 00 05 01 03 02 00 01") << "client " << i;
        clients[i].reset(); // its descriptor goes to the next one waiting
        ++late;
    }
    const auto resume_time = clock_type::now() - resumed;
    clients.clear();

    // Freeing descriptors one by one while more clients wait makes short
    // bursts: at most one line per back-off period, never one per failure.
    const int lines_after_resume = count_of(server.stderr_text(), "accept failed: Too many open files");
    EXPECT_LE(lines_after_resume, 5);

    // A second shortage, more than a second after the last line, is a second
    // burst: one more line, not one per failure.
    std::this_thread::sleep_for(1100ms);
    for (std::size_t i = 0; i < burst; ++i)
        clients.push_back(std::make_unique<wire::client>("127.0.0.1", server.port()));
    std::this_thread::sleep_for(1s);
    clients.clear();
    wire::client after("::1", server.port());
    EXPECT_EQ(after.exchange("00 02 00 00 00 06 01 03 00 02 00 01", 11), "00 02 00 00 00 05 01 03 02 00 01");
    const int lines_at_end = count_of(server.stderr_text(), "accept failed: Too many open files");
    EXPECT_GT(lines_at_end, lines_after_resume);
    EXPECT_LE(lines_at_end, lines_after_resume + 3) << server.stderr_text();
    std::printf("open files 64, burst %zu: %d answered at once, %d after descriptors freed (in %ld ms); "
                "CPU while failing for 2 s: %ld ms; stderr:\n%s",
                burst, answered, late,
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(resume_time).count()),
                static_cast<long>(cpu_failing.count()), server.stderr_text().c_str());
}

// A standard output that nobody reads. The lines wait in a bounded queue for
// the thread that writes them, so the loops go on serving while it fills;
// only once it is full does a loop wait, in the line it writes next (the
// accepting loop in an arrival line: nothing more is accepted, and its own
// connections are no longer served). The server does not die and loses no
// line: once the pipe is read, it carries on where it stopped.
TEST(Faults, AFullStandardOutputHoldsUpNoLoopUntilItsQueueIsFull)
{
    wire::server server(wire::server_options{.stdout_capacity = 4096});

    // Some 100 bytes of lines per connection: the pipe takes 40 connections'
    // worth and the queue some 650 more. Go on until one is not answered.
    int served = 0;
    bool stalled = false;
    std::vector<std::unique_ptr<wire::client>> waiting;
    for (std::size_t i = 0; i < 4000 && !stalled; ++i) {
        auto c = std::make_unique<wire::client>("127.0.0.1", server.port());
        c->send_hex("00 01 00 00 00 06 01 03 00 02 00 01");
        if (c->recv_hex(11, 1s) == "00 01 00 00 00 05 01 03 02 00 01") {
            ++served;
        } else {
            stalled = true;
            waiting.push_back(std::move(c));
        }
    }
    ASSERT_TRUE(stalled) << "the server answered 4000 connections with its standard output full";
    EXPECT_GT(served, static_cast<int>(facility::standard_output::queue_size / 128))
        << "the loops waited for standard output before its queue was full";

    // Still stalled a second later, and alive.
    auto c = std::make_unique<wire::client>("::1", server.port());
    c->send_hex("00 02 00 00 00 06 01 03 00 02 00 01");
    EXPECT_TRUE(c->silent_for(1s));
    waiting.push_back(std::move(c));
    EXPECT_TRUE(alive(server.pid()));

    // Read the pipe: the waiting clients are answered, and every line comes
    // whole: one arrival and one closing line for each connection ended.
    std::thread reader([&] {
        const int arrivals = count_until_all_closed(server, served);
        EXPECT_GE(arrivals, served);
    });
    EXPECT_EQ(waiting[0]->recv_hex(11, 5s), "00 01 00 00 00 05 01 03 02 00 01");
    EXPECT_EQ(waiting[1]->recv_hex(11, 5s), "00 02 00 00 00 05 01 03 02 00 01");
    reader.join();
    std::printf("4 KiB standard output pipe and a %zu KiB queue: %d connections served before the stall\n",
                facility::standard_output::queue_size / 1024, served);
}

} // namespace
