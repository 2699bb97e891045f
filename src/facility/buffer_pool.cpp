#include "facility/buffer_pool.hpp"

#include <new>

namespace facility {

namespace {

// Frees what the thread's pool holds when the thread ends.
struct pool_sweeper {
    bool armed = false;
    pool_sweeper(const pool_sweeper&) = delete;
    pool_sweeper& operator=(const pool_sweeper&) = delete;
    pool_sweeper() = default;
    ~pool_sweeper()
    {
        while (pool.count > 0)
            delete[] pool.free[--pool.count];
    }
};
thread_local pool_sweeper sweeper;

} // namespace

std::uint8_t* buffer_pool::fresh() noexcept
{
    sweeper.armed = true; // its first use registers its destructor
    return new (std::nothrow) std::uint8_t[buffer_size];
}

} // namespace facility
