#include "facility/task.hpp"

#include <array>
#include <cstdlib>

namespace facility {

namespace {

// A request's chain of calls needs a handful of frames at once; larger ones
// are not worth keeping. Freed frames are kept as a stack: a request frees
// its frames in the reverse order of their making, so the next request finds
// each one on top.
constexpr std::size_t largest_kept = 1024;

struct frame_cache {
    std::array<void*, 16> frames{};
    std::array<std::size_t, 16> sizes{};
    std::size_t count = 0;
    ~frame_cache()
    {
        for (std::size_t i = 0; i < count; ++i)
            std::free(frames[i]);
    }
};
thread_local frame_cache cache;

} // namespace

void* frame_allocate(std::size_t size) noexcept
{
    frame_cache& c = cache; // one look-up of the thread's cache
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
    frame_cache& c = cache;
    if (size > largest_kept || c.count == c.frames.size()) {
        std::free(frame);
        return;
    }
    c.frames[c.count] = frame;
    c.sizes[c.count++] = size;
}

} // namespace facility
