// A connection's life: taken on with its prepare hook, started on its
// worker, served by one session that calls the request handler while input
// waits, ended with its close callbacks, freed once libuv has closed its
// handles. How it reads: reader.cpp; how it sends: writer.cpp.
#include "facility/connection_engine.hpp"
#include "facility/memory_budget.hpp"
#include "facility/peer_address.hpp"
#include "facility/worker.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace facility {

namespace {

// The end of stream follows the last reply. Requests a stop left unanswered
// are read away first, within reason: closing a socket with unread input
// resets the connection, and a reset may discard a reply still in flight.
void end_stream(int fd) noexcept
{
    ::shutdown(fd, SHUT_WR);
    std::array<std::uint8_t, 1024> unread;
    for (int round = 0; round < 64 && ::recv(fd, unread.data(), unread.size(), MSG_DONTWAIT) > 0; ++round) {
    }
}

} // namespace

connection::connection(int fd, const sockaddr* peer, const connection_setup& setup) noexcept
    : handler_(setup.handler), fd_(fd), read_timeout_(setup.read_timeout)
{
    new (handles_.data()) handles{};
    connection_opened();
    peer_length_ = static_cast<std::uint8_t>(format_peer(peer, peer_));
}

connection::~connection()
{
    reader_.drop_storage();
    writer_.drop();
    connection_freed();
}

connection* connection::engine::take_on(const connection_setup& setup, int fd, const sockaddr* peer,
                                        const char*& why) noexcept
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto* conn = new (std::nothrow) connection(fd, peer, setup);
    if (conn == nullptr) {
        ::close(fd);
        why = "out of memory";
        return nullptr;
    }
    try {
        if (setup.prepare != nullptr)
            setup.prepare(*conn);
        return conn;
    } catch (...) {
        // Never watched: the connection ends at once, and whatever the
        // prepare hook registered for its end runs now.
        why = what_of(std::current_exception());
        conn->run_close_callbacks();
        ::close(fd);
        delete conn;
        return nullptr;
    }
}

bool connection::add_close_callback(close_callback callback) noexcept
{
    if (close_callback_count_ == close_callbacks_.size())
        return false;
    close_callbacks_[close_callback_count_++] = callback;
    return true;
}

void connection::run_close_callbacks() noexcept
{
    while (close_callback_count_ > 0)
        close_callbacks_[--close_callback_count_](*this);
}

void connection::shutdown() noexcept
{
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

int connection::engine::start(connection& conn, worker& home) noexcept
{
    conn.home_ = &home;
    uv_loop_t* loop = home.loop();
    handles& h = libuv(conn);
    uv_tcp_init(loop, &h.stream);
    uv_timer_init(loop, &h.timer);
    h.stream.data = &conn;
    h.timer.data = &conn;
    conn.open_handles_ = 2;
    const int error = uv_tcp_open(&h.stream, conn.fd_);
    if (error != 0)
        ::close(conn.fd_); // libuv never took it
    detached served = error == 0 ? conn.session() : detached{};
    if (served.valid()) {
        served.start();
        return 0;
    }
    // Never served: it ends at once, and what the prepare hook registered
    // for its end runs now.
    conn.run_close_callbacks();
    conn.close_handles();
    return error != 0 ? error : UV_ENOMEM;
}

void connection::close_handles() noexcept
{
    uv_close(reinterpret_cast<uv_handle_t*>(&engine::stream(*this)), engine::on_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&engine::timer(*this)), engine::on_closed);
}

void connection::engine::on_closed(uv_handle_t* handle) noexcept
{
    auto* conn = static_cast<connection*>(handle->data);
    if (--conn->open_handles_ == 0)
        delete conn;
}

detached connection::session()
{
    try {
        // A connection found closing during a call ends that call without
        // waiting and without sending, and no call starts after it.
        while (!closing_) {
            if (reader_.buffered() == 0) {
                // A reply is held only while further input is buffered, and a
                // take that waits sends it first; so only a handler that
                // appended and did not flush leaves output here.
                if (writer_.size_ > 0)
                    co_await writer_.send();
                // A connection waiting for its next request holds no buffer:
                // many clients then cost little memory, busy or not.
                reader_.drop_storage();
                if (!home_->draining())
                    co_await reader_.next_request();
                // A stop ends the wait, and the connection with it, unless a
                // request has begun to arrive: that one is answered first.
                if (reader_.buffered() == 0 && (!home_->draining() || !request_under_way()))
                    break; // the input has ended, or a stop found it idle
            }
            reader_.take_failed_ = false;
            co_await handler_(*this);
            // Once stopping, a request whose rest did not come in time has
            // had its answer: what it left behind is no request of its own.
            if (home_->draining() && reader_.take_failed_)
                break;
        }
        if (home_->draining())
            co_await finish();
        home_->failures().succeeded();
    } catch (...) {
        // Whatever failed, it failed for this connection only: it ends here.
        // Under a shortage many do: one line a burst.
        std::array<char, 128> what{};
        std::snprintf(what.data(), what.size(), "connection from %.*s", static_cast<int>(peer_length_), peer_.data());
        home_->failures().failed(what.data(), what_of(std::current_exception()));
    }
    run_close_callbacks();
    close_handles();
}

// Asked of the socket itself: bytes may have reached it that the loop has
// not read yet, such as those of a connection just handed over.
bool connection::request_under_way() const noexcept
{
    int unread = 0;
    return !reader_.input_ended_ && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
}

task<void> connection::finish()
{
    if (!closing_ && writer_.size_ > 0)
        co_await writer_.send();
    if (!closing_)
        end_stream(fd_);
}

} // namespace facility
