// The start, in the order it runs: the process made ready (prepare_process,
// before the listener), then the loops this machine's limits allow, the
// acceptor on the first, the stop's signal handlers, and the threads of all
// but the first. Whatever cannot be made costs a line and serving goes on
// with what was; only when no loop at all can be made, or the listener
// cannot be watched, does serving end before it began.
#include "facility/acceptor.hpp"
#include "facility/balance.hpp"
#include "facility/cpu_budget.hpp"
#include "facility/libuv_memory.hpp"
#include "facility/memory_budget.hpp"
#include "facility/report.hpp"
#include "facility/standard_output.hpp"
#include "facility/stop.hpp"
#include "facility/worker.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace facility {

namespace {

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to its first socket, and the connection lines meant for standard output
// would go to a client. /dev/null takes those places first.
void occupy_standard_descriptors() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd)
                close(opened); // a lower one was free after all
        }
    }
}

unsigned affinity_cpus() noexcept
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    return std::max(1U, std::thread::hardware_concurrency());
}

unsigned long long open_file_limit() noexcept
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return ~0ULL;
    return files.rlim_cur;
}

// "cannot start event loop 5 of 15: Too many open files; serving with 4"
void report_short(const char* what, std::size_t serving, std::size_t wanted, const char* why) noexcept
{
    std::array<char, 160> text{};
    std::snprintf(text.data(), text.size(), "%s; serving with %zu", why, serving);
    std::array<char, 64> head{};
    std::snprintf(head.data(), head.size(), "cannot start %s %zu of %zu", what, serving + 1, wanted);
    report(head.data(), text.data());
}

} // namespace

void prepare_process() noexcept
{
    occupy_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

std::error_code event_loop::start(listener l)
{
    libuv_memory::install();

    // Loops beyond the quota would share it and be throttled together, a
    // stall of the rest of a period for all; loops beyond what the
    // descriptors allow would leave none for connections.
    const unsigned wanted = loops_for(affinity_cpus(), cgroup_cpu_quota(""), open_file_limit());
    workers_.reserve(wanted);
    threads_.reserve(wanted - 1);
    try {
        while (workers_.size() < wanted)
            workers_.push_back(std::make_unique<worker>());
    } catch (const std::exception& e) {
        if (workers_.empty()) {
            report("cannot start an event loop", e.what());
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        }
        report_short("event loop", workers_.size(), wanted, e.what());
    }

    balance_ = std::make_unique<balance>(workers_);
    stop_ = std::make_unique<stop>(workers_, *balance_);
    acceptor_ =
        std::make_unique<acceptor>(std::move(l), workers_, *balance_, setup_, stop::on_listener_lost, stop_.get());
    if (const int error = acceptor_->start(); error != 0) {
        report("cannot watch the listener", uv_strerror(error));
        return libuv_error(error);
    }
    // Before any other thread: whichever takes a stop signal finds the
    // handler in place.
    stop_->arm(*acceptor_);
    balance_->start();
    standard_output::start();

    // Every loop but the first on a thread of its own; a loop whose thread
    // cannot be had goes, with those after it, before anything is dealt out.
    try {
        for (std::size_t i = 1; i < workers_.size(); ++i) {
            threads_.emplace_back([&w = *workers_[i]] {
                pthread_setname_np(pthread_self(), "loop");
                w.run();
            });
        }
    } catch (const std::exception& e) {
        report_short("the thread of event loop", threads_.size() + 1, workers_.size(), e.what());
        workers_.resize(threads_.size() + 1);
    }

    // Once the loops stand, as what they cost counts against the memory limit.
    read_connection_budget(static_cast<unsigned>(workers_.size()));
    return {};
}

} // namespace facility
