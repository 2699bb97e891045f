// svc_ctx: the process-wide map from a live connection to its state, the one
// structure shared between threads. A look-up takes no lock: it is a load of
// the connection's user data. Filing and removing lock one shard of 64, so
// that connections arriving and ending on different threads rarely meet.
#pragma once

#include "core/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace facility {
class connection;
}

namespace core {

class registry {
  public:
    // Files a fresh record under conn (replacing any earlier one) and returns it.
    // The record stays where it is until erase.
    modbus_data& store(facility::connection& conn, const modbus_data& data);
    // The record filed under conn, or nullptr, without a lock or a hash:
    // store leaves its place in the connection's user data, and erase takes
    // it away first. Safe from any thread, as store and erase are.
    modbus_data* find(const facility::connection& conn);
    // Takes the record out; false when nothing was filed.
    bool erase(facility::connection& conn, modbus_data& out);
    std::size_t size();

  private:
    static constexpr std::size_t shard_count = 64;
    struct shard {
        std::mutex lock;
        std::unordered_map<const facility::connection*, modbus_data> entries;
    };
    shard& shard_of(const facility::connection& conn)
    {
        const auto key = reinterpret_cast<std::uintptr_t>(&conn);
        return shards_[(key >> 6) % shard_count]; // connection objects are far larger than 64 bytes
    }
    std::array<shard, shard_count> shards_;
};

extern registry svc_ctx;

} // namespace core
