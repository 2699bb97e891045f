"""What the tests that run the image in a container runtime share: the skip
that CI makes a failure, the wire exchanges and their check, the pairing of
the connection lines, the confinement of the server's process, the graceful
stop, and a private set of namespaces with a tmpfs /run for tests that start
daemons of their own."""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

for shared in ("interop", "support"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", shared))
import checks  # noqa: E402
from checks import check  # noqa: E402
from client import ARRIVAL, CLOSING, FRESH_UNIT_3, READ_UNIT_3, port_502_listens, receive, wait_for  # noqa: E402,F401

USER = 10502
CLONE_NEWNET = 0x40000000
INSIDE = "MODBUS_CONTAINER_TEST_RUN"  # set in the re-run: the outer process's PID

# Each case is one connection: requests and their replies, byte for byte.
# A read of fresh unit 3; a write of unit 3 echoed; its stamp written to the
# target and read back valid; an unknown function code; a non-zero protocol
# identifier.
CASES = [
    ("read unit 3", [(READ_UNIT_3, FRESH_UNIT_3)]),
    ("write unit 3", [("00 02 00 00 00 06 03 06 00 00 4D 42", "00 02 00 00 00 06 03 06 00 00 4D 42")]),
    ("write unit 3's target stamp, then read it back valid, on one connection",
     [("00 03 00 00 00 0B 03 10 00 00 00 02 04 4D 42 00 03", "00 03 00 00 00 06 03 10 00 00 00 02"),
      ("00 04 00 00 00 06 03 03 00 00 00 03", "00 04 00 00 00 09 03 03 06 4D 42 00 03 00 01")]),
    ("exception 1 for function 0x2B", [("00 01 00 00 00 02 01 2B", "00 01 00 00 00 03 01 AB 01")]),
    ("exception 3 for protocol 1", [("12 34 00 01 00 06 01", "12 34 00 01 00 03 01 80 03")]),
]
HALF_HEADER = bytes.fromhex("00 07 00 00")


def cannot_run(reason):
    """A skip, saying why; a failure where CI asks for it, or after a failed check."""
    strict = os.environ.get("MODBUS_REQUIRE_CONTAINER_TESTS") == "1" or checks.failed > 0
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


def wait_listening(pid, seconds=20):
    return pid is not None and wait_for(lambda: port_502_listens(pid), seconds)


def check_cases(hosts, where):
    """Every case over each host's port 502; the count of connections made."""
    made = 0
    for host in hosts:
        for what, steps in CASES:
            got = []
            try:
                with socket.create_connection((host, 502), timeout=5) as s:
                    made += 1
                    for request, reply in steps:
                        s.sendall(bytes.fromhex(request))
                        got.append(receive(s, len(bytes.fromhex(reply))).hex(" ").upper())
            except OSError as error:
                got.append(repr(error))
            expected = [reply for _, reply in steps]
            check(got == expected, f"{what} ({host}, {where})",
                  f"{[request for request, _ in steps]} -> got {got}, expected {expected}")
    return made


def lines_of(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def peers(lines, pattern=ARRIVAL):
    return [m[1] for m in map(pattern.match, lines) if m]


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


def check_lines_paired(read_lines, what, connections=0):
    """Waits a little for the lines of at least that many connections, and for
    their closing lines, to come: a container's log has them some time after
    the server wrote them. Returns the lines read last."""
    outcome = {}

    def paired():
        outcome["lines"] = read_lines()
        outcome["unpaired"], outcome["strays"] = unpaired(outcome["lines"])
        outcome["arrivals"] = len(peers(outcome["lines"]))
        return not outcome["unpaired"] and not outcome["strays"] and outcome["arrivals"] >= connections

    wait_for(paired, 5)
    check(paired(), what, f"{outcome['arrivals']} arrival lines of at least {connections}, "
          f"unpaired peers {outcome['unpaired']}, other lines {outcome['strays']}")
    return outcome["lines"]


def check_confinement(pid, seccomp=False):
    """The server process as the image and the deployments ask: its user, no
    capability in any set, no gaining any, a read-only root; and, where the
    engine applies its default profile, a seccomp filter."""
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    ids = status["Uid"].split() + status["Gid"].split()
    check(ids == [str(USER)] * 8, f"runs as {USER}:{USER}, the image's user (real, effective, saved, fs)",
          f"Uid {status['Uid']}, Gid {status['Gid']}")
    caps = {name: status[name] for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
    check(all(int(v, 16) == 0 for v in caps.values()), "holds no capability in any set", str(caps))
    check(status.get("NoNewPrivs") == "1", "cannot gain privileges (no_new_privs)", status.get("NoNewPrivs", "?"))
    if seccomp:
        check(status.get("Seccomp") == "2", "runs under a seccomp filter", status.get("Seccomp", "?"))

    with open(f"/proc/{pid}/mountinfo") as f:
        root = [line.split() for line in f if line.split()[4] == "/"]
    options = root[-1][5].split(",") if root else []
    check("ro" in options, "its root filesystem is mounted read-only", f"/ mounted with {options}")


def check_graceful_stop(read_lines, hosts, stop, bound_s, how):
    """An idle connection and one with half a header sent: the stop itself
    must close both, with their lines, while the clients still hold them
    open. stop() asks for it and returns, once the server has ended, its exit
    status (None when it has not) and the time the stop took, where it can
    tell it more closely than the time stop() took (or None)."""
    idle = socket.create_connection((hosts[0], 502), timeout=5)
    half = socket.create_connection((hosts[-1], 502), timeout=5)
    try:
        # A reply on each shows that the server has both before the stop; the
        # lines cannot, as they reach a container's log some time after.
        for s in (idle, half):
            s.sendall(bytes.fromhex(READ_UNIT_3))
        replies = [receive(s, len(bytes.fromhex(FRESH_UNIT_3))).hex(" ").upper() for s in (idle, half)]
        check(replies == [FRESH_UNIT_3] * 2, f"{how}: the idle and the half-sent connection are served first",
              f"{replies}")
        half.sendall(HALF_HEADER)
        asked = time.monotonic()
        status, took = stop()
        whole = time.monotonic() - asked
        took = whole if took is None else took
        print(f"stop: {how}: {took:.2f} s to the server's exit; {whole:.2f} s for the whole stop", flush=True)
        check(status == 0, f"{how}: the server exits with status 0", f"status {status} after {took:.1f} s")
        check(took < bound_s, f"{how} takes less than {bound_s} s", f"{took:.2f} s")
        wait_for(lambda: last_two_closed(read_lines()), 5)
        check(last_two_closed(read_lines()), "the stop closes the idle and the half-sent connection with their lines",
              f"{read_lines()[-8:]}")
    finally:
        idle.close()
        half.close()
    check_lines_paired(read_lines, "after the stop, every arrival line has its closing line")


def last_two_closed(lines):
    """Whether the last two arrivals have their closing lines after them.
    Every connection before them was served, and so accepted, before they
    were made: theirs are the last two arrival lines."""
    arrivals = [(i, m[1]) for i, m in enumerate(map(ARRIVAL.match, lines)) if m][-2:]
    return len(arrivals) == 2 and all(
        any(m and m[1] == peer for m in map(CLOSING.match, lines[i + 1:])) for i, peer in arrivals)


def rerun_in_private_namespaces():
    """Re-runs this script as the first process of new network, mount and PID
    namespaces (unless this is that run already). Nothing it starts can
    outlive it: when it ends, however, the kernel ends every process of its
    PID namespace, and its mounts go with its mount namespace. Its network
    namespace has nothing but loopback: no route out of the machine."""
    if os.environ.get(INSIDE):
        return
    probe = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        cannot_run(f"cannot make namespaces here: {probe.stderr.strip()}")
    os.environ[INSIDE] = str(os.getpid())
    os.execvp("unshare", ["unshare", "--net", "--mount", "--pid", "--kill-child", "--mount-proc",
                          "--propagation", "private", sys.executable, *sys.argv])


class Private:
    """Inside the re-run: loopback up, a tmpfs over /run (so that no daemon
    finds the host's, and what they keep in /run stays here), a temporary
    folder on it for data roots and sockets, and a name for cgroups unique to
    this run. close() removes the folder, its mounts and the cgroups."""

    def __init__(self, name):
        # As the first process of its PID namespace this one gets no default
        # action for SIGTERM: without a handler, a stop from outside would
        # skip the clean-up. A SIGKILL skips it anyway, and leaves at most
        # this run's empty cgroups behind.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        self.name = f"{name}-{os.environ[INSIDE]}"
        run("ip", "link", "set", "lo", "up")
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
        self.dir = tempfile.mkdtemp(prefix=f"{self.name}.", dir="/run")

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def cgroup_parent(self):
        return f"/{self.name}"

    def close(self):
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f]
        for mount in sorted((m for m in mounts if m.startswith(self.dir + "/")), key=len, reverse=True):
            subprocess.run(["umount", "--lazy", mount], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        # The engines remove each container's own cgroup, not the parent
        # named for this run.
        for hierarchy in ("/sys/fs/cgroup", *(e.path for e in os.scandir("/sys/fs/cgroup") if e.is_dir())):
            cgroup = hierarchy + self.cgroup_parent()
            if os.path.isdir(cgroup):
                for sub, _, _ in sorted(os.walk(cgroup), key=lambda w: len(w[0]), reverse=True):
                    try:
                        os.rmdir(sub)
                    except OSError:
                        pass
        subprocess.run(["umount", "--lazy", "/run"], capture_output=True)


class Daemon:
    """A daemon this test starts, its output in a log file; stop() ends it by
    its own process id: SIGTERM, and SIGKILL when it lingers."""

    def __init__(self, name, argv, log):
        self.name, self.log = name, log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def wait_ready(self, ready, seconds):
        """None once ready() holds; otherwise why not."""
        if wait_for(lambda: self.proc.poll() is not None or ready(), seconds, 0.1) and self.proc.poll() is None:
            return None
        tail = "\n".join(lines_of(self.log)[-8:])
        state = f"exited with {self.proc.returncode}" if self.proc.poll() is not None else f"not ready in {seconds} s"
        return f"{self.name} {state}:\n{tail}"

    def stop(self, seconds=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def kill_pidfile(path):
    """Ends the process a pid file names, if it is still there."""
    try:
        with open(path) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass
