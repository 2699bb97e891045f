// Function code 3, Read Holding Registers.
#include "modbus/registers.hpp"

#include <span>

namespace modbus {

facility::task<void> modbus_read(request req)
{
    constexpr std::uint8_t function = function_read_holding_registers;
    auto& [data, reader, conn, header] = req;
    raw_u16 start_addr_raw{};
    raw_u16 reg_num_raw{};
    co_await reader.take(start_addr_raw);
    co_await reader.take(reg_num_raw);
    const std::size_t start_addr = get_u16(start_addr_raw);
    const std::size_t reg_num = get_u16(reg_num_raw);
    // Both are 16-bit; the sum is taken in a wider type so it cannot wrap.
    if (start_addr >= register_count || start_addr + reg_num > register_count)
        co_return co_await modbus_error(conn, header, function, exception_illegal_data_address);

    const auto image = register_image(unit_record(data, header));
    facility::writer& out = conn.writer();
    modbus_respheader(out, header, static_cast<std::uint16_t>(2 * reg_num + 2));
    out.append(function);
    out.append(static_cast<std::uint8_t>(2 * reg_num));
    out.append(std::span(image).subspan(2 * start_addr, 2 * reg_num));
    co_await out.end_reply();
}

} // namespace modbus
