// The hooks that give each connection its state and announce its arrival and
// its end on standard output.
#pragma once

#include "facility/facility.hpp"

namespace core {

// Prepare hook: registers close_cb, creates the connection's state, prints
// the arrival line and files the state in svc_ctx. Throws when the state
// cannot be filed, for want of memory; the closing line is then printed too.
void prepare(facility::connection& connection);

// Close callback: takes the state out of svc_ctx and prints the closing line
// with the number of frames counted on the connection, less one.
void close_conn(facility::connection& conn);

inline constexpr facility::close_callback close_cb = &close_conn;

} // namespace core
