#include "facility/cpu_budget.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace facility {

namespace {

using std::string_view;

// A path built in place: this runs before anything is served and allocates
// nothing. One that does not fit is never opened.
class bounded_path {
  public:
    bounded_path() noexcept { text_[0] = '\0'; }

    void assign(string_view text) noexcept
    {
        length_ = 0;
        fits_ = true;
        text_[0] = '\0';
        append(text);
    }

    void append(string_view part) noexcept
    {
        if (part.size() >= text_.size() - length_) {
            fits_ = false;
            return;
        }
        std::memcpy(text_.data() + length_, part.data(), part.size());
        length_ += part.size();
        text_[length_] = '\0';
    }

    // mountinfo writes a blank, tab, newline or backslash of a path as a
    // backslash and three octal digits.
    void append_unescaped(string_view part) noexcept
    {
        for (std::size_t i = 0; i < part.size(); ++i) {
            char c = part[i];
            if (c == '\\' && i + 3 < part.size() && is_octal(part[i + 1]) && is_octal(part[i + 2]) &&
                is_octal(part[i + 3])) {
                c = static_cast<char>((part[i + 1] - '0') * 64 + (part[i + 2] - '0') * 8 + (part[i + 3] - '0'));
                i += 3;
            }
            append(string_view(&c, 1));
        }
    }

    string_view view() const noexcept { return {text_.data(), length_}; }
    const char* c_str() const noexcept { return fits_ ? text_.data() : nullptr; }

  private:
    static bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

    std::array<char, PATH_MAX> text_;
    std::size_t length_ = 0;
    bool fits_ = true;
};

bounded_path path_of(const char* root, string_view rest) noexcept
{
    bounded_path path;
    path.append(root);
    path.append(rest);
    return path;
}

// Calls `line` with each line of a file until it returns true; false when the
// file cannot be read to the end. Lines longer than the buffer are passed
// over: no cgroup or cgroup mount has one.
template <typename on_line> bool for_each_line(const bounded_path& path, on_line line) noexcept
{
    if (path.c_str() == nullptr)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::array<char, 4 * PATH_MAX> buffer;
    std::size_t held = 0;
    bool overlong = false;
    bool done = false;
    bool failed = false;
    while (!done) {
        const ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failed = true;
            break;
        }
        const bool at_end = got == 0;
        held += static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t i = 0; i < held && !done; ++i) {
            if (buffer[i] != '\n')
                continue;
            if (!overlong)
                done = line(string_view(buffer.data() + start, i - start));
            overlong = false;
            start = i + 1;
        }
        if (at_end && !done && start < held && !overlong)
            done = line(string_view(buffer.data() + start, held - start));
        if (at_end)
            break;
        if (start == 0 && held == buffer.size()) {
            overlong = true;
            start = held;
        }
        std::memmove(buffer.data(), buffer.data() + start, held - start);
        held -= start;
    }
    ::close(fd);
    return !failed;
}

// The next field of `text` up to `separator`, taken off its front.
string_view take_field(string_view& text, char separator) noexcept
{
    const std::size_t end = text.find(separator);
    const string_view field = text.substr(0, end);
    text.remove_prefix(end == string_view::npos ? text.size() : end + 1);
    return field;
}

bool lists(string_view comma_separated, string_view name) noexcept
{
    while (!comma_separated.empty())
        if (take_field(comma_separated, ',') == name)
            return true;
    return false;
}

enum class hierarchy { none, v1, v2 };

// The process's cgroup of the CPU controller, as /proc/self/cgroup names it.
hierarchy find_cgroup(const char* root, bounded_path& cgroup) noexcept
{
    hierarchy found = hierarchy::none;
    const bool read = for_each_line(path_of(root, "/proc/self/cgroup"), [&](string_view line) {
        const string_view id = take_field(line, ':');
        const string_view controllers = take_field(line, ':');
        if (id == "0" && controllers.empty()) {
            cgroup.assign(line);
            found = hierarchy::v2;
        } else if (lists(controllers, "cpu")) {
            cgroup.assign(line);
            found = hierarchy::v1;
            return true;
        }
        return false;
    });
    return read ? found : hierarchy::none;
}

