// Test support: a server in a child process on an ephemeral port, with its
// standard output on a pipe, and a blocking client that speaks hex.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace wire {

using namespace std::chrono_literals;

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

// How the forked server's process differs from a plain one.
struct server_options {
    // When non-zero, the child's RLIMIT_NOFILE, soft and hard, before serving.
    unsigned long open_files = 0;
    // When non-zero, the capacity of the standard output pipe, in bytes.
    int stdout_capacity = 0;
    // When set, run in the child just before it serves.
    void (*before_serving)() = nullptr;
};

// The real hooks behind the facility, serving "[::]:0" in a forked child.
class server {
  public:
    explicit server(const server_options& options = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    std::uint16_t port() const { return port_; }
    // The next line the server wrote on standard output, without its line feed.
    std::optional<std::string> next_line(std::chrono::milliseconds wait = 3000ms);
    // Resident memory (VmRSS) of the server process now, in KiB.
    long resident_kib() const;
    // The event loops the server runs: one epoll instance each.
    int loops() const;
    pid_t pid() const { return pid_; }
    // Sends signal and waits for the process to end, at most wait: its exit
    // status, 128 plus the signal's number when a signal ended it, or -1
    // when it is still running (it is then killed).
    int stop(int signal, std::chrono::milliseconds wait = 10000ms);
    // Everything still to come on standard output, up to its end, line by line.
    std::vector<std::string> remaining_lines(std::chrono::milliseconds wait = 3000ms);
    // Everything the server wrote on standard error so far.
    std::string stderr_text() const;
    // User plus system CPU time the server process has used so far.
    std::chrono::milliseconds cpu_time() const;

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string pending_;
    std::string stderr_path_;
};

class client {
  public:
    client(std::string_view host, std::uint16_t port);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void send_hex(std::string_view hex);
    void send(const std::vector<std::uint8_t>& bytes);
    // Exactly n bytes as hex ("00 01 ..."), or what arrived before the wait ran out.
    std::string recv_hex(std::size_t n, std::chrono::milliseconds wait = 3000ms);
    // True when nothing arrives for the whole wait.
    bool silent_for(std::chrono::milliseconds wait);
    // True when the server ends the connection in order (a FIN), within the
    // wait and with nothing more sent; false for a reset, bytes, or silence.
    bool ends_cleanly(std::chrono::milliseconds wait = 3000ms);
    // A request and the reply its size predicts.
    std::string exchange(std::string_view request_hex, std::size_t reply_size);
    void shutdown_write();
    void reset(); // close with SO_LINGER 0: the peer sees a reset
    void close();
    // The text the server prints for this client: "127.0.0.1:port" or "[::1]:port".
    std::string peer_text() const;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

} // namespace wire
