// The event loop's acceptor: it watches the listener on the first worker's
// loop, accepts, and hands each new session to a worker. It owns the
// listening socket from then on, its watch and its backoff timer, the lines
// for failed and refused accepts, and why serving stopped.
#pragma once

#include "facility/facility.hpp"
#include "facility/report.hpp"

#include <uv.h>

#include <cstddef>
#include <memory>
#include <system_error>
#include <vector>

namespace facility {

// Accepting is done here rather than by libuv, whose own accept closes a
// waiting connection when descriptors run out: a failure here says at once
// whether the connection still waits.
class acceptor {
  public:
    using lost_callback = void (*)(void* context) noexcept;

    // What it is given by the event loop: the listener, the workers it hands
    // sessions to (the first runs the acceptor itself) and the balance that
    // picks one for each, what each connection
    // is made with, and whom to tell once the listener is lost.
    acceptor(listener l, const std::vector<std::unique_ptr<worker>>& workers, balance& spread,
             const connection_setup& setup, lost_callback on_lost, void* context) noexcept
        : listener_(std::move(l)), workers_(workers), balance_(spread), setup_(setup), on_lost_(on_lost),
          lost_context_(context)
    {
    }

    // On the first worker's loop: a libuv error code, 0 when watching.
    int start() noexcept;
    // Takes in the connections the kernel has completed, for their clients
    // may have sent a request already, then closes the listener; once.
    void end_accepting() noexcept;
    // Once every worker has returned: why serving stopped, success for a
    // stop that was asked for.
    std::error_code why_stopped() const noexcept { return why_stopped_; }

  private:
    static void on_readable(uv_poll_t* watch, int result, int) noexcept;
    static void on_backoff_done(uv_timer_t* backoff) noexcept;
    // Accepts what waits, a turn's worth: true when more may wait.
    bool accept_some() noexcept;
    void hand_over(int fd, const sockaddr* peer) noexcept;
    void close_listener() noexcept;
    // The listener is lost: why is said and kept, and the stop told.
    void lose_listener(std::error_code why, const char* detail) noexcept;

    listener listener_;
    const std::vector<std::unique_ptr<worker>>& workers_;
    balance& balance_;
    const connection_setup& setup_;
    lost_callback on_lost_;
    void* lost_context_;
    std::error_code why_stopped_;
    uv_poll_t watch_{};
    uv_timer_t backoff_{};
    burst_report failures_;
    burst_report refusals_;
    int lost_in_a_row_ = 0;
    bool accepting_ = false;
};

// A libuv error code as a std::error_code: success for 0.
inline std::error_code libuv_error(int error) noexcept
{
    return error == 0 ? std::error_code{} : std::error_code{-error, std::system_category()};
}

} // namespace facility
