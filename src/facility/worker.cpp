#include "facility/worker.hpp"

#include "facility/connection_engine.hpp"

#include <system_error>

namespace facility {

namespace {

uv_handle_t* handle(auto* h) noexcept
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
    uv_unref(handle(&wake_));
    uv_unref(handle(&grace_));
}

worker::~worker()
{
    uv_close(handle(&wake_), nullptr);
    uv_close(handle(&grace_), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    // Connections still open when serving stopped end with the process; the
    // loop is then busy and stays as it is.
    uv_loop_close(&loop_);
}

void worker::run() noexcept
{
    uv_ref(handle(&wake_));
    while (!stopping_.load(std::memory_order_acquire)) {
        // Draining, the loop runs dry when its last connection has ended.
        if (uv_run(&loop_, UV_RUN_DEFAULT) == 0 && draining_)
            break;
    }
    uv_unref(handle(&wake_));
    uv_timer_stop(&grace_);
}

void worker::stop() noexcept
{
    stopping_.store(true, std::memory_order_release);
    uv_async_send(&wake_);
}

void worker::drain() noexcept
{
    drain_requested_.store(true, std::memory_order_release);
    uv_async_send(&wake_);
}

namespace {

// A loop's connections are its TCP handles; one already closing has ended.
using connection_action = void (*)(connection&);
void for_each_connection(uv_loop_t* loop, connection_action act) noexcept
{
    uv_walk(
        loop,
        [](uv_handle_t* h, void* arg) {
            if (uv_handle_get_type(h) == UV_TCP && uv_is_closing(h) == 0)
                (*static_cast<connection_action*>(arg))(*static_cast<connection*>(h->data));
        },
        &act);
}

} // namespace

void worker::begin_drain() noexcept
{
    draining_ = true;
    // The loop no longer waits for wake-ups: it ends with its connections.
    uv_unref(handle(&wake_));
    uv_timer_start(&grace_, on_grace_over, static_cast<std::uint64_t>(stop_grace.count()), 0);
    for_each_connection(&loop_, [](connection& c) { connection::engine::stop_waiting(c); });
}

// Whoever still holds the stop (a client that reads no reply, a request
// whose takes keep waiting) loses its connection now; each still gets its
// close callbacks.
void worker::on_grace_over(uv_timer_t* grace) noexcept
{
    for_each_connection(grace->loop, [](connection& c) { c.shutdown(); });
}

void worker::hand_over(connection* conn) noexcept
{
    connection*& next = connection::engine::next(*conn);
    next = inbox_.load(std::memory_order_relaxed);
    while (!inbox_.compare_exchange_weak(next, conn, std::memory_order_release, std::memory_order_relaxed)) {
    }
    uv_async_send(&wake_);
}

void worker::on_wake(uv_async_t* wake) noexcept
{
    auto* self = static_cast<worker*>(wake->data);
    // Read before the inbox: whatever was handed over before the drain was
    // asked for is then taken in, and ends with the rest.
    const bool drain = self->drain_requested_.load(std::memory_order_acquire);
    self->take_in_arrivals();
    if (drain && !self->draining_)
        self->begin_drain();
    if (self->stopping_.load(std::memory_order_acquire))
        uv_stop(&self->loop_);
}

void worker::take_in_arrivals() noexcept
{
    // The inbox is a stack: turned over, its connections start in the order
    // they came.
    connection* newest = inbox_.exchange(nullptr, std::memory_order_acquire);
    connection* oldest = nullptr;
    while (newest != nullptr)
        oldest = std::exchange(newest, std::exchange(connection::engine::next(*newest), oldest));
    while (oldest != nullptr)
        take_in(std::exchange(oldest, connection::engine::next(*oldest)));
}

void worker::take_in(connection* conn) noexcept
{
    if (const int error = connection::engine::start(*conn, *this); error != 0)
        refusals_.failed("cannot take on a new connection", uv_strerror(error));
    else
        refusals_.succeeded();
}

} // namespace facility
