// Function code 6, Write Single Register.
#include "modbus/registers.hpp"

namespace modbus {

namespace {
constexpr std::uint16_t single_write_request_length = 6; // unit, function, address, value
} // namespace

facility::task<void> modbus_single_write(core::modbus_data& data, facility::reader& reader, facility::connection& conn,
                                         modbus_hdr& header)
{
    constexpr std::uint8_t function = function_write_single_register;
    if (const std::uint8_t refused = request_refusal(header, single_write_request_length, single_write_request_length))
        co_return co_await modbus_error(conn, header, function, refused);

    raw_u16 addr_raw{};
    co_await reader.take(addr_raw);
    const std::uint16_t addr = get_u16(addr_raw);
    if (addr >= writable_register_count)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_address);

    raw_u16 value_raw{};
    co_await reader.take(value_raw);

    core::keyslot& slot = unit_record(data, header);
    half_register_write(slot, addr, get_u16(value_raw));
    apply_validity_rule(slot, unit_target(header));

    // The reply echoes the request's bytes as taken.
    co_await modbus_echo(conn, header, function, addr_raw, value_raw);
}

} // namespace modbus
