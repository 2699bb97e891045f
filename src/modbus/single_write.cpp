// Function code 6, Write Single Register.
#include "modbus/registers.hpp"

namespace modbus {

namespace {
constexpr std::uint16_t single_write_request_length = 6; // unit, function, address, value
} // namespace

facility::task<status> modbus_single_write(core::modbus_data& data, facility::reader& reader,
                                           facility::connection& conn, modbus_hdr& header)
{
    constexpr std::uint8_t function = function_write_single_register;
    if (!unit_accepted(header))
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_address);
    if (header.Length != single_write_request_length)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_value);

    raw_u16 addr_raw{};
    if (!reader.take_now(addr_raw))
        co_await reader.take(addr_raw);
    const std::uint16_t addr = get_u16(addr_raw);
    if (addr >= writable_register_count)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_address);

    raw_u16 value_raw{};
    if (!reader.take_now(value_raw))
        co_await reader.take(value_raw);

    core::keyslot& slot = unit_record(data, header);
    half_register_write(slot, addr, get_u16(value_raw));
    apply_validity_rule(slot, unit_target(header));

    // The reply echoes the request's bytes as taken.
    facility::writer& out = conn.writer();
    modbus_respheader(out, header, 5);
    out.append(function);
    out.append(addr_raw);
    out.append(value_raw);
    if (!out.flush_now())
        co_await out.flush();
    co_return status{};
}

} // namespace modbus
