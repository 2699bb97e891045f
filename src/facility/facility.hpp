// The event-driven TCP server facility: a listener, an event loop that calls a
// prepare hook per accepted connection and a request handler while the
// connection has unread input, and per connection an input side with timed
// takes and an output side with flush. It knows nothing of the protocol served.
//
// It runs on libuv, through its public API: one loop per CPU the process may
// use, each on a thread of its own, and every connection lives on one loop
// all its life.
// This is the protocol's header, and it includes no libuv: the engine's
// parts have headers of their own (worker.hpp, acceptor.hpp,
// connection_engine.hpp, buffer_pool.hpp, report.hpp, libuv_memory.hpp),
// which the facility's own files include, and besides them only what drives
// a worker without the event loop: the tests, their support, the fuzzing
// harness and bench/micro.cpp.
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
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

struct sockaddr;

namespace facility {

class acceptor;
class connection;
class worker;

// How long a stop waits for requests in progress and for clients to take
// their last replies before it shuts down what is left.
inline constexpr std::chrono::milliseconds stop_grace{5000};
// How long a stop may take in all: the grace, and then a second for standard
// output to take the last lines. Past it the process ends all the same.
inline constexpr std::chrono::seconds stop_bound{6};

// The size of a connection's buffers, for input and for output. Reading
// stops while the input one is full, so a client that sends faster than it
// is served is held back by TCP flow control, not by our memory.
inline constexpr std::size_t buffer_size = 4096;

// The input side: a buffer filled from the socket, from which the protocol
// takes fixed-size fields. How the socket is read: reader.cpp.
class reader {
    struct taking;

  public:
    explicit reader(connection& conn) : conn_(conn) {}
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // co_await take(out) takes exactly out.size() bytes into out, waiting
    // for them at most the read timeout, counted from now: true when taken.
    // Fails, removing nothing, when they do not all arrive in time or the
    // input has ended; bytes that did arrive stay buffered for the next
    // take. Never waits on a closing connection. Most requests arrive whole:
    // a take of buffered bytes makes no coroutine frame.
    fast_path<taking> take(std::span<std::uint8_t> out) noexcept { return fast_path<taking>({*this, out}); }

    // Frees the room of what has been taken; untaken bytes stay in order.
    void release() noexcept
    {
        if (begin_ == end_)
            begin_ = end_ = 0;
    }

    std::size_t buffered() const noexcept { return end_ - begin_; }

  private:
    friend class connection;
    struct input_wait;
    struct libuv_callbacks;

    struct taking {
        reader& in;
        std::span<std::uint8_t> out;
        bool now() noexcept { return in.take_now(out); }
        task<bool> rest() { return in.take_rest(out); }
        task<bool>& pending() noexcept { return in.pending_; }
    };

    bool take_now(std::span<std::uint8_t> out) noexcept
    {
        if (buffered() < out.size())
            return false;
        std::memcpy(out.data(), storage_.get() + begin_, out.size());
        begin_ += out.size();
        return true;
    }
    // Sends what is held, waits for the bytes, then takes them.
    task<bool> take_rest(std::span<std::uint8_t> out);
    // Waits, without a time limit, for the first byte of the next request.
    input_wait next_request() noexcept;
    // A stop has begun: a wait for the next request ends now.
    void stop_waiting() noexcept;
    // Room for the socket's next bytes; empty when no buffer can be had.
    std::span<std::uint8_t> room() noexcept;
    // Hands an empty buffer back to the thread's pool.
    void drop_storage() noexcept;
    void watch_input() noexcept
    {
        if (!reading_ && !input_ended_)
            start_reading();
    }
    void start_reading() noexcept;
    void start_timer() noexcept;
    void wake() noexcept;

    // What every request touches comes first: with thousands of connections
    // it is seldom in the cache.
    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds input
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::coroutine_handle<> waiter_; // waiting for wanted_ bytes
    std::size_t wanted_ = 0;
    bool reading_ = false;     // the socket is watched for input
    bool input_ended_ = false; // end of stream, or a read failed
    bool timing_ = false;      // the timer runs for the waiting take
    bool timed_out_ = false;
    bool take_failed_ = false; // during a stop: since the request began
    task<bool> pending_;       // the rest of a take that waits
};

// The output side: replies are appended and go out together on flush. A
// reply (what is appended between two flushes) of up to reply_limit bytes
// always finds room. append throws std::length_error when a reply finds none,
// and std::bad_alloc when no buffer can be had; either ends the connection.
// How replies are sent: writer.cpp.
class writer {
    struct sending;

