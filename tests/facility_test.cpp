// The facility under a handler of its own, over a socketpair: what a handler
// may append between two flushes, and a worker driven by poll alone.
#include "support/driver.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<std::size_t> reply_size{0};
std::atomic<int> closed{0};

// Answers each byte of input with reply_size bytes of 0x5A.
facility::task<void> answer(facility::connection& conn)
{
    std::uint8_t request[1];
    co_await conn.reader().take(request);
    const std::vector<std::uint8_t> reply(reply_size.load(), 0x5A);
    conn.writer().append(reply);
    co_await conn.writer().end_reply();
}

void count_closing(facility::connection& conn)
{
    conn.add_close_callback([](facility::connection&) { ++closed; });
}

const facility::connection_setup setup{.handler = answer, .prepare = count_closing};

// All the peer reads until the connection ends.
std::vector<std::uint8_t> read_to_end(int fd)
{
    std::vector<std::uint8_t> got;
    std::uint8_t chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        got.insert(got.end(), chunk, chunk + n);
    return got;
}

TEST(Writer, AReplyWithinTheLimitGoesOutWholeOneBeyondItEndsItsConnectionAlone)
{
    facility::worker worker;
    std::thread serving([&] { worker.run(); });
    const struct {
        std::size_t size;
        std::size_t sent;
    } cases[] = {
        {facility::writer::reply_limit, facility::writer::reply_limit},
        {facility::buffer_size + 1, 0},
    };
    for (const auto& c : cases) {
        reply_size = c.size;
        closed = 0;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(driver::serve_connection(worker, setup, pair[0]));
        ASSERT_EQ(write(pair[1], "?", 1), 1);
        if (c.sent > 0) {
            std::vector<std::uint8_t> got(c.sent);
            ASSERT_EQ(recv(pair[1], got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(c.sent));
            EXPECT_EQ(got, std::vector<std::uint8_t>(c.sent, 0x5A));
            shutdown(pair[1], SHUT_WR);
        }
        EXPECT_TRUE(read_to_end(pair[1]).empty()) << "reply of " << c.size;
        close(pair[1]);
        for (int i = 0; i < 1000 && closed == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(closed, 1) << "reply of " << c.size;
    }
    worker.stop();
    serving.join();
}

// poll serves what is ready without waiting, the first time included: the
// fuzzing harness and bench/micro drive a fresh worker with it alone.
TEST(Worker, PollServesWhatIsReadyFromItsFirstCall)
{
    facility::worker worker;
    reply_size = 3;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(driver::serve_connection(worker, setup, pair[0]));
    ASSERT_EQ(write(pair[1], "?", 1), 1);
    driver::poll(worker);
    std::uint8_t got[4] = {};
    EXPECT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 3);
    close(pair[1]);
    driver::run_until_idle(worker);
}

} // namespace
