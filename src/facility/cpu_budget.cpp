#include "facility/cpu_budget.hpp"

#include "facility/cgroup.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>

namespace facility {

// This runs once, before anything is served: whatever fails here, an
// allocation included, means no quota rather than no server.
unsigned cgroup_cpu_quota(const char* root_text) noexcept
try {
    const cgroup_place place = find_cgroup(root_text, "cpu");
    if (place.folder.empty())
        return 0;
    const bool v1 = place.v1;
    const std::string& folder = place.folder;
    // v2's cpu.max is "QUOTA PERIOD" in microseconds, QUOTA "max" for none;
    // v1 has a file for each, and a quota of -1 for none.
    std::ifstream quota_file(folder + (v1 ? "/cpu.cfs_quota_us" : "/cpu.max"));
    std::ifstream period_file(folder + "/cpu.cfs_period_us");
    std::int64_t quota = 0, period = 0;
    if (!(quota_file >> quota) || !((v1 ? period_file : quota_file) >> period) || quota <= 0 || period <= 0)
        return 0;
    const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cpus);
} catch (...) {
    return 0;
}

} // namespace facility

namespace facility {

unsigned loops_for(unsigned cpus, unsigned quota, unsigned long long open_files) noexcept
{
    unsigned loops = cpus;
    if (quota != 0)
        loops = std::min(loops, quota);
    const unsigned long long room = open_files / 4 / descriptors_per_loop;
    if (room < loops)
        loops = static_cast<unsigned>(room);
    return std::max(1U, loops);
}

} // namespace facility
