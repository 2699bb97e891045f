// The stop's bound, which holds whatever the clients and standard output do.
#pragma once

namespace facility {

// From now on the process has stop_bound to end: past it, it ends at once
// with exit_status, whatever still holds it. Safe in a signal handler; the
// first call counts.
void bound_the_stop(int exit_status) noexcept;

} // namespace facility
