#include "facility/facility.hpp"

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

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

// Input buffers that hold nothing wait here, per thread, for the next
// connection that reads: a connection waiting for its next request holds
// none. One reactor wake-up reads up to 128 ready sockets before any of them
// is served, so that many are kept; more are freed.
// The pool itself never allocates: it sits where an allocation that fails
// could not be reported.
class buffer_pool {
  public:
    static constexpr std::size_t kept = 128;

    // Throws std::bad_alloc when the pool is empty and the heap fails.
    std::unique_ptr<std::uint8_t[]> take()
    {
        if (count_ == 0)
            return std::make_unique_for_overwrite<std::uint8_t[]>(input_capacity);
        return std::move(free_[--count_]);
    }

    void give(std::unique_ptr<std::uint8_t[]> block) noexcept
    {
        if (count_ < kept)
            free_[count_++] = std::move(block);
    }

  private:
    std::array<std::unique_ptr<std::uint8_t[]>, kept> free_{};
    std::size_t count_ = 0;
};

thread_local buffer_pool pool;

using asio::detail::reactor_op;

// The socket's place in its reactor. Asio keeps it out of the public
// interface; a member pointer taken through a derived class reaches it.
struct socket_access : connection::socket_type {
    using connection::socket_type::impl_;
};

asio::detail::reactor::per_descriptor_data& reactor_data(connection::socket_type& socket) noexcept
{
    return (socket.*&socket_access::impl_).get_implementation().reactor_data_;
}

// Three more of the reactor's private members: its epoll descriptor, the
// events a socket is registered for, and the events of the socket's latest
// readiness report. An explicit instantiation may name private members;
// member() then hands them out.
template <auto Member, typename Tag> struct private_member {
    friend constexpr auto member(Tag) noexcept { return Member; }
};
struct epoll_fd_tag {
    friend constexpr auto member(epoll_fd_tag) noexcept;
};
struct registered_events_tag {
    friend constexpr auto member(registered_events_tag) noexcept;
};
struct ready_events_tag {
    friend constexpr auto member(ready_events_tag) noexcept;
};
template struct private_member<&asio::detail::epoll_reactor::epoll_fd_, epoll_fd_tag>;
template struct private_member<&asio::detail::epoll_reactor::descriptor_state::registered_events_,
                               registered_events_tag>;
template struct private_member<&asio::detail::scheduler_operation::task_result_, ready_events_tag>;

// The events of the socket's latest readiness report, as epoll gave them.
std::uint32_t last_readiness(asio::detail::epoll_reactor::descriptor_state* state) noexcept
{
    // The descriptor's state is an operation that carries those events to
    // its completion; a C-style cast reaches that private base.
    auto* carrier = (asio::detail::scheduler_operation*)state; // NOLINT(google-readability-casting)
    return carrier->*member(ready_events_tag{});
}

} // namespace

