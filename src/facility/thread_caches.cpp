#include "facility/thread_caches.hpp"

#include "facility/buffer_pool.hpp"
#include "facility/task.hpp"

#include <cstdlib>

namespace facility {

namespace {

// Set once the caches have been freed: another thread_local's end may free a
// frame after that. Plain, so that it outlives the sweeper.
thread_local bool swept = false;

struct sweeper {
    sweeper() = default;
    sweeper(const sweeper&) = delete;
    sweeper& operator=(const sweeper&) = delete;
    ~sweeper()
    {
        swept = true;
        frames.armed = false; // a frame freed from now on reaches frame_free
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

bool keep_until_thread_end() noexcept
{
    if (swept)
        return false;
    sweep.arm();
    return true;
}

} // namespace facility
