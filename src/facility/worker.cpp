#include "facility/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace facility {

namespace {

uv_handle_t* as_handle(auto* h) noexcept
{
    return reinterpret_cast<uv_handle_t*>(h);
}

} // namespace

worker::worker()
{
    if (const int error = uv_loop_init(&loop_); error != 0)
        throw std::system_error(-error, std::system_category(), "uv_loop_init");
    uv_async_init(&loop_, &wake_, on_wake);
    uv_timer_init(&loop_, &grace_);
    wake_.data = grace_.data = this; // set once the handles are made
    // Neither keeps the loop alive by itself: a loop run until it has no
    // more to do returns once the connections are gone, and run holds the
    // loop open on its own.
    uv_unref(as_handle(&wake_));
    uv_unref(as_handle(&grace_));
}

worker::~worker()
{
    uv_close(as_handle(&wake_), nullptr);
    uv_close(as_handle(&grace_), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    // Connections still open when serving stopped end with the process; the
    // loop is then busy and stays as it is.
    uv_loop_close(&loop_);
}

void worker::run() noexcept
{
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0)
        cpu_clock_.store(clock, std::memory_order_relaxed);
    uv_ref(as_handle(&wake_));
    while (!stopping_.load(std::memory_order_acquire)) {
        // Draining, the loop runs dry when its last connection has ended,
        // unless one moving here is still on its way: then it waits for it.
        if (uv_run(&loop_, UV_RUN_DEFAULT) == 0 && draining_) {
            if (incoming_.load(std::memory_order_acquire) == 0 && inbox_.load(std::memory_order_acquire) == nullptr)
                break;
            uv_ref(as_handle(&wake_));
            uv_run(&loop_, UV_RUN_ONCE);
            uv_unref(as_handle(&wake_));
        }
    }
    uv_unref(as_handle(&wake_));
    uv_timer_stop(&grace_);
}

void worker::stop() noexcept
{
    stopping_.store(true, std::memory_order_release);
    uv_async_send(&wake_);
}

void worker::drain(std::chrono::milliseconds grace) noexcept
{
    grace_period_ = grace;
    drain_requested_.store(true, std::memory_order_release);
    uv_async_send(&wake_);
}

namespace {

// A loop's sessions are its TCP handles; one already closing has ended.
using session_action = void (*)(session&);
void for_each_session(uv_loop_t* loop, session_action act) noexcept
{
    uv_walk(
        loop,
        [](uv_handle_t* h, void* arg) {
            if (uv_handle_get_type(h) == UV_TCP && uv_is_closing(h) == 0)
                (*static_cast<session_action*>(arg))(session::of(h));
        },
        &act);
}

} // namespace

void worker::begin_drain() noexcept
{
    draining_ = true;
    // The loop no longer waits for wake-ups: it ends with its connections.
    uv_unref(as_handle(&wake_));
    uv_timer_start(&grace_, on_grace_over, static_cast<std::uint64_t>(grace_period_.count()), 0);
    for_each_session(&loop_, [](session& s) { s.stop_serving(); });
}

// Whoever still holds the stop (a client that reads no reply, a request
// whose takes keep waiting) loses its connection now; each still gets its
// close callbacks.
void worker::on_grace_over(uv_timer_t* grace) noexcept
{
    for_each_session(grace->loop, [](session& s) { s.shutdown(); });
}

void worker::hand_over(session& s) noexcept
{
    s.next_arrival = inbox_.load(std::memory_order_relaxed);
    while (!inbox_.compare_exchange_weak(s.next_arrival, &s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    uv_async_send(&wake_);
}

void worker::on_wake(uv_async_t* wake) noexcept
{
    auto* self = static_cast<worker*>(wake->data);
    // Read before the inbox: whatever was handed over before the drain was
    // asked for is then taken in, and ends with the rest.
    const bool drain = self->drain_requested_.load(std::memory_order_acquire);
    self->begin_handed_over();
    if (!drain)
        self->make_moves();
    if (drain && !self->draining_)
        self->begin_drain();
    if (self->stopping_.load(std::memory_order_acquire))
        uv_stop(&self->loop_);
}

void worker::begin_handed_over() noexcept
{
    // The inbox is a stack: turned over, its sessions begin in the order
    // they came.
    session* newest = inbox_.exchange(nullptr, std::memory_order_acquire);
    session* oldest = nullptr;
    while (newest != nullptr)
        oldest = std::exchange(newest, std::exchange(newest->next_arrival, oldest));
    while (oldest != nullptr)
        begin(*std::exchange(oldest, oldest->next_arrival));
}

void worker::begin(session& s) noexcept
{
    if (const int error = s.begin(&loop_, draining_, failures_, counts_); error != 0)
        refusals_.failed("cannot take on a new connection", uv_strerror(error));
    else
        refusals_.succeeded();
}

std::chrono::nanoseconds worker::cpu_time() const noexcept
{
    timespec t{};
    const clockid_t clock = cpu_clock_.load(std::memory_order_relaxed);
    if (clock == -1 || clock_gettime(clock, &t) != 0)
        return {};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

void worker::move_sessions(worker& to, std::uint32_t n) noexcept
{
    {
        const std::lock_guard guard(moves_lock_);
        std::size_t i = 0;
        while (i < move_count_ && moves_[i].to != &to)
            ++i;
        if (i == moves_.size())
            return;
        moves_[i] = {&to, n};
        move_count_ = std::max(move_count_, i + 1);
    }
    uv_async_send(&wake_);
}

// On this worker's thread: the balance's orders, carried out on sessions
// that wait for their next request, the oldest first.
void worker::make_moves() noexcept
{
    std::array<move, 16> orders{};
    std::size_t count = 0;
    {
        const std::lock_guard guard(moves_lock_);
        orders = moves_;
        count = std::exchange(move_count_, 0);
    }
    struct walk {
        move* orders;
        std::size_t count;
        std::size_t at;
    } orders_left{orders.data(), count, 0};
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void* arg) {
            auto& w = *static_cast<walk*>(arg);
            while (w.at < w.count && w.orders[w.at].count == 0)
                ++w.at;
            if (w.at == w.count || uv_handle_get_type(h) != UV_TCP || uv_is_closing(h) != 0)
                return;
            move& m = w.orders[w.at];
            m.to->incoming_.fetch_add(1, std::memory_order_relaxed);
            if (session::of(h).leave(arrive, m.to))
                --m.count;
            else
                m.to->incoming_.fetch_sub(1, std::memory_order_relaxed);
        },
        &orders_left);
}

// On the thread the session left, once libuv has let go of it.
void worker::arrive(void* target, session& s) noexcept
{
    auto& to = *static_cast<worker*>(target);
    // Handed over first: a drained loop that finds none on its way finds
    // it in its inbox.
    to.hand_over(s);
    to.incoming_.fetch_sub(1, std::memory_order_release);
}

} // namespace facility
