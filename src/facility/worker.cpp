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
    loop_.data = this;
    uv_async_init(&loop_, &wake_, on_wake);
    uv_timer_init(&loop_, &alarm_);
    wake_.data = alarm_.data = this; // set once the handles are made
    // Neither keeps the loop alive by itself: run_until_idle returns once the
    // connections are gone, and run holds the loop open on its own.
    uv_unref(handle(&wake_));
    uv_unref(handle(&alarm_));
}

worker::~worker()
{
    uv_close(handle(&wake_), nullptr);
    uv_close(handle(&alarm_), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    // Connections still open when serving stopped end with the process; the
    // loop is then busy and stays as it is.
    uv_loop_close(&loop_);
}

void worker::run() noexcept
{
    uv_ref(handle(&wake_));
    while (!stopping_.load(std::memory_order_acquire))
        uv_run(&loop_, UV_RUN_DEFAULT);
    uv_unref(handle(&wake_));
}

// A loop whose only handles are its own runs nothing at all, so connections
// handed over while it was idle are taken in here first; the wake-up they
// sent then finds an empty inbox.
std::size_t worker::poll() noexcept
{
    take_in_arrivals();
    const std::size_t before = callbacks_;
    std::size_t seen = 0;
    do {
        seen = callbacks_;
        uv_run(&loop_, UV_RUN_NOWAIT);
    } while (callbacks_ != seen);
    return callbacks_ - before;
}

void worker::run_for(std::chrono::milliseconds d) noexcept
{
    take_in_arrivals();
    uv_update_time(&loop_);
    uv_timer_start(&alarm_, on_alarm, static_cast<std::uint64_t>(d.count()), 0);
    uv_ref(handle(&alarm_));
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_timer_stop(&alarm_);
    uv_unref(handle(&alarm_));
}

void worker::run_until_idle() noexcept
{
    take_in_arrivals();
    uv_run(&loop_, UV_RUN_DEFAULT);
}

void worker::stop() noexcept
{
    stopping_.store(true, std::memory_order_release);
    uv_async_send(&wake_);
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
    counted(wake->loop);
    auto* self = static_cast<worker*>(wake->data);
    self->take_in_arrivals();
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

void worker::on_alarm(uv_timer_t* alarm) noexcept
{
    counted(alarm->loop);
    uv_stop(alarm->loop);
}

} // namespace facility
