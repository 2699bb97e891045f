// The event-driven TCP server facility: a listener, an event loop that calls a
// prepare hook per accepted connection and a request handler while the
// connection has unread input, and per connection an input side with timed
// takes and an output side with flush. It knows nothing of the protocol served.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace facility {

// Everything of a connection runs on the one io_context that owns it, so its
// coroutines and I/O objects name that executor directly rather than a
// type-erased one.
using executor = asio::io_context::executor_type;
template <typename T> using task = asio::awaitable<T, executor>;
inline constexpr asio::use_awaitable_t<executor> use_task;
using timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, executor>;

// What every hook returns; the facility never looks at it.
using status = std::error_code;

// The value a prepare hook hands back; it is passed to every request of its
// connection. It carries nothing.
struct context {};

class connection;

// The input side: a buffer filled from the socket, from which the protocol
// takes fixed-size fields.
class reader {
  public:
    explicit reader(connection& conn) : conn_(conn) {}
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Takes exactly out.size() bytes into out. Waits for them at most the
    // read timeout, counted from now. Fails, removing nothing, when they do not
    // all arrive in time or the connection is closing; bytes that did arrive
    // stay buffered for the next take. Never waits on a closing connection.
    task<bool> take(std::span<std::uint8_t> out);

    // The same take when the bytes are already buffered, without a coroutine
    // frame; false, taking nothing, when they are not. Request code calls it
    // first and awaits take only when it fails: most requests arrive whole.
    bool take_now(std::span<std::uint8_t> out) noexcept
    {
        if (buffered() < out.size())
            return false;
        std::memcpy(out.data(), storage_.get() + begin_, out.size());
        begin_ += out.size();
        return true;
    }

    // Frees the storage of what has been taken; untaken bytes stay in order.
    void release() noexcept;

    std::size_t buffered() const noexcept { return end_ - begin_; }

  private:
    friend class connection;
    friend class event_loop;

    // Reads once from the socket, waiting without a time limit. False when the
    // connection has ended.
    task<bool> fill();
    task<bool> fill_until(std::size_t n);
    void make_room();
    // Waits until the socket has input and reads it; ec is the error that
    // ended the connection, or the one that cancelled the wait.
    task<void> read(std::error_code& ec);
    template <typename Handler> class input_op;
    struct start_input;
    // Reads what the socket holds now, into a buffer from the thread's pool
    // when the connection has none; asio::detail::reactor_op::status.
    int read_now(std::error_code& ec) noexcept;
    // Hands a drained buffer back to the thread's pool.
    void drop_storage() noexcept;

    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds input
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The output side: replies are appended and go out together on flush.
class writer {
  public:
    explicit writer(connection& conn) : conn_(conn) {}
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void append(std::uint8_t byte) { pending_.push_back(byte); }
    void append(std::span<const std::uint8_t> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

    // Sends everything appended, waiting without a time limit until the
    // operating system has taken it all. On a closing connection it sends
    // nothing and returns at once. While further requests are already
    // buffered, the reply is held and goes out with theirs; whatever is held
    // is sent before the connection waits for input again.
    task<status> flush();

    // The same flush when it need not wait, without a coroutine frame: true
    // when done; false when the socket cannot take everything now, and flush
    // must then be awaited for the rest.
    bool flush_now()
    {
        std::error_code ignored;
        return send_now(true, ignored);
    }

  private:
    friend class facility::reader;

    bool holding() const noexcept { return !pending_.empty(); }
    bool send_now(bool may_hold, std::error_code& ec);
    task<status> send(bool may_hold);

    connection& conn_;
    std::vector<std::uint8_t> pending_;
};

using close_callback = status (*)(connection&);

// One accepted connection. It is the identity under which protocol code files
// its per-connection state.
class connection : public std::enable_shared_from_this<connection> {
  public:
    using socket_type = asio::basic_stream_socket<asio::generic::stream_protocol, executor>;

    connection(socket_type socket, std::chrono::milliseconds read_timeout);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    facility::reader& reader() noexcept { return reader_; }
    facility::writer& writer() noexcept { return writer_; }

