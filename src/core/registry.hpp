// svc_ctx: the process-wide map from a live connection to its state, the one
// structure shared between threads. Filing and removing take its one lock:
// they happen once each in a connection's life, and accept lets a server see
// far fewer of them than the lock can serve from every loop at once
// (BM_RegistryChurn in bench/micro.cpp). The protocol reads a connection's
// state on every frame without the map: store leaves it in the connection's
// user data.
#pragma once

#include "core/records.hpp"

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
    // The record store filed for conn, or nullptr: read from conn's user data,
    // without the map or its lock. Safe from any thread, as store and erase
    // are.
    static modbus_data* from_user_data(const facility::connection& conn);
    // Takes the record out; false when nothing was filed.
    bool erase(facility::connection& conn, modbus_data& out);

  private:
    friend struct registry_testing;
    std::mutex lock_;
    std::unordered_map<const facility::connection*, modbus_data> entries_;
};

extern registry svc_ctx;

} // namespace core
