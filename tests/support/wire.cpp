/*
 * Runs the server under test in a forked child and talks to it over real TCP connections, with the
 * bytes written as hex text. The child's stdout comes back through a pipe and is cut into lines;
 * its stderr goes to a temporary file, which is searched when the server object is destroyed. CPU
 * time, memory and event loops are read from /proc under the child's pid, so ask for them before
 * stop() forgets it. Set-up errors and failed sends throw, while reads that run late come back
 * short or empty for the test to compare.
 */
#include "support/wire.hpp"

#include "core/connection_state.hpp"
#include "facility/facility.hpp"
#include "modbus/modbus.hpp"
#include "support/driver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace wire {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// End of stream and socket errors also count as readable, so a caller must still look at what the
// read returns.
bool wait_readable(int fd, std::chrono::milliseconds wait)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

} // namespace

// Pairs up hex digits and skips everything else, so spacing is free: "4D 42" and "4d42" both give
// 77, 66. A lone last digit yields no byte.
std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (const char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return bytes;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char buf[4];
    for (const auto b : bytes) {
        std::snprintf(buf, sizeof buf, text.empty() ? "%02X" : " %02X", b);
        text += buf;
    }
    return text;
}

// The listener is made before the fork, so the parent can learn the port that the child goes on to
// serve.
server::server(const server_options& options)
{
    facility::prepare_process();
    std::error_code ec;
    facility::listener listener = facility::listen("tcp", ":0", ec);
    if (!listener.valid())
        fail("listen: " + ec.message());
    port_ = driver::port(listener);
    int out[2];
    if (pipe(out) != 0)
        fail("pipe");
    // A larger pipe lets the server print many lines while the test is busy elsewhere; once a pipe
    // is full, a blocking write to it would stall. Zero keeps the system's default size.
    if (options.stdout_capacity > 0 && fcntl(out[0], F_SETPIPE_SZ, options.stdout_capacity) < 0)
        fail("F_SETPIPE_SZ");
    char stderr_path[] = "/tmp/modbus-server-stderr-XXXXXX";
    const int stderr_fd = mkstemp(stderr_path);
    if (stderr_fd < 0)
        fail("mkstemp");
    stderr_path_ = stderr_path;
    // Text still buffered at the fork would exist in both processes, and the child's copy could
    // turn up in the pipe as server output.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(stderr_fd, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(stderr_fd);
        // Set in the child, so the limit binds the server and leaves the test free to open more
        // descriptors.
        if (options.open_files > 0) {
            const rlimit files{options.open_files, options.open_files};
            setrlimit(RLIMIT_NOFILE, &files);
        }
        if (options.before_serving != nullptr)
            options.before_serving();
        facility::event_loop loop(modbus::handle, facility::with_prepare{core::prepare},
                                  facility::with_read_timeout{std::chrono::milliseconds{1000}});
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test program. A true result from serve becomes status 1.
        _exit(loop.serve(std::move(listener)) ? 1 : 0);
    }
    ::close(out[1]);
    ::close(stderr_fd);
    stdout_fd_ = out[0];
}

server::~server()
{
    // After stop() pid_ is -1, and kill(-1) would signal every process the user may signal.
    // Waiting for the child here also means its stderr file is complete before it is read below.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
    // A sanitizer report from the server fails the test that ran it.
    std::ifstream errors(stderr_path_);
    const std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos)
        ADD_FAILURE() << "the server reported:\n" << text;
    std::remove(stderr_path_.c_str());
}

// Returns the next line without its newline, or nothing on timeout or end of output. Lines already
// buffered are returned even with no time left, and an unfinished line stays in pending_ for the
// next call.
std::optional<std::string> server::next_line(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(stdout_fd_, left))
            return std::nullopt;
        char buf[512];
        const ssize_t n = read(stdout_fd_, buf, sizeof buf);
        if (n <= 0)
            return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// Gives the exit status, or 128 plus the signal that ended the child: 143 for SIGTERM, which is
// 15. A child still running at the deadline is killed and reported as -1.
int server::stop(int signal, std::chrono::milliseconds wait)
{
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        usleep(5000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The wait starts afresh for each line, so a server that keeps printing can hold this call longer
// than that.
std::vector<std::string> server::remaining_lines(std::chrono::milliseconds wait)
{
    std::vector<std::string> lines;
    while (auto line = next_line(wait))
        lines.push_back(std::move(*line));
    return lines;
}

std::string server::stderr_text() const
{
    std::ifstream errors(stderr_path_);
    return {std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>()};
}

std::chrono::milliseconds server::cpu_time() const
{
    // Fields 14 and 15 of /proc/PID/stat, after the parenthesised name.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name may itself contain spaces or parentheses, so the search is for the last one.
    // Skipping ") " makes the first word read field 3, where the loop starts counting.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stol(field);
    // With 100 ticks a second, 7 ticks give 70 ms, and smaller steps than 10 ms do not show.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

long server::resident_kib() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// Counts the child's open epoll descriptors. The error code keeps a descriptor that closes during
// the listing from throwing; its empty path just fails to match.
int server::loops() const
{
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    int epolls = 0;
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string() == "anon_inode:[eventpoll]")
            ++epolls;
    }
    return epolls;
}

// Takes numeric addresses only, IPv6 tried first; a name such as "localhost" throws.
client::client(std::string_view host, std::uint16_t port)
{
    sockaddr_storage at{};
    socklen_t length = 0;
    const std::string h(host);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
    if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        fail("bad host " + h);
    }
    fd_ = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0)
        fail("connect to " + h);
    // Small writes leave at once instead of waiting for earlier data to be acknowledged.
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

client::~client()
{
    close();
}

// Blocks while the peer's push-back leaves no room. MSG_NOSIGNAL turns a broken connection into an
// exception here rather than a SIGPIPE that would end the test program.
void client::send(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send");
        done += static_cast<std::size_t>(n);
    }
}

void client::send_hex(std::string_view hex)
{
    send(from_hex(hex));
}

// Reads at most n bytes, leaving later ones for the next call. On timeout or end of stream it
// returns what came, so a failed comparison shows the partial reply.
std::string client::recv_hex(std::size_t n, std::chrono::milliseconds wait)
{
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd_, left))
            break;
        std::uint8_t buf[512];
        const ssize_t k = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
        if (k <= 0)
            break;
        got.insert(got.end(), buf, buf + k);
    }
    return to_hex(got);
}

bool client::silent_for(std::chrono::milliseconds wait)
{
    return !wait_readable(fd_, wait);
}

// Only an orderly end makes recv return 0: a reset gives -1, and a waiting data byte gives 1 and
// is consumed.
bool client::ends_cleanly(std::chrono::milliseconds wait)
{
    if (!wait_readable(fd_, wait))
        return false;
    std::uint8_t byte = 0;
    return recv(fd_, &byte, 1, 0) == 0;
}

std::string client::exchange(std::string_view request_hex, std::size_t reply_size)
{
    send_hex(request_hex);
    return recv_hex(reply_size);
}

void client::shutdown_write()
{
    ::shutdown(fd_, SHUT_WR);
}

void client::reset()
{
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // normal end of stream.
    const linger abort_on_close{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close();
}

void client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close harmless, as when the destructor follows reset(); the old number may by
    // then belong to another descriptor.
    fd_ = -1;
}

std::string client::peer_text() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    char host[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

} // namespace wire
