// Test support: a folder of files laid out as /proc and /sys show them, for
// what the facility reads at start from a root prefix; removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace wire {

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
    std::string root() const { return root_.string(); }

  private:
    std::filesystem::path root_;
};

} // namespace wire
