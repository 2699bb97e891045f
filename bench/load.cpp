// load: a load generator for Modbus/TCP servers, one process, epoll and
// non-blocking sockets.
//
//   load  C connections, D requests outstanding on each (pipelined); every
//         request is Read Holding Registers of unit 3, registers 0..2, and
//         every reply is checked: transaction id in the order sent on its
//         connection, protocol, length, unit, function code, byte count.
//         Prints requests/s and p50/p99/p99.9 latency, send to complete reply.
//   churn connect, one request, close, again; C at a time. Prints
//         connections/s and the latency of the whole cycle.
//   idle  opens C connections and leaves them quiet; with --pid, reports the
//         server's resident memory per connection and its CPU time while idle,
//         then asks one request on each to show which are still served.
//
// The last line of every run starts with "RESULT" and holds key=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// main parses the options, fixes the target address, raises the descriptor limit and hands over to
// run_timed or run_idle. run_timed gives each worker thread its own epoll set, connections and
// thread_result, so workers write nothing in common and need no locks; their results are merged
// after the join. The workers follow one timeline computed before they start, while the main
// thread reads CPU times at its two edges. run_idle works on a single thread and takes its
// connections through connecting, resting and one probing request. make_request and check_reply
// hold the wire format for all three modes.
constexpr std::size_t request_size = 12;
// Six bytes of id, protocol and length, then the nine the length field counts: unit, function
// code, byte count and two bytes for each of three registers.
constexpr std::size_t reply_size = 15;
constexpr std::uint8_t unit = 3;

// Monotonic, so a change of the system's wall clock during a run cannot bend a latency or move the
// end of the measurement.
std::uint64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

// nanosleep can return early when a signal arrives, so the time left is worked out again until t
// has passed. A t already in the past returns at once. With 1,500,000,000 ns left the request is
// split into 1 s and 500,000,000 ns, as tv_nsec must stay below one second.
void sleep_until(std::uint64_t t)
{
    for (std::uint64_t n = now_ns(); n < t; n = now_ns()) {
        const std::uint64_t left = t - n;
        timespec ts{static_cast<time_t>(left / 1'000'000'000U), static_cast<long>(left % 1'000'000'000U)};
        nanosleep(&ts, nullptr);
    }
}

// Writes request_size bytes at out, which the caller must have room for. Modbus sends 16-bit
// fields high byte first, so tx 0x1234 goes out as 12 34. The length field is 6: unit, function
// code, two bytes of start address and two of register count.
void make_request(std::uint8_t* out, std::uint16_t tx)
{
    const std::uint8_t bytes[request_size] = {
        static_cast<std::uint8_t>(tx >> 8), static_cast<std::uint8_t>(tx), 0, 0, 0, 6, unit, 3, 0, 0, 0, 3};
    std::memcpy(out, bytes, request_size);
}

