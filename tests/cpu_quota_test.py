#!/usr/bin/env python3
"""The real binary in a cgroup of its own, as systemd's CPUQuota= or a
container's CPU limit puts it: with a quota of one CPU it runs one event loop,
with one and a half two (at most one per core), and with none one per core of
its affinity mask. Each loop has an epoll instance of its own, so the loops
are counted among the descriptors in /proc/PID/fd.

Each server runs in a private network namespace (unshare -n), where port 502
is its own; one read there shows it serving, and SIGTERM ends it with status 0.
The cgroup is made under the cpu controller's hierarchy (cgroup v1's cpu, or
v2's cpu.max where the controller is enabled at the mount's root) and removed.

Usage: cpu_quota_test.py SERVER

Exits 77 with one line saying why when it cannot run here (not root, no
writable cpu controller, no unshare), or 1 instead when
MODBUS_REQUIRE_CONTAINER_TESTS=1.
"""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "interop"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import cgroups  # noqa: E402
import checks  # noqa: E402
from checks import check  # noqa: E402
from client import FRESH_UNIT_3, port_502_listens, wait_for  # noqa: E402

PERIOD_US = 100000
# Run inside the server's network namespace: one read of fresh unit 3.
CLIENT = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "client.py"), "read-fresh-unit-3",
          "127.0.0.1"]


TEST = "cpu quota test"


def cannot_run(reason):
    cgroups.cannot_run(TEST, reason)


class Cgroup(cgroups.Cgroup):
    """A cgroup of this test's own under the cpu controller; close() removes it."""

    def __init__(self):
        super().__init__(TEST, "cpu", "cpu.max")

    def set_quota(self, quota_us):
        """quota_us of every PERIOD_US; None for no quota."""
        if self.version == 1:
            self.write("cpu.cfs_period_us", PERIOD_US)
            self.write("cpu.cfs_quota_us", -1 if quota_us is None else quota_us)
        else:
            self.write("cpu.max", f"{'max' if quota_us is None else quota_us} {PERIOD_US}")


def epoll_instances(pid):
    fds = f"/proc/{pid}/fd"
    return sum(os.readlink(os.path.join(fds, fd)) == "anon_inode:[eventpoll]" for fd in os.listdir(fds))


def count_loops(server, cgroup, quota_us):
    """Starts the server in the cgroup with that quota; its threads, and whether it served and stopped."""
    cgroup.set_quota(quota_us)
    procs = os.path.join(cgroup.path, "cgroup.procs")
    # The shell joins the cgroup and becomes the server, so the server starts
    # there: the count is taken before any loop exists.
    proc = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && echo $$ >"$1" && exec "$2"', "sh", procs, server],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        listening = wait_for(lambda: proc.poll() is None and port_502_listens(proc.pid), 10)
        reply = ""
        if listening:
            client = subprocess.run(
                ["nsenter", f"--net=/proc/{proc.pid}/ns/net", sys.executable, *CLIENT],
                capture_output=True,
                text=True,
                timeout=20,
            )
            reply = client.stdout.strip()
        # Every loop is made before the first request is served.
        threads = epoll_instances(proc.pid) if reply and proc.poll() is None else 0
        in_cgroup = str(proc.pid) in open(procs).read().split()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return threads, in_cgroup, reply == FRESH_UNIT_3, status, proc.stderr.read()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    server = sys.argv[1]
    if os.geteuid() != 0:
        cannot_run("not root")
    for tool in ("unshare", "nsenter", "ip"):
        if shutil.which(tool) is None:
            cannot_run(f"{tool} is missing")
    cores = len(os.sched_getaffinity(0))
    print(f"cores in the affinity mask: {cores}")
    cgroup = Cgroup()
    try:
        for what, quota_us, expected in (
            ("no quota", None, cores),
            ("a quota of one CPU", PERIOD_US, 1),
            ("a quota of half a CPU", PERIOD_US // 2, 1),
            ("a quota of one and a half CPUs", PERIOD_US * 3 // 2, min(2, cores)),
        ):
            threads, in_cgroup, served, status, err = count_loops(server, cgroup, quota_us)
            check(in_cgroup, f"{what}: the server ran in the cgroup")
            check(threads == expected, f"{what}: {expected} loop{'s' * (expected != 1)}", f"{threads} loops")
            check(served, f"{what}: it answered a read")
            check(status == 0 and err == "", f"{what}: SIGTERM ended it with status 0", f"{status}, {err!r}")
    finally:
        cgroup.close()
    check(not os.path.exists(cgroup.path), "the cgroup is removed")
    print(f"cpu quota: {checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
