#include "facility/cgroup.hpp"

#include <fstream>
#include <sstream>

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

cgroup_place find_cgroup(const string& root, const string& controller)
{
    // A v1 hierarchy holding the controller wins over the unified one
    // ("0::PATH"), which a hybrid setup has too, without the controller.
    std::ifstream cgroups(root + "/proc/self/cgroup");
    string cgroup;
    bool v1 = false;
    for (string line; !v1 && std::getline(cgroups, line);) {
        std::istringstream fields(line);
        string id, controllers, path;
        std::getline(fields, id, ':');
        std::getline(fields, controllers, ':');
        std::getline(fields, path);
        v1 = lists(controllers, controller);
        if (v1 || (id == "0" && controllers.empty()))
            cgroup = path;
    }
    // A path climbing above the cgroup namespace's root is out of every mount's reach.
    if (!cgroup.starts_with('/') || (cgroup + "/").find("/../") != string::npos)
        return {};

    // Its folder: where the hierarchy is mounted, joined with the cgroup's
    // path below the mount's own root. A mount may show only a subtree (a
    // container's, bind-mounted); a cgroup outside it has no folder there.
    std::ifstream mounts(root + "/proc/self/mountinfo");
    cgroup_place place;
    for (string line; place.folder.empty() && std::getline(mounts, line);) {
        const std::size_t separator = line.find(" - ");
        string skip, mount_root, mount_point, type, options;
        std::istringstream(line.substr(0, separator)) >> skip >> skip >> skip >> mount_root >> mount_point;
        if (separator == string::npos)
            continue;
        std::istringstream(line.substr(separator + 3)) >> type >> skip >> options;
        mount_root = unescape(mount_root);
        const bool matches = v1 ? type == "cgroup" && lists(options, controller) : type == "cgroup2";
        const bool holds = mount_root == "/" || (cgroup + "/").starts_with(mount_root + "/");
        if (matches && holds && mount_root.starts_with('/') && mount_point.starts_with('/')) {
            place.mount = root + unescape(mount_point);
            place.folder = place.mount + (mount_root == "/" ? cgroup : cgroup.substr(mount_root.size()));
            place.v1 = v1;
        }
    }
    return place;
}

} // namespace facility
