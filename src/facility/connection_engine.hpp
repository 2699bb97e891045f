// The engine's side of a connection: libuv's stream and timer handles in the
// connection's fixed-size home, and the few operations through which the
// acceptor and the workers take connections on, start them, link them in an
// inbox and wake them for a stop. Protocol code sees none of it.
#pragma once

#include "facility/facility.hpp"

#include <uv.h>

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

    // The connection for a connected socket, its prepare hook run, ready to
    // be handed to a worker; nullptr, with the socket closed and why set,
    // when that fails.
    static connection* take_on(const connection_setup& setup, int fd, const sockaddr* peer, const char*& why) noexcept;
    // On home's thread: starts serving, or ends the connection at once,
    // close callbacks included, and returns the libuv error that stopped it.
    static int start(connection& conn, worker& home) noexcept;
    // A stop has begun: a wait for the next request ends now.
    static void stop_waiting(connection& conn) noexcept { conn.reader_.stop_waiting(); }
    // The link of a worker's inbox.
    static connection*& next(connection& conn) noexcept { return conn.next_; }

    static handles& libuv(connection& conn) noexcept
    {
        return *std::launder(reinterpret_cast<handles*>(conn.handles_.data()));
    }
    static uv_tcp_t& stream(connection& conn) noexcept { return libuv(conn).stream; }
    static uv_stream_t* as_stream(connection& conn) noexcept { return reinterpret_cast<uv_stream_t*>(&stream(conn)); }
    static uv_timer_t& timer(connection& conn) noexcept { return libuv(conn).timer; }
    // The connection frees itself once libuv has closed both handles.
    static void on_closed(uv_handle_t* handle) noexcept;
};

} // namespace facility
