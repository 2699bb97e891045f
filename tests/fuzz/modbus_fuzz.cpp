// libFuzzer harness: arbitrary byte streams, cut into arbitrary arrival chunks
// with arbitrary pauses, through the whole request path (the facility's
// session, modbus::handle and the register handlers) over an AF_UNIX
// socketpair, on one worker loop run by the fuzzing thread.
//
// Input layout: the last byte S counts the schedule bytes that precede it;
// everything before them is the stream. Each schedule byte cuts the next
// (b & 0x3F) + 1 bytes of the stream and says what follows them: b >> 6 is 0
// for nothing (the next chunk may coalesce), 1 or 2 for "let the server run
// until it waits", 3 for a pause longer than the read timeout. The rest of
// the stream goes as one chunk; then the client half-closes.
//
// Checked on every input:
// - every reply is a well-formed frame, Length = PDU size + 1, and the reply
//   stream splits into whole frames;
// - when no read timeout can have run out (no long pause, and the whole run
//   shorter than the read timeout less the timer's slack) the replies equal, byte for byte, those of
//   a reference model of the framing, and so does the frame count on the
//   closing line: the server took exactly the bytes the model took;
// - otherwise the server answers no more frames than bytes were given;
// - valid is 1 exactly while stamp equals its unit's target, in svc_ctx
//   whenever the harness has control;
// - one arrival and one closing line, svc_ctx empty after the session;
// - and, through the build, no sanitizer report and no leak.
#include "core/connection_state.hpp"
#include "core/registry.hpp"
#include "modbus/modbus.hpp"
#include "support/driver.hpp"
#include "support/registry_testing.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds read_timeout{5};
constexpr std::chrono::milliseconds long_pause = read_timeout + std::chrono::milliseconds{3};
// The loop's clock counts whole milliseconds, read from a clock that may
// itself lag a tick: a read timeout can run out up to this much early.
constexpr std::chrono::milliseconds timer_slack{2};
constexpr int long_pauses_at_most = 1; // keeps executions fast; further ones drain

facility::connection* served = nullptr;
int stdout_lines = -1;

void prepare(facility::connection& conn)
{
    served = &conn;
    core::prepare(conn);
}

