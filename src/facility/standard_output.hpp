// Standard output's lines, written by a thread of their own: a standard
// output that drains slowly, or not at all, holds up no loop for a burst of
// lines. They wait in a bounded queue; only while it is full does a loop wait
// for standard output. The stop gives them until its bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace facility::standard_output {

// What the queue holds, in bytes: some 700 connection lines.
inline constexpr std::size_t queue_size = std::size_t{64} * 1024;

// Starts the thread that writes the lines; until then, and if it cannot be
// started (which costs a line on standard error), each line is written by
// its caller.
void start() noexcept;
// Every line queued so far has been written, or given up on for a standard
// output that fails for good, before deadline: true; false when standard
// output still holds some.
bool written_by(std::chrono::steady_clock::time_point deadline) noexcept;

} // namespace facility::standard_output
