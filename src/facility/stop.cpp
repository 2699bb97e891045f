// The stop, in the order it runs. SIGTERM or SIGINT wakes the first loop
// (on_request), where the acceptor takes in the connections still waiting
// on the listener and closes it, and every worker drains (worker::drain): no
// new request starts, each session ends once nothing of a request is left
// unanswered on it, and past stop_grace what is left is shut down, each
// still with its close callbacks. The loops then run dry and return, and
// serving ends once standard output has taken the last lines (finish). A
// listener lost while serving ends it the same way. The bound holds it all:
// past stop_bound the process ends regardless, since a standard output that
// takes nothing can hold a loop in write_line for ever.
#include "facility/stop.hpp"

#include "facility/acceptor.hpp"
#include "facility/balance.hpp"
#include "facility/standard_output.hpp"
#include "facility/worker.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace facility {

namespace {

// What standard output is given once the loops have returned: what the
// bound leaves after the grace.
constexpr auto last_lines_time = stop_bound - stop_grace;

// The stop a signal reaches, and how many such signals came.
std::atomic<stop*> signal_target{nullptr};
std::atomic<int> stop_signals{0};
std::atomic<bool> bounded{false};
std::atomic<int> bounded_status{0};

// Writes a line on standard error only if that cannot block: past the bound
// nothing waits any more.
void say_without_waiting(const char* text) noexcept
{
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    }
}

// From now on the process has stop_bound to end: past it, it ends at once
// with exit_status, whatever still holds it. Safe in a signal handler; the
// first call counts.
void bound_the_stop(int exit_status) noexcept
{
    if (bounded.exchange(true))
        return;
    bounded_status.store(exit_status);
    alarm(static_cast<unsigned>(stop_bound.count()));
}

void on_bound_reached(int) noexcept
{
    say_without_waiting("modbus-server: the stop reached its bound with lines for standard output unwritten\n");
    _exit(bounded_status.load());
}

void on_stop_signal(int signal) noexcept
{
    if (stop_signals.fetch_add(1) > 0)
        _exit(128 + signal); // asked again: at once
    bound_the_stop(0);
    if (stop* target = signal_target.load())
        target->ask();
}

void install_handler(int signal, void (*handler)(int)) noexcept
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

} // namespace

void stop::arm(acceptor& accepting) noexcept
{
    acceptor_ = &accepting;
    uv_async_init(workers_.front()->loop(), &request_, on_request);
    request_.data = this;
    // It keeps no loop alive: the first loop runs until its connections end.
    uv_unref(reinterpret_cast<uv_handle_t*>(&request_));
    signal_target.store(this);
    // A server that is process 1, as in a container, has no default action
    // for SIGTERM: without a handler a stop would wait for SIGKILL and lose
    // every closing line.
    install_handler(SIGALRM, on_bound_reached);
    install_handler(SIGTERM, on_stop_signal);
    install_handler(SIGINT, on_stop_signal);
}

void stop::on_request(uv_async_t* request) noexcept
{
    static_cast<stop*>(request->data)->begin(0);
}

void stop::on_listener_lost(void* self) noexcept
{
    static_cast<stop*>(self)->begin(1);
}

void stop::begin(int exit_status) noexcept
{
    if (std::exchange(begun_, true))
        return;
    bound_the_stop(exit_status);
    // The listener closes first, on the thread that hands sessions out, so
    // that no worker is handed one after it has begun to drain.
    acceptor_->end_accepting();
    balance_.close(); // nothing moves once the workers drain
    for (const auto& w : workers_)
        w->drain(stop_grace);
}

std::error_code stop::finish(std::vector<std::thread>& threads) noexcept
{
    for (auto& t : threads)
        t.join();
    // No stop signal reaches the loop from here on: the one thread left
    // besides this one, standard output's, takes none.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal_target.store(nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&request_), nullptr);

    const std::error_code why = acceptor_->why_stopped();
    if (!standard_output::written_by(std::chrono::steady_clock::now() + last_lines_time)) {
        say_without_waiting("modbus-server: serving ended with lines for standard output unwritten\n");
        _exit(why ? 1 : 0); // the writer still holds them, and may hold them for ever
    }
    alarm(0);
    return why;
}

} // namespace facility
