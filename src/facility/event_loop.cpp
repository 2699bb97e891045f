#include "facility/facility.hpp"
#include "facility/peer_address.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

namespace facility {

namespace {

constexpr std::chrono::milliseconds accept_backoff{100};

void report(const char* what, const std::error_code& ec)
{
    std::fprintf(stderr, "modbus-server: %s: %s\n", what, ec.message().c_str());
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

// Errors after which the listener cannot be watched any more; every other
// accept error concerns one connection or a passing shortage.
bool listener_gone(const std::error_code& ec)
{
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
           ec == asio::error::operation_aborted || ec == asio::error::operation_not_supported;
}

} // namespace

task<void> event_loop::session(std::shared_ptr<connection> conn, context ctx)
{
    facility::reader& in = conn->reader_;
    try {
        // A connection found closed during a call ends that call without
        // waiting and without sending; no call starts after it.
        while (!conn->closing_) {
            if (in.buffered() == 0 && !co_await in.fill())
                break;
            co_await handler_(ctx, *conn);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modbus-server: connection from %.*s: %s\n", static_cast<int>(conn->peer().size()),
                     conn->peer().data(), e.what());
    }
    conn->run_close_callbacks();
    std::error_code ignored;
    conn->socket_.close(ignored);
}

task<void> event_loop::accept_loop(int fd, std::vector<std::unique_ptr<asio::io_context>>& contexts)
{
    const auto here = co_await asio::this_coro::executor;
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    asio::basic_socket_acceptor<asio::ip::tcp, facility::executor> acceptor(here);
    std::error_code ec;
    acceptor.assign(bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        report("cannot watch the listener", ec);
        co_return;
    }

    timer backoff(here);
    bool failing = false;
    std::size_t next = 0;
    for (;;) {
        asio::io_context& target = *contexts[next];
        // The address comes with the accept: a peer that has already reset
        // has no address left to ask the socket for.
        asio::ip::tcp::endpoint peer;
        auto socket = co_await acceptor.async_accept(target, peer, asio::redirect_error(use_task, ec));
        if (ec) {
            if (listener_gone(ec)) {
                report("listener closed", ec);
                co_return;
            }
            // One line per burst of failures, then a pause instead of a spin.
            if (!failing)
                report("accept failed", ec);
            failing = true;
            backoff.expires_after(accept_backoff);
            co_await backoff.async_wait(asio::redirect_error(use_task, ec));
            continue;
        }
        failing = false;
        next = (next + 1) % contexts.size();

        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        start(target, connection::socket_type(std::move(socket)), peer.data());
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
    auto conn = std::make_shared<connection>(std::move(socket), options_.read_timeout);
    conn->peer_length_ = format_peer(peer, conn->peer_);
    const context ctx = options_.prepare != nullptr ? options_.prepare(*conn) : context{};
    asio::co_spawn(io, session(std::move(conn), ctx), asio::detached);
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

    asio::co_spawn(*contexts.front(), accept_loop(l.release(), contexts), [&contexts](const std::exception_ptr&) {
        for (auto& c : contexts)
            c->stop();
    });

    std::vector<std::thread> workers;
    workers.reserve(contexts.size());
    for (auto& c : contexts)
        workers.emplace_back([&c] { c->run(); });
    for (auto& w : workers)
        w.join();
    return {};
}

} // namespace facility
