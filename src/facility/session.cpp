// A connection's life, in the order it runs: opened with its prepare hook,
// begun on its worker, served by one coroutine that calls the request
// handler while input waits, ended with its close callbacks, freed once
// libuv has closed its socket and timer. How its bytes come off the socket
// and how its replies go out are here too, each beside the libuv callback
// that finishes it.
#include "facility/session.hpp"

#include "facility/buffer_pool.hpp"
#include "facility/memory_budget.hpp"
#include "facility/peer_address.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace facility {

namespace {

// Replies held back while further requests are already buffered, with room
// left for one more reply. Every reply has been sent before the connection
// next waits for input, so holding back never delays one; it only lets
// pipelined replies share a send.
constexpr std::size_t output_batch_limit = buffer_size - writer::reply_limit;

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

uv_handle_t* as_handle(auto* h) noexcept
{
    return reinterpret_cast<uv_handle_t*>(h);
}

} // namespace

// Opened

session::session(const connection_setup& setup, int fd, const sockaddr* peer) noexcept
    : handler_(setup.handler), fd_(fd), read_timeout_(setup.read_timeout)
{
    peer_length_ = static_cast<std::uint8_t>(format_peer(peer, peer_));
    connection_opened();
}

session::~session()
{
    drop_input();
    drop_output();
    connection_freed();
}

session* session::open(const connection_setup& setup, int fd, const sockaddr* peer, const char*& why) noexcept
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto* s = new (std::nothrow) session(setup, fd, peer);
    if (s == nullptr) {
        ::close(fd);
        why = "out of memory";
        return nullptr;
    }
    try {
        if (setup.prepare != nullptr)
            setup.prepare(*s);
        return s;
    } catch (...) {
        // Never watched: the connection ends at once, and whatever the
        // prepare hook registered for its end runs now.
        why = what_of(std::current_exception());
        s->run_close_callbacks();
        ::close(fd);
        delete s;
        return nullptr;
    }
}

std::string_view connection::peer() const noexcept
{
    const auto& s = static_cast<const session&>(*this);
    return {s.peer_.data(), s.peer_length_};
}

bool connection::add_close_callback(close_callback callback) noexcept
{
    session& s = session::of(*this);
    if (s.close_callback_count_ == s.close_callbacks_.size())
        return false;
    s.close_callbacks_[s.close_callback_count_++] = callback;
    return true;
}

// Begun

int session::begin(uv_loop_t* loop, bool stopping, burst_report& failures, loop_counts& counts) noexcept
{
    failures_ = &failures;
    counts_ = &counts;
    counts.add(counts.held, 1);
    uv_tcp_init(loop, &stream_);
    uv_timer_init(loop, &timer_);
    stream_.data = timer_.data = this;
    open_handles_ = 2;
    const int error = uv_tcp_open(&stream_, fd_);
    if (error != 0)
        ::close(fd_); // libuv never took it
    if (waiter_) {
        // Moved here while it waited for its next request: it waits on.
        if (error != 0)
            input_ended_ = closing_ = true;
        else
            watch_input();
        stopping_ = stopping_ || stopping;
        wake();
        return 0;
    }
    stopping_ = stopping;
    detached served = error == 0 ? serve() : detached{};
    if (served.valid()) {
        served.start();
        return 0;
    }
    // Never served: it ends at once, and what the prepare hook registered
    // for its end runs now.
    run_close_callbacks();
    end();
    return error != 0 ? error : UV_ENOMEM;
}

// Served

// The untimed wait between requests: it sends what is held first, and a stop
// ends it.
struct session::next_request {
    session& s;
    bool await_ready() const noexcept
    {
        return s.reader_.buffered() > 0 || s.input_ended_ || s.stopping_ || s.closing_;
    }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept
    {
        // Most often the reply has gone and the socket is still read: the
        // wait is only its record.
        if (s.writer_.size_ > 0 || !s.reading_)
            return s.wait_for_input(1, waiting, false);
        s.park(waiting, 1, false);
        return true;
    }
    void await_resume() const noexcept {}
};

// Sends what is held, holding nothing back.
struct session::held_output {
    session& s;
    bool await_ready() noexcept { return s.send_now(); }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept { return s.wait_sent(waiting); }
    void await_resume() const noexcept {}
};

detached session::serve()
{
    try {
        for (;;) {
            if (reader_.buffered() == 0) {
                // A connection waiting for its next request holds no buffer:
                // many clients then cost little memory, busy or not.
                drop_input();
                co_await next_request{*this};
            }
            if (!another_turn())
                break;
            take_failed_ = false;
            counts_->add(counts_->served, 1);
            co_await handler_(*this);
        }
        // What a handler appended and did not end, or what a stop found
        // held, goes out; after a stop an orderly end of stream follows.
        if (!closing_) {
            co_await held_output{*this};
            if (stopping_ && !closing_)
                end_stream(fd_);
        }
        failures_->succeeded();
    } catch (...) {
        // Whatever failed, it failed for this connection only: it ends here.
        // Under a shortage many do: one line a burst.
        std::array<char, 128> what{};
        std::snprintf(what.data(), what.size(), "connection from %.*s", static_cast<int>(peer_length_), peer_.data());
        failures_->failed(what.data(), what_of(std::current_exception()));
    }
    run_close_callbacks();
    end();
}

