// How replies are sent: appended to the output buffer, held while further
// requests are already buffered, then written at once where the socket takes
// them, and through libuv's queue, waited for, where it does not.
#include "facility/buffer_pool.hpp"
#include "facility/connection_engine.hpp"

#include <cstring>
#include <stdexcept>

namespace facility {

namespace {

// Replies held back while further requests are already buffered, with room
// left for one more reply. Every reply has been sent before the connection
// next waits for input, so holding back never delays one; it only lets
// pipelined replies share a send.
constexpr std::size_t output_batch_limit = buffer_size - writer::reply_limit;

} // namespace

// Writes the pending output through libuv's queue, for what the socket would
// not take at once, and waits until it has all gone; the result is a libuv
// error code, 0 when none.
struct writer::write_wait {
    explicit write_wait(writer& w) noexcept : out(w) {}

    writer& out;
    uv_write_t request{};
    std::coroutine_handle<> waiting;
    int error = 0;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> w) noexcept
    {
        waiting = w;
        request.data = this;
        const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(out.storage_.get()), static_cast<unsigned>(out.size_));
        error = uv_write(&request, connection::engine::as_stream(out.conn_), &buf, 1, on_written);
        return error == 0;
    }
    int await_resume() const noexcept { return error; }

    static void on_written(uv_write_t* req, int result) noexcept
    {
        auto* self = static_cast<write_wait*>(req->data);
        self->error = result;
        self->waiting.resume();
    }
};

// The writer's buffer comes from the thread's pool, which the reader shares,
// inline, so that taking and handing back one costs no call on the request path.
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

bool writer::send_now(bool may_hold) noexcept
{
    if (may_hold && conn_.reader_.buffered() > 0 && size_ < output_batch_limit)
        return true;
    if (conn_.closing_ || size_ == 0) {
        drop();
        return true;
    }
    // Most replies fit the socket's send buffer: one write, and done.
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(storage_.get()), static_cast<unsigned>(size_));
    const int sent = uv_try_write(connection::engine::as_stream(conn_), &buf, 1);
    if (sent == UV_EAGAIN)
        return false;
    if (sent < 0) {
        conn_.closing_ = true;
    } else if (static_cast<std::size_t>(sent) < size_) {
        size_ -= static_cast<std::size_t>(sent);
        std::memmove(storage_.get(), storage_.get() + sent, size_);
        return false;
    }
    drop();
    return true;
}

task<void> writer::send_rest()
{
    // Awaited apart from the test: g++ 12 builds this coroutine wrongly when
    // the await stands in the if's condition (it never starts).
    const int error = co_await write_wait(*this);
    if (error != 0)
        conn_.closing_ = true; // nothing more is sent
    drop();
}

} // namespace facility
