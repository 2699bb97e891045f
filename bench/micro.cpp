// Microbenchmarks of the per-frame path without a network between client and
// server: a connection of the real event loop over one end of an AF_UNIX
// socketpair, served by a worker loop that the benchmark thread runs, while
// the benchmark plays the client on the other end. Each round is served as
// the server serves a connection: the loop's wait reports the socket, one
// read, modbus::handle for each frame, one write.
#include "core/connection_state.hpp"
#include "core/registry.hpp"
#include "modbus/modbus.hpp"
#include "modbus/registers.hpp"
#include "support/driver.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

facility::connection* prepared = nullptr;

void note_and_prepare(facility::connection& conn)
{
    prepared = &conn;
    core::prepare(conn);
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
        quietly([&] {
            if (!driver::serve_connection(worker_, setup_, sv[0]))
                std::abort();
            driver::poll(worker_);
        });
        conn_ = prepared;
    }
    ~rig()
    {
        close(peer_);
        quietly([&] { driver::run_until_idle(worker_); });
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
        std::size_t got = 0;
        for (int turns = 0; got < replies_.size(); ++turns) {
            if (turns == 1000000)
                return false; // the server answers no more
            driver::poll(worker_);
            const ssize_t n = recv(peer_, replies_.data() + got, replies_.size() - got, MSG_DONTWAIT);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (n == 0)
                return false;
        }
        return replies_[7] == 3;
    }

    core::modbus_data* state() { return core::svc_ctx.from_user_data(*conn_); }

  private:
    const facility::connection_setup setup_{modbus::handle, note_and_prepare, std::chrono::milliseconds(1000)};
    facility::worker worker_;
    facility::connection* conn_ = nullptr;
    int peer_ = -1;
    std::vector<std::uint8_t> requests_;
    std::vector<std::uint8_t> replies_;
};

// Frames per batch: 1 is a request at a time, more are pipelined frames
// served from the input buffer, their replies sharing one write.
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

// The per-frame read of a connection's state: svc_ctx's from_user_data, a
// load of the connection's user data.
void BM_RegistryFromUserData(benchmark::State& state)
{
    rig r;
    for (auto _ : state)
        benchmark::DoNotOptimize(r.state());
}
BENCHMARK(BM_RegistryFromUserData);

// svc_ctx as connections come and go on every loop at once: each thread
// removes and files again, in turn, the state of 64 live connections of its
// own worker. This is the registry's part of a connection's life and nothing
// else, so it is far more churn than accept lets a server see; with threads
// as many as the event loops, it shows what the registry's lock costs them.
thread_local std::vector<facility::connection*> noted;

void note(facility::connection& conn)
{
    noted.push_back(&conn);
}

void BM_RegistryChurn(benchmark::State& state)
{
    constexpr std::size_t live = 64;
    const facility::connection_setup setup{modbus::handle, note, std::chrono::milliseconds(1000)};
    facility::worker w;
    std::vector<int> peers;
    for (std::size_t i = 0; i < live; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || !driver::serve_connection(w, setup, sv[0]))
            std::abort();
        peers.push_back(sv[1]);
    }
    const core::modbus_data data{};
    core::modbus_data out;
    for (facility::connection* conn : noted)
        core::svc_ctx.store(*conn, data);
    std::size_t next = 0;
    for (auto _ : state) {
        facility::connection& conn = *noted[next];
        next = (next + 1) % live;
        core::svc_ctx.erase(conn, out);
        core::svc_ctx.store(conn, data);
    }
    for (facility::connection* conn : noted)
        core::svc_ctx.erase(*conn, out);
    noted.clear();
    for (const int peer : peers)
        close(peer);
    driver::run_until_idle(w);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryChurn)->Threads(1)->Threads(15)->UseRealTime();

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
