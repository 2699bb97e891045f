// The event loop's acceptor: it watches the listener on the first worker's
// loop, accepts, and deals the connections out to every worker in turn. It
// owns the listening socket from then on, its watch and its backoff timer,
// the lines for failed and refused accepts, and why serving stopped.
#pragma once

#include "facility/facility.hpp"
#include "facility/report.hpp"

#include <uv.h>

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

namespace facility {

// Accepting is done here rather than by libuv, whose own accept closes a
// waiting connection when descriptors run out: a failure here says at once
// whether the connection still waits.
class acceptor {
  public:
    // What it is given by the event loop: the listening socket, the workers
    // it deals connections out to (the first runs the acceptor itself), and
    // what each connection is made with.
    acceptor(int fd, std::span<const std::unique_ptr<worker>> workers, const connection_setup& setup) noexcept
        : fd_(fd), workers_(workers), setup_(setup)
    {
    }

    // On the first worker's loop: a libuv error code, 0 when watching.
    int start() noexcept;
    // From a signal handler: uv_async_send is safe there.
    void request_stop() noexcept { uv_async_send(&stop_request_); }
    // Once every worker has returned: why serving stopped, success for a
    // stop that was asked for.
    std::error_code why_stopped() const noexcept { return why_stopped_; }
    // Once the first worker's loop no longer runs, and no stop signal can
    // come: its last handle is closed, for the loop to end clean.
    void close() noexcept;

  private:
    static void on_stop_request(uv_async_t* request) noexcept;
    static void on_readable(uv_poll_t* watch, int result, int) noexcept;
    static void on_backoff_done(uv_timer_t* backoff) noexcept;
    // Accepts what waits, a turn's worth: true when more may wait.
    bool accept_some() noexcept;
    void deal_out(int fd, const sockaddr* peer) noexcept;
    void stop_watching() noexcept;
    // Closes the listener and has every worker drain; once.
    void end_accepting() noexcept;
    // The listener is lost: every worker drains, and why is said and kept.
    void stop_serving(std::error_code why, const char* detail) noexcept;

    int fd_;
    std::span<const std::unique_ptr<worker>> workers_;
    const connection_setup& setup_;
    std::error_code why_stopped_;
    uv_poll_t watch_{};
    uv_timer_t backoff_{};
    uv_async_t stop_request_{};
    burst_report failures_;
    burst_report refusals_;
    int lost_in_a_row_ = 0;
    bool accepting_ = true;
    std::size_t next_ = 0;
};

// A libuv error code as a std::error_code: success for 0.
inline std::error_code libuv_error(int error) noexcept
{
    return error == 0 ? std::error_code{} : std::error_code{-error, std::system_category()};
}

} // namespace facility
