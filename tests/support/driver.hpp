// Test support: a worker driven by the calling thread, and connections handed
// to it without a listener, over a socketpair say. The server has no use for
// any of it: it runs its workers through the event loop alone.
#pragma once

#include "facility/worker.hpp"

#include <chrono>
#include <cstdint>

namespace driver {

// The connection for a connected stream socket, as the acceptor makes one:
// the prepare hook runs now, on the calling thread, and w serves the
// connection from its next turn. False, with the socket closed, when the
// connection cannot be set up.
bool serve_connection(facility::worker& w, const facility::connection_setup& setup, int fd) noexcept;

// Runs what is ready now, without waiting, until nothing more is.
void poll(facility::worker& w) noexcept;
// Serves about d.
void run_for(facility::worker& w, std::chrono::milliseconds d) noexcept;
// Serves until its connections have ended.
void run_until_idle(facility::worker& w) noexcept;

// The port a listener was bound to, such as the one the system chose for ":0".
std::uint16_t port(facility::listener& l) noexcept;

} // namespace driver
