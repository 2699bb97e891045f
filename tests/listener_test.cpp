// listen is for every local address on one port: any other network or
// address is an error, never a listener on something else.
#include "facility/listener.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Listen, RefusesAnyNetworkOrAddressButTcpOnAPort)
{
    const struct {
        std::string_view network;
        std::string_view address;
    } refused[] = {
        {"udp", ":0"},
        {"tcp", ""},
        {"tcp", ":"},
        {"tcp", "0"},
        {"tcp", ":65536"},
        {"tcp", ":-1"},
        {"tcp", ":+5"},
        {"tcp", ": 5"},
        {"tcp", ":5x"},
        {"tcp", "::5"},
        {"tcp", "127.0.0.1:0"},
        {"tcp", "[::1]:0"},
        {"tcp", ":99999999999999999999"},
    };
    for (const auto& r : refused) {
        std::error_code ec;
        const facility::listener l = facility::listen(r.network, r.address, ec);
        EXPECT_FALSE(l.valid()) << r.network << " " << r.address;
        EXPECT_EQ(ec, std::errc::invalid_argument) << r.network << " " << r.address;
    }
}

} // namespace
