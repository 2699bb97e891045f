// The modes main dispatches on, each in a file of its own, and the idle
// mode's last step, which asks every idle connection for one reply.
#pragma once

#include "core.hpp"

#include <vector>

namespace load {

int run_steady(const options& o); // --mode load
int run_churn(const options& o);  // --mode churn
int run_idle(const options& o);   // --mode idle

struct probe_result {
    unsigned asked = 0;   // connections the request went out on
    unsigned served = 0;  // ones that answered it correctly
    unsigned dropped = 0; // ones closed, or answered wrongly
};

// Sends one request on each of fds, open connections, and waits up to 10 s
// for the replies. The descriptors stay open.
probe_result probe(const std::vector<int>& fds);

} // namespace load
