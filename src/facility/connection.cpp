#include "facility/connection_engine.hpp"
#include "facility/peer_address.hpp"
#include "facility/worker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace facility {

namespace {

// Buffers that hold nothing wait here, per thread, for the next connection
// that reads or writes: a connection waiting for its next request holds
// none. A request that arrives whole is answered before the loop reads the
// next socket, so two buffers usually serve them all, and they stay in the
// cache; a few more are kept for requests that wait for their rest.
struct buffer_pool {
    std::array<std::unique_ptr<std::uint8_t[]>, 128> free;
    std::size_t count = 0;

    // nullptr when the pool is empty and the heap fails.
    std::unique_ptr<std::uint8_t[]> take() noexcept
    {
        return count > 0 ? std::move(free[--count])
                         : std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[buffer_size]);
    }
    void give(std::unique_ptr<std::uint8_t[]> block) noexcept
    {
        if (count < free.size())
            free[count++] = std::move(block);
    }
};
thread_local buffer_pool pool;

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

// Waits until the input holds `wanted` bytes or has ended; with a time
// limit, also until the read timeout has passed (timed_out_ then says so).
// The socket is read whenever it has bytes, not only while someone waits, so
// the bytes may already be there: then this does not suspend at all.
struct connection::input_wait {
    connection& conn;
    std::size_t wanted;
    bool timed;

    bool await_ready() const noexcept { return conn.reader_.buffered() >= wanted || conn.input_ended_; }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept
    {
        conn.watch_input();
        if (conn.input_ended_)
            return false; // the socket cannot be watched: nothing will come
        conn.input_waiter_ = waiting;
        conn.wanted_ = wanted;
        conn.timed_out_ = false;
        conn.timing_ = timed;
        if (timed) {
            // The loop's clock stands where this turn began; the wait counts
            // from now.
            uv_update_time(engine::stream(conn).loop);
            uv_timer_start(&engine::timer(conn), engine::on_timeout,
                           static_cast<std::uint64_t>(conn.read_timeout_.count()), 0);
        }
        return true;
    }
    void await_resume() const noexcept {}
};

connection::connection(int fd, const sockaddr* peer, request_handler handler,
                       std::chrono::milliseconds read_timeout) noexcept
    : handler_(handler), fd_(fd), read_timeout_(read_timeout)
{
    new (handles_.data()) handles{};
    peer_length_ = static_cast<std::uint8_t>(format_peer(peer, peer_));
}

connection::~connection()
{
    reader_.drop_storage();
    writer_.drop();
}

