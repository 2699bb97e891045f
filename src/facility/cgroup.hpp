// Where the process's cgroup of a controller lies, as the CPU quota and the
// memory budget read it at start.
#pragma once

#include <string>

namespace facility {

struct cgroup_place {
    // The cgroup's folder; empty when it cannot be found.
    std::string folder;
    // Where its hierarchy is mounted: the highest folder of its ancestors
    // that this process can see.
    std::string mount;
    // A cgroup v1 hierarchy holding the controller; else the unified one.
    bool v1 = false;
};

// The process's cgroup of `controller` ("cpu", "memory"): a cgroup v1
// hierarchy holding it wins over the unified v2 one, which in a hybrid setup
// is present too, without the controller. Found through /proc/self/cgroup
// and located through /proc/self/mountinfo, each path starting with `root`:
// "" for the running system, a folder of fixtures in tests. Throws only what
// the standard library throws (bad_alloc and the like).
cgroup_place find_cgroup(const std::string& root, const std::string& controller);

} // namespace facility
