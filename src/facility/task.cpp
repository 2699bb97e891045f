#include "facility/task.hpp"

#include <array>
#include <cstdlib>

namespace facility {

namespace {

// A request's chain of calls needs a handful of frames at once; frames larger
// than the largest of them are not worth keeping.
constexpr std::size_t kept_frames = 16;
constexpr std::size_t largest_kept = 1024;
constexpr std::size_t granule = 64;

std::size_t rounded(std::size_t size) noexcept
{
    return (size + granule - 1) / granule * granule;
}

struct frame_cache {
    std::array<void*, kept_frames> frames{};
    std::array<std::size_t, kept_frames> sizes{};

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
    size = rounded(size);
    for (std::size_t i = 0; i < kept_frames; ++i) {
        if (cache.frames[i] != nullptr && cache.sizes[i] == size)
            return std::exchange(cache.frames[i], nullptr);
    }
    return std::malloc(size);
}

void frame_free(void* frame, std::size_t size) noexcept
{
    size = rounded(size);
    if (size <= largest_kept) {
        for (std::size_t i = 0; i < kept_frames; ++i) {
            if (cache.frames[i] == nullptr) {
                cache.frames[i] = frame;
                cache.sizes[i] = size;
                return;
            }
        }
    }
    std::free(frame);
}

} // namespace facility
