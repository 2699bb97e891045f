// modbus-server: a Modbus/TCP server simulating units 1 and 3.
#include "core/connection_state.hpp"
#include "modbus/modbus.hpp"

#include <chrono>
#include <cstdio>

namespace {
constexpr const char* network = "tcp";
constexpr const char* address = ":" MODBUS_PORT_TEXT;
constexpr std::chrono::milliseconds read_timeout{MODBUS_READ_TIMEOUT_MS};
} // namespace

int main()
{
    facility::prepare_process();
    std::error_code ec;
    facility::listener listener = facility::listen(network, address, ec);
    if (!listener.valid()) {
        // Serving needs a listener; say why there is none.
        std::fprintf(stderr, "modbus-server: cannot listen on TCP port %s: %s\n", MODBUS_PORT_TEXT,
                     ec.message().c_str());
        return 1;
    }
    facility::event_loop loop(modbus::handle, facility::with_prepare{core::prepare},
                              facility::with_read_timeout{read_timeout});
    // Serving ends when it is asked to stop, or when it cannot go on; then
    // the event loop has said why.
    return loop.serve(std::move(listener)) ? 1 : 0;
}
