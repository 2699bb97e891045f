// Function codes 3, 6 and 16 against units 1 and 3, as a client sees them.
#include "core/records.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace std::chrono_literals;

std::string hex16(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X %02X", (v >> 8) & 0xFFU, v & 0xFFU);
    return buf;
}
std::string hex8(unsigned v)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFFU);
    return buf;
}

// Registers 0..2 of a fresh unit: stamp high, stamp low, flag.
std::vector<unsigned> fresh_registers(unsigned unit)
{
    if (unit == 1)
        return {core::valid_stamp1 >> 16, core::valid_stamp1 & 0xFFFFU, 1};
    return {0, 0, 0};
}

std::string read_request(unsigned unit, unsigned start, unsigned quantity, unsigned length = 6)
{
    return "00 11 00 00 " + hex16(length) + " " + hex8(unit) + " 03 " + hex16(start) + " " + hex16(quantity);
}

class Registers : public ::testing::Test {
  protected:
    wire::server server;
    wire::client client{"127.0.0.1", server.port()};

    std::string exception(unsigned unit, unsigned function, unsigned code, unsigned id = 0x11)
    {
        return hex16(id) + " 00 00 00 03 " + hex8(unit) + " " + hex8(function | 0x80U) + " " + hex8(code);
    }
    // Registers 0..2 of a unit as read with function 3 on this connection.
    std::string registers(unsigned unit) { return client.exchange(read_request(unit, 0, 3), 15).substr(27); }
    // Completes a header from the k bytes a refusal left behind and returns
    // the reply to it: the leftovers show as its first bytes.
    std::string leftover_reply(std::size_t k)
    {
        std::string probe;
        for (std::size_t i = k; i < 7; ++i)
            probe += "EE ";
        client.send_hex(probe);
        return client.recv_hex(9);
    }
};

TEST_F(Registers, ReadReturnsEveryAcceptedRange)
{
    for (const unsigned unit : {1U, 3U}) {
        const auto regs = fresh_registers(unit);
        for (unsigned start = 0; start <= 2; ++start) {
            for (unsigned quantity = 0; start + quantity <= 3; ++quantity) {
                std::string reply =
                    "00 11 00 00 " + hex16(2 * quantity + 3) + " " + hex8(unit) + " 03 " + hex8(2 * quantity);
                for (unsigned r = start; r < start + quantity; ++r)
                    reply += " " + hex16(regs[r]);
                EXPECT_EQ(client.exchange(read_request(unit, start, quantity), 9 + 2 * quantity), reply)
                    << "unit " << unit << " start " << start << " quantity " << quantity;
            }
        }
    }
}

TEST_F(Registers, ReadRefusesRangesBeyondTheFlagWithoutWrapping)
{
    const struct {
        unsigned start, quantity;
    } cases[] = {{3, 0}, {2, 2}, {0, 4}, {1, 65535}, {2, 65534}, {2, 65535}, {65535, 1}, {65535, 65535}};
    for (const auto& c : cases)
        EXPECT_EQ(client.exchange(read_request(3, c.start, c.quantity), 9), exception(3, 3, 2))
            << c.start << "+" << c.quantity;
    // Nothing was left behind by those refusals.
    EXPECT_EQ(client.exchange("00 02 00 00 00 06 01 03 00 02 00 01", 11), "00 02 00 00 00 05 01 03 02 00 01");
}

TEST_F(Registers, RefusalsBeforeTheBodyLeaveItForTheNextHeader)
{
    // Unit 2: refused before the body; its 4 bytes begin the next header.
    EXPECT_EQ(client.exchange("00 03 00 00 00 06 02 03 00 00 00 03", 9), "00 03 00 00 00 03 02 83 02");
    EXPECT_EQ(leftover_reply(4), "00 00 00 03 00 03 EE 80 03");
    // Length 7 on a read: the body and the extra byte stay.
    EXPECT_EQ(client.exchange("00 04 00 00 00 07 01 03 00 01 00 02 05", 9), "00 04 00 00 00 03 01 83 03");
    EXPECT_EQ(leftover_reply(5), "00 01 00 02 00 03 EE 80 03");
    // Write to the flag: the address is taken, the value stays.
    EXPECT_EQ(client.exchange("00 06 00 00 00 06 03 06 00 02 00 01", 9), "00 06 00 00 00 03 03 86 02");
    EXPECT_EQ(leftover_reply(2), "00 01 EE EE 00 03 EE 80 03");
    // Unit 4 with function 16: all 9 body bytes stay; the first 7 make a header.
    EXPECT_EQ(client.exchange("00 09 00 00 00 0B 04 10 00 00 00 02 04 00 01 00 02", 9), "00 09 00 00 00 03 04 90 02");
    EXPECT_EQ(client.recv_hex(9), "00 00 00 02 00 03 01 80 03");
    EXPECT_EQ(leftover_reply(2), "00 02 EE EE 00 03 EE 80 03");
    // Neither unit changed.
    EXPECT_EQ(registers(3), "00 00 00 00 00 00");
}

