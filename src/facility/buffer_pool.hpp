// The per-thread pool of empty buffers that the reader and the writer share.
// It is inline, here, so that taking and handing back a buffer costs no call
// on the request path, from either side.
#pragma once

#include "facility/facility.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace facility {

// Buffers that hold nothing wait here, per thread, for the next connection
// that reads or writes: a connection waiting for its next request holds
// none. A request that arrives whole is answered before the loop reads the
// next socket, so two buffers usually serve them all, and they stay in the
// cache; a few more are kept for requests that wait for their rest.
//
// The pool holds plain pointers, so that it needs no destructor: a
// thread_local that has one is reached through a guard on every use. The
// buffers it keeps are freed when its thread ends, by what made the first
// (buffer_pool.cpp), with the frames of task.hpp's cache.
struct buffer_pool {
    std::array<std::uint8_t*, 128> free{};
    std::size_t count = 0;

    // nullptr when the pool is empty and the heap fails.
    std::unique_ptr<std::uint8_t[]> take() noexcept
    {
        return std::unique_ptr<std::uint8_t[]>(count > 0 ? free[--count] : fresh());
    }
    void give(std::unique_ptr<std::uint8_t[]> block) noexcept
    {
        if (count < free.size())
            free[count++] = block.release();
    }

    // From the heap; the first on a thread also sees to the pool's end. A
    // plain pointer, returned in a register: a unique_ptr would be returned
    // through the stack, and every caller would pay for guarding it.
    static std::uint8_t* fresh() noexcept;
};

inline thread_local buffer_pool pool;

} // namespace facility
