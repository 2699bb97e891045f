// Function code 16, Write Multiple Registers.
#include "modbus/registers.hpp"

namespace modbus {

facility::task<void> modbus_multiple_write(request req)
{
    constexpr std::uint8_t function = function_write_multiple_registers;
    auto& [data, reader, conn, header] = req;
    raw_u16 start_addr_raw{};
    raw_u16 reg_num_raw{};
    co_await reader.take(start_addr_raw);
    co_await reader.take(reg_num_raw);
    const std::uint16_t start_addr = get_u16(start_addr_raw);
    const std::uint16_t reg_num = get_u16(reg_num_raw);

    // This function's arithmetic is 16-bit, wrap-around included: start 1 with
    // quantity 65535 passes here and fails the length check below.
    if (start_addr >= writable_register_count ||
        static_cast<std::uint16_t>(start_addr + reg_num) > writable_register_count)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_address);
    const auto value_bytes = static_cast<std::uint16_t>(2 * reg_num);
    if (header.Length != static_cast<std::uint16_t>(value_bytes + multiple_write_base_length))
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_value);

    std::array<std::uint8_t, 1> len{};
    if (!co_await reader.take(len))
        co_return; // no byte count, no reply, no change
    if (len[0] != value_bytes)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_value);

    // The values are written into a copy, stored with its flag once the last
    // has arrived: while a value is awaited the unit's record stays whole.
    core::keyslot slot = unit_record(data, header);
    for (std::uint32_t i = 0; i < reg_num; ++i) {
        raw_u16 value_raw{};
        co_await reader.take(value_raw);
        half_register_write(slot, static_cast<std::uint16_t>(start_addr + i), get_u16(value_raw));
    }
    apply_validity_rule(slot, unit_target(header));
    unit_record(data, header) = slot;

    co_await modbus_echo(conn, header, function, start_addr_raw, reg_num_raw);
}

} // namespace modbus
