#!/usr/bin/env python3
"""The server's OCI image run the way a container runtime runs it: unpacked by
umoci into a runc bundle (bundle.sh), run by runc as the image says (its user,
its entrypoint) in a private network namespace this test makes, with only its
loopback. Inside that namespace 127.0.0.1:502 and [::1]:502 are the
container's, so the wire exchanges and the interop clients talk to it there,
and nothing reaches the host's port 502.

Usage: runc_test.py ARCHIVE STAMP1 STAMP3 [--libmodbus CLIENT]
                    [--pymodbus PYTHON SCRIPT] [--mbpoll MBPOLL_SH MBPOLL]

Checks: the read, write and exception exchanges over IPv4 and IPv6; every
interop client given; both connection lines on the container's standard
output, paired; the server's uid and gid are 10502 and it holds no capability
in any set; its root filesystem is mounted read-only and the image has no
shell; `runc kill ID TERM` stops it with status 0, closing an idle and a
half-sent connection with their lines, within the stop's bound.

Exits 77 with one line saying why when it cannot run here (not root, a tool
missing, runc unable to start a container, as in a chroot), or 1 instead when
MODBUS_REQUIRE_CONTAINER_TESTS=1.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

for shared in ("interop", "support"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", shared))
from checks import check, summary  # noqa: E402
from client import receive  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
USER = 10502
STOP_BOUND_S = 5  # the graceful stop's own bound
CLONE_NEWNET = 0x40000000

# Request and reply, byte for byte: a read of fresh unit 3, a write of unit 3
# echoed, an unknown function code, and a non-zero protocol identifier.
EXCHANGES = [
    ("read unit 3", "00 01 00 00 00 06 03 03 00 00 00 03", "00 01 00 00 00 09 03 03 06 00 00 00 00 00 00"),
    ("write unit 3", "00 02 00 00 00 06 03 06 00 00 4D 42", "00 02 00 00 00 06 03 06 00 00 4D 42"),
    ("exception 1 for function 0x2B", "00 01 00 00 00 02 01 2B", "00 01 00 00 00 03 01 AB 01"),
    ("exception 3 for protocol 1", "12 34 00 01 00 06 01", "12 34 00 01 00 03 01 80 03"),
]


def cannot_run(reason):
    strict = os.environ.get("MODBUS_REQUIRE_CONTAINER_TESTS") == "1"
    print(f"{'FAIL' if strict else 'SKIP'}: container test cannot run here: {reason}", flush=True)
    sys.exit(1 if strict else 77)


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def enter_netns(path):
    """Moves this process, and so every child it starts, into the namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def listening_on_502():
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[1].endswith(":01F6") and fields[3] == "0A":
                    return True
    return False


def exchange(host, request, expected_length):
    with socket.create_connection((host, 502), timeout=5) as s:
        s.sendall(bytes.fromhex(request))
        return receive(s, expected_length).hex(" ").upper()


