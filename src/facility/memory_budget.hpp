// The memory the process may use, read once at start, and how many
// connections it holds: beyond them new connections are closed, so that the
// kernel never has to end the process, and every connection with it, for
// want of memory (docs/behaviour.md).
#pragma once

#include <cstdint>
#include <string>

namespace facility {

// What one open connection costs in charged memory, kernel socket memory
// included (2.5 to 2.8 KiB measured on Linux 6 and later, rounded up).
inline constexpr std::uint64_t connection_cost = std::uint64_t{3} * 1024;
// What the process needs besides its connections: the process itself, and
// each event loop with its thread and its pool of buffers.
inline constexpr std::uint64_t process_cost = std::uint64_t{1024} * 1024;
inline constexpr std::uint64_t loop_cost = std::uint64_t{256} * 1024;
// The share of the room left by the rest that connections may fill: what is
// left over holds replies buffered for clients that do not read, and the
// input of requests still arriving.
inline constexpr std::uint64_t budget_percent = 90;

// Sizes for "none" in what follows.
inline constexpr std::uint64_t unlimited = UINT64_MAX;

// The tightest limit on the process's memory and where it comes from.
struct memory_limit {
    enum source_kind { none, cgroup, address_space, data };
    source_kind source = none;
    std::uint64_t bytes = unlimited;
    // What the limit already holds that is not connections: for a cgroup,
    // process_cost and loop_cost per loop; for an rlimit, what the process
    // had mapped when it was read.
    std::uint64_t besides = 0;
    // A cgroup's: the file of what it has charged (memory.current, v1's
    // memory.usage_in_bytes), and its memory.stat, of the cgroup whose limit
    // binds.
    std::string charged;
    std::string stat;
    bool v1 = false;
};

// RLIMIT_AS and RLIMIT_DATA, unlimited for none.
struct process_limits {
    std::uint64_t address_space = unlimited;
    std::uint64_t data = unlimited;
};

// The limit that holds the fewest connections of: the memory cgroup (v2's
// memory.max and memory.high of the process's cgroup and of each ancestor
// it can see; v1's memory.limit_in_bytes of the same, and memory.stat's
// hierarchical_memory_limit for those it cannot), and the rlimits, set
// against /proc/self/status's VmSize and VmData. Every path read starts with
// `root`: "" for the running system, a folder of fixtures in tests. Nothing
// found is no limit: a limit that cannot be read never keeps the server from
// starting.
memory_limit tightest_memory_limit(const char* root, process_limits rlimits, unsigned loops) noexcept;

// How many connections a limit holds: budget_percent of what it leaves
// beside the rest, in connection_cost each. unlimited for no limit.
std::uint64_t connections_for(std::uint64_t limit, std::uint64_t besides) noexcept;

// The process's budget: read at start, after the event loops are made, and
// checked per accept. The count is the process's, whatever loop or thread a
// connection is on.
void read_connection_budget(unsigned loops) noexcept;
// On the accepting thread, for a connection just accepted: false when it is
// beyond the budget, and is to be closed at once. A connection admitted
// under a cgroup's limit has its socket buffers bounded.
bool admit_connection(int fd) noexcept;
// When a connection is made, and when it is freed.
void connection_opened() noexcept;
void connection_freed() noexcept;

} // namespace facility
