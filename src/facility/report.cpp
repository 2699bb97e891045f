/*
 * Prints failures to standard error, with burst_report holding back repeats until a success that
 * comes late enough ends the burst.
 */
#include "facility/report.hpp"

#include <array>
#include <cstdio>
#include <cstring>

namespace facility {

void report(const char* what, const char* why) noexcept
{
    std::fprintf(stderr, "modbus-server: %s: %s\n", what, why);
}

void burst_report::failed(const char* what, const char* why) noexcept
{
    if (failing_)
        return;
    report(what, why);
    failing_ = true;
    reported_at_ = std::chrono::steady_clock::now();
}

void burst_report::failed_errno(const char* what, int error) noexcept
{
    if (failing_)
        return;
    // strerror_r may return a string of its own and leave text untouched, so its result is what
    // gets printed.
    std::array<char, 128> text{};
    failed(what, strerror_r(error, text.data(), text.size()));
}

void burst_report::succeeded() noexcept
{
    // With a line at 0 s, a success at 0.5 s changes nothing; one at 1.2 s lets the next failure
    // print.
    if (failing_ && std::chrono::steady_clock::now() - reported_at_ >= std::chrono::seconds(1))
        failing_ = false;
}

const char* what_of(const std::exception_ptr& failure) noexcept
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace facility
