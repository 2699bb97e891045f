// The balance of the loops: how many of them the work takes part in, and
// which one a new session goes to. It runs on the first loop.
#pragma once

#include "facility/facility.hpp"

#include <uv.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace facility {

// A loop that wakes for a handful of requests costs more than it serves:
// light load is best served by few loops, heavy load by all. So the work
// takes the fewest loops that keep up with it. Every tick the balance reads
// how busy each loop's thread was (its CPU time) and how many requests all
// of them began. When a loop of those taking part is nearly always busy, it
// tries twice as many, and keeps them if they serve clearly more; when the
// loops taking part could carry their work in fewer, it gives the rest of
// their sessions back; and now and then it tries half as many, and keeps
// them if they serve as much. A try that does not pay is not made again for
// a while, longer each time. Sessions move only between requests, with
// nothing of them buffered (session::leave). A quiet server ends up on one
// loop, and then ticks no more until that loop next has work.
class balance {
  public:
    explicit balance(const std::vector<std::unique_ptr<worker>>& workers) noexcept : workers_(workers) {}
    balance(const balance&) = delete;
    balance& operator=(const balance&) = delete;

    // On the first worker's loop, before it runs.
    void start() noexcept;
    // The worker a new session goes to: those taking part, in turn.
    worker& next() noexcept;
    // The stop has begun: nothing moves any more.
    void close() noexcept;

  private:
    enum class trial { none, more, fewer };
    static void on_tick(uv_timer_t* timer) noexcept;
    static void on_first_work(uv_check_t* check) noexcept;
    void tick() noexcept;
    void take_part(std::size_t loops) noexcept;
    void rest() noexcept;

    const std::vector<std::unique_ptr<worker>>& workers_;
    uv_timer_t tick_{};
    uv_check_t wake_{};
    bool open_ = false;
    std::size_t taking_part_ = 1;
    std::size_t next_ = 0;

    // What the last tick read, per worker: its thread's CPU time and the
    // requests begun on it.
    std::vector<std::chrono::nanoseconds> cpu_;
    std::vector<std::uint32_t> served_;
    std::chrono::steady_clock::time_point read_at_;

    trial trying_ = trial::none;
    std::size_t tried_from_ = 1;
    double rate_before_ = 0;
    double steady_rate_ = 0;
    int settling_ = 0;
    int quiet_ticks_ = 0;
    int more_wait_ = 0;
    int more_backoff_ = 0;
    int fewer_wait_ = 0;
    int fewer_backoff_ = 0;
};

} // namespace facility
