// The event-driven TCP server facility: a listener, an event loop that calls a
// prepare hook per accepted connection and a request handler while the
// connection has unread input, and per connection an input side with timed
// takes and an output side whose replies are sent or held. It knows nothing of the protocol served.
//
// It runs on libuv, through its public API: one loop per CPU the process may
// use, each on a thread of its own, and every connection lives on one loop
// all its life.
// This is the protocol's header, and it includes no libuv: the engine's
// parts have headers of their own (session.hpp, worker.hpp, acceptor.hpp,
// stop.hpp, buffer_pool.hpp, report.hpp, libuv_memory.hpp), which the
// facility's own files include, and besides them only what drives a worker
// without the event loop: the tests, their support, the fuzzing harness and
// bench/micro.cpp.
#pragma once

#include "facility/listener.hpp"
#include "facility/task.hpp"

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

struct sockaddr;

namespace facility {

class acceptor;
class balance;
class connection;
class session;
class stop;
class worker;

// The size of a connection's buffers, for input and for output. Reading
// stops while the input one is full, so a client that sends faster than it
// is served is held back by TCP flow control, not by our memory.
inline constexpr std::size_t buffer_size = 4096;

// The input side: a buffer filled from the socket, from which the protocol
// takes fixed-size fields. How the socket is read and waited for: session.cpp.
class reader {
  public:
    struct taking;

    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // co_await take(out) takes exactly out.size() bytes into out, waiting
    // for them at most the read timeout, counted from when the replies held
    // for this connection have gone: true when taken. Fails, removing
    // nothing, when they do not all arrive in time or the input has ended;
    // bytes that did arrive stay buffered for the next take. Never waits on a
    // closing connection. A take of bytes already buffered does not suspend.
    taking take(std::span<std::uint8_t> out) noexcept;

    // Takes out.size() bytes now if they are buffered: true when it has.
    bool take_buffered(std::span<std::uint8_t> out) noexcept
    {
        if (buffered() < out.size())
            return false;
        std::memcpy(out.data(), storage_.get() + begin_, out.size());
        begin_ += out.size();
        return true;
    }

    // Frees the room of what has been taken; untaken bytes stay in order.
    void release() noexcept
    {
        if (begin_ == end_)
            begin_ = end_ = 0;
    }

    std::size_t buffered() const noexcept { return end_ - begin_; }

  private:
    friend class connection;
    friend class session;
    explicit reader(connection& conn) noexcept : conn_(conn) {}

    // The waiting half of a take (session.cpp): false when nothing can come,
    // and the take goes on at once.
    bool wait_for(std::size_t wanted, std::coroutine_handle<> waiting) noexcept;
    // What a take that waited takes: the bytes, or a failure noted.
    bool take_waited(std::span<std::uint8_t> out) noexcept;

    // What every request touches comes first: with thousands of connections
    // it is seldom in the cache.
    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds input
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Ready when the bytes are buffered; else the replies held go out, the
// timer is armed and the take waits; resumed, it takes what came.
struct [[nodiscard]] reader::taking {
    reader& in;
    std::span<std::uint8_t> out;
    bool taken = false;

