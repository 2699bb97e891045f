// The end of a thread's caches. The request path's two caches, task.hpp's
// frames and buffer_pool.hpp's pool, are plain thread_locals, since one with
// a destructor is reached through a guard on every use. What they hold when
// their thread ends is freed by one thread_local here that has one, reached
// only from the slow paths that first fill them.
#pragma once

namespace facility {

// On the calling thread: sees to it that what its caches hold is freed when
// the thread ends, and says true; or false once that has been done, when a
// frame or buffer freed later must go to the heap.
bool keep_until_thread_end() noexcept;

} // namespace facility
