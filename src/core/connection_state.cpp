#include "core/connection_state.hpp"

#include "core/registry.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace core {

namespace {

// Lines of different threads never mix: one writer at a time. The kernel
// serialises writers of one pipe or file anyway, so the lock costs an
// uncontended acquisition per line.
std::mutex stdout_lock;

// Writes the whole of text to standard output: an interrupted write is
// retried, a short one goes on with the rest, a standard output that is full
// and non-blocking is waited for. When it fails for good (no reader, a bad
// descriptor) the line is dropped and serving goes on.
void write_whole(const char* text, std::size_t length) noexcept
{
    const std::lock_guard guard(stdout_lock);
    int idle_rounds = 0;
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) {
            if (++idle_rounds == 100)
                return;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&out, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return;
    }
}

// Each line goes out whole, in one unbuffered write unless the write is cut
// short.
template <typename... Args> void print_line(const char* format, Args... args) noexcept
{
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n <= 0)
        return;
    write_whole(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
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