// A read that the reactor performs when the socket is ready: Asio's own
// receive operation, except that the buffer is chosen when bytes are there,
// so that a connection waiting for its next request holds none.
template <typename Handler> class reader::input_op : public reactor_op {
  public:
    ASIO_DEFINE_HANDLER_PTR(input_op);

    input_op(facility::reader& in, Handler& handler, const executor& io)
        : reactor_op(std::error_code(), &input_op::do_perform, &input_op::do_complete), in_(in),
          handler_(std::move(handler)), work_(handler_, io)
    {
    }

    static status do_perform(reactor_op* base)
    {
        auto* o = static_cast<input_op*>(base);
        return static_cast<status>(o->in_.read_now(o->ec_));
    }

    static void do_complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t)
    {
        // As Asio's operations do: the handler leaves the operation's memory
        // before that is recycled, and runs only if the reactor still does.
        auto* o = static_cast<input_op*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        asio::detail::handler_work<Handler, executor> w(std::move(o->work_));
        asio::detail::binder1<Handler, std::error_code> handler(o->handler_, o->ec_);
        p.h = std::addressof(handler.handler_);
        p.reset();
        if (owner) {
            asio::detail::fenced_block b(asio::detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

  private:
    facility::reader& in_;
    Handler handler_;
    asio::detail::handler_work<Handler, executor> work_;
};

struct reader::start_input {
    connection::socket_type& socket;
    asio::detail::reactor& reactor;

    template <typename Handler> void operator()(Handler&& handler, facility::reader* in) const
    {
        using op = input_op<std::decay_t<Handler>>;
        const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
        typename op::ptr p = {std::addressof(handler), op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) op(*in, handler, socket.get_executor());
        reactor.start_op(asio::detail::reactor::read_op, socket.native_handle(), reactor_data(socket), p.p,
                         continuation, true);
        p.v = p.p = nullptr;
    }
};

connection::connection(socket_type socket, std::chrono::milliseconds read_timeout)
    : socket_(std::move(socket)), reactor_(asio::use_service<asio::detail::reactor>(socket_.get_executor().context())),
      timer_(socket_.get_executor()), read_timeout_(read_timeout)
{
    std::error_code ignored;
    // Lets the output side try a send without going through the reactor.
    socket_.non_blocking(true, ignored);
}

void connection::watch_hang_ups() noexcept
{
    // Asio registers a socket without EPOLLRDHUP; add it. The new
    // registration reports at once whatever has already happened, so no
    // end of stream is missed for having come earlier.
    asio::detail::epoll_reactor::descriptor_state* state = reactor_data(socket_);
    if (state == nullptr)
        return;
    std::uint32_t& registered = state->*member(registered_events_tag{});
    epoll_event event{};
    event.events = registered | EPOLLRDHUP;
    event.data.ptr = state;
    if (::epoll_ctl(reactor_.*member(epoll_fd_tag{}), EPOLL_CTL_MOD, socket_.native_handle(), &event) == 0) {
        registered = event.events;
        hang_ups_watched_ = true;
    }
}

connection::~connection()
{
    reader_.drop_storage();
}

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
        storage_ = pool.take();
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

void reader::drop_storage() noexcept
{
    if (storage_ && begin_ == end_) {
        pool.give(std::move(storage_));
        begin_ = end_ = 0;
    }
}

void reader::release() noexcept
{
    if (begin_ == end_)
        begin_ = end_ = 0;
}

int reader::read_now(std::error_code& ec) noexcept
{
    try {
        make_room();
    } catch (const std::bad_alloc&) {
        // No buffer to read into: this connection ends, the others go on.
        ec = asio::error::no_memory;
        return reactor_op::done;
    }
    const std::size_t room = input_capacity - end_;
    if (room == 0)
        return reactor_op::done; // a take never waits for more than fits
    // Asio's own non-blocking receive: its errors, end of stream as eof.
    std::size_t got = 0;
    if (!asio::detail::socket_ops::non_blocking_recv1(conn_.socket_.native_handle(), storage_.get() + end_, room, 0,
                                                      true, ec, got)) {
        drop_storage();
        return reactor_op::not_done;
    }
    end_ += got;
    if (got == 0)
        return reactor_op::done_and_exhausted; // the end of the stream, or an error
    // A read that stops short has emptied the socket of data, but not always
    // of news: an end of stream or a reset that came with the data raised
    // its readiness event before this read, and only one more read sees it.
    // The latest readiness report tells: epoll reports the socket's state as
    // it was when the report was made, hang-ups included once they are
    // watched for, and anything later makes a report of its own. Without
    // one, Asio starts the next read by waiting, not by a read that finds
    // nothing: one system call per request less.
    if (got < room && conn_.hang_ups_watched_ &&
        (last_readiness(reactor_data(conn_.socket_)) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0)
        return reactor_op::done_and_exhausted;
    return reactor_op::done;
}

task<void> reader::read(std::error_code& ec)
{
    auto token = asio::redirect_error(use_task, ec);
    return asio::async_initiate<decltype(token), void(std::error_code)>(start_input{conn_.socket_, conn_.reactor_},
                                                                        token, this);
}

task<bool> reader::fill()
{
    if (conn_.writer_.holding())
        co_await conn_.writer_.send(false);
    // A connection waiting for its next request holds no buffer: many
    // clients then cost little memory, busy or not.
    drop_storage();
    std::error_code ec;
    co_await read(ec);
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
        std::error_code ec;
        co_await read(ec);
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
