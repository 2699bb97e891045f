#include "facility/memory_budget.hpp"

#include "facility/cgroup.hpp"
#include "facility/report.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>

namespace facility {

namespace {

using std::string;
using std::uint64_t;

// v1 says "no limit" with the largest page count it has, near 2^63; v2 with
// "max". Anything this large limits nothing.
constexpr uint64_t no_limit_above = uint64_t{1} << 60;

// What a connection's socket may hold in the kernel under a cgroup's limit,
// each way (the kernel doubles it for its bookkeeping). Left to itself,
// Linux grows a send buffer to tcp_wmem's bound, 4 MiB, for a client that
// does not read; under cgroup v2 that is charged to the server. A Modbus
// request or reply is at most 260 bytes: these hold dozens in flight.
constexpr int socket_send_bound = 8 * 1024;
constexpr int socket_receive_bound = 8 * 1024;

// A limit's value in a file: a number, or "max" (v2) for none.
uint64_t limit_in(const string& file)
{
    std::ifstream in(file);
    string text;
    if (!(in >> text) || text.find_first_not_of("0123456789") != string::npos || text.size() > 19)
        return unlimited;
    const uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
    return value >= no_limit_above ? unlimited : value;
}

// The value of a key in a file of "KEY VALUE" lines, such as memory.stat.
uint64_t value_in(const string& file, const string& key, uint64_t otherwise)
{
    std::ifstream in(file);
    for (string line; std::getline(in, line);) {
        std::istringstream fields(line);
        string name;
        uint64_t value = 0;
        if (fields >> name >> value && name == key)
            return value;
    }
    return otherwise;
}

memory_limit cgroup_limit(const string& root, unsigned loops)
{
    const cgroup_place place = find_cgroup(root, "memory");
    memory_limit tightest;
    if (place.folder.empty() || !place.folder.starts_with(place.mount))
        return tightest;
    const char* const limits_v2[] = {"/memory.max", "/memory.high"};
    const char* const limits_v1[] = {"/memory.limit_in_bytes"};
    const std::span<const char* const> names =
        place.v1 ? std::span<const char* const>(limits_v1) : std::span<const char* const>(limits_v2);
    // From the process's own cgroup up to the highest one it can see: a
    // pod's limit lies on the pod's cgroup, above the container's.
    string folder = place.folder;
    for (;;) {
        for (const char* name : names) {
            const uint64_t bytes = limit_in(folder + name);
            if (bytes < tightest.bytes) {
                tightest.bytes = bytes;
                tightest.charged = folder + (place.v1 ? "/memory.usage_in_bytes" : "/memory.current");
                tightest.stat = folder + "/memory.stat";
            }
        }
        if (folder.size() <= place.mount.size())
            break;
        folder.erase(folder.rfind('/'));
    }
    // v1 sums up the ancestors' limits, those a container cannot see included.
    if (place.v1) {
        const string own_stat = place.folder + "/memory.stat";
        const uint64_t hierarchical = value_in(own_stat, "hierarchical_memory_limit", unlimited);
        if (hierarchical < no_limit_above && hierarchical < tightest.bytes) {
            tightest.bytes = hierarchical;
            tightest.charged = place.folder + "/memory.usage_in_bytes";
            tightest.stat = own_stat;
        }
    }
    if (tightest.bytes == unlimited)
        return {};
    tightest.source = memory_limit::cgroup;
    tightest.besides = process_cost + loop_cost * loops;
    tightest.v1 = place.v1;
    return tightest;
}

// /proc/self/status gives sizes as "VmSize:    12345 kB".
uint64_t status_bytes(const string& root, const string& key)
{
    return value_in(root + "/proc/self/status", key + ":", 0) * 1024;
}

} // namespace

uint64_t connections_for(uint64_t limit, uint64_t besides) noexcept
{
    if (limit == unlimited)
        return unlimited;
    if (limit <= besides)
        return 0;
    return (limit - besides) / 100 * budget_percent / connection_cost;
}

memory_limit tightest_memory_limit(const char* root_text, process_limits rlimits, unsigned loops) noexcept
try {
    const string root = root_text;
    memory_limit tightest = cgroup_limit(root, loops);
    uint64_t fewest = connections_for(tightest.bytes, tightest.besides);
    const auto consider = [&](memory_limit::source_kind source, uint64_t bytes, const char* mapped) {
        if (bytes >= no_limit_above)
            return;
        const uint64_t besides = status_bytes(root, mapped);
        if (const uint64_t held = connections_for(bytes, besides); held < fewest) {
            fewest = held;
            tightest = memory_limit{source, bytes, besides, {}, {}, false};
        }
    };
    consider(memory_limit::address_space, rlimits.address_space, "VmSize");
    consider(memory_limit::data, rlimits.data, "VmData");
    return tightest;
} catch (...) {
    return {};
}

namespace {

// "8,100"
std::array<char, 32> with_commas(uint64_t n) noexcept
{
    std::array<char, 32> digits{};
    const int length = std::snprintf(digits.data(), digits.size(), "%llu", static_cast<unsigned long long>(n));
    std::array<char, 32> text{};
    for (int i = 0, out = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0)
            text[static_cast<std::size_t>(out++)] = ',';
        text[static_cast<std::size_t>(out++)] = digits[static_cast<std::size_t>(i)];
    }
    return text;
}

// Written once, at start, before the accepting thread reads it.
struct budget {
    memory_limit limit;
    uint64_t connections = unlimited;
    int charged = -1;
    std::once_flag read;
};
budget process_budget;
std::atomic<uint64_t> open_connections{0};
std::atomic<bool> full{false};

// The cgroup's charge, less the file cache it can reclaim without
// ending anyone; 0 when it cannot be read. memory.stat is read only near
// the limit, so that an accept costs one read of a short file.
uint64_t charged_now() noexcept
{
    std::array<char, 32> text{};
    const ssize_t n = ::pread(process_budget.charged, text.data(), text.size() - 1, 0);
    if (n <= 0)
        return 0;
    const uint64_t charged = std::strtoull(text.data(), nullptr, 10);
    const uint64_t mark = process_budget.limit.bytes / 100 * budget_percent;
    if (charged < mark)
        return charged;
    try {
        const uint64_t cache =
            value_in(process_budget.limit.stat, process_budget.limit.v1 ? "total_inactive_file" : "inactive_file", 0);
        return charged > cache ? charged - cache : 0;
    } catch (...) {
        return charged;
    }
}

// "connections at the memory budget (8,100 of a 24 MiB limit)"
void say(const char* head, uint64_t open, uint64_t charged, const char* what) noexcept
{
    const memory_limit& limit = process_budget.limit;
    const char* kind = limit.source == memory_limit::address_space ? " address-space"
                       : limit.source == memory_limit::data        ? " data"
                                                                   : "";
    const uint64_t mib = limit.bytes >> 20;
    const uint64_t tenths = (limit.bytes % (uint64_t{1} << 20)) * 10 >> 20;
    std::array<char, 48> size{};
    if (tenths == 0)
        std::snprintf(size.data(), size.size(), "%s", with_commas(mib).data());
    else
        std::snprintf(size.data(), size.size(), "%s.%llu", with_commas(mib).data(),
                      static_cast<unsigned long long>(tenths));
    std::array<char, 64> in_use{};
    if (charged != 0)
        std::snprintf(in_use.data(), in_use.size(), ", %llu %% of it in use",
                      static_cast<unsigned long long>(charged / (limit.bytes / 100)));
    std::array<char, 192> text{};
    std::snprintf(text.data(), text.size(), "%s (%s of a %s MiB%s limit%s)", head, with_commas(open).data(),
                  size.data(), kind, in_use.data());
    report(text.data(), what);
}

} // namespace

