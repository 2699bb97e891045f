// The CPU time the process's cgroup allows it, read once at start.
#pragma once

namespace facility {

// The cgroup's CPU quota over its period, rounded up: the number of CPUs'
// worth of time the process may use in each period. 0 when its cgroup sets no
// quota, and when anything that would say so cannot be found or read: a
// missing quota must never keep the server from starting.
//
// The cgroup is the process's own, of the CPU controller (a cgroup v1
// hierarchy holding "cpu" wins over the unified v2 one, which in a hybrid
// setup is present too, without the controller), found through
// /proc/self/cgroup and located through /proc/self/mountinfo. Every path read
// starts with `root`: "" for the running system, a folder of fixtures in
// tests.
unsigned cgroup_cpu_quota(const char* root) noexcept;

} // namespace facility