[[noreturn]] void fault(const std::string& what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

std::uint16_t u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The framing as a client must see it when every take gets its bytes in
// time: takes fail only at the end of the stream, and from then on the
// connection is closing, so nothing more is sent.
struct model {
    explicit model(const bytes& input) : in(input) {}

    const bytes& in;
    std::size_t pos = 0;
    bool closing = false;
    std::uint32_t header_cnt = 0;
    core::modbus_data data{};
    bytes out;

    bool take(std::uint8_t* dst, std::size_t n)
    {
        if (closing || pos + n > in.size()) {
            closing = true;
            return false;
        }
        std::memcpy(dst, in.data() + pos, n);
        pos += n;
        return true;
    }
    void put16(std::uint16_t v)
    {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void reply_header(const std::uint8_t* hdr, std::uint16_t pdu)
    {
        out.insert(out.end(), hdr, hdr + 4);
        put16(static_cast<std::uint16_t>(pdu + 1));
        out.push_back(hdr[6]);
    }
    void error(const std::uint8_t* hdr, std::uint8_t function, std::uint8_t code)
    {
        if (closing)
            return;
        reply_header(hdr, 2);
        out.push_back(static_cast<std::uint8_t>(function ^ 0x80U));
        out.push_back(code);
    }
    // The reply of both writes: the function code and two fields as taken.
    void echo(const std::uint8_t* hdr, std::uint8_t function, const std::uint8_t* first, const std::uint8_t* second)
    {
        if (closing)
            return;
        reply_header(hdr, 5);
        out.push_back(function);
        out.insert(out.end(), first, first + 2);
        out.insert(out.end(), second, second + 2);
    }
    core::keyslot& slot(std::uint8_t unit) { return unit == 3 ? data.keyslot3 : data.keyslot1; }
    static std::uint32_t target(std::uint8_t unit) { return unit == 1 ? core::valid_stamp1 : core::valid_stamp3; }
    static void half(core::keyslot& s, std::uint16_t addr, std::uint16_t v)
    {
        s.stamp = addr == 0 ? (std::uint32_t{v} << 16 | (s.stamp & 0xFFFFU)) : ((s.stamp & 0xFFFF0000U) | v);
    }
    static void validity(core::keyslot& s, std::uint32_t t) { s.valid = s.stamp == t ? 1 : 0; }

    void run()
    {
        while (!closing && pos < in.size())
            frame();
    }

    void frame()
    {
        std::uint8_t hdr[7] = {};
        take(hdr, 7);
        const std::uint16_t length = u16(hdr + 4);
        const std::uint8_t unit = hdr[6];
        if (u16(hdr + 2) != 0)
            return error(hdr, 0, 3);
        ++header_cnt;
        std::uint8_t function = 0;
        if (!take(&function, 1))
            return;
        const bool unit_ok = unit == 1 || unit == 3;
        std::uint8_t a[2] = {}, b[2] = {};
        switch (function) {
        case 3: {
            if (!unit_ok)
                return error(hdr, 3, 2);
            if (length != 6)
                return error(hdr, 3, 3);
            take(a, 2);
            take(b, 2);
            const std::size_t start = u16(a), count = u16(b);
            if (start >= 3 || start + count > 3)
                return error(hdr, 3, 2);
            if (closing)
                return;
            const core::keyslot& s = slot(unit);
            const std::uint8_t image[6] = {static_cast<std::uint8_t>(s.stamp >> 24),
                                           static_cast<std::uint8_t>(s.stamp >> 16),
                                           static_cast<std::uint8_t>(s.stamp >> 8),
                                           static_cast<std::uint8_t>(s.stamp),
                                           0,
                                           static_cast<std::uint8_t>(s.valid)};
            reply_header(hdr, static_cast<std::uint16_t>(2 * count + 2));
            out.push_back(3);
            out.push_back(static_cast<std::uint8_t>(2 * count));
            out.insert(out.end(), image + 2 * start, image + 2 * (start + count));
            return;
        }
        case 6: {
            if (!unit_ok)
                return error(hdr, 6, 2);
            if (length != 6)
                return error(hdr, 6, 3);
            take(a, 2);
            if (u16(a) >= 2)
                return error(hdr, 6, 2);
            take(b, 2);
            half(slot(unit), u16(a), u16(b));
            validity(slot(unit), target(unit));
            return echo(hdr, 6, a, b);
        }
        case 16: {
            if (!unit_ok)
                return error(hdr, 16, 2);
            if (length < 7)
                return error(hdr, 16, 3);
            take(a, 2);
            take(b, 2);
            const std::uint16_t start = u16(a), count = u16(b);
            if (start >= 2 || static_cast<std::uint16_t>(start + count) > 2)
                return error(hdr, 16, 2);
            if (length != static_cast<std::uint16_t>(2 * count + 7))
                return error(hdr, 16, 3);
            std::uint8_t len = 0;
            if (!take(&len, 1))
                return;
            if (len != 2 * count)
                return error(hdr, 16, 3);
            for (std::uint16_t i = 0; i < count; ++i) {
                std::uint8_t v[2] = {};
                take(v, 2);
                half(slot(unit), static_cast<std::uint16_t>(start + i), u16(v));
            }
            validity(slot(unit), target(unit));
            return echo(hdr, 16, a, b);
        }
        default:
            return error(hdr, function, 1);
        }
    }
};

// Splits the reply stream into frames and checks each; returns their number.
std::size_t check_replies(const bytes& r)
{
    std::size_t pos = 0, frames = 0;
    while (pos < r.size()) {
        if (r.size() - pos < 9)
            fault("a reply shorter than 9 bytes");
        const std::uint8_t* f = r.data() + pos;
        const std::size_t length = u16(f + 4);
        if (length < 2 || r.size() - pos < 6 + length)
            fault("a reply whose Length does not match its size");
        const std::size_t pdu = length - 1;
        const std::uint8_t function = f[7];
        const bool protocol_error = u16(f + 2) != 0;
        // A read of 0 registers is a 2-byte PDU too: 03 00.
        const bool read_reply = function == 3 && !protocol_error && pdu == 2U + f[8];
        if (read_reply) {
            if (f[8] % 2 != 0 || f[8] > 6)
                fault("a read reply with a wrong byte count");
        } else if (pdu == 2) {
            const std::uint8_t code = f[8];
            const std::uint8_t asked = function ^ 0x80U;
            const bool handled = asked == 3 || asked == 6 || asked == 16;
            if (protocol_error ? !(function == 0x80 && code == 3) : (handled ? (code != 2 && code != 3) : code != 1))
                fault("an exception reply with a wrong code");
        } else if (protocol_error) {
            fault("a non-exception reply to a non-zero protocol");
        } else if (!((function == 6 || function == 16) && pdu == 5)) {
            fault("a reply of unknown shape");
        }
        pos += 6 + length;
        ++frames;
    }
    return frames;
}

void check_validity()
{
    if (served == nullptr)
        return;
    const core::modbus_data* data = core::svc_ctx.from_user_data(*served);
    if (data == nullptr)
        return;
    if ((data->keyslot1.valid == 1) != (data->keyslot1.stamp == core::valid_stamp1) ||
        (data->keyslot3.valid == 1) != (data->keyslot3.stamp == core::valid_stamp3) ||
        (data->keyslot1.valid != 0 && data->keyslot1.valid != 1) ||
        (data->keyslot3.valid != 0 && data->keyslot3.valid != 1))
        fault("valid disagrees with stamp");
}

void read_replies(int fd, bytes& replies)
{
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        replies.insert(replies.end(), buf, buf + n);
    }
}

void drain(facility::worker& io, int fd, bytes& replies)
{
    driver::poll(io);
    read_replies(fd, replies);
    check_validity();
}

std::string read_lines()
{
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(stdout_lines, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The connection lines go to a pipe the harness reads after every input.
    int lines[2];
    if (pipe(lines) != 0 || dup2(lines[1], STDOUT_FILENO) < 0)
        std::abort();
    close(lines[1]);
    fcntl(lines[0], F_SETFL, O_NONBLOCK);
    stdout_lines = lines[0];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const facility::connection_setup setup{modbus::handle, prepare, read_timeout};
    static facility::worker io;
    if (size == 0)
        return 0;

    const std::size_t schedule_size = std::min<std::size_t>(data[size - 1], size - 1);
    const std::size_t stream_size = size - 1 - schedule_size;
    const bytes stream(data, data + stream_size);
    const std::uint8_t* schedule = data + stream_size;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fault("socketpair");
    const int client = pair[1];
    const auto start = std::chrono::steady_clock::now();
    if (!driver::serve_connection(io, setup, pair[0]))
        fault("serve_connection");

    bytes replies;
    bool paused_long = false;
    int long_pauses = 0;
    std::size_t sent = 0;
    auto send_chunk = [&](std::size_t n) {
        n = std::min(n, stream.size() - sent);
        if (n > 0 && ::send(client, stream.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            fault("send");
        sent += n;
    };
    for (std::size_t i = 0; i < schedule_size && sent < stream.size(); ++i) {
        const std::uint8_t b = schedule[i];
        send_chunk((b & 0x3FU) + 1U);
        const unsigned pause = b >> 6;
        if (pause == 3 && long_pauses < long_pauses_at_most) {
            ++long_pauses;
            paused_long = true;
            driver::run_for(io, long_pause);
            read_replies(client, replies);
            check_validity();
        } else if (pause != 0) {
            drain(io, client, replies);
        }
    }
    send_chunk(stream.size() - sent);
    drain(io, client, replies);

    ::shutdown(client, SHUT_WR);
    driver::run_until_idle(
        io); // returns when the session has ended: a stall hangs here and the fuzzer's timeout reports it
    served = nullptr;
    read_replies(client, replies);
    close(client);
    const bool in_time = !paused_long && std::chrono::steady_clock::now() - start < read_timeout - timer_slack;

    if (core::registry_testing::filed(core::svc_ctx) != 0)
        fault("svc_ctx not empty after the session");
    const std::string lines = read_lines();
    const std::string arrival = "Incoming connection from \n";
    const std::string closing = "Connection from  closed, with maxium pkt_id = ";
    if (lines.compare(0, arrival.size(), arrival) != 0 || lines.compare(arrival.size(), closing.size(), closing) != 0 ||
        lines.back() != '\n')
        fault("connection lines: " + lines);
    const auto header_cnt =
        static_cast<std::uint32_t>(std::strtoul(lines.c_str() + arrival.size() + closing.size(), nullptr, 10) + 1U);

    const std::size_t frames = check_replies(replies);
    if (frames > stream.size() || header_cnt > stream.size() + 1)
        fault("more frames than the bytes given could form");

    if (in_time) {
        model m(stream);
        m.run();
        if (m.out != replies)
            fault("replies differ from the model's");
        if (m.header_cnt != header_cnt)
            fault("frame count differs from the model's: " + std::to_string(header_cnt) + " vs " +
                  std::to_string(m.header_cnt));
    }
    return 0;
}
