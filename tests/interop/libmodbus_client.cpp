// libmodbus, as Debian ships it, against the real server on port 502.
// Usage: libmodbus_client STAMP1 STAMP3 (the two build-time targets).
//
// Two sessions, each on one connection since unit state lives as long as its
// connection: over IPv4 the stamp of unit 3 is written with function 6 twice,
// over IPv6 with function 16 once. Unit 2 comes last in each session: after
// the exception for a bad unit the server reads the request's leftover bytes
// as the next header, so nothing more is asked on that connection.
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = "")
{
    if (ok) {
        ++passed;
        std::printf("ok: %s\n", what.c_str());
    } else {
        ++failed;
        std::printf("FAIL: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
}

std::string show(const std::vector<std::uint16_t>& regs)
{
    std::string text;
    char word[8];
    for (std::uint16_t r : regs) {
        std::snprintf(word, sizeof word, " %04X", r);
        text += word;
    }
    return text;
}

struct unit_view {
    std::uint16_t high, low, flag;
};

std::uint16_t high_half(std::uint32_t stamp)
{
    return static_cast<std::uint16_t>(stamp >> 16);
}
std::uint16_t low_half(std::uint32_t stamp)
{
    return static_cast<std::uint16_t>(stamp & 0xFFFFu);
}

// Reads registers 0..2 of `unit` and compares them with `want`.
void expect_registers(modbus_t* ctx, int unit, unit_view want, const std::string& what)
{
    modbus_set_slave(ctx, unit);
    std::vector<std::uint16_t> got(3, 0xFFFF);
    const int n = modbus_read_registers(ctx, 0, 3, got.data());
    const std::vector<std::uint16_t> expected{want.high, want.low, want.flag};
    if (n != 3) {
        check(false, what, std::string("read failed: ") + modbus_strerror(errno));
        return;
    }
    check(got == expected, what, "got" + show(got) + ", expected" + show(expected));
}

void session(const char* label, modbus_t* ctx, std::uint32_t stamp1, std::uint32_t stamp3, bool multiple)
{
    const std::string on = std::string(" (") + label + ")";
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        check(false, "connect" + on, modbus_strerror(errno));
        if (ctx != nullptr)
            modbus_free(ctx);
        return;
    }
    modbus_set_response_timeout(ctx, 3, 0);

    expect_registers(ctx, 1, {high_half(stamp1), low_half(stamp1), 1}, "unit 1 starts at its target, flag 1" + on);
    expect_registers(ctx, 3, {0, 0, 0}, "unit 3 starts at 0, flag 0" + on);

    modbus_set_slave(ctx, 3);
    if (multiple) {
        const std::uint16_t both[2] = {high_half(stamp3), low_half(stamp3)};
        check(modbus_write_registers(ctx, 0, 2, both) == 2, "unit 3 stamp written with function 16" + on,
              modbus_strerror(errno));
    } else {
        check(modbus_write_register(ctx, 0, high_half(stamp3)) == 1, "unit 3 register 0 written with function 6" + on,
              modbus_strerror(errno));
        check(modbus_write_register(ctx, 1, low_half(stamp3)) == 1, "unit 3 register 1 written with function 6" + on,
              modbus_strerror(errno));
    }
    expect_registers(ctx, 3, {high_half(stamp3), low_half(stamp3), 1}, "unit 3 reads back its target, flag 1" + on);

    modbus_set_slave(ctx, 2);
    std::uint16_t regs[3];
    errno = 0;
    const int n = modbus_read_registers(ctx, 0, 3, regs);
    const int error = errno;
    check(n == -1 && error == EMBXILADD, "unit 2 refused with exception 2, illegal data address" + on,
          std::string("result ") + std::to_string(n) + ", " + modbus_strerror(error));

    modbus_close(ctx);
    modbus_free(ctx);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STAMP1 STAMP3\n", argv[0]);
        return 2;
    }
    const auto stamp1 = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const auto stamp3 = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));

    session("127.0.0.1", modbus_new_tcp("127.0.0.1", 502), stamp1, stamp3, false);
    session("::1", modbus_new_tcp_pi("::1", "502"), stamp1, stamp3, true);

    std::printf("libmodbus interop: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
