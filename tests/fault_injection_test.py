#!/usr/bin/env python3
"""The real binary on port 502 under libfiu's POSIX preload (fiu-run -x), with
failures switched on and off from outside (fiu-ctrl) while clients connect,
exchange and close.

Each scenario: a fresh server; clients run connect, three reads, close, over
and over, for a few seconds while one failure point fires; the point is
switched off; then the server must still run, answer a new client exactly,
and its standard output must hold only whole lines of the two kinds, every
arrival with its closing line. Two scenarios more: a listener that stops
working ends the server with status 1 and one line on standard error, and a
server under an address-space limit refuses what it cannot afford and keeps
serving the clients it has.

Only errnos that the real call can return where the server makes it are
injected: left to itself fiu picks at random, including ones no kernel gives.
Sockets are read with read(2) and written with write(2), and so are the
event loops' wake-ups (an eventfd, which no kernel fails that way), so the
socket scenarios run the server on one core: one event loop, which never
wakes another. Standard output shares write(2) with the sockets: what is
injected there is what both can meet, EINTR and short writes, and one probe
with EPIPE shows that the sockets' writes are where the faults fire.

usage: fault_injection_test.py SERVER [SCENARIO...]
"""
import collections
import errno
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from client import (ARRIVAL, CLOSING, FRESH_UNIT_3, READ_UNIT_3, port_502_listens, port_502_lock,  # noqa: E402
                    receive, wait_for)

PORT = 502
READ_UNIT3 = bytes.fromhex(READ_UNIT_3)
REPLY_UNIT3 = bytes.fromhex(FRESH_UNIT_3)


def fail(message):
    raise SystemExit(f"FAIL: {message}")


def request(pkt_id):
    return pkt_id.to_bytes(2, "big") + READ_UNIT3[2:]


def reply(pkt_id):
    return pkt_id.to_bytes(2, "big") + REPLY_UNIT3[2:]


def exchange(host, reads=3, timeout=3.0):
    """One client cycle; True when every reply came back exact."""
    with socket.create_connection((host, PORT), timeout=timeout) as s:
        for pkt_id in range(1, reads + 1):
            s.sendall(request(pkt_id))
            if receive(s, len(REPLY_UNIT3)) != reply(pkt_id):
                return False
    return True


class Server:
    """The binary under fiu-run, its output in files."""

    def __init__(self, binary, prefix=(), env=None):
        # The one before may still be closing its listener.
        if not wait_for(lambda: not port_502_listens(), 10):
            fail("port 502 is held by another process")
        self.dir = tempfile.TemporaryDirectory()
        self.out_path = os.path.join(self.dir.name, "out")
        self.err_path = os.path.join(self.dir.name, "err")
        self.ctrl = os.path.join(self.dir.name, "fiu")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [*prefix, "fiu-run", "-x", "-f", self.ctrl, binary],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        if not wait_for(port_502_listens, 10):
            self.stop()
            fail(f"the server did not listen: {self.stderr()}")

    def fiu(self, command):
        subprocess.run(["fiu-ctrl", "-f", self.ctrl, "-c", command, str(self.proc.pid)],
                       check=True, timeout=10)

    def running(self):
        return self.proc.poll() is None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.dir.cleanup()


def check_lines(text):
    """Every line whole and of one of the two kinds, every arrival closed.
    Returns the number of connections."""
    if text and not text.endswith("\n"):
        fail(f"standard output ends inside a line: {text[-80:]!r}")
    arrivals, closings = collections.Counter(), collections.Counter()
    for line in text.splitlines():
        if m := ARRIVAL.fullmatch(line):
            arrivals[m.group(1)] += 1
        elif m := CLOSING.fullmatch(line):
            closings[m.group(1)] += 1
        else:
            fail(f"not a whole connection line: {line!r}")
    if arrivals != closings:
        unmatched = (arrivals - closings) + (closings - arrivals)
        fail(f"{sum(arrivals.values())} arrival lines, {sum(closings.values())} closing lines; "
             f"unmatched peers: {list(unmatched)[:5]}")
    return sum(arrivals.values())


