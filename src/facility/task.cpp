#include "facility/task.hpp"

#include <cstdlib>

namespace facility {

namespace {

// Set once the thread's cache has been swept: a frame freed after that, by
// another thread-local's end, goes to the heap.
thread_local bool swept = false;

// Frees what the thread's frame cache holds when the thread ends.
struct frame_sweeper {
    frame_sweeper() = default;
    frame_sweeper(const frame_sweeper&) = delete;
    frame_sweeper& operator=(const frame_sweeper&) = delete;
    ~frame_sweeper()
    {
        frames.armed = false;
        swept = true;
        while (frames.count > 0)
            std::free(frames.frames[--frames.count]);
    }
    void arm() noexcept { frames.armed = true; } // its first use registers its destructor
};
thread_local frame_sweeper sweeper;

} // namespace

void* frame_allocate(std::size_t size) noexcept
{
    frame_cache& c = frames;
    for (std::size_t i = c.count; i-- > 0;) {
        if (c.sizes[i] == size) {
            void* frame = c.frames[i];
            --c.count; // the top one takes its place
            c.frames[i] = c.frames[c.count];
            c.sizes[i] = c.sizes[c.count];
            return frame;
        }
    }
    return std::malloc(size);
}

void frame_free(void* frame, std::size_t size) noexcept
{
    frame_cache& c = frames;
    if (!c.armed && !swept && size <= frame_cache::largest_kept) {
        sweeper.arm(); // the first frame the thread keeps
        c.frames[c.count] = frame;
        c.sizes[c.count++] = size;
        return;
    }
    std::free(frame);
}

} // namespace facility
