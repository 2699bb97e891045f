#include "facility/facility.hpp"
#include "facility/peer_address.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

namespace facility {

namespace {

// Replies held back while further requests are already buffered, with room
// left for one more reply. Every reply has been sent before the connection
// next waits for input, so holding back never delays one; it only lets
// pipelined replies share a send.
constexpr std::size_t output_batch_limit = buffer_size - writer::reply_limit;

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
            uv_update_time(conn.stream_.loop);
            uv_timer_start(&conn.timer_, on_timeout, static_cast<std::uint64_t>(conn.read_timeout_.count()), 0);
        }
        return true;
    }
    void await_resume() const noexcept {}
};

// Writes the pending output through libuv's queue, for what the socket would
// not take at once, and waits until it has all gone; the result is a libuv
// error code, 0 when none.
struct connection::write_wait {
    explicit write_wait(facility::writer& w) noexcept : out(w) {}

    facility::writer& out;
    uv_write_t request{};
    std::coroutine_handle<> waiting;
    int error = 0;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> w) noexcept
    {
        waiting = w;
        request.data = this;
        const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(out.storage_.get()), static_cast<unsigned>(out.size_));
        error = uv_write(&request, reinterpret_cast<uv_stream_t*>(&out.conn_.stream_), &buf, 1, on_written);
        return error == 0;
    }
    int await_resume() const noexcept { return error; }

    static void on_written(uv_write_t* req, int result) noexcept
    {
        counted(req->handle->loop);
        auto* self = static_cast<write_wait*>(req->data);
        self->error = result;
        self->waiting.resume();
    }
};

connection::connection(int fd, const sockaddr* peer, request_handler handler,
                       std::chrono::milliseconds read_timeout) noexcept
    : handler_(handler), fd_(fd), read_timeout_(read_timeout)
{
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
    uv_tcp_init(loop, &stream_);
    uv_timer_init(loop, &timer_);
    stream_.data = this;
    timer_.data = this;
    open_handles_ = 2;
    int error = uv_tcp_open(&stream_, fd_);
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
    uv_close(reinterpret_cast<uv_handle_t*>(&stream_), on_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer_), on_closed);
}

void connection::on_closed(uv_handle_t* handle) noexcept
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
        while (!closing_ && !home_->draining_) {
            if (reader_.buffered() == 0) {
                if (writer_.size_ > 0)
                    co_await writer_.send(false);
                // A connection waiting for its next request holds no buffer:
                // many clients then cost little memory, busy or not.
                reader_.drop_storage();
                co_await input_wait{*this, 1, false};
                if (reader_.buffered() == 0 || home_->draining_)
                    break; // the input has ended, or a stop began
            }
            co_await handler_(ctx, *this);
        }
        if (home_->draining_)
            co_await finish();
        home_->failures_.succeeded();
    } catch (...) {
        // Whatever failed, it failed for this connection only: it ends here.
        // Under a shortage many do: one line a burst.
        std::array<char, 128> what{};
        std::snprintf(what.data(), what.size(), "connection from %.*s", static_cast<int>(peer_length_), peer_.data());
        home_->failures_.failed(what.data(), what_of(std::current_exception()));
    }
    run_close_callbacks();
    close_handles();
}

void connection::watch_input() noexcept
{
    if (reading_ || input_ended_)
        return;
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(&stream_), on_alloc, on_read) == 0)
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
    if (closing_)
        co_return sent;
    end_stream(fd_);
    co_return sent;
}

void connection::wake_reader() noexcept
{
    if (!input_waiter_ || (reader_.buffered() < wanted_ && !input_ended_ && !timed_out_))
        return;
    if (std::exchange(timing_, false))
        uv_timer_stop(&timer_); // only then: the timer lies in another cache line
    std::exchange(input_waiter_, {}).resume();
}

// An empty buffer, for want of memory, comes back as UV_ENOBUFS.
void connection::on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) noexcept
{
    *buf = static_cast<connection*>(handle->data)->reader_.room();
}

void connection::on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) noexcept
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

void connection::on_timeout(uv_timer_t* timer) noexcept
{
    auto* conn = static_cast<connection*>(timer->data);
    counted(timer->loop);
    conn->timed_out_ = true;
    conn->wake_reader();
}

uv_buf_t reader::room() noexcept
{
    if (!storage_) {
        storage_ = pool.take();
        begin_ = end_ = 0;
        if (!storage_)
            return uv_buf_init(nullptr, 0);
    } else if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == buffer_size) {
        std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return uv_buf_init(reinterpret_cast<char*>(storage_.get() + end_), static_cast<unsigned>(buffer_size - end_));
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

bool writer::send_now(bool may_hold, int& error) noexcept
{
    if (may_hold && conn_.reader_.buffered() > 0 && size_ < output_batch_limit)
        return true;
    if (conn_.closing_ || size_ == 0) {
        drop();
        return true;
    }
    // Most replies fit the socket's send buffer: one write, and done.
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(storage_.get()), static_cast<unsigned>(size_));
    const int sent = uv_try_write(reinterpret_cast<uv_stream_t*>(&conn_.stream_), &buf, 1);
    if (sent == UV_EAGAIN)
        return false;
    if (sent < 0) {
        error = sent;
        conn_.closing_ = true;
    } else if (static_cast<std::size_t>(sent) < size_) {
        size_ -= static_cast<std::size_t>(sent);
        std::memmove(storage_.get(), storage_.get() + sent, size_);
        return false;
    }
    drop();
    return true;
}

task<status> writer::send(bool may_hold)
{
    int error = 0;
    if (!send_now(may_hold, error)) {
        error = co_await connection::write_wait(*this);
        if (error != 0)
            conn_.closing_ = true;
        drop();
    }
    co_return libuv_status(error);
}

} // namespace facility
