// The cgroup's CPU quota, read from trees laid out as /proc and /sys show
// them under cgroup v2, v1 and the hybrid of both.
#include "facility/cpu_budget.hpp"
#include "support/file_tree.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

// mountinfo lines as Debian 12 shows them: the unified hierarchy alone, and a
// hybrid one with cpu and cpuacct in v1 hierarchies of their own.
const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
                             "rw,nsdelegate,memory_recursiveprot\n";
// The cpuacct mount comes before the cpu one, so a reader that took "cpu" as a mere prefix of an
// option would stop at the wrong hierarchy.
const std::string hybrid_mounts = "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                                  "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
                                  "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                                  "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Same order as the mounts, cpuacct first. The last line, with no controller named, is the cgroup
// v2 entry, which must not win while a v1 cpu hierarchy is listed.
const char* const hybrid_cgroup = "2:cpuacct:/svc\n1:cpu:/svc\n0::/svc\n";

using wire::files;

// One made-up file system and the answer it must give. The texts are written to disk as they
// stand, so a case can leave out a newline or a whole field.
struct tree_case {
    const char* name;
    const char* cgroup; // /proc/self/cgroup; nullptr: none
    // When empty, quota_of writes no mountinfo file at all, which is how the case without one is
    // made.
    std::string mountinfo;
    // Pairs of path and text. The paths are relative to the tree's root and have no leading slash.
    files cgroup_files;
    // Whole CPUs, quota over period rounded up; 0 stands for no quota, which is also the answer to
    // input that cannot be used.
    unsigned expected;
};

unsigned quota_of(const tree_case& c)
{
    const wire::file_tree t;
    t.write_cgroup(c.cgroup, c.mountinfo, c.cgroup_files);
    return facility::cgroup_cpu_quota(t.root().c_str());
}

