// libuv's own memory, with a reserve behind it.
//
// libuv ends the process when some of its allocations fail: its table of
// watched descriptors, grown as descriptor numbers climb, is one. So libuv
// allocates through these functions, which, when the heap fails, give the
// reserve back to the heap and try again. While the reserve is spent, new
// connections are refused, and the reserve is taken back as soon as the heap
// has it again.
#pragma once

namespace facility::libuv_memory {

// Before any other use of libuv in the process.
void install() noexcept;

// Whether the reserve is in place, taking it back first if it was spent.
bool ready() noexcept;

} // namespace facility::libuv_memory
