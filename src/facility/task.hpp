// The coroutine types the facility serves requests with.
//
// task<T> is a lazily started coroutine that hands its result to the one that
// awaits it and then resumes that one directly: a request's chain of calls
// runs and suspends as a whole, with no scheduler in between. A frame that
// cannot be allocated does not end the process: the call yields an empty
// task, and awaiting it throws std::bad_alloc into the caller, which ends
// that caller's connection only.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace facility {

// Frames come from a small per-thread cache of freed ones: once a thread has
// served a request, serving the next allocates nothing. A request frees its
// frames in the reverse order of their making, so the next one finds each on
// top: that take and that give are inline, a few instructions each, and the
// rest is in task.cpp.
//
// The cache is plain, without a destructor, so that it needs no thread-local
// guard on each use. It keeps frames once it is armed, when its thread's end
// is seen to: that frees what it holds (buffer_pool.cpp).
struct frame_cache {
    static constexpr std::size_t largest_kept = 1024; // a request's frames are far smaller
    std::array<void*, 16> frames{};
    std::array<std::size_t, 16> sizes{};
    std::size_t count = 0;
    bool armed = false; // its end is seen to
};
inline thread_local frame_cache frames;

// A frame found below the top, or from the heap; nullptr when the heap fails.
void* frame_allocate(std::size_t size) noexcept;
// To the heap: the cache is not armed or full, or the frame too large.
void frame_free(void* frame, std::size_t size) noexcept;

struct frame_memory {
    static void* operator new(std::size_t size) noexcept
    {
        frame_cache& c = frames;
        if (c.count > 0 && c.sizes[c.count - 1] == size)
            return c.frames[--c.count];
        return frame_allocate(size);
    }
    static void operator delete(void* frame, std::size_t size) noexcept
    {
        frame_cache& c = frames;
        if (!c.armed || size > frame_cache::largest_kept || c.count == c.frames.size()) {
            frame_free(frame, size);
            return;
        }
        c.frames[c.count] = frame;
        c.sizes[c.count++] = size;
    }
};

// Where a finished task keeps its result until its caller takes it.
template <typename T> struct task_result {
    T value{};
    void return_value(T v) noexcept { value = std::move(v); }
    T take() noexcept { return std::move(value); }
};
template <> struct task_result<void> {
    void return_void() noexcept {}
    void take() noexcept {}
};

template <typename T> class [[nodiscard]] task {
  public:
    struct promise_type : frame_memory, task_result<T> {
        std::coroutine_handle<> awaiting;
        std::exception_ptr failure;

        task get_return_object() noexcept { return task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        static task get_return_object_on_allocation_failure() noexcept { return task(); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { failure = std::current_exception(); }

        // At its end a task resumes whoever awaited it: a symmetric transfer,
        // so a long chain of tasks uses no stack.
        struct resume_awaiting {
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) const noexcept
            {
                return self.promise().awaiting;
            }
            void await_resume() const noexcept {}
        };
        resume_awaiting final_suspend() noexcept { return {}; }
    };

    // No frame, as when the frame could not be allocated.
    task() noexcept = default;
    task(task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    task& operator=(task&& other) noexcept
    {
        std::swap(frame_, other.frame_);
        return *this;
    }
    ~task()
    {
        if (frame_)
            frame_.destroy();
    }

    // False with no frame: awaiting it throws std::bad_alloc.
    bool valid() const noexcept { return static_cast<bool>(frame_); }

    bool await_ready() const noexcept { return !frame_; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept
    {
        frame_.promise().awaiting = awaiting;
        return frame_;
    }
    T await_resume()
    {
        if (!frame_)
            throw std::bad_alloc();
        if (frame_.promise().failure)
            std::rethrow_exception(frame_.promise().failure);
        return frame_.promise().take();
    }

  private:
    explicit task(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}
    std::coroutine_handle<promise_type> frame_;
};

// A coroutine that nobody awaits: started with start(), it frees its own
// frame when it ends. Whatever it might throw it must catch itself.
class [[nodiscard]] detached {
  public:
    struct promise_type : frame_memory {
        detached get_return_object() noexcept
        {
            return detached(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        static detached get_return_object_on_allocation_failure() noexcept { return detached(); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };

    explicit detached(std::coroutine_handle<promise_type> frame = {}) noexcept : frame_(frame) {}
    detached(detached&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    detached& operator=(detached&&) = delete;
    ~detached()
    {
        if (frame_)
            frame_.destroy(); // never started
    }

    // Empty when the frame could not be allocated.
    bool valid() const noexcept { return static_cast<bool>(frame_); }
    // Runs it until it first suspends; from then on it owns itself.
    void start() noexcept { std::exchange(frame_, {}).resume(); }

  private:
    std::coroutine_handle<promise_type> frame_;
};

} // namespace facility