TEST(CpuBudget, QuotaOfEachTree)
{
    // 400 tmpfs mounts and one line of over 20000 characters, none of them a cgroup. Placed before
    // the real mount, they show that the search neither stops early nor takes the tail of the long
    // line for a line of its own.
    const std::string long_mounts = [] {
        std::string lines;
        for (int i = 0; i < 400; ++i)
            lines += "1" + std::to_string(i) + " 1 0:5 / /mnt/m" + std::to_string(i) + " rw - tmpfs tmpfs rw\n";
        // Longer than any line the reader holds: passed over whole.
        lines += "9 1 0:9 / /mnt/long rw - tmpfs tmpfs rw," + std::string(20000, 'x') + "\n";
        return lines;
    }();
    // Where a wrong lookup is the risk, the case plants a file with a different quota in the wrong
    // place, so the mistake changes the result. Worked: 50000 over 20000 is 2.5, so 3 CPUs. For a
    // mount with root /docker/abc, cgroup /docker/abc/worker leaves /worker below the mount point.
    // Root /a does not hold /ab, though the text begins alike, so neither cgroupb nor cgroup/b may
    // be read. A quota of 9223372036854775807 over 1000 exceeds unsigned and must give UINT_MAX,
    // not a wrapped number.
    const tree_case cases[] = {
        // cgroup v2: cpu.max is "QUOTA PERIOD", and rounded up.
        {"v2 below one CPU", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "50000 100000\n"}}, 1},
        {"v2 one and a half CPUs", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "150000 100000\n"}}, 2},
        {"v2 exactly two CPUs", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "200000 100000\n"}}, 2},
        {"v2 without a quota", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "max 100000\n"}}, 0},
        {"v2 nested cgroup, its own quota",
         "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-abc.scope\n",
         v2_mount,
         {{"sys/fs/cgroup/kubepods.slice/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/kubepods.slice/kubepods-pod1.slice/cri-containerd-abc.scope/cpu.max", "300000 100000\n"}},
         3},
        {"v2 in a cgroup namespace: the namespace's root is the mount's",
         "0::/\n",
         v2_mount,
         {{"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
         3},
        {"v2 file without a newline", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "50000 100000"}}, 1},
        {"v2 mount point with an escaped blank",
         "0::/svc\n",
         "30 23 0:26 / /sys/fs/cgroup\\040two rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup two/svc/cpu.max", "100000 100000\n"}},
         1},
        {"v2 the mount whose root holds the cgroup, after hundreds and an overlong line",
         "0::/svc\n",
         long_mounts + "50 23 0:26 /other /mnt/other rw - cgroup2 cgroup2 rw\n" + v2_mount,
         {{"mnt/other/svc/cpu.max", "400000 100000\n"}, {"sys/fs/cgroup/svc/cpu.max", "100000 100000\n"}},
         1},
        // cgroup v1: cpu.cfs_quota_us over cpu.cfs_period_us, -1 for none.
        {"hybrid: the v1 cpu hierarchy, not the unified one",
         hybrid_cgroup,
         hybrid_mounts,
         {{"sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpuacct/svc/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpuacct/svc/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/svc/cpu.max", "400000 100000\n"}},
         1},
        {"v1 without a quota",
         hybrid_cgroup,
         hybrid_mounts,
         {{"sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 cpu and cpuacct together, nested, fractional",
         "3:cpu,cpuacct:/a/b\n",
         "25 22 0:22 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
         {{"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "20000\n"}},
         3},
        {"v1 a container's subtree mounted as the hierarchy",
         "4:cpu:/docker/abc/worker\n",
         "40 30 0:29 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
         {{"sys/fs/cgroup/cpu/worker/cpu.cfs_quota_us", "150000\n"},
          {"sys/fs/cgroup/cpu/worker/cpu.cfs_period_us", "100000\n"}},
         2},
        {"a quota beyond any count of CPUs",
         "0::/svc\n",
         v2_mount,
         {{"sys/fs/cgroup/svc/cpu.max", "9223372036854775807 1000\n"}},
         UINT_MAX},
        // Anything unexpected is no quota.
        {"mount root only a prefix of a name",
         "0::/ab\n",
         "30 23 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroupb/cpu.max", "100000 100000\n"}, {"sys/fs/cgroup/b/cpu.max", "100000 100000\n"}},
         0},
        {"cgroup above the namespace's root",
         "0::/../sibling\n",
         v2_mount,
         {{"sys/fs/cgroup/cpu.max", "max 100000\n"}, {"sys/fs/sibling/cpu.max", "100000 100000\n"}},
         0},
        {"mount outside the namespace",
         "0::/\n",
         "30 23 0:26 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"v2 quota not a number", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "lots 100000\n"}}, 0},
        {"v2 period missing", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "50000\n"}}, 0},
        {"v2 cpu.max longer than any",
         "0::/svc\n",
         v2_mount,
         {{"sys/fs/cgroup/svc/cpu.max", std::string(100, '1') + " 100000\n"}},
         0},
        {"v2 period zero", "0::/svc\n", v2_mount, {{"sys/fs/cgroup/svc/cpu.max", "50000 0\n"}}, 0},
        {"v2 no cpu.max (the root cgroup)", "0::/\n", v2_mount, {}, 0},
        {"v1 quota zero",
         hybrid_cgroup,
         hybrid_mounts,
         {{"sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "0\n"}, {"sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 period missing",
         hybrid_cgroup,
         hybrid_mounts,
         {{"sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "100000\n"}},
         0},
        {"v1 no mount of the cpu hierarchy",
         "1:cpu:/svc\n",
         v2_mount,
         {{"sys/fs/cgroup/svc/cpu.max", "100000 100000\n"}},
         0},
        {"no /proc/self/cgroup", nullptr, v2_mount, {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
        {"no /proc/self/mountinfo", "0::/svc\n", "", {{"sys/fs/cgroup/svc/cpu.max", "100000 100000\n"}}, 0},
        {"malformed cgroup and mountinfo lines",
         "garbage\n0:/svc\n",
         "30 23 0:26 / /sys/fs/cgroup rw cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/svc/cpu.max", "100000 100000\n"}},
         0},
        {"mountinfo line without its root",
         "0::/svc\n",
         "30 23 0:26  /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/svc/cpu.max", "100000 100000\n"}},
         0},
    };
    // EXPECT_EQ does not end the test, so one run reports each case that fails, by its name.
    for (const auto& c : cases)
        EXPECT_EQ(quota_of(c), c.expected) << c.name;
}

TEST(CpuBudget, PathLongerThanAnyIsNoQuota)
{
    // PATH_MAX characters after the slash: the cgroup's path is too long by itself, even before
    // the mount point and file name are joined to it.
    const std::string cgroup = "0::/" + std::string(PATH_MAX, 'd') + "\n";
    // The case keeps just a pointer to the text, so the string must be a named variable that
    // outlives it. No cpu.max is laid out, as a path of this length could not be created.
    const tree_case c{"", cgroup.c_str(), v2_mount, {}, 0};
    EXPECT_EQ(quota_of(c), 0U);
}

// One loop per CPU, within the quota, and the loops' own descriptors no
// more than a quarter of the limit; never none.
TEST(CpuBudget, LoopsForTheCpusTheQuotaAndTheDescriptors)
{
    struct loops_case {
        unsigned cpus, quota;
        unsigned long long open_files;
        unsigned expected;
    };
    // A quarter of 64 descriptors is 4 loops of 4 descriptors, or 3 of the 5
    // a loop costs where libuv keeps an io_uring; a quarter of 1024 is 64
    // loops, or 51.
    constexpr bool five = facility::descriptors_per_loop == 5;
    constexpr unsigned loops_at_64 = five ? 3 : 4;
    constexpr unsigned loops_at_1024 = five ? 51 : 64;
    const loops_case cases[] = {
        {15, 0, 1048576, 15},
        {15, 2, 1048576, 2},
        {1, 0, 1048576, 1},
        {15, 0, 1024, 15},
        {64, 0, 1024, loops_at_1024},
        {65, 0, 1024, loops_at_1024},
        {15, 0, 64, loops_at_64},
        {15, 3, 64, 3},
        {15, 0, 16, 1},
        {2, 0, 15, 1},
        {15, 0, 0, 1},
        {4, 0, ~0ULL, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(facility::loops_for(c.cpus, c.quota, c.open_files), c.expected)
            << c.cpus << " CPUs, quota " << c.quota << ", " << c.open_files << " open files";
}

} // namespace