  public:
    static constexpr std::size_t reply_limit = 2048;
    // What flush returns, to be awaited.
    using flushing = fast_path<sending>;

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

    // co_await flush() sends everything appended, waiting without a time
    // limit until the operating system has taken it all; on a closing
    // connection it sends nothing and returns at once. While further requests
    // are already buffered, the reply is held and goes out with theirs;
    // whatever is held is sent before the connection waits for input again.
    // A reply the socket takes at once makes no coroutine frame.
    flushing flush() noexcept { return flushing({*this, true}); }

  private:
    friend class connection;
    friend class reader;
    struct write_wait;

    struct sending {
        writer& out;
        bool may_hold;
        bool now() noexcept { return out.send_now(may_hold); }
        task<void> rest() { return out.send_rest(); }
        task<void>& pending() noexcept { return out.pending_; }
    };

    // The flush that holds nothing back: before a wait for input, and at a stop.
    flushing send() noexcept { return flushing({*this, false}); }
    bool send_now(bool may_hold) noexcept; // true when nothing is left to wait for
    task<void> send_rest();
    void make_room(std::size_t wanted); // takes a buffer, or throws
    void drop() noexcept;               // hands the buffer back, holding nothing

    connection& conn_;
    std::unique_ptr<std::uint8_t[]> storage_; // held only while it holds output
    std::size_t size_ = 0;
    task<void> pending_; // the rest of a send that waits
};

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
    // A connection keeps a few; beyond them this keeps none and says false.
    bool add_close_callback(close_callback callback) noexcept;

    // A word for the code above the facility, which never reads it: where
    // that code keeps this connection's state. Safe from any thread; what was
    // written before set_user_data is seen by whoever reads it.
    void* user_data() const noexcept { return user_data_.load(std::memory_order_acquire); }
    void set_user_data(void* data) noexcept { user_data_.store(data, std::memory_order_release); }

    // Ends the connection from this side: no further request is made for it.
    void shutdown() noexcept;

    // The engine's interface to a connection (connection_engine.hpp): taking
    // one on, starting it on its worker, a stop's wake-up, a worker's inbox
    // and libuv's handles. Protocol code never sees it complete.
    struct engine;

  private:
    friend class facility::reader;
    friend class facility::writer;
    struct handles;

    connection(int fd, const sockaddr* peer, const connection_setup& setup) noexcept;
    ~connection();

    detached session();
    // Bytes of the next request are buffered or on the socket.
    bool request_under_way() const noexcept;
    void run_close_callbacks() noexcept;
    // The connection frees itself once libuv has closed both handles.
    void close_handles() noexcept;
    // A stop ends the connection: what is appended goes out, then an orderly
    // end of stream.
    task<void> finish();

    // What every request touches comes first, in few cache lines: with
    // thousands of connections they are seldom in the cache.
    facility::reader reader_{*this};
    facility::writer writer_{*this};
    std::atomic<void*> user_data_{nullptr};
    request_handler handler_;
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

    // Serves the listener's connections until the listener fails or is
    // closed, or the process is asked to stop. It runs one loop per CPU the
    // process may use, within its CPU quota and its descriptor limit (start.cpp).
    // A failure says why on standard error and is returned; a failure of one
    // connection ends that connection only. SIGTERM or SIGINT stops without
    // loss, within stop_bound, and serve returns success (stop.cpp).
    std::error_code serve(listener l);

  private:
    void apply(with_prepare o) noexcept { setup_.prepare = o.hook; }
    void apply(with_read_timeout o) noexcept { setup_.read_timeout = o.timeout; }

    // The loops, the acceptor on the first and the threads of the others;
    // the listening socket is closed when no loop can be made (start.cpp).
    std::error_code start(int listening_fd);
    // Runs the first loop on the calling thread until serving has ended,
    // then waits for the others and for standard output, within the stop's
    // bound (stop.cpp).
    std::error_code run_until_stopped();

    connection_setup setup_;
    // The acceptor's handles belong to the first worker's loop: it goes last.
    std::unique_ptr<acceptor> acceptor_;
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