def run_clients(count, seconds):
    """count clients, each cycling until seconds pass; returns (good, bad)."""
    deadline = time.monotonic() + seconds
    tally = collections.Counter()
    lock = threading.Lock()

    def client(i):
        host = "127.0.0.1" if i % 2 == 0 else "::1"
        while time.monotonic() < deadline:
            try:
                ok = exchange(host, timeout=2.0)
            except OSError:
                ok = False
            with lock:
                tally[ok] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return tally[True], tally[False]


def fault_scenario(binary, name, commands, disable, cut_short=None, lines_kept=True, one_core=False):
    """cut_short: whether client cycles must fail while the fault is on (True),
    must not (False), or may (None); so no scenario passes by injecting
    nothing, and none that should lose nothing loses anything."""
    # The first core this test may use: CPU 0 need not be one of them.
    core = str(min(os.sched_getaffinity(0)))
    server = Server(binary, prefix=["taskset", "-c", core] if one_core else ())
    try:
        for command in commands:
            server.fiu(command)
        good, bad = run_clients(8, 3.0)
        for point in disable:
            server.fiu(f"disable name={point}")
        if not server.running():
            fail(f"{name}: the server ended with status {server.proc.returncode}: {server.stderr()[-400:]}")
        if not exchange("127.0.0.1"):
            fail(f"{name}: a new client got a wrong reply once the faults were off")
        if lines_kept:
            # Every connection has ended on the client side; the server follows.
            if not wait_for(lambda: check_lines_quietly(server.stdout()), 10):
                check_lines(server.stdout())
            lines = check_lines(server.stdout())
        else:
            lines = server.stdout().count("Incoming connection")
        if good == 0:
            fail(f"{name}: no client cycle succeeded while the fault was on")
        if cut_short is True and bad == 0:
            fail(f"{name}: no client cycle was cut short: the fault never fired where it should")
        if cut_short is False and bad != 0:
            fail(f"{name}: {bad} client cycles were cut short by a fault that must cost nothing")
        refusals = server.stderr().count("\n")
        checked = f"{2 * lines} lines checked" if lines_kept else "lines not checked"
        print(f"{name}: {lines} connections, {good} cycles answered and {bad} cut short "
              f"while failing, {checked}, {refusals} lines on stderr")
    finally:
        server.stop()


def check_lines_quietly(text):
    try:
        check_lines(text)
        return True
    except SystemExit:
        return False