    bool await_ready() noexcept { return taken = in.take_buffered(out); }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept { return in.wait_for(out.size(), waiting); }
    bool await_resume() noexcept { return taken || in.take_waited(out); }
};

inline reader::taking reader::take(std::span<std::uint8_t> out) noexcept
{
    return {*this, out};
}

// The output side: a reply is appended, then ended, which sends it, or holds
// it while further requests are already buffered, to go out with theirs.
// A reply (what is appended before its end) of up to reply_limit bytes
// always finds room. append throws std::length_error when a reply finds
// none, and std::bad_alloc when no buffer can be had; either ends the
// connection. How replies are sent: session.cpp.
class writer {
  public:
    struct sending;
    static constexpr std::size_t reply_limit = 2048;

    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void append(std::uint8_t byte) { append(std::span(&byte, 1)); }
    void append(std::span<const std::uint8_t> bytes)
    {
        if (!storage_ || bytes.size() > buffer_size - size_)
            make_room(bytes.size());
        std::memcpy(storage_.get() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    // co_await end_reply() ends the reply appended: held while further
    // requests are already buffered, and sent with theirs before the
    // connection next waits for input; otherwise sent now, waiting without a
    // time limit until the operating system has taken it all. On a closing
    // connection nothing is sent. A reply the socket takes at once does not
    // suspend.
    sending end_reply() noexcept;

  private:
    friend class connection;
    friend class session;
    explicit writer(connection& conn) noexcept : conn_(conn) {}

    // session.cpp: true when nothing is left to wait for; else the rest waits
    // for the socket, and resumes the coroutine once it has all gone.
    bool end_now() noexcept;
    bool wait_sent(std::coroutine_handle<> waiting) noexcept;
    void make_room(std::size_t wanted); // takes a buffer, or throws

    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds output
    std::size_t size_ = 0;
};

struct [[nodiscard]] writer::sending {
    writer& out;

    bool await_ready() noexcept { return out.end_now(); }
    bool await_suspend(std::coroutine_handle<> waiting) noexcept { return out.wait_sent(waiting); }
    void await_resume() const noexcept {}
};

inline writer::sending writer::end_reply() noexcept
{
    return {*this};
}

// The three hooks. Nothing of theirs is read back: a hook's failure is a
// thrown exception, which ends its connection alone.
using close_callback = void (*)(connection&);
using request_handler = task<void> (*)(connection&);
using prepare_hook = void (*)(connection&);

// What every connection of an event loop is made with.
struct connection_setup {
    request_handler handler = nullptr;
    prepare_hook prepare = nullptr;
    std::chrono::milliseconds read_timeout{1000};
};

// One accepted connection. It is the identity under which protocol code files
// its per-connection state. The engine's side of it, its socket and timer
// among them, is the session (session.hpp), which protocol code never sees.
class connection {
  public:
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    facility::reader& reader() noexcept { return reader_; }
    facility::writer& writer() noexcept { return writer_; }

    // Address and port of the peer as they were at accept, as text.
    std::string_view peer() const noexcept;

    // Close callbacks run once, most recent first, after the last request.
    // A connection keeps a few; beyond them this keeps none and says false.
    bool add_close_callback(close_callback callback) noexcept;

    // A word for the code above the facility, which never reads it: where
    // that code keeps this connection's state. Set by the prepare hook,
    // before the connection is handed to the thread that serves it, which
    // that hand-over publishes; read and cleared there after.
    void* user_data() const noexcept { return user_data_; }
    void set_user_data(void* data) noexcept { user_data_ = data; }

    // Ends the connection from this side: no further request is made for it.
    void shutdown() noexcept;

  private:
    friend class session; // the only kind of connection there is
    connection() noexcept = default;
    ~connection() = default;

    // What every request touches comes first, in few cache lines: with
    // thousands of connections they are seldom in the cache.
    facility::reader reader_{*this};
    facility::writer writer_{*this};
    void* user_data_ = nullptr;
};

struct with_prepare {
    prepare_hook hook;
};
struct with_read_timeout {
    std::chrono::milliseconds timeout;
};

class event_loop {
  public:
    explicit event_loop(request_handler handler) noexcept;
    template <typename... Options> event_loop(request_handler handler, Options... options) : event_loop(handler)
    {
        (apply(options), ...);
    }
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Serves the listener's connections until the listener fails or is
    // closed, or the process is asked to stop. It runs one loop per CPU the
    // process may use, within its CPU quota and its descriptor limit
    // (start.cpp). A failure says why on standard error and is returned; a
    // failure of one connection ends that connection only. SIGTERM or SIGINT
    // stops without loss, within a bound, and serve returns success
    // (stop.cpp).
    std::error_code serve(listener l);

  private:
    void apply(with_prepare o) noexcept { setup_.prepare = o.hook; }
    void apply(with_read_timeout o) noexcept { setup_.read_timeout = o.timeout; }

    // The loops, the acceptor on the first, the stop's signal handlers, and
    // the threads of the other loops (start.cpp).
    std::error_code start(listener l);

    connection_setup setup_;
    // The acceptor's, the balance's and the stop's handles belong to the
    // first worker's loop: they go after it.
    std::unique_ptr<balance> balance_;
    std::unique_ptr<acceptor> acceptor_;
    std::unique_ptr<facility::stop> stop_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<std::thread> threads_; // of every worker but the first
};

// What the process needs before it listens or serves: descriptors 0 to 2
// open, so that no socket takes the place of standard output; SIGPIPE
// ignored, so that a closed standard output or a vanished peer cannot end
// it; and its soft open-file limit raised to the hard one, so that many
// clients need no ulimit step. Called first, once.
void prepare_process() noexcept;

// Writes one line to standard output, whole and in the order of the calls,
// never mixed with another thread's. While serving, lines wait in a bounded
// queue for a thread that writes them (standard_output.hpp): a caller waits
// only while the queue is full.
void write_line(std::string_view line) noexcept;

} // namespace facility
