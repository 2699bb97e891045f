// Microbenchmarks of the per-frame path without a network between client and
// server: a facility connection over one end of an AF_UNIX socketpair, driven
// through modbus::handle on an io_context run by the benchmark thread, while
// the benchmark plays the client on the other end.
//
// modbus::handle is entered as the event loop enters it, except for one
// thing: the loop first reads the socket without a timer when the buffer is
// empty, and that read is private to the facility. Here the first frame of
// each batch is read by the handler's own take, which arms and cancels the
// read timer; the other frames of a batch come from the buffer, as pipelined
// frames do in the server.
#include "core/connection_state.hpp"
#include "core/registry.hpp"
#include "modbus/modbus.hpp"
#include "modbus/registers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

constexpr std::size_t request_size = 12;
constexpr std::size_t reply_size = 15;

// Runs f with standard output sent to /dev/null: the hooks print a line when
// a connection comes and goes.
template <typename F> void quietly(F f)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    f();
    dup2(saved, STDOUT_FILENO);
    close(null);
    close(saved);
}

bool read_exactly(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One connection of the server over a socketpair; peer is the client's end.
class rig {
  public:
    rig()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        peer_ = sv[1];
        facility::connection::socket_type s(io_, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), sv[0]);
        conn_ = std::make_shared<facility::connection>(std::move(s), std::chrono::milliseconds(1000));
        quietly([&] { core::prepare(*conn_); });
    }
    ~rig()
    {
        quietly([&] { core::close_conn(*conn_); });
        conn_->shutdown();
        close(peer_);
    }
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    // Sends `frames` pipelined requests, serves them, reads every reply.
    bool round(std::size_t frames)
    {
        requests_.resize(frames * request_size);
        replies_.resize(frames * reply_size);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint8_t req[request_size] = {0, static_cast<std::uint8_t>(i), 0, 0, 0, 6, 3, 3, 0, 0, 0, 3};
            std::copy(req, req + request_size, requests_.begin() + static_cast<std::ptrdiff_t>(i * request_size));
        }
        if (write(peer_, requests_.data(), requests_.size()) != static_cast<ssize_t>(requests_.size()))
            return false;
        asio::co_spawn(io_, serve(frames), asio::detached);
        io_.run();
        io_.restart();
        return read_exactly(peer_, replies_.data(), replies_.size()) && replies_[7] == 3;
    }

    core::modbus_data* state() { return core::svc_ctx.find(*conn_); }

  private:
    facility::task<void> serve(std::size_t frames)
    {
        for (std::size_t i = 0; i < frames; ++i)
            co_await modbus::handle(facility::context{}, *conn_);
    }

    asio::io_context io_{1};
    std::shared_ptr<facility::connection> conn_;
    int peer_ = -1;
    std::vector<std::uint8_t> requests_;
    std::vector<std::uint8_t> replies_;
};

// Frames per batch: 1 is a request at a time (each frame pays the timed take),
// more are pipelined frames served from the input buffer.
void BM_HandleReadFrames(benchmark::State& state)
{
    const auto frames = static_cast<std::size_t>(state.range(0));
    rig r;
    for (auto _ : state) {
        if (!r.round(frames)) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandleReadFrames)->Arg(1)->Arg(16)->Arg(64);

// The socketpair round trip alone, with no server code: what the rows above
// spend on the client's side and in the kernel.
void BM_SocketpairRoundTrip(benchmark::State& state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::uint8_t req[request_size]{};
    std::uint8_t rep[reply_size]{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(sv[1], req, sizeof req));
        benchmark::DoNotOptimize(read(sv[0], req, sizeof req));
        benchmark::DoNotOptimize(write(sv[0], rep, sizeof rep));
        benchmark::DoNotOptimize(read(sv[1], rep, sizeof rep));
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_SocketpairRoundTrip);

// The per-frame look-up of a connection's state in the shared registry.
void BM_RegistryFind(benchmark::State& state)
{
    rig r;
    for (auto _ : state)
        benchmark::DoNotOptimize(r.state());
}
BENCHMARK(BM_RegistryFind);

// The register image a read copies from.
void BM_RegisterImage(benchmark::State& state)
{
    core::modbus_data data{};
    modbus::modbus_hdr header{1, 0, 6, 3};
    for (auto _ : state) {
        benchmark::DoNotOptimize(header);
        benchmark::DoNotOptimize(modbus::register_image(modbus::unit_record(data, header)));
    }
}
BENCHMARK(BM_RegisterImage);

} // namespace

BENCHMARK_MAIN();
