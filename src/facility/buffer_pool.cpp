#include "facility/buffer_pool.hpp"

#include "facility/thread_caches.hpp"

#include <new>

namespace facility {

std::uint8_t* buffer_pool::fresh() noexcept
{
    keep_until_thread_end();
    return new (std::nothrow) std::uint8_t[buffer_size];
}

} // namespace facility
