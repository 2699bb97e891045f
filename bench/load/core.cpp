// The shared pieces of core.hpp that need more than a line or two: option
// parsing, the target address and its sockets, the clock, the request and
// its reply check, the histogram's percentiles and the /proc readers.
#include "core.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace load {

namespace {

// Every socket of a run goes to one address, resolved once.
sockaddr_storage target;
socklen_t target_length = 0;

} // namespace

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: load [--mode load|churn|idle] [--host H] [--port P] [-c CONNECTIONS] [-d DEPTH]\n"
                 "            [--threads T] [--warmup S] [--duration S] [--settle S] [--sample S] [--pid PID]\n");
    std::exit(2);
}

// Every option takes a value, so a name standing last ends in usage(). The mode is stored
// unchecked; main rejects an unknown one.
options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (a == "--mode")
            o.mode = v;
        else if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = v;
        else if (a == "-c" || a == "--connections")
            o.connections = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (a == "-d" || a == "--depth")
            o.depth = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (a == "--threads")
            o.threads = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (a == "--warmup")
            o.warmup = std::strtod(v, nullptr);
        else if (a == "--duration")
            o.duration = std::strtod(v, nullptr);
        else if (a == "--settle")
            o.settle = std::strtod(v, nullptr);
        else if (a == "--sample")
            o.sample = std::strtod(v, nullptr);
        else if (a == "--pid")
            o.pid = std::strtol(v, nullptr, 10);
        else
            usage();
    }
    // Text that is no number parses as 0, which this turns away for the counts and the duration.
    // The bound on depth also keeps the 16-bit transaction ids outstanding on one connection
    // distinct.
    if (o.connections == 0 || o.depth == 0 || o.depth > 4096 || o.threads == 0 || o.duration <= 0)
        usage();
    // With no more threads than connections, each thread gets at least one when they are shared
    // out.
    o.threads = std::min(o.threads, o.connections);
    return o;
}

// Must run before the first open_socket, which reads target and target_length. Failure ends the
// process, so callers have nothing to check.
void resolve(const options& o)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses and ports are accepted, so no name lookup takes place.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (const int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res); rc != 0) {
        std::fprintf(stderr, "load: %s:%s: %s\n", o.host.c_str(), o.port.c_str(), gai_strerror(rc));
        std::exit(2);
    }
    std::memcpy(&target, res->ai_addr, res->ai_addrlen);
    target_length = res->ai_addrlen;
    freeaddrinfo(res);
}

void raise_file_limit(std::size_t need)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return;
    // Raising the hard limit takes privilege. If that is refused, the soft limit goes up to the
    // existing hard one: needing 10064 under a hard limit of 4096 yields 4096. No failure is
    // reported here; it shows later when open_socket returns -1.
    if (r.rlim_max < need) {
        rlimit wanted{need, need};
        if (setrlimit(RLIMIT_NOFILE, &wanted) == 0)
            return;
    }
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int open_socket(bool blocking_connect)
{
    const int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (blocking_connect ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the usual answer of a non-blocking connect, not a failure. The caller learns
    // the outcome later from EPOLLOUT and SO_ERROR.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), target_length) != 0 && errno != EINPROGRESS) {
        // close may overwrite errno, which the caller needs to name the cause.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (blocking_connect)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

std::uint64_t now_ns()
{
    // The monotonic clock does not jump when the system time is set, so differences between two
    // readings hold.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_until(std::uint64_t t)
{
    // nanosleep can return early on a signal, so the time left is worked out again from the clock.
    // A t already past returns at once.
    for (std::uint64_t n = now_ns(); n < t; n = now_ns()) {
        const std::uint64_t left = t - n;
        timespec ts{static_cast<time_t>(left / 1'000'000'000U), static_cast<long>(left % 1'000'000'000U)};
        nanosleep(&ts, nullptr);
    }
}

void make_request(std::uint8_t* out, std::uint16_t tx)
{
    // Numbers go high byte first: tx 0x1234 becomes 0x12, 0x34. The 6 counts the bytes after the
    // length field: unit, function, two of address and two of register count.
    const std::uint8_t bytes[request_size] = {
        static_cast<std::uint8_t>(tx >> 8), static_cast<std::uint8_t>(tx), 0, 0, 0, 6, unit, 3, 0, 0, 0, 3};
    std::memcpy(out, bytes, request_size);
}

// Each field is tested only once n covers it, so a partial reply can be checked as it grows. A
// 9-byte exception reply fails at its length field, without waiting for 15 bytes that will not
// come. The register values in the last six bytes are not compared.
const char* check_reply(const std::uint8_t* r, std::uint16_t tx, std::size_t n)
{
    if (n >= 2 && (r[0] != static_cast<std::uint8_t>(tx >> 8) || r[1] != static_cast<std::uint8_t>(tx)))
        return "transaction id out of order";
    if (n >= 4 && (r[2] != 0 || r[3] != 0))
        return "protocol id not 0";
    if (n >= 6 && (r[4] != 0 || r[5] != 9))
        return "length not 9";
    if (n >= 7 && r[6] != unit)
        return "unit id not 3";
    if (n >= 8 && r[7] != 3)
        return "function code not 3";
    if (n >= 9 && r[8] != 6)
        return "byte count not 6";
    return nullptr;
}

void histogram::merge(const histogram& o)
{
    for (std::size_t i = 0; i < counts_.size(); ++i)
        counts_[i] += o.counts_[i];
    total_ += o.total_;
}

std::uint64_t histogram::percentile(double p) const
{
    if (total_ == 0)
        return 0;
    // The rank counts from 1: p = 0.5 of 5 samples gives 2.5, rounded up to the third. The minimum
    // of 1 keeps p = 0 from stopping at an empty first bucket.
    const auto rank =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= rank)
            return value_at(i);
    }
    return value_at(counts_.size() - 1);
}

// Undoes index(), giving the middle of the bucket. For 1005, index() finds e = 9 and bucket 5 * 32
// + 30 = 190; here 190 gives e = 9 again, lo = 62 << 4 = 992 and a width of 16, hence 1000. Values
// below 32 have buckets of their own and come back exact.
std::uint64_t histogram::value_at(std::size_t i)
{
    if (i < sub)
        return i;
    const std::uint64_t e = i / sub + sub_bits - 1;
    const std::uint64_t lo = (sub + i % sub) << (e - sub_bits);
    return lo + (std::uint64_t{1} << (e - sub_bits)) / 2;
}

void fail(thread_result& r, const char* what)
{
    if (r.errors++ == 0)
        r.first_error = what;
}

bool timeline::still_running(std::uint64_t t, bool& measuring, thread_result& r) const
{
    // Happens once per thread, as measuring stays true afterwards. Errors are not reset, so those
    // of the warm-up remain in the tally.
    if (!measuring && t >= measure_from) {
        measuring = true;
        r.latency.reset();
        r.done = 0;
    }
    return t < measure_to;
}

double proc_cpu_seconds(long pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and brackets, so the fields are counted from the
    // last closing bracket. A file that could not be read leaves s empty and ends here with 0.
    const auto paren = s.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // After the command name: state is field 3; utime and stime are 14 and 15.
    const char* p = s.c_str() + paren + 2;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Skips the state and the ten fields 4 to 13, then reads the two wanted.
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long proc_rss_kib(long pid, std::string_view field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The field must include its colon, since the number is parsed right after it; strtol passes
    // over the blanks and stops at the unit. Without such a line the result is -1.
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

double self_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace load
