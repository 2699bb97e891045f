#include "core/registry.hpp"

namespace core {

registry svc_ctx;

modbus_data& registry::store(const facility::connection& conn, const modbus_data& data)
{
    shard& s = shard_of(conn);
    const std::lock_guard guard(s.lock);
    return s.entries.insert_or_assign(&conn, data).first->second;
}

modbus_data* registry::find(const facility::connection& conn)
{
    shard& s = shard_of(conn);
    const std::lock_guard guard(s.lock);
    const auto it = s.entries.find(&conn);
    return it == s.entries.end() ? nullptr : &it->second;
}

bool registry::erase(const facility::connection& conn, modbus_data& out)
{
    shard& s = shard_of(conn);
    const std::lock_guard guard(s.lock);
    const auto it = s.entries.find(&conn);
    if (it == s.entries.end())
        return false;
    out = it->second;
    s.entries.erase(it);
    return true;
}

std::size_t registry::size()
{
    std::size_t total = 0;
    for (shard& s : shards_) {
        const std::lock_guard guard(s.lock);
        total += s.entries.size();
    }
    return total;
}

} // namespace core
