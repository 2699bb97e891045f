// The engine's side of a connection: libuv's stream and timer handles in the
// connection's fixed-size home, the reader's wait for input, which the
// session and the reader share, and the few operations through which the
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

// Waits until the input holds `wanted` bytes or has ended; with a time
// limit, also until the read timeout has passed (timed_out_ then says so).
// The socket is read whenever it has bytes, not only while someone waits, so
// the bytes may already be there: then this does not suspend at all.
struct reader::input_wait {
    reader& in;
    std::size_t wanted;
    bool timed;

    bool await_ready() const noexcept { return in.buffered() >= wanted || in.input_ended_; }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept
    {
        in.watch_input();
        if (in.input_ended_)
            return false; // the socket cannot be watched: nothing will come
        in.waiter_ = waiting;
        in.wanted_ = wanted;
        in.timed_out_ = false;
        in.timing_ = timed;
        if (timed)
            in.start_timer();
        return true;
    }
    void await_resume() const noexcept {}
};

inline reader::input_wait reader::next_request() noexcept
{
    return {*this, 1, false};
}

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
