#include "facility/acceptor.hpp"

#include "facility/balance.hpp"
#include "facility/libuv_memory.hpp"
#include "facility/memory_budget.hpp"
#include "facility/session.hpp"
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
    int error = uv_poll_init_socket(home.loop(), &watch_, listener_.fd());
    if (error != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&backoff_), nullptr);
        listener_ = listener();
        return error;
    }
    watch_.data = this;
    accepting_ = true;
    error = uv_poll_start(&watch_, UV_READABLE, on_readable);
    if (error != 0)
        close_listener();
    return error;
}

void acceptor::end_accepting() noexcept
{
    while (accepting_ && accept_some()) {
    }
    close_listener();
}

void acceptor::on_readable(uv_poll_t* watch, int result, int) noexcept
{
    auto* self = static_cast<acceptor*>(watch->data);
    if (result < 0) {
        self->lose_listener(libuv_error(result), uv_strerror(result));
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
        const int fd = ::accept(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (fd >= 0) {
            failures_.succeeded();
            lost_in_a_row_ = 0;
            hand_over(fd, reinterpret_cast<const sockaddr*>(&peer));
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false;
        if (listener_gone(error)) {
            std::array<char, 128> text{};
            lose_listener({error, std::system_category()}, strerror_r(error, text.data(), text.size()));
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

void acceptor::hand_over(int fd, const sockaddr* peer) noexcept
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
    session* s = session::open(setup_, fd, peer, why);
    if (s == nullptr) {
        // Under a shortage every new client meets it: one line a burst.
        refusals_.failed("cannot take on a new connection", why);
        return;
    }
    refusals_.succeeded();
    worker& target = balance_.next();
    if (&target == workers_.front().get())
        target.begin(*s);
    else
        target.hand_over(*s);
}

// The listener closes on the thread that hands sessions out, so that no
// worker is handed one after it has begun to drain.
void acceptor::close_listener() noexcept
{
    if (!std::exchange(accepting_, false))
        return;
    uv_close(reinterpret_cast<uv_handle_t*>(&watch_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&backoff_), nullptr);
    listener_ = listener();
}

// On the first worker's thread, which is the only one that writes
// why_stopped_; serve reads it once every worker's thread has been joined.
void acceptor::lose_listener(std::error_code why, const char* detail) noexcept
{
    if (!accepting_)
        return;
    why_stopped_ = why;
    report("listener closed", detail);
    close_listener();
    on_lost_(lost_context_);
}

} // namespace facility
