// The stop, in the order it runs. SIGTERM or SIGINT reaches the acceptor
// (acceptor::on_stop_request), which takes in the connections still waiting
// on the listener, closes it, and has every worker drain (worker::drain):
// no new request starts, each connection ends once nothing of a request is
// left unanswered on it, and past stop_grace what is left is shut down, each
// still with its close callbacks. The loops then run dry and return, and
// serving ends once standard output has taken the last lines. A listener
// lost while serving ends it the same way. The bound holds it all: past
// stop_bound the process ends regardless, since a standard output that
// takes nothing can hold a loop in write_line for ever.
#include "facility/stop.hpp"
#include "facility/acceptor.hpp"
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

// The acceptor a stop signal reaches, and how many such signals came.
std::atomic<acceptor*> stop_target{nullptr};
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
    if (acceptor* target = stop_target.load())
        target->request_stop();
}

void handle(int signal, void (*handler)(int)) noexcept
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

} // namespace

void bound_the_stop(int exit_status) noexcept
{
    if (bounded.exchange(true))
        return;
    bounded_status.store(exit_status);
    alarm(static_cast<unsigned>(stop_bound.count()));
}

std::error_code event_loop::run_until_stopped()
{
    // A server that is process 1, as in a container, has no default action
    // for SIGTERM: without a handler a stop would wait for SIGKILL and lose
    // every closing line.
    stop_target.store(acceptor_.get());
    handle(SIGALRM, on_bound_reached);
    handle(SIGTERM, on_stop_signal);
    handle(SIGINT, on_stop_signal);

    workers_.front()->run();
    for (auto& t : threads_)
        t.join();
    // No stop signal reaches the acceptor from here on: the one thread left
    // besides this one, standard output's, takes none.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    stop_target.store(nullptr);
    acceptor_->close();

    const std::error_code why = acceptor_->why_stopped();
    if (!standard_output::written_by(std::chrono::steady_clock::now() + (stop_bound - stop_grace))) {
        say_without_waiting("modbus-server: serving ended with lines for standard output unwritten\n");
        _exit(why ? 1 : 0); // the writer still holds them, and may hold them for ever
    }
    alarm(0);
    return why;
}

} // namespace facility
