// The register model shared by the function handlers. Each unit shows its
// record as three holding registers: 0 is stamp bits 31..16, 1 is stamp bits
// 15..0, 2 is the validity flag.
#pragma once

#include "core/records.hpp"
#include "modbus/modbus.hpp"

#include <array>
#include <cstdint>

namespace modbus {

inline constexpr std::size_t register_count = 3;
inline constexpr std::size_t writable_register_count = 2; // the flag is read-only

inline constexpr std::uint8_t unit1 = 1;
inline constexpr std::uint8_t unit3 = 3;

// The checks every function code's request meets first, before anything of
// its data is taken, in this order: a unit other than 1 and 3 is refused with
// exception 2, a Length outside least..most with exception 3. The exception
// code, or 0 when the request goes on.
inline std::uint8_t request_refusal(const modbus_hdr& header, std::uint16_t least, std::uint16_t most)
{
    if (header.DeviceId != unit1 && header.DeviceId != unit3)
        return exception_illegal_data_address;
    if (header.Length < least || header.Length > most)
        return exception_illegal_data_value;
    return 0;
}
core::keyslot& unit_record(core::modbus_data& data, const modbus_hdr& header);
std::uint32_t unit_target(const modbus_hdr& header);

// The record as 6 big-endian bytes: stamp, then valid. Register r is bytes 2r, 2r+1.
std::array<std::uint8_t, 2 * register_count> register_image(const core::keyslot& slot);

// Replaces one half of stamp: address 0 the upper half, any other the lower.
void half_register_write(core::keyslot& slot, std::uint16_t address, std::uint16_t value);

// valid is 1 exactly while stamp equals the unit's target.
void apply_validity_rule(core::keyslot& slot, std::uint32_t target);

} // namespace modbus
