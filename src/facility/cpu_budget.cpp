#include "facility/cpu_budget.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace facility {

namespace {

using std::string;

bool lists(const string& comma_separated, const string& name)
{
    return ("," + comma_separated + ",").find("," + name + ",") != string::npos;
}

// mountinfo writes a blank, tab, newline or backslash of a path as a
// backslash and three octal digits.
string unescape(const string& text)
{
    string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const string code = text.substr(i + 1, 3);
        const bool escape = text[i] == '\\' && code.size() == 3 && code.find_first_not_of("01234567") == string::npos;
        path += escape ? static_cast<char>(std::stoi(code, nullptr, 8)) : text[i];
        i += escape ? 3 : 0;
    }
    return path;
}

} // namespace

// This runs once, before anything is served: whatever fails here, an
// allocation included, means no quota rather than no server.
unsigned cgroup_cpu_quota(const char* root_text) noexcept
try {
    const string root = root_text;
    // The process's cgroup of the CPU controller: a v1 hierarchy holding
    // "cpu" wins over the unified one ("0::PATH"), which a hybrid setup has
    // too, without the controller.
    std::ifstream cgroups(root + "/proc/self/cgroup");
    string cgroup;
    bool v1 = false;
    for (string line; !v1 && std::getline(cgroups, line);) {
        std::istringstream fields(line);
        string id, controllers, path;
        std::getline(fields, id, ':');
        std::getline(fields, controllers, ':');
        std::getline(fields, path);
        v1 = lists(controllers, "cpu");
        if (v1 || (id == "0" && controllers.empty()))
            cgroup = path;
    }
    // A path climbing above the cgroup namespace's root is out of every mount's reach.
    if (!cgroup.starts_with('/') || (cgroup + "/").find("/../") != string::npos)
        return 0;

    // Its folder: where the hierarchy is mounted, joined with the cgroup's
    // path below the mount's own root. A mount may show only a subtree (a
    // container's, bind-mounted); a cgroup outside it has no folder there.
    std::ifstream mounts(root + "/proc/self/mountinfo");
    string folder;
    for (string line; folder.empty() && std::getline(mounts, line);) {
        const std::size_t separator = line.find(" - ");
        string skip, mount_root, mount_point, type, options;
        std::istringstream(line.substr(0, separator)) >> skip >> skip >> skip >> mount_root >> mount_point;
        if (separator == string::npos)
            continue;
        std::istringstream(line.substr(separator + 3)) >> type >> skip >> options;
        mount_root = unescape(mount_root);
        const bool matches = v1 ? type == "cgroup" && lists(options, "cpu") : type == "cgroup2";
        const bool holds = mount_root == "/" || (cgroup + "/").starts_with(mount_root + "/");
        if (matches && holds && mount_root.starts_with('/') && mount_point.starts_with('/'))
            folder = root + unescape(mount_point) + (mount_root == "/" ? cgroup : cgroup.substr(mount_root.size()));
    }
    if (folder.empty())
        return 0;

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
