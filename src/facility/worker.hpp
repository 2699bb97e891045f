// A worker: one libuv loop on one thread, the sessions it serves, and the
// inbox through which other threads hand it new ones.
#pragma once

#include "facility/facility.hpp"
#include "facility/report.hpp"
#include "facility/session.hpp"

#include <uv.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace facility {

// One libuv loop and the sessions it serves: the event loop runs one per
// CPU the process may use, each on its own thread; a test may run one on a
// thread of its own.
class worker {
  public:
    worker(); // throws std::system_error when the loop cannot be made
    ~worker();
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    void run() noexcept;  // serves on the calling thread until stop()
    void stop() noexcept; // from any thread: run() returns soon
    // From any thread: a stop without loss. No new request starts; requests
    // in progress finish and what they appended goes out; each session then
    // ends, close callbacks included, and run() returns once the last has.
    // Past grace, sessions still open are shut down.
    void drain(std::chrono::milliseconds grace) noexcept;
    // On this worker's thread: a drain has begun.
    bool draining() const noexcept { return draining_; }

    uv_loop_t* loop() noexcept { return &loop_; }

    // From any thread: the session begins on this worker's thread.
    void hand_over(session& s) noexcept;
    // On this worker's thread: begins it, or refuses it with a line a burst.
    void begin(session& s) noexcept;
    // On this worker's thread: begins what other threads handed over. Its
    // wake-up does so too; a loop run by other means than run() calls this
    // first, since a loop with none of its own handles referenced runs
    // nothing at all.
    void begin_handed_over() noexcept;

    // What the balance of the loops reads, from the first loop's thread:
    // requests begun and sessions held here, and this loop's thread's CPU
    // time (0 before it runs).
    const loop_counts& counts() const noexcept { return counts_; }
    std::chrono::nanoseconds cpu_time() const noexcept;
    // From the first loop's thread: up to n of the sessions here that wait
    // for their next request move to `to` (session::leave); those under way
    // stay, and a later balance sees what is left.
    void move_sessions(worker& to, std::uint32_t n) noexcept;

  private:
    struct move {
        worker* to = nullptr;
        std::uint32_t count = 0;
    };
    static void on_wake(uv_async_t* wake) noexcept;
    void make_moves() noexcept;
    static void arrive(void* target, session& s) noexcept;
    void begin_drain() noexcept;
    static void on_grace_over(uv_timer_t* grace) noexcept;

    uv_loop_t loop_{};
    uv_async_t wake_{};
    uv_timer_t grace_{};
    std::atomic<session*> inbox_{nullptr};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drain_requested_{false};
    std::chrono::milliseconds grace_period_{0}; // published by drain_requested_
    loop_counts counts_;
    std::atomic<clockid_t> cpu_clock_{-1};
    // Sessions on their way here: a drained loop waits for them.
    std::atomic<std::uint32_t> incoming_{0};
    std::mutex moves_lock_; // the balance's orders, at most one per target
    std::array<move, 16> moves_{};
    std::size_t move_count_ = 0;
    bool draining_ = false;
    burst_report refusals_;
    burst_report failures_;
};

} // namespace facility
