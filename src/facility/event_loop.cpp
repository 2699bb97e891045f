// Serving: the workers, one per CPU the process may use, the acceptor on the
// first, and the stop on SIGTERM or SIGINT: the signal reaches the acceptor, which closes
// the listener and has every worker drain (worker::drain), and serve returns
// once the last connection has ended.
#include "facility/acceptor.hpp"
#include "facility/cpu_budget.hpp"
#include "facility/libuv_memory.hpp"
#include "facility/report.hpp"
#include "facility/worker.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace facility {

namespace {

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

// One loop per CPU the process may use: the cores it may run on, and no more
// than its cgroup's quota gives time for. Loops beyond the quota would share
// it and be throttled together, a stall of the rest of a period for all.
unsigned usable_cores() noexcept
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    unsigned count = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        count = static_cast<unsigned>(CPU_COUNT(&cores));
    if (const unsigned quota = cgroup_cpu_quota(""); quota != 0)
        count = std::min(count, quota);
    return std::max(1U, count);
}

} // namespace

event_loop::event_loop(request_handler handler) noexcept : setup_{.handler = handler}
{
}

event_loop::~event_loop() = default;

// The acceptor a stop signal reaches, and how many such signals came.
std::atomic<acceptor*> event_loop::stop_target_{nullptr};
std::atomic<int> event_loop::stop_signals_{0};

void event_loop::on_stop_signal(int signal) noexcept
{
    if (stop_signals_.fetch_add(1) > 0)
        _exit(128 + signal); // asked again: at once
    if (acceptor* target = stop_target_.load())
        target->request_stop();
}

void event_loop::watch_stop_signals(acceptor* target) noexcept
{
    stop_target_.store(target);
    if (target == nullptr)
        return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

std::error_code event_loop::serve(listener l)
{
    prepare_process();
    libuv_memory::install();
    const unsigned threads = usable_cores();
    for (unsigned i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<worker>());

    acceptor_ = std::make_unique<acceptor>(l.release(), workers_, setup_);
    if (const int error = acceptor_->start(); error != 0) {
        report("cannot watch the listener", uv_strerror(error));
        return libuv_error(error);
    }

    watch_stop_signals(acceptor_.get());

    std::vector<std::thread> running;
    running.reserve(workers_.size());
    for (std::size_t i = 1; i < workers_.size(); ++i)
        running.emplace_back([&w = *workers_[i]] { w.run(); });
    workers_.front()->run();
    for (auto& t : running)
        t.join();
    watch_stop_signals(nullptr);
    return acceptor_->why_stopped();
}

} // namespace facility
