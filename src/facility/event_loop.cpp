// Serving, from start to stop: the loops and the acceptor (start.cpp), then
// the first loop on the calling thread until serving ends and the stop
// (stop.cpp).
#include "facility/acceptor.hpp"
#include "facility/worker.hpp"

namespace facility {

event_loop::event_loop(request_handler handler) noexcept : setup_{.handler = handler}
{
}

event_loop::~event_loop() = default;

std::error_code event_loop::serve(listener l)
{
    if (const std::error_code failed = start(l.release()))
        return failed;
    return run_until_stopped();
}

} // namespace facility
