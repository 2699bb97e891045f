#include "facility/balance.hpp"

#include "facility/worker.hpp"

#include <algorithm>
#include <cmath>

namespace facility {

namespace {

constexpr std::uint64_t tick_ms = 100;
// A loop busier than this is nearly always busy: more loops may serve more.
constexpr double busy = 0.8;
// What more loops must serve to stay, and what fewer may lose.
constexpr double more_must_gain = 1.05;
constexpr double fewer_may_lose = 0.97;
// Sessions are given back when the loops left would each be this busy at most.
constexpr double fits = 0.6;
// Ticks before a try that did not pay is made again, doubling up to the most.
constexpr int more_backoff_first = 30, more_backoff_most = 300;
constexpr int fewer_backoff_first = 20, fewer_backoff_most = 320;
// Quiet ticks on one loop before the balance rests.
constexpr int quiet_before_rest = 3;

uv_handle_t* as_handle(auto* h) noexcept
{
    return reinterpret_cast<uv_handle_t*>(h);
}

} // namespace

void balance::start() noexcept
{
    // On two loops both take part, as the work spreads there at no cost a
    // light load notices and pays at a heavy one (bench/compare --ladder on
    // two CPUs); on one there is nothing to balance.
    if (workers_.size() <= 2) {
        taking_part_ = workers_.size();
        return;
    }
    uv_loop_t* loop = workers_.front()->loop();
    uv_timer_init(loop, &tick_);
    uv_check_init(loop, &wake_);
    tick_.data = wake_.data = this;
    // Neither keeps the loop alive: serving ends with the connections.
    uv_unref(as_handle(&tick_));
    uv_unref(as_handle(&wake_));
    cpu_.assign(workers_.size(), {});
    served_.assign(workers_.size(), 0);
    open_ = true;
    rest();
}

void balance::close() noexcept
{
    if (!std::exchange(open_, false))
        return;
    uv_close(as_handle(&tick_), nullptr);
    uv_close(as_handle(&wake_), nullptr);
}

worker& balance::next() noexcept
{
    const std::size_t part = std::min(taking_part_, workers_.size());
    if (next_ >= part)
        next_ = 0;
    return *workers_[next_++];
}

// Resting, the balance ticks no more: the first turn of the first loop with
// work to do (an accept, a request of its sessions) wakes it.
void balance::rest() noexcept
{
    quiet_ticks_ = 0;
    uv_timer_stop(&tick_);
    uv_check_start(&wake_, on_first_work);
}

void balance::on_first_work(uv_check_t* check) noexcept
{
    auto& self = *static_cast<balance*>(check->data);
    uv_check_stop(check);
    // What was read before the rest is stale: this tick only reads.
    self.trying_ = trial::none;
    self.settling_ = 1;
    uv_timer_start(&self.tick_, on_tick, tick_ms, tick_ms);
}

void balance::on_tick(uv_timer_t* timer) noexcept
{
    static_cast<balance*>(timer->data)->tick();
}

void balance::tick() noexcept
{
    const std::size_t loops = std::min(workers_.size(), cpu_.size());
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - read_at_).count();
    read_at_ = now;
    std::uint32_t served = 0;
    double busiest = 0; // of the loops taking part
    double busy_sum = 0;
    std::size_t held_elsewhere = 0;
    for (std::size_t i = 0; i < loops; ++i) {
        const worker& w = *workers_[i];
        const auto cpu = w.cpu_time();
        const std::uint32_t count = w.counts().served.load(std::memory_order_relaxed);
        const double used = std::chrono::duration<double>(cpu - cpu_[i]).count() / seconds;
        served += count - served_[i];
        cpu_[i] = cpu;
        served_[i] = count;
        busy_sum += used;
        if (i < taking_part_)
            busiest = std::max(busiest, used);
        else
            held_elsewhere += w.counts().held.load(std::memory_order_relaxed);
    }
    if (settling_ > 0) {
        --settling_;
        return;
    }
    const double rate = served / seconds;
    more_wait_ = std::max(0, more_wait_ - 1);
    fewer_wait_ = std::max(0, fewer_wait_ - 1);

