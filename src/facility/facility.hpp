// The event-driven TCP server facility: a listener, an event loop that calls a
// prepare hook per accepted connection and a request handler while the
// connection has unread input, and per connection an input side with timed
// takes and an output side with flush. It knows nothing of the protocol served.
//
// It runs on libuv, through its public API: one loop per core, each on a
// thread of its own, and every connection lives on one loop all its life.
// This is the protocol's header, and it includes no libuv: the engine's
// parts have headers of their own (worker.hpp, acceptor.hpp,
// connection_engine.hpp, report.hpp, libuv_memory.hpp), which only the
// facility's own files and its tests include.
#pragma once

#include "facility/listener.hpp"
#include "facility/task.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

struct sockaddr;

namespace facility {

// What every hook returns; the facility never looks at it.
using status = std::error_code;
// What a prepare hook hands to every request of its connection: nothing.
struct context {};

class connection;
class worker;

// How long a stop waits for requests in progress and for clients to take
// their last replies before it shuts down what is left.
inline constexpr std::chrono::milliseconds stop_grace{5000};

// The size of a connection's buffers, for input and for output. Reading
// stops while the input one is full, so a client that sends faster than it
// is served is held back by TCP flow control, not by our memory.
inline constexpr std::size_t buffer_size = 4096;

// The input side: a buffer filled from the socket, from which the protocol
// takes fixed-size fields.
class reader {
  public:
    explicit reader(connection& conn) : conn_(conn) {}
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Takes exactly out.size() bytes into out, waiting for them at most the
    // read timeout, counted from now. Fails, removing nothing, when they do
    // not all arrive in time or the input has ended; bytes that did arrive
    // stay buffered for the next take. Never waits on a closing connection.
    task<bool> take(std::span<std::uint8_t> out);

    // The same take, without a coroutine frame, when the bytes are already
    // buffered; false, taking nothing, when they are not. Most requests
    // arrive whole: request code calls this first.
    bool take_now(std::span<std::uint8_t> out) noexcept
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

    // Room for the socket's next bytes; empty when no buffer can be had.
    std::span<std::uint8_t> room() noexcept;
    // Hands an empty buffer back to the thread's pool.
    void drop_storage() noexcept;

    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds input
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The output side: replies are appended and go out together on flush. A
// reply (what is appended between two flushes) of up to reply_limit bytes
// always finds room. append throws std::length_error when a reply finds none,
// and std::bad_alloc when no buffer can be had; either ends the connection.
class writer {
  public:
    static constexpr std::size_t reply_limit = 2048;

    explicit writer(connection& conn) : conn_(conn) {}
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

    // Sends everything appended, waiting without a time limit until the
    // operating system has taken it all; on a closing connection it sends
    // nothing and returns at once. While further requests are already
    // buffered, the reply is held and goes out with theirs; whatever is held
    // is sent before the connection waits for input again.
    task<status> flush() { return send(true); }

    // The same flush, without a coroutine frame, when it need not wait: true
    // when done; false when flush must be awaited for the rest.
    bool flush_now() noexcept
    {
        int ignored = 0;
        return send_now(true, ignored);
    }

  private:
    friend class connection;
    friend class facility::reader;

    // error is a libuv error code, 0 when none.
    bool send_now(bool may_hold, int& error) noexcept;
    task<status> send(bool may_hold);
    void make_room(std::size_t wanted); // takes a buffer, or throws
    void drop() noexcept;               // hands the buffer back, holding nothing

    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds output
    std::size_t size_ = 0;
};

using close_callback = status (*)(connection&);
using request_handler = task<status> (*)(context, connection&);
using prepare_hook = context (*)(connection&);

// One accepted connection. It is the identity under which protocol code files
// its per-connection state.
class connection {
  public:
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    facility::reader& reader() noexcept { return reader_; }
    facility::writer& writer() noexcept { return writer_; }

    // Address and port of the peer as they were at accept, as text.
    std::string_view peer() const noexcept { return {peer_.data(), peer_length_}; }

    // Close callbacks run once, most recent first, after the last request.
    // A connection keeps a few; beyond them this fails and keeps none.
    status add_close_callback(close_callback callback) noexcept;

    // A word for the code above the facility, which never reads it: where
    // that code keeps this connection's state. Safe from any thread; what was
    // written before set_user_data is seen by whoever reads it.
    void* user_data() const noexcept { return user_data_.load(std::memory_order_acquire); }
    void set_user_data(void* data) noexcept { user_data_.store(data, std::memory_order_release); }

    // Ends the connection from this side: no further request is made for it.
    void shutdown() noexcept;

    // The engine's way in (connection_engine.hpp): making, starting and
    // ending connections, and libuv's callbacks. Protocol code never sees it
    // complete.
    struct engine;

