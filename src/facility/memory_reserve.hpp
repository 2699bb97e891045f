// A memory reserve for the moments when the heap has nothing left.
//
// Much of the work of serving allocates where a failure cannot be reported:
// an asynchronous operation is started from a point where an exception would
// end the process. So operator new, when malloc fails, serves the request
// from a fixed reserve instead, and only throws when that is exhausted too.
// Setting up a new connection, which can simply be refused, does without the
// reserve (no_reserve), so the reserve stays for the connections the server
// already has.
#pragma once

#include <cstddef>

namespace facility::reserve {

// Bytes of the reserve that are handed out at present.
std::size_t in_use() noexcept;

// Takes n bytes from the reserve; nullptr when it has no block that large
// left. Releases what take gave.
void* take(std::size_t n) noexcept;
void give_back(void* p) noexcept;
bool owns(const void* p) noexcept;

// Whether the reserve is closed to this thread (a no_reserve lives).
bool refused_here() noexcept;

// While one lives, allocations on this thread that the heap cannot serve
// fail with std::bad_alloc instead of drawing on the reserve.
class no_reserve {
  public:
    no_reserve() noexcept;
    ~no_reserve();
    no_reserve(const no_reserve&) = delete;
    no_reserve& operator=(const no_reserve&) = delete;

  private:
    bool previous_;
};

} // namespace facility::reserve
