// Test support: a folder of files laid out as /proc and /sys show them, for
// what the facility reads at start from a root prefix; removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace wire {

using files = std::vector<std::pair<std::string, std::string>>;

class file_tree {
  public:
    file_tree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "file_tree.XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~file_tree() { std::filesystem::remove_all(root_); }
    file_tree(const file_tree&) = delete;
    file_tree& operator=(const file_tree&) = delete;

    void write(const std::string& path, const std::string& text) const
    {
        const std::filesystem::path file = root_ / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // A process's place among its cgroups, as /proc/self tells it (none
    // written where not given), and the cgroup files beside it.
    void write_cgroup(const char* cgroup, const std::string& mountinfo, const files& beside) const
    {
        if (cgroup != nullptr)
            write("proc/self/cgroup", cgroup);
        if (!mountinfo.empty())
            write("proc/self/mountinfo", mountinfo);
        for (const auto& [path, text] : beside)
            write(path, text);
    }
    std::string root() const { return root_.string(); }

  private:
    std::filesystem::path root_;
};

} // namespace wire
