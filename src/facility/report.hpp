// The facility's lines on standard error: one for a failure, one a burst for
// failures that come in bursts, and the text of a caught exception for them.
#pragma once

#include <chrono>
#include <exception>

namespace facility {

// The facility's own lines on standard error: "modbus-server: what: why".
void report(const char* what, const char* why) noexcept;
// The text of a caught failure, for such a line.
const char* what_of(const std::exception_ptr& failure) noexcept;

// Failures that come in bursts, such as every accept while descriptors run
// out, get one line a burst; a burst lasts until a success at least a second
// after its line, so a fault that strikes every few connections prints a line
// a second, not one for each.
class burst_report {
  public:
    void failed(const char* what, const char* why) noexcept;
    void failed_errno(const char* what, int error) noexcept;
    void succeeded() noexcept;

  private:
    bool failing_ = false;
    std::chrono::steady_clock::time_point reported_at_;
};

} // namespace facility
