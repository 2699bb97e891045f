#include "facility/buffer_pool.hpp"

#include "facility/task.hpp"

#include <cstdlib>
#include <new>

namespace facility {

namespace {

// A thread's end frees what its two caches hold, the pool and the frame
// cache (task.hpp). Neither has a destructor, which every use would pay a
// guard for: this thread_local has one, and only the pool's first buffer
// from the heap reaches it. Until then the thread's frames go to the heap.
//
// Set once the caches have been freed: another thread_local's end may free a
// frame or ask for a buffer after that. Plain, so that it outlives the
// sweeper.
thread_local bool swept = false;

struct sweeper {
    sweeper() = default;
    sweeper(const sweeper&) = delete;
    sweeper& operator=(const sweeper&) = delete;
    ~sweeper()
    {
        swept = true;
        frames.armed = false; // a frame freed from now on goes to the heap
        while (frames.count > 0)
            std::free(frames.frames[--frames.count]);
        while (pool.count > 0)
            delete[] pool.free[--pool.count];
    }
    // Its first use on a thread registers its destructor.
    void arm() noexcept { frames.armed = true; }
};
thread_local sweeper sweep;

} // namespace

std::uint8_t* buffer_pool::fresh() noexcept
{
    if (!swept)
        sweep.arm();
    return new (std::nothrow) std::uint8_t[buffer_size];
}

} // namespace facility