def lines_of(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


ARRIVAL = re.compile(r"^Incoming connection from (\S+)$")
CLOSING = re.compile(r"^Connection from (\S+) closed, with maxium pkt_id = \d+$")


def unpaired(lines):
    """Peers whose arrival and closing lines do not pair up, and lines that are neither."""
    open_count, strays = {}, []
    for line in lines:
        if m := ARRIVAL.match(line):
            open_count[m[1]] = open_count.get(m[1], 0) + 1
        elif m := CLOSING.match(line):
            open_count[m[1]] = open_count.get(m[1], 0) - 1
        else:
            strays.append(line)
    return {peer: n for peer, n in open_count.items() if n != 0}, strays


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Container:
    """One runc container in a network namespace of its own; close() removes both."""

    def __init__(self, archive, tmp):
        self.id = f"modbus-image-{os.getpid()}"
        self.netns = self.id
        self.state = os.path.join(tmp, "state")
        self.bundle = os.path.join(tmp, "bundle")
        self.out = os.path.join(tmp, "stdout")
        self.err = os.path.join(tmp, "stderr")
        self.archive = archive
        self.runc = None
        self.netns_made = False

    def make(self):
        run("ip", "netns", "add", self.netns)
        self.netns_made = True
        run("ip", "-n", self.netns, "link", "set", "lo", "up")
        run(os.path.join(HERE, "bundle.sh"), self.archive, self.bundle, f"/run/netns/{self.netns}")

    def start(self):
        """Starts runc from the host's namespace (runc refuses a net.* sysctl
        in its own), then moves this process into the container's."""
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.runc = subprocess.Popen(["runc", "--root", self.state, "run", "--bundle", self.bundle, self.id],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        enter_netns(f"/run/netns/{self.netns}")
        if not wait_until(lambda: listening_on_502() or self.runc.poll() is not None, 20):
            return "port 502 never listened within 20 s"
        if self.runc.poll() is not None:
            with open(self.err, errors="replace") as f:
                return f"runc exited with {self.runc.returncode}: {f.read().strip()[:300]}"
        return None

    def pid(self):
        return json.loads(run("runc", "--root", self.state, "state", self.id).stdout)["pid"]

    def close(self):
        if self.runc is not None:
            if self.runc.poll() is None:
                subprocess.run(["runc", "--root", self.state, "kill", self.id, "KILL"], capture_output=True)
                try:
                    self.runc.wait(10)
                except subprocess.TimeoutExpired:
                    self.runc.kill()
            subprocess.run(["runc", "--root", self.state, "delete", "--force", self.id], capture_output=True)
        if self.netns_made:
            subprocess.run(["ip", "netns", "delete", self.netns], capture_output=True)


def check_confinement(container):
    pid = container.pid()
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    ids = status["Uid"].split() + status["Gid"].split()
    check(ids == [str(USER)] * 8, f"runs as {USER}:{USER}, the image's user (real, effective, saved, fs)",
          f"Uid {status['Uid']}, Gid {status['Gid']}")
    caps = {name: status[name] for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
    check(all(int(v, 16) == 0 for v in caps.values()), "holds no capability in any set", str(caps))
    check(status.get("NoNewPrivs") == "1", "cannot gain privileges (no_new_privs)", status.get("NoNewPrivs", "?"))

    with open(f"/proc/{pid}/mountinfo") as f:
        root = [line.split() for line in f if line.split()[4] == "/"]
    options = root[-1][5].split(",") if root else []
    check("ro" in options, "its root filesystem is mounted read-only", f"/ mounted with {options}")

    shell = subprocess.run(["runc", "--root", container.state, "exec", container.id, "/bin/sh", "-c", "true"],
                           capture_output=True, text=True, timeout=30)
    check(shell.returncode != 0, "the image has no shell to exec", f"/bin/sh ran: {shell.returncode}")


def check_wire():
    for host in ("127.0.0.1", "::1"):
        for what, request, expected in EXCHANGES:
            try:
                got = exchange(host, request, len(bytes.fromhex(expected)))
            except OSError as error:
                got = repr(error)
            check(got == expected, f"{what} ({host})", f"{request} -> got '{got}', expected '{expected}'")


def check_clients(args):
    stamps = [args.stamp1, args.stamp3]
    clients = []
    if args.libmodbus:
        clients.append(("libmodbus", [args.libmodbus, *stamps]))
    if args.pymodbus:
        clients.append(("pymodbus", [*args.pymodbus, *stamps]))
    if args.mbpoll:
        clients.append(("mbpoll", [*args.mbpoll, *stamps]))
    for name, argv in clients:
        try:
            done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
            said, status = done.stdout + done.stderr, done.returncode
        except subprocess.TimeoutExpired:
            said, status = "timed out after 120 s", None
        check(status == 0, f"{name} interop client against the container", f"status {status}:\n{said}")


def check_lines_paired(container, what):
    outcome = {}

    def paired():
        outcome["lines"] = lines_of(container.out)
        outcome["unpaired"], outcome["strays"] = unpaired(outcome["lines"])
        return not outcome["unpaired"] and not outcome["strays"]

    wait_until(paired, 5)
    check(paired(), what, f"unpaired peers {outcome['unpaired']}, other lines {outcome['strays']}")
    return outcome["lines"]


def check_graceful_stop(container):
    # One connection idle, one with half a header sent: the stop itself must
    # close both, with their lines, while the clients still hold them open.
    before = len(lines_of(container.out))
    idle = socket.create_connection(("127.0.0.1", 502), timeout=5)
    half = socket.create_connection(("::1", 502), timeout=5)
    try:
        half.sendall(bytes.fromhex("00 07 00 00"))
        wait_until(lambda: len(lines_of(container.out)) >= before + 2, 5)

        asked = time.monotonic()
        subprocess.run(["runc", "--root", container.state, "kill", container.id, "TERM"], check=True)
        try:
            status = container.runc.wait(STOP_BOUND_S * 3)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - asked
        print(f"stop: from runc kill TERM to the container's exit {took:.2f} s", flush=True)
        check(status == 0, "runc kill TERM: the container exits with status 0", f"status {status} after {took:.1f} s")
        check(took < STOP_BOUND_S + 2, f"the stop takes less than {STOP_BOUND_S + 2} s", f"{took:.1f} s")
        lines = lines_of(container.out)[before:]
        closed = [m[1] for m in map(CLOSING.match, lines) if m]
        check(len(closed) == 2, "the stop closes the idle and the half-sent connection with their lines", f"{lines}")
    finally:
        idle.close()
        half.close()
    check_lines_paired(container, "after the stop, every arrival line has its closing line")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("stamp1")
    parser.add_argument("stamp3")
    parser.add_argument("--libmodbus")
    parser.add_argument("--pymodbus", nargs=2, metavar=("PYTHON", "SCRIPT"))
    parser.add_argument("--mbpoll", nargs=2, metavar=("MBPOLL_SH", "MBPOLL"))
    args = parser.parse_args()

    if os.geteuid() != 0:
        cannot_run("not root (network namespaces and runc need it)")
    missing = [tool for tool in ("runc", "umoci", "jq", "ip", "prlimit") if not shutil.which(tool)]
    if missing:
        cannot_run(f"missing {', '.join(missing)} (scripts/deps installs them)")
    if not os.path.exists(args.archive):
        print(f"FAIL: no image at {args.archive} (scripts/image makes it)", flush=True)
        return 1

    # ctest ends a test that overruns with SIGTERM: clean up then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tmp = tempfile.mkdtemp(prefix="modbus-runc-")
    container = Container(args.archive, tmp)
    try:
        try:
            container.make()
        except subprocess.CalledProcessError as error:
            cannot_run(f"{' '.join(error.cmd[:3])} failed: {(error.stderr or '').strip()[:300]}")
        why = container.start()
        if why:
            cannot_run(f"runc cannot start the container: {why}")

        check_confinement(container)
        check_wire()
        check_clients(args)
        lines = check_lines_paired(container, "every arrival line has its closing line, both on the container's stdout")
        peers = {m[1].rsplit(":", 1)[0] for m in map(ARRIVAL.match, lines) if m}
        check({"127.0.0.1", "[::1]"} <= peers, "the lines name the clients' IPv4 and IPv6 addresses", str(peers))
        check_graceful_stop(container)
        with open(container.err, errors="replace") as f:
            err = f.read()
        check(err == "", "nothing on the container's standard error", err)
    finally:
        container.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return summary("runc")


if __name__ == "__main__":
    sys.exit(main())