TEST_F(Registers, SingleWriteChangesOneHalfAndTheFlagFollows)
{
    const unsigned high = core::valid_stamp3 >> 16;
    const unsigned low = core::valid_stamp3 & 0xFFFFU;
    const std::string write_high = "00 05 00 00 00 06 03 06 00 00 " + hex16(high);
    const std::string write_low = "00 05 00 00 00 06 03 06 00 01 " + hex16(low);
    EXPECT_EQ(client.exchange(write_high, 12), write_high); // the reply echoes the request
    EXPECT_EQ(registers(3), hex16(high) + " 00 00 00 00");
    EXPECT_EQ(client.exchange(write_low, 12), write_low);
    EXPECT_EQ(registers(3), hex16(high) + " " + hex16(low) + " 00 01");
    EXPECT_EQ(client.exchange(write_low, 12), write_low); // same value again: still valid
    EXPECT_EQ(registers(3), hex16(high) + " " + hex16(low) + " 00 01");
    EXPECT_EQ(client.exchange("00 05 00 00 00 06 03 06 00 01 12 34", 12), "00 05 00 00 00 06 03 06 00 01 12 34");
    EXPECT_EQ(registers(3), hex16(high) + " 12 34 00 00");
    // Unit 1's flag follows its own target only.
    EXPECT_EQ(registers(1), hex16(core::valid_stamp1 >> 16) + " " + hex16(core::valid_stamp1 & 0xFFFFU) + " 00 01");
    const std::string unit1_same = "00 07 00 00 00 06 01 06 00 00 " + hex16(core::valid_stamp1 >> 16);
    EXPECT_EQ(client.exchange(unit1_same, 12), unit1_same);
    EXPECT_EQ(registers(1).substr(12), "00 01");
    EXPECT_EQ(client.exchange("00 07 00 00 00 06 01 06 00 00 " + hex16(low), 12).size(), 35U);
    EXPECT_EQ(registers(1).substr(12), core::valid_stamp1 >> 16 == low ? "00 01" : "00 00");
}

TEST_F(Registers, SingleWriteRefusals)
{
    EXPECT_EQ(client.exchange("00 11 00 00 00 06 03 06 FF FF 00 01", 9), exception(3, 6, 2));
    EXPECT_EQ(leftover_reply(2), "00 01 EE EE 00 03 EE 80 03");
    for (const unsigned length : {5U, 7U}) {
        EXPECT_EQ(client.exchange("00 11 00 00 " + hex16(length) + " 03 06", 9), exception(3, 6, 3));
        // Nothing of the body was taken: what follows is the next header.
        EXPECT_EQ(client.exchange("00 01 12 34 00 00 01", 9), "00 01 12 34 00 03 01 80 03");
    }
    EXPECT_EQ(client.exchange("00 11 00 00 00 06 00 06 00 00 00 01", 9), exception(0, 6, 2));
}

TEST_F(Registers, MultipleWriteAcceptsWhatFitsTheStamp)
{
    const struct {
        unsigned start, quantity;
        const char* values;
        const char* registers; // of unit 3 afterwards, on a fresh connection
    } cases[] = {
        {0, 0, "", "00 00 00 00 00 00"},
        {1, 0, "", "00 00 00 00 00 00"},
        {0, 1, "AB CD", "AB CD 00 00 00 00"},
        {1, 1, "00 2A", "00 00 00 2A 00 00"},
        {0, 2, "AB CD 00 01", "AB CD 00 01 00 00"},
    };
    for (const auto& c : cases) {
        wire::client fresh("127.0.0.1", server.port());
        const std::string head = hex16(c.start) + " " + hex16(c.quantity);
        const std::string request =
            "00 07 00 00 " + hex16(7 + 2 * c.quantity) + " 03 10 " + head + " " + hex8(2 * c.quantity) + " " + c.values;
        EXPECT_EQ(fresh.exchange(request, 12), "00 07 00 00 00 06 03 10 " + head) << request;
        EXPECT_EQ(fresh.exchange(read_request(3, 0, 3), 15).substr(27), c.registers) << request;
    }
    // Both halves at once to the target: the flag is worked out after both.
    const std::string target = hex16(core::valid_stamp3 >> 16) + " " + hex16(core::valid_stamp3 & 0xFFFFU);
    EXPECT_EQ(client.exchange("00 08 00 00 00 0B 03 10 00 00 00 02 04 " + target, 12),
              "00 08 00 00 00 06 03 10 00 00 00 02");
    EXPECT_EQ(registers(3), target + " 00 01");
    // Quantity 0 works the flag out again and keeps it.
    EXPECT_EQ(client.exchange("00 09 00 00 00 07 03 10 00 01 00 00 00", 12), "00 09 00 00 00 06 03 10 00 01 00 00");
    EXPECT_EQ(registers(3), target + " 00 01");
}