// Whether a request is to be served now: its bytes are buffered. Once a stop
// has begun, only those already under way are, and a request whose rest did
// not come in time has had its answer: what it left is no request of its own.
bool session::another_turn() const noexcept
{
    if (closing_)
        return false;
    if (!stopping_)
        return reader_.buffered() > 0;
    return !take_failed_ && (reader_.buffered() > 0 || request_under_way());
}

// Asked of the socket itself: bytes may have reached it that the loop has
// not read yet.
bool session::request_under_way() const noexcept
{
    int unread = 0;
    return !input_ended_ && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
}

void session::stop_serving() noexcept
{
    stopping_ = true;
    wake();
}

void connection::shutdown() noexcept
{
    session& s = session::of(*this);
    s.closing_ = true;
    ::shutdown(s.fd_, SHUT_RDWR);
}

bool session::leave(arrival arrive, void* target) noexcept
{
    // Only a session parked between requests, with nothing in its buffers.
    if (!waiter_ || timed_ || writing_ || closing_ || stopping_ || input_ended_ || reader_.buffered() > 0 ||
        writer_.size_ > 0)
        return false;
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false; // no descriptor to spare: it stays
    fd_ = fd;
    reading_ = false;
    drop_input();
    arrive_ = arrive;
    arrive_at_ = target;
    counts_->add(counts_->held, static_cast<std::uint32_t>(-1));
    end_handles();
    return true;
}

// Input

bool reader::wait_for(std::size_t wanted, std::coroutine_handle<> waiting) noexcept
{
    return session::of(conn_).wait_for_input(wanted, waiting, true);
}

bool reader::take_waited(std::span<std::uint8_t> out) noexcept
{
    return session::of(conn_).take_waited(out);
}

bool session::wait_for_input(std::size_t wanted, std::coroutine_handle<> waiting, bool timed) noexcept
{
    if (closing_ || wanted > buffer_size)
        return false;
    // What is held goes out before the connection waits for input; a timed
    // wait counts from when it has gone.
    if (writer_.size_ > 0 && !send_now())
        start_write();
    if (closing_)
        return false;
    watch_input();
    if (input_ended_ && !writing_)
        return false; // nothing will come
    park(waiting, wanted, timed);
    if (timed && !writing_)
        arm_timer();
    return true;
}

bool session::take_waited(std::span<std::uint8_t> out) noexcept
{
    if (reader_.take_buffered(out))
        return true;
    if (input_ended_)
        closing_ = true; // nothing more can come, and no reply will be sent
    take_failed_ = true;
    return false;
}

void session::watch_input() noexcept
{
    if (reading_ || input_ended_)
        return;
    if (uv_read_start(stream(), on_alloc, on_read) == 0)
        reading_ = true;
    else
        input_ended_ = true;
}

std::span<std::uint8_t> session::room() noexcept
{
    facility::reader& in = reader_;
    if (!in.storage_) {
        in.storage_ = pool.take();
        in.begin_ = in.end_ = 0;
        if (!in.storage_)
            return {};
    } else if (in.begin_ == in.end_) {
        in.begin_ = in.end_ = 0;
    } else if (in.end_ == buffer_size) {
        std::memmove(in.storage_.get(), in.storage_.get() + in.begin_, in.end_ - in.begin_);
        in.end_ -= in.begin_;
        in.begin_ = 0;
    }
    return {in.storage_.get() + in.end_, buffer_size - in.end_};
}

// Hands an empty input buffer back to the thread's pool.
void session::drop_input() noexcept
{
    facility::reader& in = reader_;
    if (in.storage_ && in.begin_ == in.end_) {
        pool.give(std::move(in.storage_));
        in.begin_ = in.end_ = 0;
    }
}

// The loop's clock stands where this turn began; the wait counts from now.
void session::arm_timer() noexcept
{
    uv_update_time(stream_.loop);
    uv_timer_start(&timer_, on_timeout, static_cast<std::uint64_t>(read_timeout_.count()), 0);
    timing_ = true;
}

// Resumes the coroutine that waits, once what it waits for has come. A
// reply in libuv's queue holds it: its buffer is in use until written.
void session::wake() noexcept
{
    if (!waiter_ || writing_)
        return;
    if (reader_.buffered() < wanted_ && !input_ended_ && !timed_out_ && (timed_ || !stopping_))
        return;
    if (std::exchange(timing_, false))
        uv_timer_stop(&timer_); // only then: the timer lies in another cache line
    std::exchange(waiter_, {}).resume();
}

