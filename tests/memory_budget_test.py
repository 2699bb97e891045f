#!/usr/bin/env python3
"""The real binary in a memory cgroup of 24 MiB that this test makes, as a
container's memory limit or systemd's MemoryMax= puts it, on loopback in a
network namespace of the test's own, as its clients see it:

- a flood of clients that each send a read, take the reply and stay: those
  beyond the budget see their connection end at once, one line says that the
  budget is reached, and the server is never killed (no oom_kill, no signal);
- clients that then stop reading while they keep sending, their replies held
  by the server: never killed, and new clients are still closed;
- once the flood closes, one line says that accepting resumes and a new
  client is served; SIGTERM ends the server with status 0, every connection
  with its two lines.

Bounded in clients (12,000, below this machine's descriptor limit) and time.

Usage: memory_budget_test.py SERVER

Exits 77 with one line saying why when it cannot run here (not root, no
writable memory controller, no unshare), or 1 instead when
MODBUS_REQUIRE_CONTAINER_TESTS=1.
"""
import errno
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "interop"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import cgroups  # noqa: E402
import checks  # noqa: E402
from checks import check  # noqa: E402
from client import ARRIVAL, CLOSING, FRESH_UNIT_3, READ_UNIT_3, exchange, port_502_listens, wait_for  # noqa: E402

LIMIT = 24 * 1024 * 1024
CLIENTS = 12000
# Once this many have been closed at the budget, the flood has shown it.
ENOUGH_REFUSED = 1000
BATCH = 200
FLOOD_SECONDS = 40
# Held clients that stop reading: each holds a reply and a request in the
# server, within the room the budget leaves.
NON_READERS = int(os.environ.get("NR", "200"))
REQUEST = bytes.fromhex(READ_UNIT_3)
REPLY = bytes.fromhex(FRESH_UNIT_3)
REACHED = re.compile(r"^modbus-server: connections at the memory budget \(([\d,]+) of a 24 MiB limit\): "
                     r"new connections are closed$")
IN_USE = re.compile(r"^modbus-server: connections at the memory budget \(([\d,]+) of a 24 MiB limit, \d+ % of it in use\): "
                    r"new connections are closed$")
RESUMED = re.compile(r"^modbus-server: connections below the memory budget again \(([\d,]+) of a 24 MiB limit\): "
                     r"new connections are accepted$")


TEST = "memory budget test"


def cannot_run(reason):
    cgroups.cannot_run(TEST, reason)


class Cgroup(cgroups.Cgroup):
    """A memory cgroup of this test's own with the limit; close() removes it."""

    def __init__(self, limit):
        super().__init__(TEST, "memory", "memory.max")
        if self.version == 1:
            self.write("memory.limit_in_bytes", limit)
        else:
            self.write("memory.max", limit)
            self.write("memory.swap.max", 0)

    def charged(self):
        return int(self.read("memory.usage_in_bytes" if self.version == 1 else "memory.current"))

    def oom_kills(self):
        name = "memory.oom_control" if self.version == 1 else "memory.events"
        found = re.search(r"^oom_kill (\d+)$", self.read(name), re.M)
        return int(found.group(1)) if found else 0

    def peak(self):
        """The most it charged, where the kernel keeps it (v2 from Linux 5.19)."""
        name = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        return int(self.read(name)) if os.path.exists(self.file(name)) else None


class Server:
    """The binary in the cgroup, its standard output and error read as they come."""

    def __init__(self, binary, cgroup):
        self.proc = subprocess.Popen(
            ["sh", "-c", 'echo $$ >"$1" && exec "$2"', "sh", cgroup.file("cgroup.procs"), binary],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.out, self.err = [], []
        self.readers = [
            threading.Thread(target=lambda: self.out.extend(self.proc.stdout), daemon=True),
            threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True),
        ]
        for r in self.readers:
            r.start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for r in self.readers:
            r.join(timeout=5)
        return self.proc.returncode


def open_batch(count):
    """count clients that each send a read: (served, closed at once), the served ones held open."""
    sel = selectors.DefaultSelector()
    waiting = {}
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 502))
        sel.register(s, selectors.EVENT_WRITE)
        waiting[s] = b""
    served, closed = [], 0
    deadline = time.monotonic() + 15
    while waiting and time.monotonic() < deadline:
        for key, events in sel.select(1):
            s = key.fileobj
            try:
                if events & selectors.EVENT_WRITE:
                    s.send(REQUEST)
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                data = s.recv(len(REPLY))
            except OSError:
                data = b""
            if data:
                waiting[s] += data
                if len(waiting[s]) < len(REPLY):
                    continue
            sel.unregister(s)
            if waiting.pop(s) == REPLY:
                served.append(s)
            else:
                closed += 1
                s.close()
    for s in waiting:  # neither answered nor closed in time
        s.close()
    sel.close()
    return served, closed, len(waiting)


def stop_reading(clients, seconds):
    """The clients keep sending reads and never read a reply, until the server
    has taken nothing from any of them for a while: the bytes each has sent,
    and how many are held back so."""
    sent = dict.fromkeys(clients, 0)
    progress = dict.fromkeys(clients, time.monotonic())
    for s in clients:
        # Its own side need not hold megabytes for the server to stall.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
    chunk = REQUEST * 1000
    deadline = time.monotonic() + seconds
    stalled = 0
    while time.monotonic() < deadline:
        now = time.monotonic()
        for s in clients:
            try:
                sent[s] += s.send(chunk)
                progress[s] = now
            except OSError:
                pass
        stalled = sum(now - t > 0.3 for t in progress.values())
        if stalled == len(clients):
            break
        time.sleep(0.02)
    return sent, stalled


