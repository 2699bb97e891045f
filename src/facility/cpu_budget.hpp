// The CPU time the process's cgroup allows it, read once at start.
#pragma once

#include <uv.h>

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

namespace facility {

// Whether libuv keeps an io_uring instance for each loop, to batch its epoll
// changes through: from 1.45 on (Debian 13's 1.50), where the kernel gives
// one, but never on 32-bit ARM.
#if UV_VERSION_HEX >= 0x012D00 && !(defined(__arm__) && __SIZEOF_POINTER__ == 4)
inline constexpr bool loop_keeps_io_uring = true;
#else
inline constexpr bool loop_keeps_io_uring = false;
#endif

// What one event loop costs in descriptors at most: its epoll instance, the
// pipe its signal watching keeps, the eventfd of its wake-ups, and the
// io_uring instance where libuv keeps one.
inline constexpr unsigned descriptors_per_loop = loop_keeps_io_uring ? 5 : 4;

// How many event loops to run: one per CPU the process may use (`cpus`, from
// its affinity mask), no more than its CPU quota (`quota`, 0 for none), and
// no more than take a quarter of its open-file limit (`open_files`): the
// rest is left for connections. Always at least one.
unsigned loops_for(unsigned cpus, unsigned quota, unsigned long long open_files) noexcept;

} // namespace facility