def listener_gone(binary):
    """The listener fails for good: serving ends as in a stop, every open
    connection with an orderly end and its closing line, and status 1."""
    server = Server(binary)
    try:
        idle = socket.create_connection(("::1", PORT), timeout=5)
        idle.sendall(READ_UNIT3)
        if receive(idle, len(REPLY_UNIT3)) != REPLY_UNIT3:
            fail("listener gone: the idle client was not served first")
        server.fiu(f"enable name=posix/io/net/accept,failinfo={errno.EINVAL}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        except OSError:
            pass
        try:
            status = server.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            fail("listener gone: the server still runs")
        err = server.stderr()
        if status != 1:
            fail(f"listener gone: exit status {status}, expected 1")
        if err.count("\n") != 1 or "listener" not in err:
            fail(f"listener gone: expected one line on stderr about the listener, got {err!r}")
        if idle.recv(1) != b"":
            fail("listener gone: the idle connection did not end in order")
        idle.close()
        check_lines(server.stdout())
        print(f"listener gone: exit status 1, every connection closed with its line, stderr: {err.strip()}")
    finally:
        server.stop()


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    fail("no VmSize")


def memory_limit(binary):
    # One arena, so that the address-space limit binds as soon as the heap
    # grows; the limit is the idle server's size and 4 MiB more.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    probe = Server(binary, env=env)
    try:
        idle = vm_size(probe.proc.pid)
    finally:
        probe.stop()
    limit = idle + 4 * 1024 * 1024
    server = Server(binary, prefix=["prlimit", f"--as={limit}"], env=env)
    held = []
    try:
        steady = [socket.create_connection(("127.0.0.1", PORT), timeout=3) for _ in range(8)]
        flood_served = flood_refused = 0
        deadline = time.monotonic() + 30
        # A bounded flood: connections that ask once and stay open.
        for i in range(6000):
            if time.monotonic() > deadline:
                break
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=3)
                s.sendall(request(1))
                if receive(s, len(REPLY_UNIT3)) == reply(1):
                    held.append(s)
                    flood_served += 1
                else:
                    s.close()
                    flood_refused += 1
            except OSError:
                flood_refused += 1
            if i % 100 == 0:
                for n, s in enumerate(steady):
                    s.sendall(request(n))
                    if receive(s, len(REPLY_UNIT3)) != reply(n):
                        fail(f"memory limit: a client of before the flood got no reply after {i} new ones")
            if flood_refused >= 200:
                break
        if not server.running():
            fail(f"memory limit: the server ended with status {server.proc.returncode}: {server.stderr()[-400:]}")
        if flood_refused == 0:
            fail(f"memory limit: {flood_served} connections and none refused; the limit never bound")
        for n, s in enumerate(steady):
            s.sendall(request(n))
            if receive(s, len(REPLY_UNIT3)) != reply(n):
                fail("memory limit: a client of before the flood got no reply at the end")
        for s in held + steady:
            s.close()
        held = []
        if not wait_for(lambda: exchange_quietly("127.0.0.1"), 10, step=0.2):
            fail("memory limit: no new client served once the flood had gone")
        if not wait_for(lambda: check_lines_quietly(server.stdout()), 10):
            check_lines(server.stdout())
        lines = check_lines(server.stdout())
        print(f"memory limit: {limit // 1024} KiB address space ({idle // 1024} KiB idle), "
              f"{flood_served} flood connections served, {flood_refused} refused, 8 steady clients served "
              f"throughout, {2 * lines} lines checked")
    finally:
        for s in held:
            s.close()
        server.stop()


def exchange_quietly(host):
    try:
        return exchange(host)
    except OSError:
        return False


def enable(point, probability, error=None):
    command = f"enable_random name={point},probability={probability}"
    return command + (f",failinfo={error}" if error is not None else "")


def scenarios():
    """(name, commands, points to disable, options of fault_scenario)"""
    table = [
        ("malloc 1 %", [enable("libc/mm/malloc", 0.01)], ["libc/mm/malloc"], {}),
        ("malloc 0.1 %", [enable("libc/mm/malloc", 0.001)], ["libc/mm/malloc"], {}),
    ]
    read, write, reduce = "posix/io/rw/read", "posix/io/rw/write", "posix/io/rw/write/reduce"
    # A failed read ends its connection; an interrupted one is retried.
    for error, cut_short in ((errno.ECONNRESET, True), (errno.ENOMEM, True), (errno.EINTR, False)):
        table.append((f"read {errno.errorcode[error]}", [enable(read, 0.05, error)], [read],
                      {"cut_short": cut_short, "one_core": True}))
    # The probe: a failed write ends its connection, and drops the connection
    # lines it meets, so those are not checked.
    table.append(("write EPIPE (probe)", [enable(write, 0.05, errno.EPIPE)], [write],
                  {"cut_short": True, "lines_kept": False, "one_core": True}))
    table.append(("write EINTR", [enable(write, 0.3, errno.EINTR)], [write], {"cut_short": False, "one_core": True}))
    table.append(("write short", [enable(reduce, 0.3)], [reduce], {"cut_short": False, "one_core": True}))
    for error in (errno.ECONNABORTED, errno.EMFILE, errno.ENOBUFS, errno.EPROTO):
        name = errno.errorcode[error]
        table.append((f"accept {name}", [enable("posix/io/net/accept", 0.3, error)], ["posix/io/net/accept"], {}))
    return table


def main():
    binary = sys.argv[1]
    only = sys.argv[2:]
    with port_502_lock():
        for name, commands, disable, options in scenarios():
            if not only or name in only:
                fault_scenario(binary, name, commands, disable, **options)
        if not only or "listener gone" in only:
            listener_gone(binary)
        if not only or "memory limit" in only:
            memory_limit(binary)
    print("fault injection: passed")


if __name__ == "__main__":
    main()
