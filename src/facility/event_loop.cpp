#include "facility/facility.hpp"
#include "facility/libuv_memory.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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
#include <thread>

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

// One loop per core that the process may run on.
unsigned usable_cores() noexcept
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    return std::max(1U, std::thread::hardware_concurrency());
}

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

void report(const char* what, const char* why) noexcept
{
    std::fprintf(stderr, "modbus-server: %s: %s\n", what, why);
}

void burst_report::failed(const char* what, const char* why) noexcept
{
    if (failing_)
        return;
    report(what, why);
    failing_ = true;
    reported_at_ = std::chrono::steady_clock::now();
}

void burst_report::failed_errno(const char* what, int error) noexcept
{
    if (failing_)
        return;
    std::array<char, 128> text{};
    failed(what, strerror_r(error, text.data(), text.size()));
}

void burst_report::succeeded() noexcept
{
    if (failing_ && std::chrono::steady_clock::now() - reported_at_ >= std::chrono::seconds(1))
        failing_ = false;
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

// Accepts on the first worker's thread and deals the connections out to
// every worker in turn. Accepting is done here rather than by libuv, whose
// own accept closes a waiting connection when descriptors run out: a failure
// here says at once whether the connection still waits.
class event_loop::acceptor {
  public:
    acceptor(event_loop& owner, int fd) : owner_(owner), fd_(fd) {}

    int start() noexcept
    {
        worker& home = *owner_.workers_.front();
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

    // From a signal handler: uv_async_send is safe there.
    void request_stop() noexcept { uv_async_send(&stop_request_); }

  private:
    // The listener closes first, on the thread that hands connections out,
    // so that no worker is handed one after it has begun to drain.
    static void on_stop_request(uv_async_t* request) noexcept
    {
        auto* self = static_cast<acceptor*>(request->data);
        counted(request->loop);
        self->stop_watching();
        for (auto* h : {reinterpret_cast<uv_handle_t*>(&self->watch_), reinterpret_cast<uv_handle_t*>(&self->backoff_),
                        reinterpret_cast<uv_handle_t*>(&self->stop_request_)})
            uv_close(h, nullptr);
        ::close(self->fd_);
        for (auto& w : self->owner_.workers_)
            w->drain();
    }

    static void on_readable(uv_poll_t* watch, int result, int) noexcept
    {
        auto* self = static_cast<acceptor*>(watch->data);
        counted(watch->loop);
        if (result < 0) {
            self->stop_watching();
            self->owner_.stop_serving(libuv_status(result), "listener closed", uv_strerror(result));
            return;
        }
        self->accept_some();
    }

    static void on_backoff_done(uv_timer_t* backoff) noexcept
    {
        auto* self = static_cast<acceptor*>(backoff->data);
        counted(backoff->loop);
        uv_poll_start(&self->watch_, UV_READABLE, on_readable);
    }

    void accept_some() noexcept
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
                return;
            if (listener_gone(error)) {
                stop_watching();
                std::array<char, 128> text{};
                owner_.stop_serving({error, std::system_category()}, "listener closed",
                                    strerror_r(error, text.data(), text.size()));
                return;
            }
            failures_.failed_errno("accept failed", error);
            if (!shortage(error) && ++lost_in_a_row_ < lost_in_a_row_limit)
                continue;
            // A pause instead of a spin; then accept again at once, since the
            // connection that met the shortage is still waiting.
            lost_in_a_row_ = 0;
            uv_poll_stop(&watch_);
            uv_timer_start(&backoff_, on_backoff_done, accept_backoff_ms, 0);
            return;
        }
    }

    void deal_out(int fd, const sockaddr* peer) noexcept
    {
        // Short of memory, the connections the server has come first.
        if (!libuv_memory::ready()) {
            ::close(fd);
            refusals_.failed("cannot take on a new connection", "out of memory");
            return;
        }
        const char* why = nullptr;
        connection* conn = owner_.take_on(fd, peer, why);
        if (conn == nullptr) {
            // Under a shortage every new client meets it: one line a burst.
            refusals_.failed("cannot take on a new connection", why);
            return;
        }
        refusals_.succeeded();
        worker& target = *owner_.workers_[next_];
        next_ = (next_ + 1) % owner_.workers_.size();
        if (&target == owner_.workers_.front().get())
            target.take_in(conn);
        else
            target.hand_over(conn);
    }

    void stop_watching() noexcept
    {
        uv_poll_stop(&watch_);
        uv_timer_stop(&backoff_);
    }

    event_loop& owner_;
    int fd_;
    uv_poll_t watch_{};
    uv_timer_t backoff_{};
    uv_async_t stop_request_{};
    burst_report failures_;
    burst_report refusals_;
    int lost_in_a_row_ = 0;
    std::size_t next_ = 0;
};

event_loop::event_loop(request_handler handler) noexcept : handler_(handler)
{
}

event_loop::~event_loop() = default;

connection* event_loop::take_on(int fd, const sockaddr* peer, const char*& why) noexcept
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto* conn = new (std::nothrow) connection(fd, peer, handler_, read_timeout_);
    if (conn == nullptr) {
        ::close(fd);
        why = "out of memory";
        return nullptr;
    }
    try {
        if (prepare_ != nullptr)
            prepare_(*conn);
        return conn;
    } catch (...) {
        // Never watched: the connection ends at once, and whatever the
        // prepare hook registered for its end runs now.
        why = what_of(std::current_exception());
        conn->run_close_callbacks();
        ::close(fd);
        delete conn;
        return nullptr;
    }
}

bool event_loop::serve_connection(worker& w, int fd) noexcept
{
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    const char* why = nullptr;
    connection* conn = take_on(fd, reinterpret_cast<const sockaddr*>(&peer), why);
    if (conn == nullptr)
        return false;
    w.hand_over(conn);
    return true;
}

void event_loop::stop_serving(status why, const char* what, const char* detail) noexcept
{
    const std::lock_guard guard(stop_lock_);
    if (!why_stopped_) {
        why_stopped_ = why;
        report(what, detail);
    }
    for (auto& w : workers_)
        w->stop();
}

// The acceptor a stop signal reaches, and how many such signals came.
std::atomic<event_loop::acceptor*> event_loop::stop_target_{nullptr};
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

status event_loop::serve(listener l)
{
    prepare_process();
    libuv_memory::install();
    const unsigned threads = usable_cores();
    for (unsigned i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<worker>());

    acceptor_ = std::make_unique<acceptor>(*this, l.release());
    if (const int error = acceptor_->start(); error != 0) {
        report("cannot watch the listener", uv_strerror(error));
        return libuv_status(error);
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
    const std::lock_guard guard(stop_lock_);
    return why_stopped_;
}

} // namespace facility
