#include "core/registry.hpp"

#include "facility/facility.hpp"

namespace core {

registry svc_ctx;

modbus_data& registry::store(facility::connection& conn, const modbus_data& data)
{
    const std::lock_guard guard(lock_);
    modbus_data& filed = entries_.insert_or_assign(&conn, data).first->second;
    conn.set_user_data(&filed);
    return filed;
}

modbus_data* registry::from_user_data(const facility::connection& conn)
{
    return static_cast<modbus_data*>(conn.user_data());
}

bool registry::erase(facility::connection& conn, modbus_data& out)
{
    const std::lock_guard guard(lock_);
    const auto it = entries_.find(&conn);
    if (it == entries_.end())
        return false;
    conn.set_user_data(nullptr);
    out = it->second;
    entries_.erase(it);
    return true;
}

} // namespace core
