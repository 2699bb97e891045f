// load: a load generator for Modbus/TCP servers, one process, epoll and
// non-blocking sockets.
//
//   load  C connections, D requests outstanding on each (pipelined); every
//         request is Read Holding Registers of unit 3, registers 0..2, and
//         every reply is checked: transaction id in the order sent on its
//         connection, protocol, length, unit, function code, byte count.
//         Prints requests/s and p50/p99/p99.9 latency, send to complete reply.
//   churn connect, one request, close, again; C at a time. Prints
//         connections/s and the latency of the whole cycle.
//   idle  opens C connections and leaves them quiet; with --pid, reports the
//         server's resident memory per connection and its CPU time while idle,
//         then asks one request on each to show which are still served.
//
// The last line of every run starts with "RESULT" and holds key=value pairs.
// This file only picks the mode: core.hpp holds what the modes share,
// timed.cpp the measured run of load and churn, and each mode has a file.
#include "modes.hpp"

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const load::options o = load::parse(argc, argv);
    load::resolve(o);
    load::raise_file_limit(static_cast<std::size_t>(o.connections) + 64);
    if (o.mode == "load")
        return load::run_steady(o);
    if (o.mode == "churn")
        return load::run_churn(o);
    if (o.mode == "idle")
        return load::run_idle(o);
    load::usage();
}
