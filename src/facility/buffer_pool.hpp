// The per-thread pool of empty buffers that the reader and the writer share.
// It is inline, here, so that taking and handing back a buffer costs no call
// on the request path, from either side.
#pragma once

#include "facility/facility.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace facility {

// Buffers that hold nothing wait here, per thread, for the next connection
// that reads or writes: a connection waiting for its next request holds
// none. A request that arrives whole is answered before the loop reads the
// next socket, so two buffers usually serve them all, and they stay in the
// cache; a few more are kept for requests that wait for their rest.
struct buffer_pool {
    std::array<std::unique_ptr<std::uint8_t[]>, 128> free;
    std::size_t count = 0;

    // nullptr when the pool is empty and the heap fails.
    std::unique_ptr<std::uint8_t[]> take() noexcept
    {
        return count > 0 ? std::move(free[--count])
                         : std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[buffer_size]);
    }
    void give(std::unique_ptr<std::uint8_t[]> block) noexcept
    {
        if (count < free.size())
            free[count++] = std::move(block);
    }
};

inline thread_local buffer_pool pool;

} // namespace facility
