#include "facility/standard_output.hpp"

#include "facility/facility.hpp"
#include "facility/report.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace facility {

namespace {

// Writes the whole of text to standard output: an interrupted write is
// retried, a short one goes on with the rest, a standard output that is full
// and non-blocking is waited for. When it fails for good (no reader, a bad
// descriptor) the text is dropped and serving goes on.
void write_whole(const char* text, std::size_t length) noexcept
{
    int idle_rounds = 0;
    while (length > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) {
            if (++idle_rounds == 100)
                return;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&out, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return;
    }
}

// The lines not yet written, in a ring. It holds whole lines only, so what
// the writer takes out of it at once ends with a line's end.
struct line_queue {
    std::mutex lock;
    std::condition_variable has_lines; // for the writer
    std::condition_variable has_room;  // for whoever finds it full
    std::condition_variable emptied;   // for the stop
    std::size_t head = 0;
    std::size_t size = 0;
    bool running = false; // the writer runs: lines are queued
    bool writing = false; // the writer holds lines it took out
    std::array<char, standard_output::queue_size> ring{};
    std::array<char, standard_output::queue_size> taken{}; // the writer's alone
};

// Made once, in place, and never destroyed: at the end of the process the
// writer may still be blocked in a write, and finds its queue where it was.
line_queue& queue() noexcept
{
    alignas(line_queue) static std::array<std::byte, sizeof(line_queue)> place;
    static line_queue* const lines = new (place.data()) line_queue;
    return *lines;
}

void run_writer(line_queue& q) noexcept
{
    pthread_setname_np(pthread_self(), "stdout");
    for (;;) {
        std::size_t length = 0;
        {
            std::unique_lock guard(q.lock);
            q.has_lines.wait(guard, [&] { return q.size > 0; });
            // Everything queued, in one write: each line still goes out
            // whole, and a burst costs one call.
            length = q.size;
            const std::size_t first = std::min(length, q.ring.size() - q.head);
            std::memcpy(q.taken.data(), q.ring.data() + q.head, first);
            std::memcpy(q.taken.data() + first, q.ring.data(), length - first);
            q.head = (q.head + length) % q.ring.size();
            q.size = 0;
            q.writing = true;
        }
        q.has_room.notify_all();
        write_whole(q.taken.data(), length);
        {
            const std::lock_guard guard(q.lock);
            q.writing = false;
        }
        q.emptied.notify_all();
    }
}

} // namespace

void write_line(std::string_view line) noexcept
{
    line_queue& q = queue();
    std::unique_lock guard(q.lock);
    line = line.substr(0, q.ring.size());
    if (!q.running) {
        write_whole(line.data(), line.size()); // lines of different threads never mix
        return;
    }
    q.has_room.wait(guard, [&] { return q.ring.size() - q.size >= line.size(); });
    const std::size_t tail = (q.head + q.size) % q.ring.size();
    const std::size_t first = std::min(line.size(), q.ring.size() - tail);
    std::memcpy(q.ring.data() + tail, line.data(), first);
    std::memcpy(q.ring.data(), line.data() + first, line.size() - first);
    const bool was_empty = q.size == 0;
    q.size += line.size();
    guard.unlock();
    if (was_empty)
        q.has_lines.notify_one();
}

namespace standard_output {

void start() noexcept
{
    line_queue& q = queue();
    {
        const std::lock_guard guard(q.lock);
        if (q.running)
            return;
    }
    // The writer takes no signal: the stop's are for the loops.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = false;
    try {
        std::thread(run_writer, std::ref(q)).detach();
        started = true;
    } catch (const std::exception& e) {
        report("standard output is written by the loops themselves", e.what());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    const std::lock_guard guard(q.lock);
    q.running = started;
}

bool written_by(std::chrono::steady_clock::time_point deadline) noexcept
{
    line_queue& q = queue();
    std::unique_lock guard(q.lock);
    return q.emptied.wait_until(guard, deadline, [&] { return q.size == 0 && !q.writing; });
}

} // namespace standard_output

} // namespace facility
