#include "facility/acceptor.hpp"

#include "facility/connection_engine.hpp"
#include "facility/libuv_memory.hpp"
#include "facility/memory_budget.hpp"
#include "facility/stop.hpp"
#include "facility/worker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace facility {

namespace {

constexpr std::uint64_t accept_backoff_ms = 100;
// Connections taken on in one turn before the accepting thread serves its own
// connections again; the listener, watched level-triggered, is reported again
// at once if more wait.
constexpr int accepts_per_turn = 64;
// Lost connections in a row (aborted before they were accepted, and the
// like) after which accepting pauses as for a shortage: no error spins.
constexpr int lost_in_a_row_limit = 64;

// Accept errors that mean the listener cannot be accepted on any more; and
// shortages of descriptors or memory, under which the connection still waits.
// Any other (ECONNABORTED, EPROTO, EPERM and the network errors that Linux
// passes on from the new connection) lost that one connection only.
bool listener_gone(int error) noexcept
{
    return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

bool shortage(int error) noexcept
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

int acceptor::start() noexcept
{
    worker& home = *workers_.front();
    uv_timer_init(home.loop(), &backoff_);
    backoff_.data = this;
    uv_async_init(home.loop(), &stop_request_, on_stop_request);
    stop_request_.data = this;
    uv_unref(reinterpret_cast<uv_handle_t*>(&stop_request_));
    int error = uv_poll_init_socket(home.loop(), &watch_, fd_);
    watch_.data = this;
    if (error == 0)
        error = uv_poll_start(&watch_, UV_READABLE, on_readable);
    return error;
}

void acceptor::on_stop_request(uv_async_t* request) noexcept
{
    auto* self = static_cast<acceptor*>(request->data);
    // Clients whose connections the kernel has completed may have sent a
    // request already: they are taken in, and served with the rest, rather
    // than reset with the listener.
    while (self->accepting_ && self->accept_some()) {
    }
    self->end_accepting();
}

void acceptor::on_readable(uv_poll_t* watch, int result, int) noexcept
{
    auto* self = static_cast<acceptor*>(watch->data);
    if (result < 0) {
        self->stop_serving(libuv_error(result), uv_strerror(result));
        return;
    }
    self->accept_some();
}

void acceptor::on_backoff_done(uv_timer_t* backoff) noexcept
{
    auto* self = static_cast<acceptor*>(backoff->data);
    uv_poll_start(&self->watch_, UV_READABLE, on_readable);
}

bool acceptor::accept_some() noexcept
{
    for (int taken = 0; taken < accepts_per_turn; ++taken) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (fd >= 0) {
            failures_.succeeded();
            lost_in_a_row_ = 0;
            deal_out(fd, reinterpret_cast<const sockaddr*>(&peer));
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false;
        if (listener_gone(error)) {
            std::array<char, 128> text{};
            stop_serving({error, std::system_category()}, strerror_r(error, text.data(), text.size()));
            return false;
        }
        failures_.failed_errno("accept failed", error);
        if (!shortage(error) && ++lost_in_a_row_ < lost_in_a_row_limit)
            continue;
        // A pause instead of a spin; then accept again at once, since the
        // connection that met the shortage is still waiting.
        lost_in_a_row_ = 0;
        uv_poll_stop(&watch_);
        uv_timer_start(&backoff_, on_backoff_done, accept_backoff_ms, 0);
        return false;
    }
    return true;
}

void acceptor::deal_out(int fd, const sockaddr* peer) noexcept
{
    // Beyond the memory budget a client sees its connection end at once,
    // before any line is written for it (memory_budget.hpp).
    if (!admit_connection(fd)) {
        ::close(fd);
        return;
    }
    // Short of memory, the connections the server has come first.
    if (!libuv_memory::ready()) {
        ::close(fd);
        refusals_.failed("cannot take on a new connection", "out of memory");
        return;
    }
    const char* why = nullptr;
    connection* conn = connection::engine::take_on(setup_, fd, peer, why);
    if (conn == nullptr) {
        // Under a shortage every new client meets it: one line a burst.
        refusals_.failed("cannot take on a new connection", why);
        return;
    }
    refusals_.succeeded();
    worker& target = *workers_[next_];
    next_ = (next_ + 1) % workers_.size();
    if (&target == workers_.front().get())
        target.take_in(conn);
    else
        target.hand_over(conn);
}

void acceptor::stop_watching() noexcept
{
    uv_poll_stop(&watch_);
    uv_timer_stop(&backoff_);
}

// The listener closes first, on the thread that hands connections out, so
// that no worker is handed one after it has begun to drain.
void acceptor::end_accepting() noexcept
{
    if (!std::exchange(accepting_, false))
        return;
    stop_watching();
    uv_close(reinterpret_cast<uv_handle_t*>(&watch_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&backoff_), nullptr);
    ::close(fd_);
    for (const auto& w : workers_)
        w->drain();
}

void acceptor::close() noexcept
{
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_request_), nullptr);
}

// On the first worker's thread, which is the only one that writes why_stopped_;
// serve reads it once every worker's thread has been joined. The connections
// end as in a stop, each with its close callbacks.
void acceptor::stop_serving(std::error_code why, const char* detail) noexcept
{
    if (!accepting_)
        return;
    why_stopped_ = why;
    report("listener closed", detail);
    bound_the_stop(1);
    end_accepting();
}

} // namespace facility
