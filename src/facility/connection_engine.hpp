// The engine's side of a connection: libuv's stream and timer handles in the
// connection's fixed-size home, libuv's callbacks, and the few entry points
// through which the workers and the event loop make, start and end
// connections. Protocol code sees none of it.
#pragma once

#include "facility/facility.hpp"

#include <uv.h>

#include <cstdint>
#include <memory>
#include <new>

namespace facility {

// The handles that live in connection::handles_, made with the connection.
struct connection::handles {
    uv_tcp_t stream{};
    uv_timer_t timer{};
};

struct connection::engine {
    static_assert(sizeof(handles) == handles_size, "libuv's handles must fill connection::handles_ exactly");
    static_assert(alignof(handles) <= handles_alignment, "connection::handles_ must be aligned for libuv's handles");

    // nullptr when no memory can be had; the socket is then still open.
    static connection* make(int fd, const sockaddr* peer, request_handler handler,
                            std::chrono::milliseconds read_timeout) noexcept
    {
        return new (std::nothrow) connection(fd, peer, handler, read_timeout);
    }
    // A connection never handed to a worker.
    static void discard(connection* conn) noexcept { delete conn; }
    static void run_close_callbacks(connection& conn) noexcept { conn.run_close_callbacks(); }
    static int start(connection& conn, worker& home) noexcept { return conn.start(home); }
    static void stop_waiting(connection& conn) noexcept { conn.stop_waiting(); }
    // The link of a worker's inbox.
    static connection*& next(connection& conn) noexcept { return conn.next_; }

    static handles& libuv(connection& conn) noexcept
    {
        return *std::launder(reinterpret_cast<handles*>(conn.handles_.data()));
    }
    static uv_tcp_t& stream(connection& conn) noexcept { return libuv(conn).stream; }
    static uv_timer_t& timer(connection& conn) noexcept { return libuv(conn).timer; }

    static void on_alloc(uv_handle_t* handle, std::size_t suggested, uv_buf_t* buf) noexcept;
    static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t* buf) noexcept;
    static void on_timeout(uv_timer_t* timer) noexcept;
    static void on_closed(uv_handle_t* handle) noexcept;
};

} // namespace facility
