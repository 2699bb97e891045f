#include "facility/facility.hpp"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace facility {

namespace {

// Unread input a connection may hold. Reads happen only when a take lacks
// bytes, so a client that sends faster than it is served is held back by TCP
// flow control, not by our memory.
constexpr std::size_t input_capacity = 4096;

// Replies held back while further requests are already buffered. Every reply
// has been sent before the connection next waits for input, so holding back
// never delays one; it only lets pipelined replies share a send.
constexpr std::size_t output_batch_limit = 8192;

} // namespace

connection::connection(socket_type socket, std::chrono::milliseconds read_timeout)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), read_timeout_(read_timeout)
{
    std::error_code ignored;
    // Lets the output side try a send without going through the reactor.
    socket_.non_blocking(true, ignored);
}

connection::~connection() = default;

status connection::add_close_callback(close_callback callback)
{
    close_callbacks_.push_back(callback);
    return {};
}

void connection::shutdown() noexcept
{
    closing_ = true;
    std::error_code ignored;
    socket_.shutdown(socket_type::shutdown_both, ignored);
}

void connection::run_close_callbacks()
{
    for (auto it = close_callbacks_.rbegin(); it != close_callbacks_.rend(); ++it)
        (*it)(*this);
    close_callbacks_.clear();
}

void reader::make_room()
{
    if (!storage_) {
        storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(input_capacity);
        begin_ = end_ = 0;
        return;
    }
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == input_capacity) {
        std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
}

void reader::release() noexcept
{
    if (begin_ == end_)
        begin_ = end_ = 0;
}

bool reader::read_first(std::error_code& ec)
{
    // On the stack, not in a coroutine frame that an idle connection keeps.
    std::array<std::uint8_t, 512> first;
    const ssize_t got = ::recv(conn_.socket_.native_handle(), first.data(), first.size(), 0);
    if (got <= 0) {
        if (got == 0)
            ec = asio::error::eof;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            ec.assign(errno, std::system_category());
        return false;
    }
    make_room();
    std::memcpy(storage_.get(), first.data(), static_cast<std::size_t>(got));
    end_ = static_cast<std::size_t>(got);
    return true;
}

task<bool> reader::fill()
{
    if (conn_.writer_.holding())
        co_await conn_.writer_.send(false);
    std::error_code ec;
    if (!storage_) {
        // A connection that has sent nothing yet holds no buffer: many idle
        // clients then cost little memory.
        while (!read_first(ec)) {
            if (ec) {
                conn_.closing_ = true;
                co_return false;
            }
            co_await conn_.socket_.async_wait(connection::socket_type::wait_read, asio::redirect_error(use_task, ec));
        }
        co_return true;
    }
    make_room();
    const std::size_t got = co_await conn_.socket_.async_read_some(
        asio::buffer(storage_.get() + end_, input_capacity - end_), asio::redirect_error(use_task, ec));
    end_ += got;
    if (ec)
        conn_.closing_ = true;
    co_return buffered() > 0;
}

task<bool> reader::fill_until(std::size_t n)
{
    connection& c = conn_;
    if (c.writer_.holding())
        co_await c.writer_.send(false);
    // One timer bounds the whole wait; when it fires it cancels the pending
    // read, which loses nothing: a cancelled read has read no bytes.
    const std::uint64_t generation = ++c.wait_generation_;
    c.timed_out_ = false;
    c.timer_.expires_after(c.read_timeout_);
    c.timer_.async_wait([self = c.shared_from_this(), generation](std::error_code ec) {
        if (ec || generation != self->wait_generation_)
            return;
        self->timed_out_ = true;
        std::error_code ignored;
        self->socket_.cancel(ignored);
    });

    while (buffered() < n && !c.timed_out_) {
        make_room();
        std::error_code ec;
        const std::size_t got = co_await c.socket_.async_read_some(
            asio::buffer(storage_.get() + end_, input_capacity - end_), asio::redirect_error(use_task, ec));
        end_ += got;
        if (ec) {
            if (!(c.timed_out_ && ec == asio::error::operation_aborted))
                c.closing_ = true;
            break;
        }
    }

    ++c.wait_generation_; // a timer completion already queued is now stale
    c.timer_.cancel();
    co_return buffered() >= n;
}

task<bool> reader::take(std::span<std::uint8_t> out)
{
    const std::size_t n = out.size();
    assert(n <= input_capacity);
    if (buffered() < n && (conn_.closing_ || n > input_capacity || !co_await fill_until(n)))
        co_return false;
    co_return take_now(out);
}

task<status> writer::flush()
{
    return send(true);
}

bool writer::send_now(bool may_hold, std::error_code& ec)
{
    if (may_hold && conn_.reader_.buffered() > 0 && pending_.size() < output_batch_limit)
        return true;
    if (conn_.closing_ || pending_.empty()) {
        pending_.clear();
        return true;
    }
    // Most replies fit the socket's send buffer: one send, no reactor.
    std::size_t sent = 0;
    do
        sent = conn_.socket_.write_some(asio::buffer(pending_), ec);
    while (ec == asio::error::interrupted);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        return false;
    }
    if (!ec && sent < pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
        return false;
    }
    if (ec)
        conn_.closing_ = true;
    pending_.clear();
    return true;
}

task<status> writer::send(bool may_hold)
{
    std::error_code ec;
    if (send_now(may_hold, ec))
        co_return ec;
    co_await asio::async_write(conn_.socket_, asio::buffer(pending_), asio::redirect_error(use_task, ec));
    if (ec)
        conn_.closing_ = true;
    pending_.clear();
    co_return ec;
}

} // namespace facility