    if (served == 0) {
        // Quiet: one loop, and rest once every session is on it.
        trying_ = trial::none;
        if (taking_part_ > 1 || held_elsewhere > 0)
            take_part(1);
        else if (++quiet_ticks_ >= quiet_before_rest)
            rest();
        steady_rate_ = 0;
        return;
    }
    quiet_ticks_ = 0;

    if (trying_ != trial::none) {
        const bool pays =
            trying_ == trial::more ? rate >= rate_before_ * more_must_gain : rate >= rate_before_ * fewer_may_lose;
        if (trying_ == trial::more) {
            more_backoff_ = pays ? 0 : std::clamp(more_backoff_ * 2, more_backoff_first, more_backoff_most);
            more_wait_ = more_backoff_;
        } else {
            fewer_backoff_ =
                pays ? fewer_backoff_ : std::clamp(fewer_backoff_ * 2, fewer_backoff_first, fewer_backoff_most);
            fewer_wait_ = std::max(fewer_backoff_, fewer_backoff_first);
        }
        trying_ = trial::none;
        if (!pays)
            take_part(tried_from_);
        else
            steady_rate_ = rate;
        return;
    }

    // The load has changed: what did not pay before may pay now.
    if (steady_rate_ > 0 && (rate > steady_rate_ * 1.5 || rate < steady_rate_ / 1.5)) {
        more_wait_ = fewer_wait_ = 0;
        more_backoff_ = fewer_backoff_ = 0;
    }
    steady_rate_ = steady_rate_ > 0 ? (steady_rate_ + rate) / 2 : rate;

    const std::size_t all = workers_.size();
    if (busiest > busy && taking_part_ < all && more_wait_ == 0) {
        trying_ = trial::more;
        tried_from_ = taking_part_;
        rate_before_ = steady_rate_;
        take_part(std::min(all, taking_part_ * 2));
    } else if (const auto enough = static_cast<std::size_t>(std::ceil(busy_sum / fits));
               taking_part_ > 1 && enough < taking_part_) {
        take_part(std::max<std::size_t>(1, enough));
    } else if (taking_part_ > 1 && fewer_wait_ == 0) {
        trying_ = trial::fewer;
        tried_from_ = taking_part_;
        rate_before_ = steady_rate_;
        take_part(std::max<std::size_t>(1, taking_part_ / 2));
    } else if (held_elsewhere > 0) {
        take_part(taking_part_); // what could not move before, moves now
    }
}

// The sessions spread evenly over the first `loops` workers; those after
// them give theirs up.
void balance::take_part(std::size_t loops) noexcept
{
    const std::size_t all = std::min(workers_.size(), cpu_.size());
    taking_part_ = std::clamp<std::size_t>(loops, 1, all);
    if (trying_ != trial::none)
        settling_ = 1; // the tick of the moves is not judged
    std::vector<std::uint32_t> held(all);
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < all; ++i)
        total += held[i] = workers_[i]->counts().held.load(std::memory_order_relaxed);
    const auto share = [&](std::size_t i) -> std::uint32_t {
        if (i >= taking_part_)
            return 0;
        const auto part = static_cast<std::uint32_t>(taking_part_);
        return total / part + (i < total % part ? 1 : 0);
    };
    std::size_t to = 0;
    for (std::size_t from = 0; from < all; ++from) {
        while (held[from] > share(from)) {
            while (to < taking_part_ && held[to] >= share(to))
                ++to;
            if (to == taking_part_)
                break;
            const std::uint32_t n = std::min(held[from] - share(from), share(to) - held[to]);
            workers_[from]->move_sessions(*workers_[to], n);
            held[from] -= n;
            held[to] += n;
        }
    }
}

} // namespace facility
