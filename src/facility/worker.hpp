// A worker: one libuv loop on one thread, the connections it serves, and the
// inbox through which other threads hand it new ones. Also the two helpers
// every libuv callback of the facility uses: its count and its status.
#pragma once

#include "facility/facility.hpp"
#include "facility/report.hpp"

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace facility {

// One libuv loop and the connections it serves: the event loop runs one per
// core, each on its own thread; a test may run one on a thread of its own.
class worker {
  public:
    worker(); // throws std::system_error when the loop cannot be made
    ~worker();
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    void run() noexcept; // serves on the calling thread until stop()
    // Runs what is ready now, without waiting, until nothing more is;
    // returns how many callbacks ran.
    std::size_t poll() noexcept;
    void run_for(std::chrono::milliseconds d) noexcept; // serves about d
    void run_until_idle() noexcept;                     // serves until its connections have ended
    void stop() noexcept;                               // from any thread: run() returns soon
    // From any thread: a stop without loss. No new request starts; requests
    // in progress finish and what they appended goes out; each connection
    // then ends, close callbacks included, and run() returns once the last
    // has. Past stop_grace, connections still open are shut down.
    void drain() noexcept;
    // On this worker's thread: no new request starts.
    bool draining() const noexcept { return draining_; }

    uv_loop_t* loop() noexcept { return &loop_; }

    // From any thread: the connection starts on this worker's thread.
    void hand_over(connection* conn) noexcept;
    // On this worker's thread: starts it, or refuses it with a line a burst.
    void take_in(connection* conn) noexcept;

    // Failures of connections while served: one line a burst.
    burst_report& failures() noexcept { return failures_; }
    // Every callback of ours counts itself: poll sees when nothing more happens.
    void count_callback() noexcept { ++callbacks_; }

  private:
    void take_in_arrivals() noexcept;
    static void on_wake(uv_async_t* wake) noexcept;
    static void on_alarm(uv_timer_t* alarm) noexcept;
    void begin_drain() noexcept;
    static void on_grace_over(uv_timer_t* grace) noexcept;

    uv_loop_t loop_{};
    uv_async_t wake_{};
    uv_timer_t alarm_{};
    uv_timer_t grace_{};
    std::atomic<connection*> inbox_{nullptr};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drain_requested_{false};
    bool draining_ = false;
    burst_report refusals_;
    burst_report failures_;
    std::size_t callbacks_ = 0;
};

// A libuv error code as a status: success for 0.
inline status libuv_status(int error) noexcept
{
    return error == 0 ? status{} : status{-error, std::system_category()};
}

// Every callback of ours counts itself on its worker.
inline void counted(uv_loop_t* loop) noexcept
{
    static_cast<worker*>(loop->data)->count_callback();
}

} // namespace facility
