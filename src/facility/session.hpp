// The engine's side of a connection: its socket and timer, the one coroutine
// that serves it, and what its takes and replies wait for. The acceptor
// makes sessions, a worker begins and stops them; protocol code sees only
// the connection they are.
#pragma once

#include "facility/facility.hpp"
#include "facility/report.hpp"

#include <uv.h>

#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace facility {

// What a worker's balance reads of the sessions on its loop, written on that
// loop's thread alone.
struct loop_counts {
    std::atomic<std::uint32_t> served{0}; // requests begun, wrapping
    std::atomic<std::uint32_t> held{0};   // sessions
    void add(std::atomic<std::uint32_t>& count, std::uint32_t n) noexcept
    {
        count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
};

class session final : public connection {
  public:
    // The session of a connected socket, its prepare hook run, ready to be
    // handed to a worker; nullptr, with the socket closed and why set, when
    // that fails.
    static session* open(const connection_setup& setup, int fd, const sockaddr* peer, const char*& why) noexcept;

    static session& of(connection& conn) noexcept { return static_cast<session&>(conn); }
    static session& of(uv_handle_t* handle) noexcept { return *static_cast<session*>(handle->data); }

    // On the thread of the loop that serves it: serving begins, as in a stop
    // if one has begun, or the connection ends at once, close callbacks
    // included, and the libuv error that stopped it is returned. Its
    // failures while served go to failures, one line a burst.
    int begin(uv_loop_t* loop, bool stopping, burst_report& failures, loop_counts& counts) noexcept;
    // A stop has begun: no request starts after those under way, and a wait
    // for the next one ends now.
    void stop_serving() noexcept;

    // Where nothing of it is buffered, held or under way, it leaves this
    // loop: its socket goes on under a descriptor of its own, and once
    // libuv has let go of its handles, arrive(target, *this) hands it on;
    // it then begins on the target's loop, still waiting for its next
    // request, whose bytes wait in the kernel meanwhile. False, with nothing
    // changed, when it cannot leave now.
    using arrival = void (*)(void* target, session& s) noexcept;
    bool leave(arrival arrive, void* target) noexcept;

    session* next_arrival = nullptr; // in a worker's inbox

  private:
    friend class connection;
    friend class reader;
    friend class writer;
    struct next_request;
    struct held_output;

    session(const connection_setup& setup, int fd, const sockaddr* peer) noexcept;
    ~session();

    detached serve();
    bool another_turn() const noexcept;
    bool request_under_way() const noexcept;
    void end() noexcept;
    void end_handles() noexcept;
    void run_close_callbacks() noexcept;

    // Input: the socket is read whenever it has bytes, whether or not a take
    // waits; a wait ends once its bytes are there, the input has ended or
    // its time is up, and never while a reply is still being written.
    bool wait_for_input(std::size_t wanted, std::coroutine_handle<> waiting, bool timed) noexcept;
    bool take_waited(std::span<std::uint8_t> out) noexcept;
    void park(std::coroutine_handle<> waiting, std::size_t wanted, bool timed) noexcept
    {
        waiter_ = waiting;
        wanted_ = wanted;
        timed_ = timed;
        timed_out_ = false;
    }
    void watch_input() noexcept;
    std::span<std::uint8_t> room() noexcept;
    void drop_input() noexcept;
    void arm_timer() noexcept;
    void wake() noexcept;

    // Output: written at once where the socket takes it, and through libuv's
    // queue, waited for, where it does not.
    bool send_now() noexcept;
    bool wait_sent(std::coroutine_handle<> waiting) noexcept;
    bool start_write() noexcept;
    void drop_output() noexcept;

    uv_stream_t* stream() noexcept { return reinterpret_cast<uv_stream_t*>(&stream_); }

    static void on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) noexcept;
    static void on_read(uv_stream_t* stream, ssize_t n, const uv_buf_t*) noexcept;
    static void on_timeout(uv_timer_t* timer) noexcept;
    static void on_written(uv_write_t* request, int result) noexcept;
    static void on_closed(uv_handle_t* handle) noexcept;

    // What every request touches comes first, after the connection's own.
    request_handler handler_;
    burst_report* failures_ = nullptr;
    loop_counts* counts_ = nullptr;
    std::coroutine_handle<> waiter_; // waiting for wanted_ bytes, or for a write
    std::size_t wanted_ = 0;
    bool reading_ = false;     // the socket is watched for input
    bool input_ended_ = false; // end of stream, or a read failed
    bool timed_ = false;       // the waiting take has a time limit
    bool timing_ = false;      // and its timer runs
    bool timed_out_ = false;
    bool writing_ = false;     // a reply waits in libuv's queue
    bool closing_ = false;     // no further request; nothing more is sent
    bool stopping_ = false;    // a stop has begun
    bool take_failed_ = false; // since the request began
    std::uint8_t open_handles_ = 0;
    arrival arrive_ = nullptr; // leaving: whom its handles' end hands it to
    void* arrive_at_ = nullptr;
    int fd_;
    std::chrono::milliseconds read_timeout_;
    uv_tcp_t stream_{};
    uv_timer_t timer_{};
    std::unique_ptr<uv_write_t> write_; // made when a reply first waits for the socket
    std::array<close_callback, 2> close_callbacks_{};
    std::uint8_t close_callback_count_ = 0;
    std::uint8_t peer_length_ = 0;
    std::array<char, 80> peer_{};
};

} // namespace facility
