// Modbus/TCP as this server speaks it: the MBAP header record, reply framing,
// and the parameter list shared by the register handlers.
#pragma once

#include "core/records.hpp"
#include "facility/facility.hpp"

#include <array>
#include <cstdint>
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

inline constexpr std::uint8_t function_read_holding_registers = 0x03;
inline constexpr std::uint8_t function_write_single_register = 0x06;
inline constexpr std::uint8_t function_write_multiple_registers = 0x10;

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

// Appends the reply header for a PDU of len bytes; sets header.Length. No flush.
void modbus_respheader(facility::writer& writer, modbus_hdr& header, std::uint16_t len);

// Appends a 9-byte exception reply for the function code opcode; awaiting
// the result flushes it.
facility::writer::flushing modbus_error(facility::connection& conn, modbus_hdr& header, std::uint8_t opcode,
                                        std::uint8_t error_code);

// Appends the reply of both writes, the function code and two request fields
// as taken; awaiting the result flushes it.
facility::writer::flushing modbus_echo(facility::connection& conn, modbus_hdr& header, std::uint8_t function,
                                       const raw_u16& first, const raw_u16& second);

// The register handlers, entered in the dispatch table. Each is called with
// the header and function code taken, takes the rest of its request itself,
// and flushes its reply.
using register_handler = facility::task<void> (*)(core::modbus_data& data, facility::reader& reader,
                                                  facility::connection& conn, modbus_hdr& header);

facility::task<void> modbus_read(core::modbus_data& data, facility::reader& reader, facility::connection& conn,
                                 modbus_hdr& header);
facility::task<void> modbus_single_write(core::modbus_data& data, facility::reader& reader, facility::connection& conn,
                                         modbus_hdr& header);
facility::task<void> modbus_multiple_write(core::modbus_data& data, facility::reader& reader,
                                           facility::connection& conn, modbus_hdr& header);

} // namespace modbus
