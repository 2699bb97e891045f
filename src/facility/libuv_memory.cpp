#include "facility/libuv_memory.hpp"

#include <uv.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace facility::libuv_memory {

namespace {

// Enough for the descriptor tables of libuv's loops to double up to 65,536
// descriptors, with room to spare, in blocks small enough to come from the
// heap's free space: memory that connections gave back can then take the
// reserve's place again, where one large block would need fresh address
// space, which a process at its limit may never get back.
constexpr std::size_t block_size = std::size_t{64} << 10;
std::array<std::atomic<void*>, 16> reserve{};

// When the heap fails, reserve blocks go back to it, one at a time, until the
// call succeeds.
template <typename Call> void* with_reserve(Call call) noexcept
{
    void* p = call();
    for (std::size_t i = 0; p == nullptr && i < reserve.size(); ++i) {
        if (void* spare = reserve[i].exchange(nullptr)) {
            std::free(spare);
            p = call();
        }
    }
    return p;
}

// A realloc that fails leaves the block as it was, so it may be tried again;
// GCC 14 takes the second try for a use after the first.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
void* resize(void* p, std::size_t size) noexcept
{
    return with_reserve([=] { return std::realloc(p, size); });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

void install() noexcept
{
    uv_replace_allocator(
        [](std::size_t size) { return with_reserve([=] { return std::malloc(size); }); }, resize,
        [](std::size_t n, std::size_t size) { return with_reserve([=] { return std::calloc(n, size); }); },
        [](void* p) { std::free(p); });
    ready();
}

bool ready() noexcept
{
    bool whole = true;
    for (auto& block : reserve) {
        if (block.load(std::memory_order_relaxed) != nullptr)
            continue;
        void* fresh = std::malloc(block_size);
        void* expected = nullptr;
        if (fresh == nullptr)
            whole = false;
        else if (!block.compare_exchange_strong(expected, fresh))
            std::free(fresh); // another thread refilled it first
    }
    return whole;
}

} // namespace facility::libuv_memory