// Whether a path of /proc/self/cgroup climbs above its namespace's root,
// where no mount of the namespace reaches.
bool climbs(string_view path) noexcept
{
    for (std::size_t at = path.find("/.."); at != string_view::npos; at = path.find("/..", at + 1))
        if (at + 3 == path.size() || path[at + 3] == '/')
            return true;
    return false;
}

// Whether `path` lies at or below the folder `folder` of the same hierarchy.
bool within(string_view path, string_view folder) noexcept
{
    if (folder == "/")
        return true;
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The folder of the cgroup: where the hierarchy is mounted, joined with the
// cgroup's path below the mount's own root. A mount may show only a subtree
// (a container's, bind-mounted) and a cgroup namespace shows paths from its
// own root; a cgroup that lies outside what any mount shows has no folder.
bool find_folder(const char* root, hierarchy kind, string_view cgroup, bounded_path& folder) noexcept
{
    if (!cgroup.starts_with('/') || climbs(cgroup))
        return false;
    bool found = false;
    const bool read = for_each_line(path_of(root, "/proc/self/mountinfo"), [&](string_view line) {
        for (int skipped = 0; skipped < 3; ++skipped)
            take_field(line, ' ');
        bounded_path mount_root;
        mount_root.append_unescaped(take_field(line, ' '));
        const string_view mount_point = take_field(line, ' ');
        const std::size_t separator = line.find(" - ");
        if (separator == string_view::npos)
            return false;
        line.remove_prefix(separator + 3);
        const string_view type = take_field(line, ' ');
        take_field(line, ' ');
        const bool matches = kind == hierarchy::v2 ? type == "cgroup2" : type == "cgroup" && lists(line, "cpu");
        if (!matches || mount_root.c_str() == nullptr || !mount_root.view().starts_with('/') ||
            !mount_point.starts_with('/') || !within(cgroup, mount_root.view()))
            return false;
        folder = path_of(root, "");
        folder.append_unescaped(mount_point);
        if (mount_root.view() != "/")
            cgroup.remove_prefix(mount_root.view().size());
        if (cgroup != "/")
            folder.append(cgroup);
        found = true;
        return true;
    });
    return read && found;
}

// The whole of a small file, without its newline; empty when it cannot be
// read or is not small.
string_view read_small(const bounded_path& path, std::array<char, 64>& buffer) noexcept
{
    string_view text;
    for_each_line(path, [&](string_view line) {
        if (line.size() < buffer.size()) {
            std::memcpy(buffer.data(), line.data(), line.size());
            text = string_view(buffer.data(), line.size());
        }
        return true;
    });
    return text;
}

bool parse(string_view text, std::int64_t& value) noexcept
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

unsigned cpus_of(std::int64_t quota, std::int64_t period) noexcept
{
    if (quota <= 0 || period <= 0)
        return 0;
    const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cpus);
}

} // namespace

unsigned cgroup_cpu_quota(const char* root) noexcept
{
    bounded_path cgroup;
    const hierarchy kind = find_cgroup(root, cgroup);
    bounded_path folder;
    if (kind == hierarchy::none || cgroup.c_str() == nullptr || !find_folder(root, kind, cgroup.view(), folder))
        return 0;

    std::array<char, 64> buffer;
    std::int64_t quota = 0;
    std::int64_t period = 0;
    if (kind == hierarchy::v2) {
        // "QUOTA PERIOD", in microseconds; QUOTA is "max" when there is none.
        bounded_path file = folder;
        file.append("/cpu.max");
        string_view text = read_small(file, buffer);
        const string_view quota_text = take_field(text, ' ');
        if (quota_text == "max" || !parse(quota_text, quota) || !parse(text, period))
            return 0;
        return cpus_of(quota, period);
    }
    // A quota of -1 is none.
    bounded_path quota_file = folder;
    quota_file.append("/cpu.cfs_quota_us");
    if (!parse(read_small(quota_file, buffer), quota) || quota <= 0)
        return 0;
    bounded_path period_file = folder;
    period_file.append("/cpu.cfs_period_us");
    if (!parse(read_small(period_file, buffer), period))
        return 0;
    return cpus_of(quota, period);
}

} // namespace facility
