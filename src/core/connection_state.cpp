#include "core/connection_state.hpp"

#include "core/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace core {

namespace {

// Each line goes out whole in one unbuffered write, so lines written by
// different threads never mix.
template <typename... Args> void print_line(const char* format, Args... args)
{
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n <= 0)
        return;
    const auto length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line, length);
}

int text_length(std::string_view text)
{
    return static_cast<int>(text.size());
}

} // namespace

facility::context prepare(facility::connection& connection)
{
    connection.add_close_callback(close_cb);
    const modbus_data data{};
    const auto peer = connection.peer();
    print_line("Incoming connection from %.*s\n", text_length(peer), peer.data());
    svc_ctx.store(connection, data);
    return {};
}

facility::status close_conn(facility::connection& conn)
{
    modbus_data data;
    if (!svc_ctx.erase(conn, data))
        return {}; // nothing filed, nothing to report
    const auto peer = conn.peer();
    const std::uint32_t max_pkt_id = data.header_cnt - 1U;
    print_line("Connection from %.*s closed, with maxium pkt_id = %u\n", text_length(peer), peer.data(),
               static_cast<unsigned>(max_pkt_id));
    return {};
}

} // namespace core
