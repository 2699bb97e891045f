// The memory the process may use, read from trees laid out as /proc and /sys
// show them under cgroup v1 and v2, with the rlimits beside; and how many
// connections a limit holds.
#include "facility/memory_budget.hpp"
#include "support/file_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using facility::memory_limit;
using facility::unlimited;
// Bytes in a MiB, 64 bits wide like the limits compared with it. The trees spell their limits out
// in decimal bytes, so 25165824 in a file is 24 * mib in the expected column.
constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;

// Debian 12 with the memory controller on v1 (as this project's CI machine
// has it), and a cgroup v2 system alone, as a Kubernetes node's.
const std::string v1_mounts = "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                              "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                              "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The optional field shared:4 stands before the lone dash here, while the v1 lines have none, so
// the filesystem type has to be found from the dash and not by a fixed column.
const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
                             "rw,nsdelegate,memory_recursiveprot\n";
// No leading slash, because file names in a case are relative to the tree's root; the expected
// charge file puts the slash in front itself.
const std::string pod = "sys/fs/cgroup/kubepods.slice/kubepods-pod1.slice";
// What v1 shows when no limit is set: 2^63 - 4096, the largest signed 64-bit value rounded down to
// a 4 KiB page. It is a valid number, yet it has to count as no limit.
const std::string v1_none = "9223372036854771712\n";
const std::string v1_stat_none = "cache 0\nrss 0\nhierarchical_memory_limit 9223372036854771712\n";
// Sizes as the kernel writes them into /proc/self/status, in kB.
const std::string status = "Name:\tmodbus-server\nVmSize:\t  102400 kB\nVmData:\t   51200 kB\n";

// One machine's layout and the answer expected from it. Rows are filled by position, so the order
// of the fields matters.
struct limit_case {
    const char* name;
    // Text of the process's cgroup membership, one id:controllers:path per line; null in the rows
    // that have no cgroup.
    const char* cgroup;
    std::string mountinfo;
    wire::files files;
    // Address space first, then data. An empty {} stands for no rlimit at all, as the last row
    // shows by expecting none.
    facility::process_limits rlimits;
    memory_limit::source_kind source;
    std::uint64_t bytes;
    // Bytes of the limit that are not available to connections: a fixed estimate under a cgroup,
    // what /proc/self/status reports as mapped under an rlimit, 0 when there is no limit.
    std::uint64_t besides;
    // The usage file of the cgroup whose limit won, which may be an ancestor of the process's own;
    // empty for rlimits and for no limit.
    std::string charged; // below the tree's root
};