// Null when the first n bytes of a reply are what the request with id tx
// should get, else what is wrong.
const char* check_reply(const std::uint8_t* r, std::uint16_t tx, std::size_t n = reply_size)
{
    // Each test runs only once its bytes have arrived, so a prefix of a reply can be judged early:
    // with n = 5 the id and protocol are checked and the length is left for later. The register
    // values themselves are not compared.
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

// Log-linear latency histogram in nanoseconds: 32 buckets per power of two,
// so a percentile is within about 3% of the exact value. No allocation.
class histogram {
  public:
    // Constant work and no allocation, so it can run for each reply without disturbing the timing
    // it records.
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
    // Bucket-wise addition loses nothing, since all histograms share one layout; percentiles of
    // the sum are those of the pooled samples. Averaging the threads' percentiles would not give
    // that.
    void merge(const histogram& o)
    {
        for (std::size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += o.counts_[i];
        total_ += o.total_;
    }
    std::uint64_t total() const { return total_; }
    // The value below which a fraction p of the samples lie, in nanoseconds.
    std::uint64_t percentile(double p) const
    {
        // No samples gives 0, not a division or a search that finds nothing.
        if (total_ == 0)
            return 0;
        // Rank of the wanted sample, counted from 1 and rounded up: of 5 samples, p = 0.5 gives
        // ceil(2.5) = 3, the middle one. The lower bound of 1 keeps a tiny p from matching an
        // empty first bucket.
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

  private:
    static constexpr unsigned sub_bits = 5;
    static constexpr std::uint64_t sub = 1U << sub_bits;
    // Values below 32 have a bucket each. Above that, the highest set bit picks the group and the
    // next five bits the place in it. For v = 1000: e = 9, 1000 >> 4 = 62, so the index is 5 * 32
    // + (62 - 32) = 190. The largest 64-bit value lands at 1919, inside the 2048 counters. The
    // early return also keeps 0 away from __builtin_clzll, which is undefined for it.
    static std::size_t index(std::uint64_t v)
    {
        if (v < sub)
            return static_cast<std::size_t>(v);
        const unsigned e = 63U - static_cast<unsigned>(__builtin_clzll(v));
        return static_cast<std::size_t>((e - sub_bits + 1) * sub + ((v >> (e - sub_bits)) - sub));
    }
    // The inverse of index, giving the middle of the bucket so that the error falls to either
    // side. For i = 190: e = 9, lo = 62 << 4 = 992, and half the width of 16 makes it 1000. Where
    // a bucket is one value wide the half is 0 and the result is exact.
    static std::uint64_t value_at(std::size_t i)
    {
        if (i < sub)
            return i;
        const std::uint64_t e = i / sub + sub_bits - 1;
        const std::uint64_t lo = (sub + i % sub) << (e - sub_bits);
        return lo + (std::uint64_t{1} << (e - sub_bits)) / 2;
    }
    std::array<std::uint64_t, 64 * sub> counts_{};
    std::uint64_t total_ = 0;
};

// Defaults for whatever the command line leaves out. Times are in seconds; a pid of 0 means no
// server process is measured.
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

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: load [--mode load|churn|idle] [--host H] [--port P] [-c CONNECTIONS] [-d DEPTH]\n"
                 "            [--threads T] [--warmup S] [--duration S] [--settle S] [--sample S] [--pid PID]\n");
    std::exit(2);
}

options parse(int argc, char** argv)
{
    options o;
    // Options come in pairs of name and value, so i moves twice per round. A name without a value
    // after it ends in usage(), which also covers a lone --help.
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
    // strtoul yields 0 for text that is not a number, so such counts are refused here too. The
    // depth limit also keeps the 16-bit transaction ids outstanding on one connection distinct.
    if (o.connections == 0 || o.depth == 0 || o.depth > 4096 || o.threads == 0 || o.duration <= 0)
        usage();
    // No more threads than connections, so each worker has at least one to drive.
    o.threads = std::min(o.threads, o.connections);
    return o;
}

// Written once by resolve() before any worker exists and only read afterwards by open_socket, so
// the churn threads can use it without a lock.
sockaddr_storage target;
socklen_t target_length = 0;

void resolve(const options& o)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses and ports only: no name lookup takes place, and a host such as "localhost"
    // is refused with the resolver's message.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (const int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res); rc != 0) {
        std::fprintf(stderr, "load: %s:%s: %s\n", o.host.c_str(), o.port.c_str(), gai_strerror(rc));
        std::exit(2);
    }
    // The first result is taken. The copy must come before freeaddrinfo, which releases the memory
    // ai_addr points into.
    std::memcpy(&target, res->ai_addr, res->ai_addrlen);
    target_length = res->ai_addrlen;
    freeaddrinfo(res);
}

// Ten thousand sockets exceed the usual soft limit; the hard limit, which
// root may raise too, is the real bound.
void raise_file_limit(std::size_t need)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return;
    // Raising the hard limit needs privilege. When it is refused, the code below still lifts the
    // soft limit as far as the present hard one. A limit that stays too low is not reported here
    // but appears later as a failing socket call.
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

