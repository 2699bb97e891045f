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

facility::writer::sending modbus_error(facility::connection& conn, modbus_hdr& header, std::uint8_t opcode,
                                       std::uint8_t error_code)
{
    facility::writer& out = conn.writer();
    modbus_respheader(out, header, 2);
    out.append(static_cast<std::uint8_t>(opcode ^ 0x80U));
    out.append(error_code);
    return out.end_reply();
}

facility::writer::sending modbus_echo(facility::connection& conn, modbus_hdr& header, std::uint8_t function,
                                      const raw_u16& first, const raw_u16& second)
{
    facility::writer& out = conn.writer();
    modbus_respheader(out, header, 5);
    out.append(function);
    out.append(first);
    out.append(second);
    return out.end_reply();
}

namespace {

// The exception reply of a request refused before its handler runs.
facility::task<void> refuse(facility::connection& connection, modbus_hdr header, std::uint8_t opcode,
                            std::uint8_t error_code)
{
    co_await modbus_error(connection, header, opcode, error_code);
}

// Counts a header as the server takes it: one with a non-zero protocol
// identifier is refused and not counted; true when counted. Length never
// delimits a frame: whatever a refused request leaves unread is taken as the
// start of the next header.
bool count_header(core::modbus_data& data, const modbus_hdr& header) noexcept
{
    if (header.ProtocolMagic != 0)
        return false;
    ++data.header_cnt;
    return true;
}

// The refusal of a header not counted: exception 3, function byte 0x80.
facility::task<void> refuse_header(facility::connection& connection, const modbus_hdr& header)
{
    return refuse(connection, header, 0, exception_illegal_data_value);
}

// The rest of a request whose header, counted, and function code are taken:
// the refusal or the handler that answers it.
facility::task<void> answer(core::modbus_data& data, facility::connection& connection, const modbus_hdr& header,
                            std::uint8_t opcode)
{
    const function_row& row = dispatch[opcode];
    if (row.handler == nullptr)
        return refuse(connection, header, opcode, exception_illegal_function);
    if (const std::uint8_t refused = request_refusal(header, row.least_length, row.most_length))
        return refuse(connection, header, opcode, refused);
    return row.handler(request{data, connection.reader(), connection, header});
}

// A request whose header or function code has yet to arrive, taken as it comes.
facility::task<void> handle_arriving(facility::connection& connection, core::modbus_data& data)
{
    facility::reader& reader = connection.reader();

    // A failed take leaves the record all zero: the frame then reads as
    // transaction 0, protocol 0, length 0, unit 0.
    std::array<std::uint8_t, header_size> modbus_hdr_raw{};
    co_await reader.take(modbus_hdr_raw);
    const modbus_hdr modbus_header = decode_header(modbus_hdr_raw);
    if (!count_header(data, modbus_header)) {
        co_await refuse_header(connection, modbus_header);
    } else {
        std::array<std::uint8_t, 1> opcode_raw{};
        if (co_await reader.take(opcode_raw))
            co_await answer(data, connection, modbus_header, opcode_raw[0]);
    }
    reader.release();
}

// A connection without state ends.
facility::task<void> end_unserved(facility::connection& connection)
{
    // A call that takes nothing would be repeated for as long as input waits.
    connection.shutdown();
    co_return;
}

} // namespace

// Most requests arrive whole. Then their header and function code are taken
// here, at once, and the task returned is the handler's own: a request costs
// one coroutine frame. What release would do after it, the next read does:
// input found all taken starts again at the buffer's beginning.
facility::task<void> handle(facility::connection& connection)
{
    core::modbus_data* data = core::svc_ctx.from_user_data(connection);
    if (data == nullptr)
        return end_unserved(connection); // without state nothing can be answered
    facility::reader& reader = connection.reader();
    if (reader.buffered() < header_size + 1)
        return handle_arriving(connection, *data);

    std::array<std::uint8_t, header_size> modbus_hdr_raw{};
    reader.take_buffered(modbus_hdr_raw);
    const modbus_hdr modbus_header = decode_header(modbus_hdr_raw);
    if (!count_header(*data, modbus_header))
        return refuse_header(connection, modbus_header);

    std::array<std::uint8_t, 1> opcode_raw{};
    reader.take_buffered(opcode_raw);
    return answer(*data, connection, modbus_header, opcode_raw[0]);
}

} // namespace modbus
