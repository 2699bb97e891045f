// The stop, whatever asks for it: SIGTERM or SIGINT, or a listener lost
// while serving. Its bounds, its signal handlers and its order are here.
#pragma once

#include "facility/facility.hpp"

#include <uv.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace facility {

// How long a stop waits for requests in progress and for clients to take
// their last replies before it shuts down what is left.
inline constexpr std::chrono::milliseconds stop_grace{5000};
// How long a stop may take in all: the grace, and then a second for standard
// output to take the last lines. Past it the process ends all the same.
inline constexpr std::chrono::seconds stop_bound{6};

class stop {
  public:
    stop(const std::vector<std::unique_ptr<worker>>& workers, balance& spread) noexcept
        : workers_(workers), balance_(spread)
    {
    }
    stop(const stop&) = delete;
    stop& operator=(const stop&) = delete;

    // On the first worker's loop, before any other thread starts: from now
    // on SIGTERM and SIGINT stop the server, through a wake-up of that loop,
    // and the acceptor's listener closes first.
    void arm(acceptor& accepting) noexcept;
    // Safe in a signal handler: the first loop begins the stop.
    void ask() noexcept { uv_async_send(&request_); }
    // What the acceptor calls when its listener is lost: serving ends as in
    // a stop, and the process with exit status 1 should the bound be reached.
    static void on_listener_lost(void* self) noexcept;
    // Once the first worker's loop has returned: the other loops' threads
    // joined, and standard output given the rest of the bound. Why serving
    // stopped, success for a stop that was asked for.
    std::error_code finish(std::vector<std::thread>& threads) noexcept;

  private:
    static void on_request(uv_async_t* request) noexcept;
    // Once: the bound runs, the listener closes, and every worker drains.
    void begin(int exit_status) noexcept;

    const std::vector<std::unique_ptr<worker>>& workers_;
    balance& balance_;
    acceptor* acceptor_ = nullptr;
    uv_async_t request_{};
    bool begun_ = false;
};

} // namespace facility
