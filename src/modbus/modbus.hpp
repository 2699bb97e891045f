// Modbus/TCP as this server speaks it: the MBAP header record, reply framing,
// the request record the function handlers take, and the function table.
#pragma once

#include "core/records.hpp"
#include "facility/facility.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace modbus {

// The MBAP header: 7 bytes on the wire, big-endian.
struct modbus_hdr {
    std::uint16_t PktId = 0;
    std::uint16_t ProtocolMagic = 0;
    std::uint16_t Length = 0;
    std::uint8_t DeviceId = 0;
};
inline constexpr std::size_t header_size = 7;

inline constexpr std::uint8_t exception_illegal_function = 1;
inline constexpr std::uint8_t exception_illegal_data_address = 2;
inline constexpr std::uint8_t exception_illegal_data_value = 3;

inline std::uint16_t get_u16(std::span<const std::uint8_t, 2> bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline void put_u16(std::span<std::uint8_t, 2> bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
}

// A 16-bit request field as taken: its two bytes, 00 00 if they never came.
using raw_u16 = std::array<std::uint8_t, 2>;

// The request handler: one call handles at most one frame.
facility::task<void> handle(facility::connection& connection);

// Appends the reply header for a PDU of len bytes; sets header.Length. The
// reply goes on.
void modbus_respheader(facility::writer& writer, modbus_hdr& header, std::uint16_t len);

// Appends a 9-byte exception reply for the function code opcode; awaiting
// the result ends the reply.
facility::writer::sending modbus_error(facility::connection& conn, modbus_hdr& header, std::uint8_t opcode,
                                       std::uint8_t error_code);

// Appends the reply of both writes, the function code and two request fields
// as taken; awaiting the result ends the reply.
facility::writer::sending modbus_echo(facility::connection& conn, modbus_hdr& header, std::uint8_t function,
                                      const raw_u16& first, const raw_u16& second);

// One request as its handler sees it: the header and the function code are
// taken, and the handler takes the rest itself and ends its reply. The
// handler's frame holds it, header and all: what made it may be gone.
struct request {
    core::modbus_data& data;  // the connection's state, as svc_ctx holds it
    facility::reader& reader; // the connection's input: the next byte follows the function code
    facility::connection& conn;
    modbus_hdr header; // its Length becomes the reply's once a reply header is appended
};

using function_handler = facility::task<void> (*)(request req);

// A row of the dispatch table: a function code this server answers, its
// handler, and the Length its request may carry (unit, function code and
// data). handle refuses a request for another unit, or with a Length out of
// these bounds, before the handler is called; other codes get exception 1.
struct function_row {
    std::uint8_t function;
    function_handler handler;
    std::uint16_t least_length;
    std::uint16_t most_length;
};

// Each function code has its handler in a file of its own and a row here.
inline constexpr std::uint8_t function_read_holding_registers = 0x03;
inline constexpr std::uint8_t function_write_single_register = 0x06;
inline constexpr std::uint8_t function_write_multiple_registers = 0x10;

facility::task<void> modbus_read(request req);
facility::task<void> modbus_single_write(request req);
facility::task<void> modbus_multiple_write(request req);

// Write Multiple Registers without values: unit, function, start, quantity, byte count.
inline constexpr std::uint16_t multiple_write_base_length = 7;

inline constexpr function_row function_table[] = {
    {function_read_holding_registers, &modbus_read, 6, 6},        // unit, function, start, quantity
    {function_write_single_register, &modbus_single_write, 6, 6}, // unit, function, address, value
    {function_write_multiple_registers, &modbus_multiple_write, multiple_write_base_length,
     std::numeric_limits<std::uint16_t>::max()},
};

} // namespace modbus
