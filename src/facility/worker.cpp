#include "facility/worker.hpp"

#include "facility/session.hpp"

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
    uv_ref(as_handle(&wake_));
    while (!stopping_.load(std::memory_order_acquire)) {
        // Draining, the loop runs dry when its last connection has ended.
        if (uv_run(&loop_, UV_RUN_DEFAULT) == 0 && draining_)
            break;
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
    if (const int error = s.begin(&loop_, draining_, failures_); error != 0)
        refusals_.failed("cannot take on a new connection", uv_strerror(error));
    else
        refusals_.succeeded();
}

} // namespace facility