def a_client_served():
    """A new client is served."""
    try:
        return exchange("127.0.0.1", READ_UNIT_3, len(REPLY)) == FRESH_UNIT_3
    except OSError:
        return False


def lines_paired(lines):
    arrivals = [m.group(1) for m in map(ARRIVAL.match, lines) if m]
    closings = [m.group(1) for m in map(CLOSING.match, lines) if m]
    whole = len(arrivals) + len(closings) == len(lines)
    return whole and sorted(arrivals) == sorted(closings), len(arrivals)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    if os.geteuid() != 0:
        cannot_run("not root")
    if os.environ.get("MODBUS_MEMORY_TEST_NETNS") != "1":
        for tool in ("unshare", "ip"):
            if shutil.which(tool) is None:
                cannot_run(f"{tool} is missing")
        # The test and its server in a network namespace of their own, where port 502 is theirs.
        env = dict(os.environ, MODBUS_MEMORY_TEST_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), binary], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    clients = min(CLIENTS, hard - 1000)

    cgroup = Cgroup(LIMIT)
    server = None
    held = []
    try:
        server = Server(binary, cgroup)
        check(wait_for(lambda: server.proc.poll() is None and port_502_listens(server.proc.pid), 10), "it listens")
        check(exchange("127.0.0.1", READ_UNIT_3, len(REPLY)) == FRESH_UNIT_3, "a first client is served")
        check(server.err == [], "nothing on standard error at start", server.err)

        # The flood: clients that take their reply and stay.
        refused = lost = 0
        began = time.monotonic()
        opened = 0
        while opened < clients and refused < ENOUGH_REFUSED and time.monotonic() - began < FLOOD_SECONDS:
            served, closed, unanswered = open_batch(min(BATCH, clients - opened))
            opened += len(served) + closed + unanswered
            held += served
            refused += closed
            lost += unanswered
            if server.proc.poll() is not None:
                break
        flood_seconds = time.monotonic() - began
        print(f"flood: {opened} clients in {flood_seconds:.1f} s: {len(held)} served and held, "
              f"{refused} closed at once, {lost} unanswered")
        check(server.proc.poll() is None, "the server is alive after the flood", server.proc.returncode)
        check(refused > 0, "clients beyond the budget see their connection end")
        check(lost == 0, "every client is answered or closed at once", f"{lost} neither")
        check(wait_for(lambda: any(map(REACHED.match, server.err)), 5), "a line says the budget is reached",
              server.err)
        reached = [m for m in map(REACHED.match, server.err) if m]
        check(len(reached) == 1 and int(reached[0].group(1).replace(",", "")) == len(held),
              "one line, with the connections held", server.err)

        # Held clients stop reading: the server holds their replies, and lives.
        charged_at_budget = cgroup.charged()
        non_readers = held[:NON_READERS]
        for s in non_readers:
            s.setblocking(False)
        sent, stalled = stop_reading(non_readers, 15)
        print(f"{NON_READERS} clients that do not read sent {sum(sent.values()) // 1024} KiB, {stalled} held back; "
              f"charged {charged_at_budget // 1024} KiB at the budget, {cgroup.charged() // 1024} KiB then")
        check(stalled == NON_READERS, "the server stops taking requests it cannot answer", stalled)
        check(server.proc.poll() is None and cgroup.oom_kills() == 0,
              "clients that do not read: the server is alive", server.proc.returncode)
        _, closed, _ = open_batch(20)
        check(closed == 20, "new clients are still closed at the budget", closed)

        # The flood ends: accepting resumes, with a line, and a new client is served.
        for s in held:
            s.close()
        held = []
        check(wait_for(a_client_served, 15),
              "once the flood closes, a new client is served")
        check(len([m for m in map(RESUMED.match, server.err) if m]) == 1, "one line says accepting resumes",
              server.err)

        # Clients that stop reading as soon as they are served, a batch at a
        # time: the charge, not the count, reaches the budget.
        began = time.monotonic()
        refused = 0
        while not refused and server.proc.poll() is None and time.monotonic() - began < 30:
            served, refused, _ = open_batch(100)
            for s in served:
                s.setblocking(False)
            held += served
            stop_reading(served, 5)
        print(f"clients that stop reading once served: {len(held)} held when the charge reached the budget, "
              f"{cgroup.charged() // 1024} KiB charged")
        check(server.proc.poll() is None and cgroup.oom_kills() == 0, "the server is alive", server.proc.returncode)
        check(refused > 0 and any(map(IN_USE.match, server.err)), "a line says the memory in use reached the budget",
              server.err)
        for s in held:
            s.close()
        held = []
        check(wait_for(a_client_served, 15), "once they close, a new client is served",
              f"{cgroup.charged() // 1024} KiB charged")

        peak = cgroup.peak()
        status = server.stop()
        check(status == 0, "SIGTERM ends it with status 0", status)
        check(cgroup.oom_kills() == 0, "no oom_kill in the cgroup")
        paired, arrivals = lines_paired(server.out)
        check(paired, "every connection served has its two lines", f"{arrivals} arrivals")
        check(len(server.err) == 4, "four lines on standard error, no more", server.err)
        print(f"peak charged: {peak // 1024 if peak else '?'} KiB of {LIMIT // 1024} KiB; "
              f"{arrivals} connections with their lines")
        print("standard error:\n" + "".join(server.err), end="")
    finally:
        for s in held:
            s.close()
        if server is not None:
            server.stop()
        cgroup.close()
    check(not os.path.exists(cgroup.path), "the cgroup is removed")
    print(f"memory budget: {checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
