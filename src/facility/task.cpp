/*
 * Reuses a cached coroutine frame of exactly the size asked for, else turns to the heap.
 */
#include "facility/task.hpp"

#include <cstdlib>

namespace facility {

void* frame_allocate(std::size_t size) noexcept
{
    frame_cache& c = frames;
    for (std::size_t i = c.count; i-- > 0;) {
        if (c.sizes[i] == size) {
            void* frame = c.frames[i];
            --c.count; // the top one takes its place
            // When i was the top, the slot is merely copied onto itself.
            c.frames[i] = c.frames[c.count];
            c.sizes[i] = c.sizes[c.count];
            return frame;
        }
    }
    return std::malloc(size);
}

void frame_free(void* frame, std::size_t) noexcept
{
    // Even a reused frame first came from malloc.
    std::free(frame);
}

} // namespace facility
