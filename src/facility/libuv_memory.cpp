#include "facility/libuv_memory.hpp"

#include <uv.h>

#include <atomic>
#include <cstdlib>

namespace facility::libuv_memory {

namespace {

// Enough for the descriptor table of libuv's loops to double up to 131,072
// descriptors, with room to spare.
constexpr std::size_t reserve_size = std::size_t{1} << 20;

std::atomic<void*> reserve{nullptr};

// When the heap fails, the reserve goes back to it and the call is tried once
// more.
template <typename Call> void* with_reserve(Call call) noexcept
{
    if (void* p = call())
        return p;
    void* spare = reserve.exchange(nullptr);
    if (spare == nullptr)
        return nullptr;
    std::free(spare);
    return call();
}

void* take(std::size_t size) noexcept
{
    return with_reserve([=] { return std::malloc(size); });
}

void* resize(void* p, std::size_t size) noexcept
{
    return with_reserve([=] { return std::realloc(p, size); });
}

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
    if (reserve.load(std::memory_order_relaxed) != nullptr)
        return true;
    void* fresh = std::malloc(reserve_size);
    if (fresh == nullptr)
        return false;
    void* expected = nullptr;
    if (!reserve.compare_exchange_strong(expected, fresh))
        std::free(fresh); // another thread took it back first
    return true;
}

} // namespace facility::libuv_memory
