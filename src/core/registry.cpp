/*
 * Keeps each connection's record in a locked shard's map and its address in the connection's user
 * data. store sets both, find reads only the address, and erase clears both.
 */
#include "core/registry.hpp"

#include "facility/facility.hpp"

namespace core {

registry svc_ctx;

modbus_data& registry::store(facility::connection& conn, const modbus_data& data)
{
    shard& s = shard_of(conn);
    const std::lock_guard guard(s.lock);
    // Map nodes don't move on a rehash, so this address outlives later insertions.
    modbus_data& filed = s.entries.insert_or_assign(&conn, data).first->second;
    conn.set_user_data(&filed);
    return filed;
}

modbus_data* registry::find(const facility::connection& conn)
{
    return static_cast<modbus_data*>(conn.user_data());
}

bool registry::erase(facility::connection& conn, modbus_data& out)
{
    shard& s = shard_of(conn);
    const std::lock_guard guard(s.lock);
    const auto it = s.entries.find(&conn);
    if (it == s.entries.end())
        return false;
    conn.set_user_data(nullptr);
    // Copied out before the entry goes, since pointers from find dangle afterwards.
    out = it->second;
    s.entries.erase(it);
    return true;
}

std::size_t registry::size()
{
    std::size_t total = 0;
    // Locks one shard at a time, so under concurrent changes the total may match no single moment.
    for (shard& s : shards_) {
        const std::lock_guard guard(s.lock);
        total += s.entries.size();
    }
    return total;
}

} // namespace core
