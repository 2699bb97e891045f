// Function code 6, Write Single Register.
#include "modbus/registers.hpp"

namespace modbus {

facility::task<void> modbus_single_write(request req)
{
    constexpr std::uint8_t function = function_write_single_register;
    auto& [data, reader, conn, header] = req;
    raw_u16 addr_raw{};
    co_await reader.take(addr_raw);
    const std::uint16_t addr = get_u16(addr_raw);
    // Address 2, the validity flag, is refused here with all above it, before the value is taken
    // and with the record untouched.
    if (addr >= writable_register_count)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_address);

    raw_u16 value_raw{};
    co_await reader.take(value_raw);

    // A reference to the record itself, not a copy: no co_await may come between the half write
    // and the flag's update, or another request could meet a stamp with a stale flag.
    core::keyslot& slot = unit_record(data, header);
    half_register_write(slot, addr, get_u16(value_raw));
    apply_validity_rule(slot, unit_target(header));

    // The reply echoes the request's bytes as taken.
    co_await modbus_echo(conn, header, function, addr_raw, value_raw);
}

} // namespace modbus
