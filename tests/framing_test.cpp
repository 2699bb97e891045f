// Frames as a client sees them: what each request gets back and what it
// leaves behind for the next header.
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class Framing : public ::testing::Test {
  protected:
    wire::server server;
    wire::client client{"127.0.0.1", server.port()};

    // Closes the client and returns the number its closing line reports.
    std::string closing_number()
    {
        client.close();
        server.next_line(); // the arrival line
        const std::string line = server.next_line().value_or("");
        const auto at = line.rfind(" = ");
        return at == std::string::npos ? line : line.substr(at + 3);
    }
};

TEST_F(Framing, UnknownFunctionCodesAreRefusedWithTheirCodeReflected)
{
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"00 01 00 00 00 02 01 2B", "00 01 00 00 00 03 01 AB 01"},
        {"00 02 00 00 00 02 01 00", "00 02 00 00 00 03 01 80 01"},
        {"00 03 00 00 00 02 01 80", "00 03 00 00 00 03 01 00 01"},
        {"00 04 00 00 00 02 01 85", "00 04 00 00 00 03 01 05 01"},
        {"00 05 00 00 00 02 01 FF", "00 05 00 00 00 03 01 7F 01"},
        // Neither Length nor the unit matters to an unknown function.
        {"FF FF 00 00 00 00 07 2B", "FF FF 00 00 00 03 07 AB 01"},
        {"00 00 00 00 00 C8 00 2B", "00 00 00 00 00 03 00 AB 01"},
        {"00 00 00 00 00 C8 00 2B", "00 00 00 00 00 03 00 AB 01"}, // a repeated id comes back too
    };
    for (const auto& c : cases)
        EXPECT_EQ(client.exchange(c.request, 9), c.reply) << c.request;
}

TEST_F(Framing, NonZeroProtocolIsRefusedAndEchoed)
{
    EXPECT_EQ(client.exchange("00 09 01 02 00 02 01 2B", 9), "00 09 01 02 00 03 01 80 03");
    // The 2B stayed behind as the first byte of the next header.
    EXPECT_EQ(client.exchange("00 00 00 00 00 02 41", 9), "2B 00 00 00 00 03 02 C1 01");
}

TEST_F(Framing, LeftoversAfterARefusalAreReadOneByteASecond)
{
    const auto start = clock_type::now();
    EXPECT_EQ(client.exchange("12 34 00 01 00 06 01 03 00 00 00 03", 9), "12 34 00 01 00 03 01 80 03");
    // Five leftover bytes: each call waits out an incomplete header, reads it
    // as all zero, and takes one byte as the function code.
    const char* expected[] = {"00 00 00 00 00 03 00 83 02", "00 00 00 00 00 03 00 80 01", "00 00 00 00 00 03 00 80 01",
                              "00 00 00 00 00 03 00 80 01", "00 00 00 00 00 03 00 83 02"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client.recv_hex(9, 4s), expected[i]) << "leftover reply " << i;
        const auto elapsed = clock_type::now() - start;
        EXPECT_GE(elapsed, (i + 1) * 900ms) << "reply " << i << " came early";
        EXPECT_LE(elapsed, (i + 1) * 1000ms + 1500ms) << "reply " << i << " came late";
    }
    EXPECT_TRUE(client.silent_for(1500ms)); // the input is empty now
    EXPECT_EQ(closing_number(), "4");       // five counted frames; the refused one does not count
}

TEST_F(Framing, TwoFramesInOneSegmentGetTwoRepliesInOrder)
{
    client.send_hex("00 01 00 00 00 02 01 2B  00 02 00 00 00 02 03 41");
    EXPECT_EQ(client.recv_hex(18), "00 01 00 00 00 03 01 AB 01 00 02 00 00 00 03 03 C1 01");
}

TEST_F(Framing, PipelinedRepliesNeverWaitForAPartialFrame)
{
    // Two whole requests and the start of a third: the two replies come at
    // once, not after the third request's wait runs out.
    const auto start = clock_type::now();
    client.send_hex("00 01 00 00 00 02 01 2B  00 02 00 00 00 02 03 41  00 03 00");
    EXPECT_EQ(client.recv_hex(18, 900ms), "00 01 00 00 00 03 01 AB 01 00 02 00 00 00 03 03 C1 01");
    EXPECT_LT(clock_type::now() - start, 900ms);
    client.send_hex("00 00 02 01 2B");
    EXPECT_EQ(client.recv_hex(9), "00 03 00 00 00 03 01 AB 01");
}

TEST_F(Framing, AFrameSplitOverSegmentsIsOneFrame)
{
    for (const char* piece : {"00", "07 00 00", "00 06 03 03", "00 00", "00", "03"}) {
        client.send_hex(piece);
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(client.recv_hex(15), "00 07 00 00 00 09 03 03 06 00 00 00 00 00 00");
}

TEST_F(Framing, HeaderFollowedBySilenceCountsAndGetsNoReply)
{
    client.send_hex("00 01 00 00 00 02 01");
    EXPECT_TRUE(client.silent_for(2s));
    // A function code that comes late starts a new header.
    client.send_hex("2B 00 00 00 00 02 01 41");
    EXPECT_EQ(client.recv_hex(9), "2B 00 00 00 00 03 01 C1 01");
    EXPECT_EQ(closing_number(), "1"); // both headers counted
}

TEST_F(Framing, ATimedOutTakeLosesNoBytes)
{
    // Five bytes of a header, then a pause longer than the read timeout.
    client.send_hex("00 00 00 00 00");
    // The call reads an all-zero header and takes the first byte as function 00.
    EXPECT_EQ(client.recv_hex(9, 3s), "00 00 00 00 00 03 00 80 01");
    // The other four are still there: they begin the next header.
    client.send_hex("00 02 01 2B");
    EXPECT_EQ(client.recv_hex(9), "00 00 00 00 00 03 01 AB 01");
}

} // namespace