    // Address and port of the peer as they were at accept, as text.
    std::string_view peer() const noexcept { return {peer_.data(), peer_length_}; }

    // Close callbacks run once, most recent first, after the last request.
    status add_close_callback(close_callback callback);

    // A word kept for the code above the facility, which never reads it:
    // where that code keeps this connection's state, so that a request
    // reaches it without a look-up. Safe to read and write from any thread;
    // what was written before set_user_data is seen by whoever reads it.
    void* user_data() const noexcept { return user_data_.load(std::memory_order_acquire); }
    void set_user_data(void* data) noexcept { user_data_.store(data, std::memory_order_release); }

    // Ends the connection from this side: no further request is made for it.
    void shutdown() noexcept;

  private:
    friend class facility::reader;
    friend class facility::writer;
    friend class event_loop;

    void run_close_callbacks();
    // Has the reactor report the peer's end of stream as such, which lets a
    // read that empties the socket spare the next one. The session calls it
    // once, on the connection's own thread, before its first read.
    void watch_hang_ups() noexcept;

    socket_type socket_;
    asio::detail::reactor& reactor_; // the socket's, looked up once
    facility::timer timer_;
    std::chrono::milliseconds read_timeout_;
    facility::reader reader_{*this};
    facility::writer writer_{*this};
    std::vector<close_callback> close_callbacks_;
    std::atomic<void*> user_data_{nullptr};
    std::array<char, 80> peer_{};
    std::size_t peer_length_ = 0;
    std::uint64_t wait_generation_ = 0; // tells a stale timer from the live one
    bool timed_out_ = false;
    bool hang_ups_watched_ = false;
    bool closing_ = false;
};

// A listening TCP socket, not yet watched by any event loop.
class listener {
  public:
    listener() = default;
    explicit listener(int fd) noexcept : fd_(fd) {}
    listener(listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    listener& operator=(listener&& other) noexcept;
    ~listener();

    bool valid() const noexcept { return fd_ >= 0; }
    std::uint16_t port() const noexcept;
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Creates a listener. network is "tcp"; address is "host:port", where an
// empty host means every local address, IPv6 and IPv4 through one socket.
listener listen(std::string_view network, std::string_view address, std::error_code& ec);

using request_handler = task<status> (*)(context, connection&);
using prepare_hook = context (*)(connection&);

struct options {
    prepare_hook prepare = nullptr;
    std::chrono::milliseconds read_timeout{1000};
};
struct with_prepare {
    prepare_hook hook;
};
struct with_read_timeout {
    std::chrono::milliseconds timeout;
};

class burst_report;

class event_loop {
  public:
    template <typename... Options> event_loop(request_handler handler, Options... opts) : handler_(handler)
    {
        (apply(opts), ...);
    }

    // Watches the listener and serves its connections on one thread per core
    // until the listener fails or is closed, or serving fails as a whole;
    // then says why on standard error and returns that reason, never success.
    // A failure of one connection ends that connection only.
    status serve(listener l);

    // Serves one connected stream socket, opened on io, as serve does an
    // accepted one: the prepare hook runs now, then the session is spawned on
    // io and runs while io runs. Any connected stream socket will do, an
    // AF_UNIX socketpair included, which lets a test drive the whole request
    // path in memory. The event loop must outlive the session.
    void serve_connection(asio::io_context& io, connection::socket_type socket);

  private:
    // Sets up an accepted connection on io, or refuses it (closes it, with a
    // line on standard error) when that fails, such as for want of memory.
    void take_on(asio::io_context& io, int fd, const sockaddr* peer, burst_report& refusals) noexcept;
    // Throws when the connection cannot be set up: the socket is then closed,
    // and the close callbacks that the prepare hook registered have run.
    void start(asio::io_context& io, connection::socket_type socket, const sockaddr* peer);
    void apply(with_prepare o) noexcept { options_.prepare = o.hook; }
    void apply(with_read_timeout o) noexcept { options_.read_timeout = o.timeout; }

    task<std::error_code> accept_loop(int fd, std::vector<std::unique_ptr<asio::io_context>>& contexts);
    task<void> session(std::shared_ptr<connection> conn, context ctx);

    request_handler handler_;
    options options_;
};

} // namespace facility