  private:
    friend class facility::reader;
    friend class facility::writer;
    struct input_wait;
    struct write_wait;
    struct handles;

    connection(int fd, const sockaddr* peer, request_handler handler, std::chrono::milliseconds read_timeout) noexcept;
    ~connection();

    // On home's thread: starts serving, or ends the connection at once,
    // close callbacks included, and returns the libuv error that stopped it.
    int start(worker& home) noexcept;
    detached session(context ctx);
    void run_close_callbacks() noexcept;
    // The connection frees itself once libuv has closed both handles.
    void close_handles() noexcept;
    void watch_input() noexcept;
    void wake_reader() noexcept;
    // A stop has begun: a wait for the next request ends now.
    void stop_waiting() noexcept;
    // A stop ends the connection: what is appended goes out, then an orderly
    // end of stream.
    task<status> finish();

    // What every request touches comes first, in few cache lines: with
    // thousands of connections they are seldom in the cache.
    facility::reader reader_{*this};
    facility::writer writer_{*this};
    std::atomic<void*> user_data_{nullptr};
    std::coroutine_handle<> input_waiter_; // waiting for wanted_ bytes
    std::size_t wanted_ = 0;
    request_handler handler_;
    bool reading_ = false;     // the socket is watched for input
    bool input_ended_ = false; // end of stream, or a read failed
    bool timing_ = false;      // the timer runs for the waiting take
    bool timed_out_ = false;
    bool closing_ = false; // no further request; nothing more is sent
    std::uint8_t close_callback_count_ = 0;
    std::uint8_t open_handles_ = 0;
    std::uint8_t peer_length_ = 0;
    // libuv's stream and timer handles, in place, where they always lay: a
    // fixed-size home rather than a pointer, so that the request path's
    // fields keep their cache lines and no libuv header reaches protocol
    // code. Only the engine interprets it (connection_engine.hpp, which
    // asserts that libuv's handles fill it exactly). Its size is the target's
    // own, measured when the build is configured (CMakeLists.txt): 400 bytes
    // on 64-bit targets, 224 on 32-bit ARM.
    static constexpr std::size_t handles_size = MODBUS_UV_HANDLES_SIZE;
    static constexpr std::size_t handles_alignment = 8;
    alignas(handles_alignment) std::array<std::byte, handles_size> handles_{};
    worker* home_ = nullptr;
    int fd_;
    std::chrono::milliseconds read_timeout_;
    std::array<close_callback, 2> close_callbacks_{};
    std::array<char, 80> peer_{};
    connection* next_ = nullptr; // in a worker's inbox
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

    // Serves the listener's connections on one thread per core until the
    // listener fails or is closed, or the process is asked to stop.
    // A failure says why on standard error and is returned; a failure of one
    // connection ends that connection only. SIGTERM or SIGINT stops without
    // loss (worker::drain, after the listener is closed) and serve returns
    // success; a second such signal ends the process at once, with status
    // 128 plus the signal's number. A server that is process 1, as in a
    // container, has no default action for SIGTERM: without this, a stop
    // would wait for SIGKILL and lose every closing line.
    status serve(listener l);

    // Serves one connected stream socket, a socketpair included, as serve
    // does an accepted one: the prepare hook runs now, on the calling thread,
    // and w serves the connection on its thread from its next turn. False,
    // with the socket closed, when the connection cannot be set up.
    bool serve_connection(worker& w, int fd) noexcept;

  private:
    class acceptor;

    // SIGTERM and SIGINT reach target, which stops serving without loss;
    // nullptr once serving has ended.
    static void watch_stop_signals(acceptor* target) noexcept;
    static void on_stop_signal(int signal) noexcept;
    static std::atomic<acceptor*> stop_target_;
    static std::atomic<int> stop_signals_;

    // The connection for an accepted socket, its prepare hook run; nullptr,
    // with the socket closed and why set, when that fails.
    connection* take_on(int fd, const sockaddr* peer, const char*& why) noexcept;
    void apply(with_prepare o) noexcept { prepare_ = o.hook; }
    void apply(with_read_timeout o) noexcept { read_timeout_ = o.timeout; }
    // From any thread: every worker stops; the first reason is the one
    // reported and returned by serve.
    void stop_serving(status why, const char* what, const char* detail) noexcept;

    request_handler handler_;
    prepare_hook prepare_ = nullptr;
    std::chrono::milliseconds read_timeout_{1000};
    // The acceptor's handles belong to the first worker's loop: it goes last.
    std::unique_ptr<acceptor> acceptor_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::mutex stop_lock_;
    status why_stopped_{};
};

} // namespace facility
