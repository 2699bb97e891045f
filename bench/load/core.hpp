// What every mode of the load generator shares: its options, the one target
// address and how a socket reaches it, the clock, the one request it sends
// and how a reply to it is checked, the latency histogram and a thread's
// tally, and the readers of a server's CPU time and memory in /proc.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace load {

constexpr std::size_t request_size = 12;
constexpr std::size_t reply_size = 15;
constexpr std::uint8_t unit = 3;

struct options {
    std::string mode = "load";
    std::string host = "127.0.0.1";
    std::string port = "502";
    unsigned connections = 1;
    unsigned depth = 1;
    unsigned threads = 1;
    double warmup = 1.0;
    double duration = 5.0;
    double settle = 2.0; // idle: wait after connecting before reading memory
    double sample = 3.0; // idle: span over which the server's CPU time is read
    long pid = 0;
};

[[noreturn]] void usage();
options parse(int argc, char** argv);

// Resolves --host and --port once, for every socket open_socket makes after.
void resolve(const options& o);
// Ten thousand sockets exceed the usual soft limit; the hard limit, which
// root may raise too, is the real bound.
void raise_file_limit(std::size_t need);
// A non-blocking TCP_NODELAY socket connecting (or, with blocking_connect,
// connected) to the target; -1 with errno set when that fails at once.
int open_socket(bool blocking_connect);

// Closes what a thread still holds at the end of its run: each connection
// whose fd is not -1, then its epoll instance.
template <class Connections> void close_all(const Connections& conns, int ep)
{
    for (const auto& c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(ep);
}

std::uint64_t now_ns();
void sleep_until(std::uint64_t t);

void make_request(std::uint8_t* out, std::uint16_t tx);
// Null when the first n bytes of a reply are what the request with id tx
// should get, else what is wrong.
const char* check_reply(const std::uint8_t* r, std::uint16_t tx, std::size_t n = reply_size);

// Log-linear latency histogram in nanoseconds: 32 buckets per power of two,
// so a percentile is within about 3% of the exact value. No allocation.
class histogram {
  public:
    void record(std::uint64_t v)
    {
        ++counts_[index(v)];
        ++total_;
    }
    void reset()
    {
        counts_.fill(0);
        total_ = 0;
    }
    void merge(const histogram& o);
    std::uint64_t total() const { return total_; }
    // The value below which a fraction p of the samples lie, in nanoseconds.
    std::uint64_t percentile(double p) const;

  private:
    static constexpr unsigned sub_bits = 5;
    static constexpr std::uint64_t sub = 1U << sub_bits;
    static std::size_t index(std::uint64_t v)
    {
        if (v < sub)
            return static_cast<std::size_t>(v);
        const unsigned e = 63U - static_cast<unsigned>(__builtin_clzll(v));
        return static_cast<std::size_t>((e - sub_bits + 1) * sub + ((v >> (e - sub_bits)) - sub));
    }
    static std::uint64_t value_at(std::size_t i);
    std::array<std::uint64_t, 64 * sub> counts_{};
    std::uint64_t total_ = 0;
};

struct thread_result {
    histogram latency;
    std::uint64_t done = 0;
    std::uint64_t errors = 0;
    std::string first_error;
};

// Counts an error; the first one is kept to be named in the report.
void fail(thread_result& r, const char* what);

struct timeline {
    std::uint64_t measure_from;
    std::uint64_t measure_to;

    // Starts the measurement once the warm-up is over (dropping what the
    // warm-up counted); false once the measured time is up.
    bool still_running(std::uint64_t t, bool& measuring, thread_result& r) const;
};

// Process CPU time (user + system) of pid in seconds, from /proc/PID/stat;
// 0 without a pid.
double proc_cpu_seconds(long pid);
// Resident memory of pid in KiB, from /proc/PID/status: VmRSS now, or
// VmHWM, the most it has held.
long proc_rss_kib(long pid, std::string_view field = "VmRSS:");
double self_cpu_seconds();

} // namespace load
