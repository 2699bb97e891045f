// The event loop's acceptor: it watches the listener on the first worker's
// loop, accepts, and deals the connections out to every worker in turn. It
// owns the listening socket from then on, its watch and its backoff timer,
// and the lines for failed and refused accepts.
#pragma once

#include "facility/facility.hpp"
#include "facility/report.hpp"

#include <uv.h>

#include <cstddef>

namespace facility {

// Accepting is done here rather than by libuv, whose own accept closes a
// waiting connection when descriptors run out: a failure here says at once
// whether the connection still waits.
class event_loop::acceptor {
  public:
    acceptor(event_loop& owner, int fd) : owner_(owner), fd_(fd) {}

    // On the first worker's loop: a libuv error code, 0 when watching.
    int start() noexcept;
    // From a signal handler: uv_async_send is safe there.
    void request_stop() noexcept { uv_async_send(&stop_request_); }

  private:
    // The listener closes first, on the thread that hands connections out,
    // so that no worker is handed one after it has begun to drain.
    static void on_stop_request(uv_async_t* request) noexcept;
    static void on_readable(uv_poll_t* watch, int result, int) noexcept;
    static void on_backoff_done(uv_timer_t* backoff) noexcept;
    void accept_some() noexcept;
    void deal_out(int fd, const sockaddr* peer) noexcept;
    void stop_watching() noexcept;

    event_loop& owner_;
    int fd_;
    uv_poll_t watch_{};
    uv_timer_t backoff_{};
    uv_async_t stop_request_{};
    burst_report failures_;
    burst_report refusals_;
    int lost_in_a_row_ = 0;
    std::size_t next_ = 0;
};

} // namespace facility
