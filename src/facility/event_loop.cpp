#include "facility/facility.hpp"
#include "facility/memory_reserve.hpp"
#include "facility/peer_address.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace facility {

namespace {

constexpr std::chrono::milliseconds accept_backoff{100};
// Connections taken on in one turn before the accepting thread serves its own
// connections again.
constexpr int accepts_per_turn = 64;
// Lost connections in a row (aborted before they were accepted, and the
// like) after which accepting pauses as for a shortage: no error spins.
constexpr int lost_in_a_row_limit = 64;

// The text of an error, without allocating: the heap may be what failed.
const char* describe(const std::error_code& ec, std::span<char> buffer) noexcept
{
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return strerror_r(ec.value(), buffer.data(), buffer.size());
    try {
        const std::string text = ec.message();
        std::snprintf(buffer.data(), buffer.size(), "%s", text.c_str());
    } catch (...) {
        std::snprintf(buffer.data(), buffer.size(), "error %d", ec.value());
    }
    return buffer.data();
}

const char* what_of(const std::exception_ptr& failure) noexcept
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void report(const char* what, const char* why) noexcept
{
    std::fprintf(stderr, "modbus-server: %s: %s\n", what, why);
}

void report(const char* what, const std::error_code& ec) noexcept
{
    std::array<char, 128> text{};
    report(what, describe(ec, text));
}

// Many clients need no ulimit step, and a closed standard output or a
// vanished peer must not end the process through SIGPIPE.
void prepare_process() noexcept
{
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

enum class accept_failure {
    connection_lost, // that one connection is gone; the next may be fine
    shortage,        // descriptors or memory; the connection still waits
    listener_gone,   // the listener cannot be accepted on any more
};

accept_failure classify_accept_error(int error) noexcept
{
    switch (error) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
        return accept_failure::listener_gone;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return accept_failure::shortage;
    default:
        // ECONNABORTED, EPROTO, EPERM and the network errors that Linux
        // passes on from the new connection.
        return accept_failure::connection_lost;
    }
}

} // namespace

// Failures that come in bursts, such as every accept while descriptors run
// out, get one line a burst, and a burst lasts until a success at least a
// second after its line: a fault that strikes every few connections prints
// a line a second, not one for each.
class burst_report {
  public:
    void failed(const char* what, const char* why) noexcept
    {
        if (failing_)
            return;
        report(what, why);
        failing_ = true;
        reported_at_ = std::chrono::steady_clock::now();
    }
    void failed(const char* what, const std::error_code& ec) noexcept
    {
        if (failing_)
            return;
        std::array<char, 128> text{};
        failed(what, describe(ec, text));
    }
    void succeeded() noexcept
    {
        if (failing_ && std::chrono::steady_clock::now() - reported_at_ >= quiet)
            failing_ = false;
    }

  private:
    static constexpr std::chrono::seconds quiet{1};
    bool failing_ = false;
    std::chrono::steady_clock::time_point reported_at_;
};

task<void> event_loop::session(std::shared_ptr<connection> conn, context ctx)
{
    facility::reader& in = conn->reader_;
    conn->watch_hang_ups();
    try {
        // A connection found closed during a call ends that call without
        // waiting and without sending; no call starts after it.
        while (!conn->closing_) {
            if (in.buffered() == 0 && !co_await in.fill())
                break;
            co_await handler_(ctx, *conn);
        }
    } catch (...) {
        // Whatever failed, it failed for this connection only: it ends here.
        std::fprintf(stderr, "modbus-server: connection from %.*s: %s\n", static_cast<int>(conn->peer().size()),
                     conn->peer().data(), what_of(std::current_exception()));
    }
    conn->run_close_callbacks();
    std::error_code ignored;
    conn->socket_.close(ignored);
}

