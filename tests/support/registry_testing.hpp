// Test support: what svc_ctx holds, for tests that check that every
// connection's state goes when the connection does. The server never counts.
#pragma once

#include "core/registry.hpp"

#include <cstddef>
#include <mutex>

namespace core {

struct registry_testing {
    static std::size_t filed(registry& r)
    {
        const std::lock_guard guard(r.lock_);
        return r.entries_.size();
    }
};

} // namespace core
