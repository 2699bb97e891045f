/*
 * Maps a unit's record to Modbus registers and back: handlers pick the record and its target by
 * DeviceId, change stamp by halves, then have valid worked out again from the finished stamp.
 */
#include "modbus/registers.hpp"

namespace modbus {

core::keyslot& unit_record(core::modbus_data& data, const modbus_hdr& header)
{
    // An id other than 3 gets keyslot1 here but, unless it is 1, valid_stamp3 below: record and
    // target match for ids 1 and 3, the two request_refusal lets through.
    return header.DeviceId == unit3 ? data.keyslot3 : data.keyslot1;
}

std::uint32_t unit_target(const modbus_hdr& header)
{
    return header.DeviceId == unit1 ? core::valid_stamp1 : core::valid_stamp3;
}

std::array<std::uint8_t, 2 * register_count> register_image(const core::keyslot& slot)
{
    const auto valid = static_cast<std::uint16_t>(slot.valid);
    return {static_cast<std::uint8_t>(slot.stamp >> 24), static_cast<std::uint8_t>(slot.stamp >> 16),
            static_cast<std::uint8_t>(slot.stamp >> 8),  static_cast<std::uint8_t>(slot.stamp),
            static_cast<std::uint8_t>(valid >> 8),       static_cast<std::uint8_t>(valid)};
}

void half_register_write(core::keyslot& slot, std::uint16_t address, std::uint16_t value)
{
    // Stamp 0x11112222 with value 0xABCD becomes 0xABCD2222 at address 0 and 0x1111ABCD at address
    // 1.
    if (address == 0)
        slot.stamp = std::uint32_t{value} << 16 | (slot.stamp & 0xFFFFU);
    else
        slot.stamp = (slot.stamp & 0xFFFF0000U) | value;
}

void apply_validity_rule(core::keyslot& slot, std::uint32_t target)
{
    slot.valid = 0;
    if (slot.stamp == target)
        slot.valid = 1;
}

} // namespace modbus