task<std::error_code> event_loop::accept_loop(int fd, std::vector<std::unique_ptr<asio::io_context>>& contexts)
{
    const auto here = co_await asio::this_coro::executor;
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    asio::basic_socket_acceptor<asio::ip::tcp, facility::executor> acceptor(here);
    std::error_code ec;
    acceptor.assign(bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (!ec)
        acceptor.native_non_blocking(true, ec);
    if (ec) {
        report("cannot watch the listener", ec);
        co_return ec;
    }

    timer backoff(here);
    burst_report failures;
    burst_report refusals;
    int lost_in_a_row = 0;
    int taken = 0;
    std::size_t next = 0;
    for (;;) {
        // Accepting is done here rather than by the reactor, so that a
        // failure says at once whether the connection still waits.
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int accepted = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (accepted >= 0) {
            failures.succeeded();
            lost_in_a_row = 0;
            take_on(*contexts[next], accepted, reinterpret_cast<const sockaddr*>(&peer), refusals);
            next = (next + 1) % contexts.size();
            if (++taken == accepts_per_turn) {
                taken = 0;
                co_await asio::post(here, use_task);
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            taken = 0;
            co_await acceptor.async_wait(acceptor.wait_read, asio::redirect_error(use_task, ec));
            if (ec) {
                report("listener closed", ec);
                co_return ec;
            }
            continue;
        }
        ec.assign(error, std::system_category());
        const accept_failure failure = classify_accept_error(error);
        if (failure == accept_failure::listener_gone) {
            report("listener closed", ec);
            co_return ec;
        }
        failures.failed("accept failed", ec);
        if (failure == accept_failure::connection_lost && ++lost_in_a_row < lost_in_a_row_limit)
            continue;
        // A pause instead of a spin; then accept again at once, since the
        // connection that met the shortage is still waiting.
        lost_in_a_row = 0;
        backoff.expires_after(accept_backoff);
        co_await backoff.async_wait(asio::redirect_error(use_task, ec));
    }
}

void event_loop::take_on(asio::io_context& io, int fd, const sockaddr* peer, burst_report& refusals) noexcept
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
        connection::socket_type socket(io);
        std::error_code ec;
        {
            // A connection the server cannot afford is refused; the memory
            // reserve stays for the connections it has.
            const reserve::no_reserve setting_up;
            try {
                socket.assign(asio::generic::stream_protocol(peer->sa_family, IPPROTO_TCP), fd, ec);
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        if (ec) {
            ::close(fd);
            throw std::system_error(ec);
        }
        start(io, std::move(socket), peer);
        refusals.succeeded();
    } catch (const std::exception& e) {
        // Under a shortage every new client meets it: one line a burst.
        refusals.failed("cannot take on a new connection", e.what());
    }
}

void event_loop::serve_connection(asio::io_context& io, connection::socket_type socket)
{
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_length);
    start(io, std::move(socket), reinterpret_cast<const sockaddr*>(&peer));
}

void event_loop::start(asio::io_context& io, connection::socket_type socket, const sockaddr* peer)
{
    // A connection the server cannot afford is refused: setting it up does
    // without the memory reserve, which stays for the connections it has.
    std::optional<reserve::no_reserve> setting_up(std::in_place);
    const auto conn = std::make_shared<connection>(std::move(socket), options_.read_timeout);
    conn->peer_length_ = format_peer(peer, conn->peer_);
    try {
        const context ctx = options_.prepare != nullptr ? options_.prepare(*conn) : context{};
        task<void> served = session(conn, ctx);
        // Spawning starts asynchronous work where an allocation cannot fail
        // without ending the process: that draws on the reserve if it must.
        setting_up.reset();
        asio::co_spawn(io, std::move(served), asio::detached);
    } catch (...) {
        // Never watched: the connection ends at once, and whatever the
        // prepare hook registered for its end runs now.
        conn->run_close_callbacks();
        throw;
    }
}

status event_loop::serve(listener l)
{
    prepare_process();
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(*contexts.back()));
    }

    // The first reason to stop is the one reported; every loop then stops.
    std::mutex stop_lock;
    status why{};
    auto stop = [&](status reason, const char* what, const char* detail) noexcept {
        const std::lock_guard guard(stop_lock);
        if (!why) {
            why = reason;
            if (what != nullptr)
                report(what, detail);
        }
        for (auto& c : contexts)
            c->stop();
    };

    asio::co_spawn(*contexts.front(), accept_loop(l.release(), contexts),
                   [&stop](const std::exception_ptr& failure, std::error_code ec) {
                       if (failure) {
                           stop(std::make_error_code(std::errc::state_not_recoverable), "accepting failed",
                                what_of(failure));
                           return;
                       }
                       // accept_loop has said why already.
                       stop(ec ? ec : std::make_error_code(std::errc::not_connected), nullptr, nullptr);
                   });

    std::vector<std::thread> workers;
    workers.reserve(contexts.size());
    for (auto& c : contexts) {
        workers.emplace_back([&c, &stop] {
            // Whatever escapes a loop belongs to no one connection: serving
            // stops, and says so, rather than going on without it.
            try {
                c->run();
            } catch (...) {
                stop(std::make_error_code(std::errc::state_not_recoverable), "event loop failed",
                     what_of(std::current_exception()));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    return why ? why : std::make_error_code(std::errc::not_connected);
}

} // namespace facility
