#include "core/registry.hpp"
#include "modbus/modbus.hpp"
#include "modbus/registers.hpp"

namespace modbus {

namespace {

// The function table spread over every code, so that finding a row is one
// index; a code without a row has no handler.
constexpr auto dispatch = [] {
    std::array<function_row, 256> rows{};
    for (const function_row& row : function_table)
        rows[row.function] = row;
    return rows;
}();

modbus_hdr decode_header(const std::array<std::uint8_t, header_size>& raw)
{
    const std::span bytes(raw);
    return {get_u16(bytes.subspan<0, 2>()), get_u16(bytes.subspan<2, 2>()), get_u16(bytes.subspan<4, 2>()), raw[6]};
}

} // namespace

void modbus_respheader(facility::writer& writer, modbus_hdr& header, std::uint16_t len)
{
    header.Length = static_cast<std::uint16_t>(len + 1);
    std::array<std::uint8_t, header_size> raw{};
    const std::span bytes(raw);
    put_u16(bytes.subspan<0, 2>(), header.PktId);
    put_u16(bytes.subspan<2, 2>(), header.ProtocolMagic);
    put_u16(bytes.subspan<4, 2>(), header.Length);
    raw[6] = header.DeviceId;
    writer.append(raw);
}

facility::writer::flushing modbus_error(facility::connection& conn, modbus_hdr& header, std::uint8_t opcode,
                                        std::uint8_t error_code)
{
    facility::writer& out = conn.writer();
    modbus_respheader(out, header, 2);
    out.append(static_cast<std::uint8_t>(opcode ^ 0x80U));
    out.append(error_code);
    return out.flush();
}

facility::writer::flushing modbus_echo(facility::connection& conn, modbus_hdr& header, std::uint8_t function,
                                       const raw_u16& first, const raw_u16& second)
{
    facility::writer& out = conn.writer();
    modbus_respheader(out, header, 5);
    out.append(function);
    out.append(first);
    out.append(second);
    return out.flush();
}

facility::task<void> handle(facility::connection& connection)
{
    core::modbus_data* data = core::svc_ctx.find(connection);
    if (data == nullptr) {
        // Without state nothing can be answered, and a call that takes
        // nothing would be repeated for as long as input waits.
        connection.shutdown();
        co_return;
    }
    facility::reader& reader = connection.reader();

    // A failed take leaves the record all zero: the frame then reads as
    // transaction 0, protocol 0, length 0, unit 0.
    std::array<std::uint8_t, header_size> modbus_hdr_raw{};
    co_await reader.take(modbus_hdr_raw);
    modbus_hdr modbus_header = decode_header(modbus_hdr_raw);

    // Length never delimits a frame: whatever a refused request leaves unread
    // is taken as the start of the next header.
    if (modbus_header.ProtocolMagic != 0) {
        co_await modbus_error(connection, modbus_header, 0, exception_illegal_data_value);
        reader.release();
        co_return;
    }
    ++data->header_cnt;

    std::array<std::uint8_t, 1> opcode_raw{};
    if (co_await reader.take(opcode_raw)) {
        const std::uint8_t opcode = opcode_raw[0];
        const function_row& row = dispatch[opcode];
        if (row.handler == nullptr)
            co_await modbus_error(connection, modbus_header, opcode, exception_illegal_function);
        else if (const std::uint8_t refused = request_refusal(modbus_header, row.least_length, row.most_length))
            co_await modbus_error(connection, modbus_header, opcode, refused);
        else
            co_await row.handler(request{*data, reader, connection, modbus_header});
    }
    reader.release();
}

} // namespace modbus
