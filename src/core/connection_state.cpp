#include "core/connection_state.hpp"

#include "core/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace core {

namespace {

// Each line goes out whole, and in the order printed (facility::write_line).
template <typename... Args> void print_line(const char* format, Args... args) noexcept
{
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n <= 0)
        return;
    facility::write_line({line, std::min(static_cast<std::size_t>(n), sizeof line - 1)});
}

int text_length(std::string_view text)
{
    return static_cast<int>(text.size());
}

void print_closing_line(std::string_view peer, const modbus_data& data) noexcept
{
    const std::uint32_t max_pkt_id = data.header_cnt - 1U;
    print_line("Connection from %.*s closed, with maxium pkt_id = %u\n", text_length(peer), peer.data(),
               static_cast<unsigned>(max_pkt_id));
}

} // namespace

void prepare(facility::connection& connection)
{
    connection.add_close_callback(close_cb);
    const modbus_data data{};
    const auto peer = connection.peer();
    print_line("Incoming connection from %.*s\n", text_length(peer), peer.data());
    try {
        svc_ctx.store(connection, data);
    } catch (...) {
        // Not filed, so close_conn will find nothing: the arrival line gets
        // its closing line here, and the connection is refused.
        print_closing_line(peer, data);
        throw;
    }
}

void close_conn(facility::connection& conn)
{
    modbus_data data;
    if (svc_ctx.erase(conn, data)) // nothing filed, nothing to report
        print_closing_line(conn.peer(), data);
}

} // namespace core
