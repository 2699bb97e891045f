// How a connection's socket is read: libuv reads whatever arrives into the
// input buffer, whether or not a take waits, and wakes the take that waits
// once its bytes are there, the input has ended or its time is up.
#include "facility/buffer_pool.hpp"
#include "facility/connection_engine.hpp"

#include <cstring>

namespace facility {

// libuv's callbacks for the connection's stream and timer: each updates the
// reader and wakes the take that waits, if any.
struct reader::libuv_callbacks {
    static reader& of(uv_handle_t* handle) noexcept { return static_cast<connection*>(handle->data)->reader(); }

    // An empty buffer, for want of memory, comes back as UV_ENOBUFS.
    static void on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) noexcept
    {
        const std::span<std::uint8_t> room = of(handle).room();
        *buf = uv_buf_init(reinterpret_cast<char*>(room.data()), static_cast<unsigned>(room.size()));
    }

    static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) noexcept
    {
        reader& in = of(reinterpret_cast<uv_handle_t*>(stream));
        // Once the buffer is full the kernel holds the rest, and TCP holds
        // back the client. After the end of the stream, a reset or an error,
        // what is buffered is still served; nothing more will come.
        if (n > 0)
            in.end_ += static_cast<std::size_t>(n);
        else if (n < 0)
            in.input_ended_ = true;
        if (in.input_ended_ || in.buffered() == buffer_size) {
            uv_read_stop(stream);
            in.reading_ = false;
        }
        if (in.buffered() == 0)
            in.drop_storage();
        in.wake();
    }

    static void on_timeout(uv_timer_t* timer) noexcept
    {
        reader& in = of(reinterpret_cast<uv_handle_t*>(timer));
        in.timed_out_ = true;
        in.wake();
    }
};

// The loop's clock stands where this turn began; the wait counts from now.
void reader::start_timer() noexcept
{
    uv_update_time(connection::engine::stream(conn_).loop);
    uv_timer_start(&connection::engine::timer(conn_), libuv_callbacks::on_timeout,
                   static_cast<std::uint64_t>(conn_.read_timeout_.count()), 0);
}

task<bool> reader::take_rest(std::span<std::uint8_t> out)
{
    connection& c = conn_;
    if (!c.closing_ && out.size() <= buffer_size) {
        // What is held goes out before the connection waits for input.
        co_await c.writer_.send();
        co_await input_wait{*this, out.size(), true};
        if (take_now(out))
            co_return true;
        if (input_ended_)
            c.closing_ = true; // nothing more can come, and no reply will be sent
    }
    take_failed_ = true;
    co_return false;
}

void reader::start_reading() noexcept
{
    if (uv_read_start(connection::engine::as_stream(conn_), libuv_callbacks::on_alloc, libuv_callbacks::on_read) == 0)
        reading_ = true;
    else
        input_ended_ = true;
}

void reader::wake() noexcept
{
    if (!waiter_ || (buffered() < wanted_ && !input_ended_ && !timed_out_))
        return;
    if (std::exchange(timing_, false))
        uv_timer_stop(&connection::engine::timer(conn_)); // only then: the timer lies in another cache line
    std::exchange(waiter_, {}).resume();
}

void reader::stop_waiting() noexcept
{
    // Only the wait between requests is untimed; a take in progress keeps
    // its time limit, and its request goes on.
    if (waiter_ && !timing_)
        std::exchange(waiter_, {}).resume();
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

} // namespace facility
