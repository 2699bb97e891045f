// The state of one connection: its frame counter and the records of the two
// simulated units.
#pragma once

#include <cstdint>

namespace core {

// The values at which each unit's validity flag reads 1. Fixed at build time.
inline constexpr std::uint32_t valid_stamp1 = MODBUS_VALID_STAMP1;
inline constexpr std::uint32_t valid_stamp3 = MODBUS_VALID_STAMP3;

struct keyslot {
    std::uint32_t stamp;
    std::int16_t valid;
};

struct modbus_data {
    std::uint32_t header_cnt = 0;
    keyslot keyslot1{valid_stamp1, 1};
    keyslot keyslot3{0, 0};
};

} // namespace core
