#include "facility/libuv_memory.hpp"

#include <uv.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace facility::libuv_memory {

namespace {

// Enough for the descriptor table of libuv's loops to double up to 65,536
// descriptors, with room to spare. It is kept in blocks small enough to come
// from the heap's free space, so that memory that connections gave back can
// take the reserve's place again; one large block would need fresh address
// space, which a process at its limit may never get back.
constexpr std::size_t block_size = std::size_t{64} << 10;
constexpr std::size_t block_count = 16;

std::array<std::atomic<void*>, block_count> reserve{};

// When the heap fails, reserve blocks go back to it, one at a time, until the
// call succeeds.
template <typename Call> void* with_reserve(Call call) noexcept
{
    void* p = call();
    for (std::size_t i = 0; p == nullptr && i < block_count; ++i) {
        if (void* spare = reserve[i].exchange(nullptr)) {
            std::free(spare);
            p = call();
        }
    }
    return p;
}

void* take(std::size_t size) noexcept
{
    return with_reserve([=] { return std::malloc(size); });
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

void* take_zeroed(std::size_t count, std::size_t size) noexcept
{
    return with_reserve([=] { return std::calloc(count, size); });
}

void give_back(void* p) noexcept
{
    std::free(p);
}

} // namespace

void install() noexcept
{
    uv_replace_allocator(take, resize, take_zeroed, give_back);
    ready();
}

bool ready() noexcept
{
    bool whole = true;
    for (auto& block : reserve) {
        if (block.load(std::memory_order_relaxed) != nullptr)
            continue;
        void* fresh = std::malloc(block_size);
        if (fresh == nullptr) {
            whole = false;
            continue;
        }
        void* expected = nullptr;
        if (!block.compare_exchange_strong(expected, fresh))
            std::free(fresh); // another thread refilled it first
    }
    return whole;
}

} // namespace facility::libuv_memory