TEST_F(Registers, MultipleWriteRefusals)
{
    const struct {
        const char* what;
        const char* request;
        unsigned code;
        std::size_t left;       // bytes of the request left unread
        const char* left_reply; // what they then make of the next header
    } cases[] = {
        {"start 1 quantity 2", "00 11 00 00 00 0B 03 10 00 01 00 02 04 00 01 01 02", 2, 5,
         "04 00 01 01 00 03 EE 80 03"},
        {"start 0 quantity 3", "00 11 00 00 00 0D 03 10 00 00 00 03 06 00 01 01 02 01 03", 2, 7, nullptr},
        {"start 2 quantity 0", "00 11 00 00 00 07 03 10 00 02 00 00 00", 2, 1, "00 EE EE EE 00 03 EE 80 03"},
        {"16-bit wrap, then length", "00 11 00 00 00 07 03 10 00 01 FF FF 00", 3, 1, "00 EE EE EE 00 03 EE 80 03"},
        {"length 6", "00 11 00 00 00 06 03 10 00 01 02 00", 3, 4, "00 01 02 00 00 03 EE 80 03"},
        {"quantity 2 length 9", "00 11 00 00 00 09 03 10 00 00 00 02 04 01 02", 3, 3, "04 01 02 EE 00 03 EE 80 03"},
        {"byte count 3", "00 11 00 00 00 0B 03 10 00 00 00 02 03 AB CD 01 01", 3, 4, "AB CD 01 01 00 03 EE 80 03"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.exchange(c.request, 9), exception(3, 16, c.code)) << c.what;
        if (c.left_reply != nullptr)
            EXPECT_EQ(leftover_reply(c.left), c.left_reply) << c.what;
        else
            EXPECT_EQ(client.recv_hex(9), "06 00 01 01 00 03 03 80 03") << c.what; // exactly 7 left
    }
    EXPECT_EQ(registers(3), "00 00 00 00 00 00");
}

TEST_F(Registers, FieldsThatNeverArriveReadAsZero)
{
    EXPECT_EQ(client.exchange("00 05 00 00 00 06 03 06 00 00 12 34", 12).size(), 35U);
    EXPECT_EQ(client.exchange("00 05 00 00 00 06 03 06 00 01 56 78", 12).size(), 35U);
    // A value that never comes writes 0, and the reply stands 00 00 in its place.
    client.send_hex("00 0A 00 00 00 06 03 06 00 01");
    EXPECT_EQ(client.recv_hex(12, 3s), "00 0A 00 00 00 06 03 06 00 01 00 00");
    EXPECT_EQ(registers(3), "12 34 00 00 00 00");
    // Function 16 without its byte count: no reply and no change.
    client.send_hex("00 0B 00 00 00 09 03 10 00 00 00 01");
    EXPECT_TRUE(client.silent_for(1500ms));
    EXPECT_EQ(registers(3), "12 34 00 00 00 00");
}

TEST_F(Registers, EveryConnectionHasUnitsOfItsOwn)
{
    wire::client other("::1", server.port());
    EXPECT_EQ(client.exchange("00 01 00 00 00 06 03 06 00 00 AB CD", 12), "00 01 00 00 00 06 03 06 00 00 AB CD");
    EXPECT_EQ(client.exchange("00 01 00 00 00 06 01 06 00 01 00 00", 12), "00 01 00 00 00 06 01 06 00 01 00 00");
    EXPECT_EQ(other.exchange(read_request(3, 0, 3), 15).substr(27), "00 00 00 00 00 00");
    EXPECT_EQ(other.exchange(read_request(1, 2, 1), 11).substr(27), "00 01");
    client.close();
    wire::client later("127.0.0.1", server.port());
    EXPECT_EQ(later.exchange(read_request(3, 0, 3), 15).substr(27), "00 00 00 00 00 00");
    EXPECT_EQ(later.exchange(read_request(1, 2, 1), 11).substr(27), "00 01");
}

} // namespace