status connection::add_close_callback(close_callback callback) noexcept
{
    if (close_callback_count_ == close_callbacks_.size())
        return std::make_error_code(std::errc::no_buffer_space);
    close_callbacks_[close_callback_count_++] = callback;
    return {};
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

int connection::start(worker& home) noexcept
{
    home_ = &home;
    uv_loop_t* loop = home.loop();
    handles& h = engine::libuv(*this);
    uv_tcp_init(loop, &h.stream);
    uv_timer_init(loop, &h.timer);
    h.stream.data = this;
    h.timer.data = this;
    open_handles_ = 2;
    int error = uv_tcp_open(&h.stream, fd_);
    if (error != 0)
        ::close(fd_); // libuv never took it
    detached served = error == 0 ? session(context{}) : detached{};
    if (served.valid()) {
        served.start();
        return 0;
    }
    // Never served: it ends at once, and what the prepare hook registered
    // for its end runs now.
    run_close_callbacks();
    close_handles();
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
    counted(handle->loop);
    if (--conn->open_handles_ == 0)
        delete conn;
}

detached connection::session(context ctx)
{
    try {
        // A connection found closing during a call ends that call without
        // waiting and without sending; no call starts after it, nor once its
        // worker drains.
        while (!closing_ && !home_->draining()) {
            if (reader_.buffered() == 0) {
                if (writer_.size_ > 0)
                    co_await writer_.send(false);
                // A connection waiting for its next request holds no buffer:
                // many clients then cost little memory, busy or not.
                reader_.drop_storage();
                co_await input_wait{*this, 1, false};
                if (reader_.buffered() == 0 || home_->draining())
                    break; // the input has ended, or a stop began
            }
            co_await handler_(ctx, *this);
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

void connection::watch_input() noexcept
{
    if (reading_ || input_ended_)
        return;
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(&engine::stream(*this)), engine::on_alloc, engine::on_read) == 0)
        reading_ = true;
    else
        input_ended_ = true;
}

void connection::stop_waiting() noexcept
{
    // Only the wait between requests is untimed; a take in progress keeps
    // its time limit, and its request goes on.
    if (input_waiter_ && !timing_)
        std::exchange(input_waiter_, {}).resume();
}

task<status> connection::finish()
{
    status sent;
    if (!closing_ && writer_.size_ > 0)
        sent = co_await writer_.send(false);
    if (!closing_)
        end_stream(fd_);
    co_return sent;
}

void connection::wake_reader() noexcept
{
    if (!input_waiter_ || (reader_.buffered() < wanted_ && !input_ended_ && !timed_out_))
        return;
    if (std::exchange(timing_, false))
        uv_timer_stop(&engine::timer(*this)); // only then: the timer lies in another cache line
    std::exchange(input_waiter_, {}).resume();
}

// An empty buffer, for want of memory, comes back as UV_ENOBUFS.
void connection::engine::on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) noexcept
{
    const std::span<std::uint8_t> room = static_cast<connection*>(handle->data)->reader_.room();
    *buf = uv_buf_init(reinterpret_cast<char*>(room.data()), static_cast<unsigned>(room.size()));
}

void connection::engine::on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) noexcept
{
    auto* conn = static_cast<connection*>(stream->data);
    counted(stream->loop);
    facility::reader& in = conn->reader_;
    // Once the buffer is full the kernel holds the rest, and TCP holds back
    // the client. After the end of the stream, a reset or an error, what is
    // buffered is still served; nothing more will come.
    if (n > 0)
        in.end_ += static_cast<std::size_t>(n);
    else if (n < 0)
        conn->input_ended_ = true;
    if (conn->input_ended_ || in.buffered() == buffer_size) {
        uv_read_stop(stream);
        conn->reading_ = false;
    }
    if (in.buffered() == 0)
        in.drop_storage();
    conn->wake_reader();
}

void connection::engine::on_timeout(uv_timer_t* timer) noexcept
{
    auto* conn = static_cast<connection*>(timer->data);
    counted(timer->loop);
    conn->timed_out_ = true;
    conn->wake_reader();
}

std::span<std::uint8_t> reader::room() noexcept
{
    if (!storage_) {
        storage_ = pool.take();
        begin_ = end_ = 0;
        if (!storage_)
            return {};
    } else if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == buffer_size) {
        std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {storage_.get() + end_, buffer_size - end_};
}

void reader::drop_storage() noexcept
{
    if (storage_ && begin_ == end_) {
        pool.give(std::move(storage_));
        begin_ = end_ = 0;
    }
}

task<bool> reader::take(std::span<std::uint8_t> out)
{
    connection& c = conn_;
    const std::size_t n = out.size();
    if (buffered() < n) {
        if (c.closing_ || n > buffer_size)
            co_return false;
        if (c.writer_.size_ > 0)
            co_await c.writer_.send(false);
        co_await connection::input_wait{c, n, true};
    }
    if (take_now(out))
        co_return true;
    if (c.input_ended_)
        c.closing_ = true; // nothing more can come, and no reply will be sent
    co_return false;
}

// The writer's buffer comes from the same pool as the reader's, in this file,
// so that taking and handing back one costs no call on the request path.
void writer::make_room(std::size_t wanted)
{
    if (!storage_ && !(storage_ = pool.take()))
        throw std::bad_alloc();
    if (wanted > buffer_size - size_)
        throw std::length_error("reply too long");
}

void writer::drop() noexcept
{
    size_ = 0;
    if (storage_)
        pool.give(std::move(storage_));
}

} // namespace facility
