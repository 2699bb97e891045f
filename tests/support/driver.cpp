#include "support/driver.hpp"

#include "facility/session.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace driver {

namespace {

// Whether a turn of the loop would run anything now: callbacks pending (a
// finished write, a closed handle, a timer due) or a watched socket ready.
bool ready(uv_loop_t* loop) noexcept
{
    if (uv_loop_alive(loop) == 0)
        return false;
    if (uv_backend_timeout(loop) == 0)
        return true;
    pollfd backend{uv_backend_fd(loop), POLLIN, 0};
    return ::poll(&backend, 1, 0) > 0;
}

} // namespace

bool serve_connection(facility::worker& w, const facility::connection_setup& setup, int fd) noexcept
{
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    const char* why = nullptr;
    facility::session* s = facility::session::open(setup, fd, reinterpret_cast<const sockaddr*>(&peer), why);
    if (s == nullptr)
        return false;
    w.hand_over(*s);
    return true;
}

// A turn also starts watching the sockets its callbacks asked for, and may
// read them at once: so there is always one, and more while any is ready.
void poll(facility::worker& w) noexcept
{
    w.begin_handed_over();
    do
        uv_run(w.loop(), UV_RUN_NOWAIT);
    while (ready(w.loop()));
}

void run_for(facility::worker& w, std::chrono::milliseconds d) noexcept
{
    w.begin_handed_over();
    uv_timer_t alarm{};
    uv_timer_init(w.loop(), &alarm);
    uv_update_time(w.loop());
    uv_timer_start(
        &alarm, [](uv_timer_t* t) { uv_stop(t->loop); }, static_cast<std::uint64_t>(d.count()), 0);
    uv_run(w.loop(), UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&alarm), nullptr);
    uv_run(w.loop(), UV_RUN_NOWAIT); // the alarm is closed before it goes
}

void run_until_idle(facility::worker& w) noexcept
{
    w.begin_handed_over();
    uv_run(w.loop(), UV_RUN_DEFAULT);
}

std::uint16_t port(facility::listener& l) noexcept
{
    const int fd = l.release();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    const bool known = getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
    l = facility::listener(fd);
    if (!known)
        return 0;
    if (bound.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

} // namespace driver