TEST(MemoryBudget, TightestLimitOfEachSource)
{
    // The 4 has to match the loop count passed to tightest_memory_limit below; change both
    // together.
    const std::uint64_t cgroup_besides = facility::process_cost + 4 * facility::loop_cost;
    // In the pod row the container says max, the pod 67108864 and the slice above it 1073741824,
    // so the pod's 64 MiB wins and its memory.current is the charge. In the row with both kinds,
    // RLIMIT_AS leaves 512 - 100 = 412 MiB, more than the cgroup's whole 32 MiB, so the cgroup
    // wins.
    const limit_case cases[] = {
        {"v1: the cgroup's own limit",
         "9:pids:/\n4:memory:/svc\n0::/\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/svc/memory.limit_in_bytes", "25165824\n"},
          {"sys/fs/cgroup/memory/svc/memory.stat", "cache 0\nhierarchical_memory_limit 25165824\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_none}},
         {},
         memory_limit::cgroup,
         24 * mib,
         cgroup_besides,
         "/sys/fs/cgroup/memory/svc/memory.usage_in_bytes"},
        {"v1: an ancestor's limit, the one whose charge counts",
         "4:memory:/a/b\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", v1_none},
          {"sys/fs/cgroup/memory/a/b/memory.stat", "hierarchical_memory_limit 33554432\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "33554432\n"}},
         {},
         memory_limit::cgroup,
         32 * mib,
         cgroup_besides,
         "/sys/fs/cgroup/memory/a/memory.usage_in_bytes"},
        {"v1: the hierarchy's limit, from ancestors a container cannot see",
         "4:memory:/docker/abc\n",
         "40 36 0:36 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_none},
          {"sys/fs/cgroup/memory/memory.stat", "cache 0\nhierarchical_memory_limit 67108864\n"}},
         {},
         memory_limit::cgroup,
         64 * mib,
         cgroup_besides,
         "/sys/fs/cgroup/memory/memory.usage_in_bytes"},
        {"v1: no limit anywhere",
         "4:memory:/svc\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/svc/memory.limit_in_bytes", v1_none},
          {"sys/fs/cgroup/memory/svc/memory.stat", v1_stat_none}},
         {},
         memory_limit::none,
         unlimited,
         0,
         ""},
        {"v2: the pod's limit, on an ancestor of the container's cgroup",
         "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-abc.scope\n",
         v2_mount,
         {{pod + "/cri-containerd-abc.scope/memory.max", "max\n"},
          {pod + "/cri-containerd-abc.scope/memory.high", "max\n"},
          {pod + "/memory.max", "67108864\n"},
          {"sys/fs/cgroup/kubepods.slice/memory.max", "1073741824\n"}},
         {},
         memory_limit::cgroup,
         64 * mib,
         cgroup_besides,
         "/" + pod + "/memory.current"},
        {"v2: memory.high below memory.max",
         "0::/system.slice/modbus-server.service\n",
         v2_mount,
         {{"sys/fs/cgroup/system.slice/modbus-server.service/memory.max", "67108864\n"},
          {"sys/fs/cgroup/system.slice/modbus-server.service/memory.high", "50331648\n"}},
         {},
         memory_limit::cgroup,
         48 * mib,
         cgroup_besides,
         "/sys/fs/cgroup/system.slice/modbus-server.service/memory.current"},
        {"v2: max everywhere, and values that are not numbers",
         "0::/svc\n",
         v2_mount,
         {{"sys/fs/cgroup/svc/memory.max", "max\n"}, {"sys/fs/cgroup/svc/memory.high", "lots\n"}},
         {},
         memory_limit::none,
         unlimited,
         0,
         ""},
        {"RLIMIT_AS, set against what is mapped",
         nullptr,
         "",
         {{"proc/self/status", status}},
         {512 * mib, unlimited},
         memory_limit::address_space,
         512 * mib,
         100 * mib,
         ""},
        {"RLIMIT_DATA, set against the data mapped",
         nullptr,
         "",
         {{"proc/self/status", status}},
         {unlimited, 60 * mib},
         memory_limit::data,
         60 * mib,
         50 * mib,
         ""},
        {"a cgroup and an rlimit: the one that holds fewer connections",
         "0::/svc\n",
         v2_mount,
         {{"sys/fs/cgroup/svc/memory.max", "33554432\n"}, {"proc/self/status", status}},
         {512 * mib, unlimited},
         memory_limit::cgroup,
         32 * mib,
         cgroup_besides,
         "/sys/fs/cgroup/svc/memory.current"},
        {"none: no cgroup, no rlimit", nullptr, "", {}, {}, memory_limit::none, unlimited, 0, ""},
    };
    for (const auto& c : cases) {
        // A new tree for each case, so that files written for one row cannot supply a limit to the
        // next.
        const wire::file_tree t;
        t.write_cgroup(c.cgroup, c.mountinfo, c.files);
        const memory_limit limit = facility::tightest_memory_limit(t.root().c_str(), c.rlimits, 4);
        EXPECT_EQ(limit.source, c.source) << c.name;
        EXPECT_EQ(limit.bytes, c.bytes) << c.name;
        EXPECT_EQ(limit.besides, c.besides) << c.name;
        // The root differs from tree to tree, so it is joined on here; an empty expectation stays
        // empty and does not turn into the bare root.
        EXPECT_EQ(limit.charged, c.charged.empty() ? "" : t.root() + c.charged) << c.name;
    }
}

TEST(MemoryBudget, ConnectionsForALimit)
{
    struct count_case {
        std::uint64_t limit, besides, expected;
    };
    // Two loop counts against the same limits show that each loop's cost comes off before
    // connections are counted: at 24 MiB, thirteen loops fewer make room for 998 more.
    const std::uint64_t fifteen_loops = facility::process_cost + 15 * facility::loop_cost;
    const std::uint64_t two_loops = facility::process_cost + 2 * facility::loop_cost;
    // Going from 24 to 64 MiB adds 40 MiB, of which 90 % at 3 KiB each is 12288 connections,
    // exactly 18201 - 5913. The 4 MiB row has besides above the limit, where a plain unsigned
    // subtraction would wrap to a huge count instead of 0. Unlimited has to come back as
    // unlimited, not as a share of that value.
    const count_case cases[] = {
        // 90 % of what the process and its loops leave, 3 KiB a connection.
        {24 * mib, fifteen_loops, 5913},
        {24 * mib, two_loops, 6911},
        {64 * mib, fifteen_loops, 18201},
        {64 * mib, two_loops, 19200},
        {1024 * mib, fifteen_loops, 313113},
        // A limit the rest already fills holds none.
        {4 * mib, fifteen_loops, 0},
        {fifteen_loops, fifteen_loops, 0},
        {unlimited, fifteen_loops, unlimited},
    };
    for (const auto& c : cases)
        EXPECT_EQ(facility::connections_for(c.limit, c.besides), c.expected) << c.limit << " bytes, " << c.besides;
}

} // namespace
