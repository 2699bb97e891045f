#include "facility/task.hpp"

#include <array>
#include <cstdlib>

namespace facility {

namespace {

// A request's chain of calls needs a handful of frames at once; larger ones
// are not worth keeping.
constexpr std::size_t largest_kept = 1024;

struct frame_cache {
    std::array<void*, 16> frames{};
    std::array<std::size_t, 16> sizes{};
    ~frame_cache()
    {
        for (void* f : frames)
            std::free(f);
    }
};
thread_local frame_cache cache;

} // namespace

void* frame_allocate(std::size_t size) noexcept
{
    for (std::size_t i = 0; i < cache.frames.size(); ++i)
        if (cache.frames[i] != nullptr && cache.sizes[i] == size)
            return std::exchange(cache.frames[i], nullptr);
    return std::malloc(size);
}

void frame_free(void* frame, std::size_t size) noexcept
{
    for (std::size_t i = 0; i < cache.frames.size() && size <= largest_kept; ++i) {
        if (cache.frames[i] == nullptr) {
            cache.frames[i] = frame;
            cache.sizes[i] = size;
            return;
        }
    }
    std::free(frame);
}

} // namespace facility
