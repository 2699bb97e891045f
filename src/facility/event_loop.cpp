// Serving, from start to stop: the loops, the acceptor and the stop's
// handlers (start.cpp), then the first loop on the calling thread until
// serving ends, and the end of the stop (stop.cpp).
#include "facility/acceptor.hpp"
#include "facility/balance.hpp"
#include "facility/stop.hpp"
#include "facility/worker.hpp"

namespace facility {

event_loop::event_loop(request_handler handler) noexcept : setup_{.handler = handler}
{
}

event_loop::~event_loop() = default;

std::error_code event_loop::serve(listener l)
{
    if (const std::error_code failed = start(std::move(l)))
        return failed;
    workers_.front()->run();
    return stop_->finish(threads_);
}

} // namespace facility
