#include "facility/connection_engine.hpp"
#include "facility/worker.hpp"

#include <cstring>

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
        error = uv_write(&request, reinterpret_cast<uv_stream_t*>(&connection::engine::stream(out.conn_)), &buf, 1,
                         on_written);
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
    const int sent = uv_try_write(reinterpret_cast<uv_stream_t*>(&connection::engine::stream(conn_)), &buf, 1);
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