void read_connection_budget(unsigned loops) noexcept
{
    std::call_once(process_budget.read, [loops] {
        process_limits rlimits;
        rlimit r{};
        if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            rlimits.address_space = r.rlim_cur;
        if (getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            rlimits.data = r.rlim_cur;
        process_budget.limit = tightest_memory_limit("", rlimits, loops);
        process_budget.connections = connections_for(process_budget.limit.bytes, process_budget.limit.besides);
        if (!process_budget.limit.charged.empty())
            process_budget.charged = ::open(process_budget.limit.charged.c_str(), O_RDONLY | O_CLOEXEC);
    });
}

bool admit_connection(int fd) noexcept
{
    const uint64_t budget = process_budget.connections;
    if (budget == unlimited)
        return true;
    const uint64_t open = open_connections.load(std::memory_order_relaxed);
    const uint64_t charged = process_budget.charged >= 0 ? charged_now() : 0;
    const uint64_t percent = process_budget.limit.bytes / 100;
    // Accepting resumes only with room for a few more, so that a flood held
    // at the budget says so once, not once for every connection that ends.
    if (full.load(std::memory_order_relaxed)) {
        const uint64_t margin = std::max<uint64_t>(1, budget / 20);
        if (open + margin > budget || charged >= percent * (budget_percent - 5))
            return false;
        full.store(false, std::memory_order_relaxed);
        say("connections below the memory budget again", open, 0, "new connections are accepted");
    } else if (open >= budget || charged >= percent * budget_percent) {
        full.store(true, std::memory_order_relaxed);
        say("connections at the memory budget", open, open >= budget ? 0 : charged, "new connections are closed");
        return false;
    }
    if (process_budget.limit.source == memory_limit::cgroup) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_send_bound, sizeof socket_send_bound);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_receive_bound, sizeof socket_receive_bound);
    }
    return true;
}

void connection_opened() noexcept
{
    open_connections.fetch_add(1, std::memory_order_relaxed);
}

void connection_freed() noexcept
{
    open_connections.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace facility
