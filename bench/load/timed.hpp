// The measured run that steady load and churn share: worker threads that
// warm up and then count for a fixed time, the CPU both sides spend while
// they count, and the report of the rate and latency with its RESULT line.
#pragma once

#include "core.hpp"

#include <functional>

namespace load {

// One worker thread's whole run: the thread's index, the times it measures
// between and where it counts.
using timed_thread = std::function<void(unsigned, const timeline&, thread_result&)>;

// Runs o.threads threads of body and reports them. rss_idle is the server's
// resident memory in KiB before the run's connections opened, to report its
// peak over that per connection; -1 leaves it out. The exit status: 0 when
// requests completed without an error.
int run_timed(const options& o, const timed_thread& body, long rss_idle);

} // namespace load
