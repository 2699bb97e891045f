// The facility's own lines on standard error: "modbus-server: what: why".
#pragma once

#include <chrono>
#include <exception>

namespace facility {

void report(const char* what, const char* why) noexcept;
// The text of a caught failure, for such a line.
const char* what_of(const std::exception_ptr& failure) noexcept;

// Failures that come in bursts, such as every accept while descriptors run
// out, get one line a burst, and a burst lasts until a success at least a
// second after its line: a fault that strikes every few connections prints
// a line a second, not one for each.
class burst_report {
  public:
    void failed(const char* what, const char* why) noexcept;
    void failed_errno(const char* what, int error) noexcept;
    void succeeded() noexcept;

  private:
    static constexpr std::chrono::seconds quiet{1};
    bool failing_ = false;
    std::chrono::steady_clock::time_point reported_at_;
};

} // namespace facility