// Returns a non-blocking descriptor owned by the caller, or -1 with errno set. With
// blocking_connect the connection is established on return; without it the handshake may still be
// under way, and the caller must wait for EPOLLOUT and read SO_ERROR to learn how it ended.
int open_socket(bool blocking_connect)
{
    const int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (blocking_connect ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
    // and that wait would be counted as server latency.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), target_length) != 0 && errno != EINPROGRESS) {
        // close may change errno, and run_timed prints it to say why the connection failed.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // Only the connect is meant to wait; the epoll loops rely on EAGAIN from send and recv
    // afterwards.
    if (blocking_connect)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Process CPU time (user + system) of pid in seconds, from /proc/PID/stat.
double proc_cpu_seconds(long pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one.
    const auto paren = s.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // After the command name: state is field 3; utime and stime are 14 and 15.
    const char* p = s.c_str() + paren + 2;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // The starred conversions skip fields 3 to 13. Both values are in clock ticks, hence the
    // division by _SC_CLK_TCK: at 100 ticks per second, 250 ticks are 2.5 s. Anything unreadable
    // gives 0.
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of pid in KiB, from /proc/PID/status: VmRSS now, or
// VmHWM, the most it has held.
long proc_rss_kib(long pid, std::string_view field = "VmRSS:")
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The field is matched only at the start of a line, and its colon keeps a longer name from
    // matching. strtol skips the blanks before the number and stops at the unit. A missing process
    // or field gives -1, which callers can tell from a real size.
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return -1;
}

double self_cpu_seconds()
{
    // RUSAGE_SELF covers all threads of the process, so the workers' time is included although the
    // main thread asks.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct thread_result;

// The bounds of the measured span on the now_ns() clock, copied to each worker so that they switch
// at the same instants.
struct timeline {
    std::uint64_t measure_from;
    std::uint64_t measure_to;

    // Starts the measurement once the warm-up is over (dropping what the
    // warm-up counted); false once the measured time is up.
    bool still_running(std::uint64_t t, bool& measuring, thread_result& r) const;
};

struct thread_result {
    histogram latency;
    std::uint64_t done = 0;
    std::uint64_t errors = 0;
    std::string first_error;
};

// measuring belongs to the calling thread, so the reset happens once in each. Errors are left
// standing: one seen during warm-up still counts and still fails the run. Requests sent before the
// switch but answered after it are counted, with their full latency.
bool timeline::still_running(std::uint64_t t, bool& measuring, thread_result& r) const
{
    if (!measuring && t >= measure_from) {
        measuring = true;
        r.latency.reset();
        r.done = 0;
    }
    return t < measure_to;
}

void fail(thread_result& r, const char* what)
{
    // Only the first message is kept, while the count covers them all.
    if (r.errors++ == 0)
        r.first_error = what;
}

// ---- load ----

struct load_conn {
    // -1 once the connection has been closed; it is not reopened during the run.
    int fd = -1;
    std::uint64_t seq_sent = 0;               // requests sent; the low 16 bits are the next transaction id
    std::uint64_t seq_done = 0;               // replies complete
    std::unique_ptr<std::uint64_t[]> sent_at; // send time of request seq, at seq % depth
    // Holds received bytes not yet checked; between reads, the start of at most one incomplete
    // reply.
    std::unique_ptr<std::uint8_t[]> rx;
    std::size_t rx_len = 0;
    std::vector<std::uint8_t> backlog; // bytes the socket would not take yet
    // Whether EPOLLOUT is registered at present, so that epoll_ctl is called only when the
    // interest changes.
    bool want_out = false;
};

void load_send(int ep, load_conn& c, unsigned count, unsigned depth, std::uint64_t t, std::uint8_t* scratch,
               thread_result& r)
{
    // count must not exceed the free places in the window, or a send time still needed would be
    // overwritten. With depth 4 and requests 0 to 3 out, replies 0 and 1 free slots 0 and 1, which
    // requests 4 and 5 then take. scratch needs room for count requests and is free for the next
    // connection on return.
    for (unsigned i = 0; i < count; ++i) {
        make_request(scratch + i * request_size, static_cast<std::uint16_t>(c.seq_sent));
        // The time is taken before the send, so any wait in the backlog counts as latency.
        c.sent_at[c.seq_sent % depth] = t;
        ++c.seq_sent;
    }
    const std::size_t n = count * request_size;
    std::size_t off = 0;
    // With bytes already waiting, new ones must queue behind them; sending directly would put a
    // request into the middle of another.
    if (c.backlog.empty()) {
        const ssize_t w = send(c.fd, scratch, n, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
            fail(r, "send failed");
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
            return;
        }
        // A full socket counts as nothing sent. A partial send may stop inside a request; the rest
        // goes to the backlog from that very byte.
        off = w < 0 ? 0 : static_cast<std::size_t>(w);
    }
    if (off < n) {
        c.backlog.insert(c.backlog.end(), scratch + off, scratch + n);
        if (!c.want_out) {
            c.want_out = true;
            epoll_event ev{EPOLLIN | EPOLLOUT, {.ptr = &c}};
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }
}

// Takes over the descriptors in fds and closes them. o and r are references and must outlive the
// thread, which the join in run_timed ensures.
void load_thread(const options& o, std::vector<int> fds, timeline tl, thread_result& r)
{
    const unsigned depth = o.depth;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    // Sized once and not resized afterwards, because epoll keeps pointers to the elements.
    std::vector<load_conn> conns(fds.size());
    std::vector<std::uint8_t> scratch(depth * request_size);
    // One reply more than can be outstanding. After each read less than one reply stays behind, so
    // recv is always offered some room; a size of zero would return 0 and look like a closed
    // connection.
    const std::size_t rx_cap = (depth + 1) * reply_size;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        load_conn& c = conns[i];
        c.fd = fds[i];
        c.sent_at = std::make_unique<std::uint64_t[]>(depth);
        c.rx = std::make_unique<std::uint8_t[]>(rx_cap);
        epoll_event ev{EPOLLIN, {.ptr = &c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    // Fills each window once. From here on a request is sent only when a reply completes, so the
    // server's own pace sets the load.
    for (auto& c : conns)
        load_send(ep, c, depth, depth, now_ns(), scratch.data(), r);

    bool measuring = false;
    std::array<epoll_event, 256> events{};
    for (;;) {
        // The 10 ms limit lets a thread notice the end of warm-up and of the run even when no
        // reply arrives.
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        std::uint64_t t = now_ns();
        if (!tl.still_running(t, measuring, r))
            break;
        for (int i = 0; i < n; ++i) {
            load_conn& c = *static_cast<load_conn*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (c.fd < 0)
                continue;
            // Control goes on to recv after the flush, since one event can report both directions.
            // If only writing was possible, recv gives EAGAIN and the loop moves on.
            if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) && !c.backlog.empty()) {
                const ssize_t w = send(c.fd, c.backlog.data(), c.backlog.size(), MSG_NOSIGNAL);
                if (w > 0)
                    c.backlog.erase(c.backlog.begin(), c.backlog.begin() + w);
                // EPOLLOUT must go once the backlog is empty: a socket with room is reported as
                // writable on every wait, and the loop would spin.
                if (c.backlog.empty()) {
                    c.want_out = false;
                    epoll_event ev{EPOLLIN, {.ptr = &c}};
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
            const ssize_t got = recv(c.fd, c.rx.get() + c.rx_len, rx_cap - c.rx_len, 0);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0) {
                fail(r, got == 0 ? "server closed the connection" : "receive failed");
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                c.fd = -1;
                continue;
            }
            // Read again for each connection, as those handled earlier in the same batch took
            // time. All replies found by one recv share this moment.
            t = now_ns();
            c.rx_len += static_cast<std::size_t>(got);
            unsigned completed = 0;
            std::size_t off = 0;
            const char* bad = nullptr;
            while (c.rx_len - off >= reply_size) {
                // Without this test a surplus reply would be compared with a request not yet sent,
                // and its latency taken from an old slot.
                if (c.seq_done == c.seq_sent) {
                    bad = "reply without a request";
                    break;
                }
                // The expected id is the low 16 bits of the sequence number, so it wraps along
                // with the sender's: request 65536 has id 0 on both sides.
                if ((bad = check_reply(c.rx.get() + off, static_cast<std::uint16_t>(c.seq_done))) != nullptr)
                    break;
                r.latency.record(t - c.sent_at[c.seq_done % depth]);
                ++c.seq_done;
                ++completed;
                off += reply_size;
            }
            // A short reply, such as an exception, shows in its first bytes.
            if (bad == nullptr && c.rx_len > off)
                bad = check_reply(c.rx.get() + off, static_cast<std::uint16_t>(c.seq_done), c.rx_len - off);
            if (bad != nullptr) {
                fail(r, bad);
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                c.fd = -1;
                continue;
            }
            // Moves the incomplete reply to the front for the next recv to extend. If 40 bytes
            // were held, two replies use 30 and 10 move down. The regions may overlap, hence
            // memmove.
            std::memmove(c.rx.get(), c.rx.get() + off, c.rx_len - off);
            c.rx_len -= off;
            r.done += completed;
            // One new request per finished reply keeps exactly depth outstanding. Their send time
            // is the moment the replies were read, so the checking in between is part of the
            // latency.
            if (completed > 0)
                load_send(ep, c, completed, depth, t, scratch.data(), r);
        }
    }
    // Requests still unanswered at the end are dropped here and count neither as done nor as
    // errors.
    for (auto& c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(ep);
}

// ---- churn ----

struct churn_slot {
    // One of the connections kept going at a time; the slot is reused in place for the next
    // connection, so the pointer held by epoll stays valid.
    int fd = -1;
    bool connected = false;
    std::uint64_t started = 0;
    std::uint16_t tx = 0;
    std::array<std::uint8_t, reply_size> rx{};
    std::size_t rx_len = 0;
};

void churn_start(int ep, churn_slot& s, std::uint16_t tx, thread_result& r)
{
    // Each failed attempt counts as an error. The pause holds up the whole thread, not just this
    // slot, and after the last attempt the slot keeps fd -1 and is not registered.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Set before the socket is created, so the latency includes the TCP handshake; a retry
        // starts the clock afresh.
        s.started = now_ns();
        s.fd = open_socket(false);
        if (s.fd >= 0)
            break;
        fail(r, "connect failed");
        usleep(1000);
    }
    if (s.fd < 0)
        return;
    s.connected = false;
    s.tx = tx;
    s.rx_len = 0;
    // A non-blocking connect reports its end, good or bad, by making the socket writable.
    epoll_event ev{EPOLLOUT, {.ptr = &s}};
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
}

void churn_thread(const options& o, unsigned slots_here, timeline tl, thread_result& r)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<churn_slot> slots(slots_here);
    // Shared by the thread's slots, so successive connections carry different ids; it wraps after
    // 65535.
    std::uint16_t tx = 0;
    for (auto& s : slots)
        churn_start(ep, s, tx++, r);
    (void)o;

    bool measuring = false;
    std::array<epoll_event, 256> events{};
    for (;;) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        const std::uint64_t t = now_ns();
        if (!tl.still_running(t, measuring, r))
            break;
        for (int i = 0; i < n; ++i) {
            churn_slot& s = *static_cast<churn_slot*>(events[static_cast<std::size_t>(i)].data.ptr);
            const char* bad = nullptr;
            bool finished = false;
            if (!s.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                // Writability alone does not mean success: the result of the connect is in
                // SO_ERROR, 0 when it was established.
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    bad = "connect failed";
                } else {
                    std::uint8_t req[request_size];
                    make_request(req, s.tx);
                    // The send buffer of a new connection is empty, so twelve bytes are expected
                    // to fit; anything less is treated as a failure and no remainder is kept.
                    if (send(s.fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
                        bad = "send failed";
                    } else {
                        s.connected = true;
                        // From now on only the reply matters. Leaving EPOLLOUT in place would wake
                        // the loop continuously.
                        epoll_event ev{EPOLLIN, {.ptr = &s}};
                        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                    }
                }
            } else {
                const ssize_t got = recv(s.fd, s.rx.data() + s.rx_len, reply_size - s.rx_len, 0);
                if (got < 0 && errno == EAGAIN)
                    continue;
                if (got <= 0) {
                    bad = "server closed the connection";
                } else {
                    s.rx_len += static_cast<std::size_t>(got);
                    // A reply may come in pieces; it is checked once, when all 15 bytes are there.
                    if (s.rx_len == reply_size) {
                        bad = check_reply(s.rx.data(), s.tx);
                        finished = bad == nullptr;
                    }
                }
            }
            if (bad != nullptr)
                fail(r, bad);
            if (bad != nullptr || finished) {
                if (finished) {
                    // The span runs from just before the socket was created to the checked reply;
                    // closing comes after it.
                    r.latency.record(now_ns() - s.started);
                    ++r.done;
                }
                // Closing the only descriptor of a socket also takes it out of the epoll set, so
                // no EPOLL_CTL_DEL is needed. The replacement starts at once, after a failure as
                // after a success, to keep the number of connections steady.
                close(s.fd);
                churn_start(ep, s, tx++, r);
            }
        }
    }
    for (auto& s : slots)
        if (s.fd >= 0)
            close(s.fd);
    close(ep);
}

// peak_per_conn: the server's peak resident memory over what it held before
// the connections opened, in bytes per connection; negative when unknown.
void print_rate(const options& o, const thread_result& all, double seconds, double gen_cpu, double srv_cpu,
                double peak_per_conn)
{
    const bool churn = o.mode == "churn";
    const double rate = static_cast<double>(all.done) / seconds;
    // The histogram holds nanoseconds; the output is in microseconds.
    const auto us = [&](double p) { return static_cast<double>(all.latency.percentile(p)) / 1000.0; };
    std::printf("%s: %u connection(s)%s, %u thread(s), %.1f s measured after %.1f s warm-up\n", o.mode.c_str(),
                o.connections, churn ? " at a time" : (", depth " + std::to_string(o.depth)).c_str(), o.threads,
                seconds, o.warmup);
    std::printf("  %.0f %s/s, latency p50 %.1f us, p99 %.1f us, p99.9 %.1f us, %llu errors%s%s\n", rate,
                churn ? "connections" : "requests", us(0.5), us(0.99), us(0.999),
                static_cast<unsigned long long>(all.errors), all.errors ? ", first: " : "", all.first_error.c_str());
    // The shape of the distribution, not only its tail: a wide middle means
    // some connections wait for others, which the p99 alone does not tell.
    std::printf("  latency distribution, us:");
    for (const double p : {0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1.0})
        std::printf(" p%g %.0f", 100 * p, us(p));
    std::printf("\n");
    // CPU seconds over elapsed seconds, so several busy threads go beyond 100: 4 s of CPU in 2 s
    // is 200%. A generator near its thread count times 100 may itself be the bound on the rate.
    std::printf("  CPU while measured: load generator %.0f%% of a core", 100 * gen_cpu / seconds);
    if (o.pid > 0)
        std::printf(", server %.0f%% of a core", 100 * srv_cpu / seconds);
    std::printf("\n");
    if (peak_per_conn >= 0)
        std::printf("  server peak resident memory over its idle self: %.0f bytes per connection\n", peak_per_conn);
    // Fixed keys for scripts; -1 stands for a server value that was not measured.
    std::printf("RESULT mode=%s rate=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f errors=%llu gen_cpu=%.0f srv_cpu=%.0f "
                "peak_bytes_per_conn=%.0f\n",
                o.mode.c_str(), rate, us(0.5), us(0.99), us(0.999), static_cast<unsigned long long>(all.errors),
                100 * gen_cpu / seconds, o.pid > 0 ? 100 * srv_cpu / seconds : -1.0, peak_per_conn);
}

int run_timed(const options& o)
{
    std::vector<std::vector<int>> fds(o.threads);
    // Must be read before the first connection opens, as it is the base the peak is compared with.
    // It stays -1 for churn or without a pid, which leaves the memory figure out.
    const long rss_idle = o.pid > 0 && o.mode == "load" ? proc_rss_kib(o.pid) : -1;
    if (o.mode == "load") {
        // All connections are established before the clock starts, so neither warm-up nor
        // measurement contains handshakes. One failure ends the run, since fewer connections would
        // be a different load.
        for (unsigned i = 0; i < o.connections; ++i) {
            const int fd = open_socket(true);
            if (fd < 0) {
                std::fprintf(stderr, "load: cannot connect to %s port %s: %s\n", o.host.c_str(), o.port.c_str(),
                             std::strerror(errno));
                return 1;
            }
            fds[i % o.threads].push_back(fd);
        }
    }
    const std::uint64_t start = now_ns();
    const timeline tl{start + static_cast<std::uint64_t>(o.warmup * 1e9),
                      start + static_cast<std::uint64_t>((o.warmup + o.duration) * 1e9)};
    // Full size before any thread starts, because each holds a reference to its element.
    std::vector<thread_result> results(o.threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < o.threads; ++i) {
        // Both modes split the connections alike: 10 over 4 threads gives 3, 3, 2, 2, by round
        // robin above for load and by quotient and remainder here for churn.
        if (o.mode == "load")
            workers.emplace_back(load_thread, std::cref(o), std::move(fds[i]), tl, std::ref(results[i]));
        else
            workers.emplace_back(churn_thread, std::cref(o),
                                 o.connections / o.threads + (i < o.connections % o.threads), tl, std::ref(results[i]));
    }
    // The main thread only sleeps while the workers run. CPU times are read at the two edges of
    // the span, before the join, so that warm-up and closing down stay out of them.
    sleep_until(tl.measure_from);
    const double gen0 = self_cpu_seconds();
    const double srv0 = proc_cpu_seconds(o.pid);
    sleep_until(tl.measure_to);
    const double gen1 = self_cpu_seconds();
    const double srv1 = proc_cpu_seconds(o.pid);
    for (auto& w : workers)
        w.join();

    thread_result all;
    for (auto& r : results) {
        all.latency.merge(r.latency);
        all.done += r.done;
        // Tested before the errors are added, so the message kept is that of the first thread with
        // an error, in thread order and not in time.
        if (all.errors == 0 && r.errors > 0)
            all.first_error = r.first_error;
        all.errors += r.errors;
    }
    // A high-water mark does not fall, so it can be read after the workers have closed their
    // connections. It covers the server's whole life, including any peak before this run.
    const long rss_peak = rss_idle >= 0 ? proc_rss_kib(o.pid, "VmHWM:") : -1;
    // KiB to bytes, then shared out: 20480 KiB more over 10,000 connections is about 2097 bytes
    // each.
    const double peak_per_conn =
        rss_idle >= 0 && rss_peak >= 0 ? static_cast<double>(rss_peak - rss_idle) * 1024.0 / o.connections : -1.0;
    print_rate(o, all, static_cast<double>(tl.measure_to - tl.measure_from) / 1e9, gen1 - gen0, srv1 - srv0,
               peak_per_conn);
    // Succeeds only with no error at all and at least one completed request, so a silent server
    // fails too.
    return all.errors == 0 && all.done > 0 ? 0 : 1;
}

// ---- idle ----

int run_idle(const options& o)
{
    // The base for both per-connection figures, so it has to come before any socket is opened.
    const long rss_before = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(o.connections, -1);
    std::vector<std::uint8_t> state(o.connections, 0); // 0 connecting, 1 open, 2 failed
    unsigned failed = 0;
    unsigned pending = 0;
    std::array<epoll_event, 256> events{};
    // Collects finished handshakes. Each socket leaves the epoll set here, so that it causes no
    // wake-ups while idle and can be added again for the probe. Failed ones keep their descriptor
    // until the end.
    const auto reap = [&](int timeout_ms) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout_ms);
        for (int i = 0; i < n; ++i) {
            const auto idx = events[static_cast<std::size_t>(i)].data.u32;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fds[idx], SOL_SOCKET, SO_ERROR, &err, &len);
            epoll_ctl(ep, EPOLL_CTL_DEL, fds[idx], nullptr);
            --pending;
            state[idx] = err == 0 ? 1 : 2;
            if (err != 0)
                ++failed;
        }
    };
    for (unsigned i = 0; i < o.connections; ++i) {
        fds[i] = open_socket(false);
        if (fds[i] < 0) {
            state[i] = 2;
            ++failed;
            continue;
        }
        // Events carry the index, not a pointer, because the state lies in several arrays with the
        // same numbering.
        epoll_event ev{EPOLLOUT, {.u32 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        // Keep the handshakes in flight within what a listen queue holds.
        if (++pending >= 512)
            reap(100);
    }
    // At most 20 s for the stragglers; those still connecting then keep state 0 and get no probe.
    const std::uint64_t give_up = now_ns() + 20'000'000'000U;
    while (pending > 0 && now_ns() < give_up)
        reap(100);
    // Each connection is open, failed or pending, so the opened ones are what remains.
    const unsigned opened = o.connections - failed - pending;

    // Gives the server time to finish its work on the new connections before memory and idle CPU
    // are read.
    sleep_until(now_ns() + static_cast<std::uint64_t>(o.settle * 1e9));
    const long rss_after = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    const double cpu0 = proc_cpu_seconds(o.pid);
    sleep_until(now_ns() + static_cast<std::uint64_t>(o.sample * 1e9));
    const double cpu1 = proc_cpu_seconds(o.pid);

    // Which connections the server still holds and answers: one request each.
    std::uint8_t req[request_size];
    // One id serves all, as each connection carries a single request.
    make_request(req, 0x1D1E);
    unsigned asked = 0;
    for (unsigned i = 0; i < o.connections; ++i) {
        if (state[i] != 1)
            continue;
        // Only requests sent in full count as asked; the loop below waits for that many outcomes.
        if (send(fds[i], req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req)) {
            epoll_event ev{EPOLLIN, {.u32 = i}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
            ++asked;
        }
    }
    // Bytes received so far per connection; at most 15, so one byte is enough.
    std::vector<std::uint8_t> got(o.connections, 0);
    std::vector<std::array<std::uint8_t, reply_size>> replies(o.connections);
    unsigned served = 0;
    unsigned dropped = 0;
    const std::uint64_t probe_end = now_ns() + 10'000'000'000U;
    // Ends when each asked connection has been answered or dropped, or after 10 s. Whatever is
    // left over is reported as silent.
    while (served + dropped < asked && now_ns() < probe_end) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const auto idx = events[static_cast<std::size_t>(i)].data.u32;
            std::uint8_t* buf = replies[idx].data();
            const ssize_t r = recv(fds[idx], buf + got[idx], reply_size - got[idx], 0);
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r <= 0) {
                ++dropped;
                // A closed connection stays readable, so without removal it would be reported, and
                // counted as dropped, again and again.
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[idx], nullptr);
                continue;
            }
            got[idx] = static_cast<std::uint8_t>(got[idx] + r);
            if (got[idx] == reply_size) {
                if (check_reply(buf, 0x1D1E) == nullptr)
                    ++served;
                else
                    ++dropped;
                // Removed after its verdict, right or wrong, so that each connection is counted
                // once.
                epoll_ctl(ep, EPOLL_CTL_DEL, fds[idx], nullptr);
            }
        }
    }
    // Read while the connections are still open, so it shows what they cost once they have been
    // used.
    const long rss_used = o.pid > 0 ? proc_rss_kib(o.pid) : -1;
    const double idle_cpu_ms = (cpu1 - cpu0) * 1000;
    // Divided by the connections that opened, not by those asked for; with none open the result is
    // 0.
    const double per_conn = opened > 0 ? static_cast<double>(rss_after - rss_before) * 1024.0 / opened : 0;
    const double per_used = opened > 0 ? static_cast<double>(rss_used - rss_before) * 1024.0 / opened : 0;

    std::printf("idle: %u connection(s) asked for, %u opened, %u failed, %u still connecting\n", o.connections, opened,
                failed, pending);
    if (o.pid > 0) {
        std::printf("  server resident memory %ld KiB before, %ld KiB with them open: %.0f bytes per connection\n",
                    rss_before, rss_after, per_conn);
        std::printf("  server CPU time over %.1f s of idleness: %.0f ms\n", o.sample, idle_cpu_ms);
        std::printf("  after one request on each: %ld KiB, %.0f bytes per connection\n", rss_used, per_used);
    }
    std::printf("  one request on each open connection: %u answered, %u closed or wrong, %u silent\n", served, dropped,
                asked - served - dropped);
    std::printf("RESULT mode=idle opened=%u served=%u bytes_per_conn=%.0f bytes_per_used_conn=%.0f idle_cpu_ms=%.0f\n",
                opened, served, per_conn, per_used, idle_cpu_ms);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    close(ep);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A peer that closes early should show up as a failed send, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const options o = parse(argc, argv);
    resolve(o);
    // The extra 64 leave room for descriptors that are not connections, such as the epoll sets and
    // the /proc files.
    raise_file_limit(static_cast<std::size_t>(o.connections) + 64);
    if (o.mode == "load" || o.mode == "churn")
        return run_timed(o);
    if (o.mode == "idle")
        return run_idle(o);
    // The mode is checked only here, so an unknown one ends with the usage text after the address
    // has been resolved.
    usage();
}