// An empty buffer, for want of memory, comes back as UV_ENOBUFS.
void session::on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) noexcept
{
    const std::span<std::uint8_t> room = of(handle).room();
    *buf = uv_buf_init(reinterpret_cast<char*>(room.data()), static_cast<unsigned>(room.size()));
}

void session::on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) noexcept
{
    session& s = of(as_handle(stream));
    // Once the buffer is full the kernel holds the rest, and TCP holds back
    // the client. After the end of the stream, a reset or an error, what is
    // buffered is still served; nothing more will come.
    if (n > 0)
        s.reader_.end_ += static_cast<std::size_t>(n);
    else if (n < 0)
        s.input_ended_ = true;
    if (s.input_ended_ || s.reader_.buffered() == buffer_size) {
        uv_read_stop(stream);
        s.reading_ = false;
    }
    if (s.reader_.buffered() == 0)
        s.drop_input();
    s.wake();
}

void session::on_timeout(uv_timer_t* timer) noexcept
{
    session& s = of(as_handle(timer));
    s.timed_out_ = true;
    s.timing_ = false;
    s.wake();
}

// Output

bool writer::end_now() noexcept
{
    // Held while further requests are already buffered: their replies join it.
    if (conn_.reader().buffered() > 0 && size_ < output_batch_limit)
        return true;
    return session::of(conn_).send_now();
}

bool writer::wait_sent(std::coroutine_handle<> waiting) noexcept
{
    return session::of(conn_).wait_sent(waiting);
}

// The writer's buffer comes from the thread's pool, which the reader shares.
void writer::make_room(std::size_t wanted)
{
    if (!storage_ && !(storage_ = pool.take()))
        throw std::bad_alloc();
    if (wanted > buffer_size - size_)
        throw std::length_error("reply too long");
}

// True when nothing is left to wait for. Most replies fit the socket's send
// buffer: one write, and done.
bool session::send_now() noexcept
{
    facility::writer& out = writer_;
    if (closing_ || out.size_ == 0) {
        drop_output();
        return true;
    }
    const uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(out.storage_.get()), static_cast<unsigned>(out.size_));
    const int sent = uv_try_write(stream(), &buf, 1);
    if (sent == UV_EAGAIN)
        return false;
    if (sent < 0) {
        closing_ = true;
    } else if (static_cast<std::size_t>(sent) < out.size_) {
        out.size_ -= static_cast<std::size_t>(sent);
        std::memmove(out.storage_.get(), out.storage_.get() + sent, out.size_);
        return false;
    }
    drop_output();
    return true;
}

bool session::wait_sent(std::coroutine_handle<> waiting) noexcept
{
    if (!start_write())
        return false;
    park(waiting, 0, false);
    return true;
}

// What the socket would not take at once goes through libuv's queue; false,
// with the connection closing, when it cannot.
bool session::start_write() noexcept
{
    if (!write_) {
        write_.reset(new (std::nothrow) uv_write_t{});
        if (write_)
            write_->data = this;
    }
    const uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char*>(writer_.storage_.get()), static_cast<unsigned>(writer_.size_));
    if (!write_ || uv_write(write_.get(), stream(), &buf, 1, on_written) != 0) {
        closing_ = true;
        drop_output();
        return false;
    }
    writing_ = true;
    return true;
}

void session::on_written(uv_write_t* request, int result) noexcept
{
    session& s = *static_cast<session*>(request->data);
    s.writing_ = false;
    if (result != 0)
        s.closing_ = true; // nothing more is sent
    s.drop_output();
    // A take that waited for its reply to go counts its time from now.
    if (s.waiter_ && s.timed_)
        s.arm_timer();
    s.wake();
}

// Hands the output buffer back, holding nothing.
void session::drop_output() noexcept
{
    writer_.size_ = 0;
    if (writer_.storage_)
        pool.give(std::move(writer_.storage_));
}

// Ended

void session::run_close_callbacks() noexcept
{
    while (close_callback_count_ > 0)
        close_callbacks_[--close_callback_count_](*this);
}

// The session frees itself once libuv has closed both handles.
void session::end() noexcept
{
    counts_->add(counts_->held, static_cast<std::uint32_t>(-1));
    end_handles();
}

void session::end_handles() noexcept
{
    uv_close(as_handle(&stream_), on_closed);
    uv_close(as_handle(&timer_), on_closed);
}

void session::on_closed(uv_handle_t* handle) noexcept
{
    session& s = of(handle);
    if (--s.open_handles_ > 0)
        return;
    if (s.arrive_ != nullptr)
        std::exchange(s.arrive_, nullptr)(s.arrive_at_, s);
    else
        delete &s;
}

} // namespace facility
