#include "facility/memory_reserve.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace facility::reserve {

namespace {

// Enough for every connection's pending operation and a few buffers at once;
// it is address space until the day it is needed.
constexpr std::size_t reserve_bytes = std::size_t{1} << 20;
// Blocks are powers of two from 32 bytes to 64 KiB, each with a header that
// names its size and keeps the payload aligned as malloc's would be.
constexpr std::size_t header_bytes = 16;
constexpr std::size_t smallest_shift = 5;
constexpr std::size_t class_count = 12;

struct free_block {
    free_block* next;
};

struct header {
    std::size_t size_class;
};
static_assert(sizeof(header) <= header_bytes);

alignas(header_bytes) unsigned char area[reserve_bytes];
std::mutex lock;
std::size_t carved = 0; // area[0, carved) has been cut into blocks
std::array<free_block*, class_count> free_lists{};
std::atomic<std::size_t> handed_out{0};
thread_local bool reserve_refused = false;

constexpr std::size_t block_size(std::size_t size_class)
{
    return std::size_t{1} << (smallest_shift + size_class);
}

} // namespace

std::size_t in_use() noexcept
{
    return handed_out.load(std::memory_order_relaxed);
}

bool owns(const void* p) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(area);
    return at >= begin && at < begin + reserve_bytes;
}

void* take(std::size_t n) noexcept
{
    std::size_t size_class = 0;
    while (size_class < class_count && block_size(size_class) - header_bytes < n)
        ++size_class;
    if (size_class == class_count)
        return nullptr;

    unsigned char* block = nullptr;
    {
        const std::lock_guard guard(lock);
        if (free_block* f = free_lists[size_class]) {
            free_lists[size_class] = f->next;
            block = reinterpret_cast<unsigned char*>(f);
        } else if (reserve_bytes - carved >= block_size(size_class)) {
            block = area + carved;
            carved += block_size(size_class);
        } else {
            // All carved: a free larger block serves, whole, rather than none.
            for (std::size_t larger = size_class + 1; larger < class_count && block == nullptr; ++larger) {
                if (free_block* spare = free_lists[larger]) {
                    free_lists[larger] = spare->next;
                    block = reinterpret_cast<unsigned char*>(spare);
                    size_class = larger;
                }
            }
            if (block == nullptr)
                return nullptr;
        }
    }
    handed_out.fetch_add(block_size(size_class), std::memory_order_relaxed);
    reinterpret_cast<header*>(block)->size_class = size_class;
    return block + header_bytes;
}

void give_back(void* p) noexcept
{
    unsigned char* block = static_cast<unsigned char*>(p) - header_bytes;
    const std::size_t size_class = reinterpret_cast<header*>(block)->size_class;
    handed_out.fetch_sub(block_size(size_class), std::memory_order_relaxed);
    const std::lock_guard guard(lock);
    auto* f = reinterpret_cast<free_block*>(block);
    f->next = free_lists[size_class];
    free_lists[size_class] = f;
}

no_reserve::no_reserve() noexcept : previous_(reserve_refused)
{
    reserve_refused = true;
}

no_reserve::~no_reserve()
{
    reserve_refused = previous_;
}

bool refused_here() noexcept
{
    return reserve_refused;
}

} // namespace facility::reserve

#if MODBUS_MEMORY_RESERVE
// The global allocation functions: the heap first, then the reserve. The
// sanitizers bring allocation functions of their own, so builds with them
// keep those.
void* operator new(std::size_t n)
{
    if (n == 0)
        n = 1;
    for (;;) {
        if (void* p = std::malloc(n))
            return p;
        if (!facility::reserve::refused_here()) {
            if (void* p = facility::reserve::take(n))
                return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept
{
    if (facility::reserve::owns(p))
        facility::reserve::give_back(p);
    else
        std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
#endif
