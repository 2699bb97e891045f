// The start on any machine, as a client and standard error see it: the
// loops fit the CPUs and the descriptor limit, and a loop or a thread that
// cannot be had costs a line, never the process; with no loop at all, one
// line and status 1.
#include "facility/cpu_budget.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* read_unit1 = "00 01 00 00 00 06 01 03 00 02 00 01";
constexpr const char* read_unit1_reply = "00 01 00 00 00 05 01 03 02 00 01";

// The loops a server started from here runs with that open-file limit: one
// per CPU of the affinity mask, within the cgroup's CPU quota, as a machine
// with a CPU limit (a pod's, a container's) has one.
unsigned loops_wanted(unsigned long long open_files)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return facility::loops_for(static_cast<unsigned>(CPU_COUNT(&set)), facility::cgroup_cpu_quota(""), open_files);
}

TEST(Start, ServesUnderEveryDescriptorLimitWithLoopsThatLeaveRoomForConnections)
{
    for (const unsigned long limit : {16UL, 64UL, 1024UL}) {
        wire::server server(wire::server_options{.open_files = limit});
        wire::client c("127.0.0.1", server.port());
        EXPECT_EQ(c.exchange(read_unit1, 11), read_unit1_reply) << "open files " << limit;
        EXPECT_EQ(server.loops(), static_cast<int>(loops_wanted(limit))) << "open files " << limit;
        EXPECT_EQ(server.stop(SIGTERM), 0);
        // At 16 a libuv that keeps more descriptors of its own can leave an
        // accept short: that is said, and the client is served all the same.
        std::istringstream errors(server.stderr_text());
        for (std::string line; std::getline(errors, line);)
            EXPECT_EQ(line, "modbus-server: accept failed: Too many open files") << "open files " << limit;
    }
}

// Failures injected where the start makes its loops and threads: libuv's
// epoll instance for each loop, and each thread. A count of -1 lets all
// through. The sanitizers' runtimes intercept both calls themselves: their
// builds leave these out.
#if !MODBUS_TEST_SANITIZED
std::atomic<int> epolls_left{-1};
std::atomic<int> threads_left{-1};

bool spend(std::atomic<int>& left)
{
    int n = left.load();
    while (n != -1 && !left.compare_exchange_weak(n, n == 0 ? 0 : n - 1)) {
    }
    return n != 0;
}

} // namespace

extern "C" int epoll_create1(int flags)
{
    static auto* real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "epoll_create1"));
    if (!spend(epolls_left)) {
        errno = EMFILE;
        return -1;
    }
    return real(flags);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* arg)
{
    using create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static auto* real = reinterpret_cast<create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!spend(threads_left))
        return EAGAIN;
    return real(thread, attributes, run, arg);
}

namespace {

// With the open-file limit the server raises its own to: the hard one.
unsigned loops_wanted()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    return loops_wanted(files.rlim_max == RLIM_INFINITY ? ~0ULL : files.rlim_max);
}

int lines_of(const std::string& text)
{
    int n = 0;
    for (const char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

// A client can be served, and the server stops as asked.
void expect_serves_and_stops(wire::server& server)
{
    wire::client c("::1", server.port());
    EXPECT_EQ(c.exchange(read_unit1, 11), read_unit1_reply);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Start, ALoopThatCannotBeMadeCostsALineAndTheRestServe)
{
    if (loops_wanted() < 2)
        GTEST_SKIP() << "needs 2 CPUs, and a CPU quota of 2 or none, for a second loop";
    wire::server server(wire::server_options{.before_serving = [] { epolls_left = 1; }});
    expect_serves_and_stops(server);
    const std::string errors = server.stderr_text();
    EXPECT_NE(errors.find("cannot start event loop 2 of "), std::string::npos) << errors;
    EXPECT_NE(errors.find("Too many open files; serving with 1"), std::string::npos) << errors;
    std::printf("%s", errors.c_str());
    EXPECT_EQ(lines_of(errors), 1) << errors;
}

TEST(Start, ThreadsThatCannotStartCostALineEachAndTheFirstLoopServes)
{
    // Neither standard output's thread nor a second loop's: the first loop
    // serves alone, and writes its lines itself.
    wire::server server(wire::server_options{.before_serving = [] { threads_left = 0; }});
    wire::client c("127.0.0.1", server.port());
    EXPECT_EQ(c.exchange(read_unit1, 11), read_unit1_reply);
    EXPECT_EQ(server.next_line(), "Incoming connection from " + c.peer_text());
    EXPECT_EQ(server.loops(), 1);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string errors = server.stderr_text();
    EXPECT_NE(errors.find("standard output is written by the loops themselves"), std::string::npos) << errors;
    EXPECT_EQ(lines_of(errors), loops_wanted() > 1 ? 2 : 1) << errors;
    std::printf("%s", errors.c_str());
}

TEST(Start, NoLoopAtAllIsOneLineAndStatusOne)
{
    wire::server server(wire::server_options{.before_serving = [] { epolls_left = 0; }});
    EXPECT_EQ(server.stop(0), 1);
    const std::string errors = server.stderr_text();
    EXPECT_EQ(errors.rfind("modbus-server: cannot start an event loop: ", 0), 0U) << errors;
    EXPECT_EQ(lines_of(errors), 1) << errors;
    std::printf("%s", errors.c_str());
}
#endif

} // namespace
