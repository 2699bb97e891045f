#!/usr/bin/env python3
"""The Service path on one machine, built as kube-proxy's nftables mode builds
it on a node: three replicas of the image under runc, each in a pod network
namespace on the node's bridge; a Service address DNATed to them by a numgen
vmap; the clients in a namespace of their own, routed through the node without
masquerade (externalTrafficPolicy: Local), so every line names the client.

Shows that connections spread over every replica, that every line names the
client's real address and is paired with its other line, and that a rolling
update (the replica leaves the map, then gets SIGTERM) loses nothing: its open
connections end with their closing lines, it exits 0, and new connections go
to the others. Quotes the Service path's request rate against that of the
same three servers reached at their pods' own addresses.

Usage: service_path_test.py ARCHIVE

Everything happens in namespaces of its own: the script re-runs itself under
unshare in a new network namespace with nothing but loopback (no route out of
the machine), a private mount namespace and a PID namespace whose end takes
every container with it, so even a killed run leaves no process, namespace,
mount or file behind: at most an empty directory and the empty cgroups that
runc made. Only documentation addresses are used.
"""
import contextlib
import ctypes
import os
import re
import secrets
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from client import wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 502
SERVICE = "203.0.113.10"
NODE_POD_SIDE, NODE_CLIENT_SIDE = "198.51.100.1", "192.0.2.1"
CLIENT = "192.0.2.2"
PODS = {f"pod{i}": f"198.51.100.1{i}" for i in (1, 2, 3)}
TOOLS = ("runc", "umoci", "nft", "ip", "jq", "unshare")
NETNS_DIR = "/run/netns"

ARRIVAL = re.compile(r"Incoming connection from (\S+):(\d+)")
CLOSING = re.compile(r"Connection from (\S+):(\d+) closed, with maxium pkt_id = (\d+)")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", flush=True)
    return ok


def cannot_run(why):
    """A machine that cannot run this skips it, saying why; CI asks for a failure instead."""
    if os.environ.get("MODBUS_REQUIRE_CONTAINER_TESTS") == "1":
        print(f"FAIL: cannot run the Service path test: {why}", flush=True)
        sys.exit(1)
    print(f"SKIP: {why}", flush=True)
    sys.exit(77)


def run(*cmd, stdin=None):
    r = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {r.returncode}: {r.stderr.strip()}")
    return r.stdout


# --- namespaces -------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Netns:
    """A namespace to enter for a moment: a socket made there routes through
    it for its whole life, and a sysctl written there is its own."""

    def __init__(self, name):
        self.path = f"{NETNS_DIR}/{name}"

    @contextlib.contextmanager
    def entered(self):
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        there = os.open(self.path, os.O_RDONLY)
        try:
            setns(there)
            try:
                yield
            finally:
                setns(home)
        finally:
            os.close(there)
            os.close(home)

    def socket(self):
        with self.entered():
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM)


def build_network():
    ns = ["node", "client", *PODS]
    for n in ns:
        run("ip", "netns", "add", n)
        run("ip", "-n", n, "link", "set", "lo", "up")
    node = ("ip", "-n", "node")
    run(*node, "link", "add", "br0", "type", "bridge")
    run(*node, "addr", "add", f"{NODE_POD_SIDE}/24", "dev", "br0")
    run(*node, "link", "set", "br0", "up")
    links = [(pod, f"veth-{pod}", addr, NODE_POD_SIDE) for pod, addr in PODS.items()]
    links.append(("client", "veth-client", CLIENT, NODE_CLIENT_SIDE))
    for n, veth, addr, gateway in links:
        run(*node, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", n)
        if n == "client":
            run(*node, "addr", "add", f"{NODE_CLIENT_SIDE}/24", "dev", veth)
        else:
            run(*node, "link", "set", veth, "master", "br0")
        run(*node, "link", "set", veth, "up")
        run("ip", "-n", n, "addr", "add", f"{addr}/24", "dev", "eth0")
        run("ip", "-n", n, "link", "set", "eth0", "up")
        run("ip", "-n", n, "route", "add", "default", "via", gateway)
    with Netns("node").entered(), open("/proc/sys/net/ipv4/ip_forward", "w") as f:
        f.write("1")


def endpoints_vmap(pods):
    return ", ".join(f"{i} : goto endpoint-{p}" for i, p in enumerate(pods))


def service_ruleset():
    """What kube-proxy's nftables mode writes for one TCP Service: the Service
    address picks a chain from a map, that chain picks an endpoint at random,
    and the endpoint's chain DNATs to the pod. No masquerade: the pods see the
    client's own address."""
    endpoints = "\n".join(
        f"  chain endpoint-{p} {{\n    meta l4proto tcp dnat to {a}:{PORT}\n  }}" for p, a in PODS.items())
    return f"""table ip kube-proxy {{
  map service-ips {{
    type ipv4_addr . inet_proto . inet_service : verdict
    elements = {{ {SERVICE} . tcp . {PORT} : goto service-modbus }}
  }}
  chain nat-prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr . meta l4proto . th dport vmap @service-ips
  }}
  chain service-modbus {{
    numgen random mod {len(PODS)} vmap {{ {endpoints_vmap(PODS)} }}
  }}
{endpoints}
}}
"""


def take_out_of_service(pod):
    """What kube-proxy does when an endpoint leaves: one transaction rewrites
    the Service's chain over the endpoints left. Connections already DNATed
    keep their conntrack entry and so their pod."""
    left = [p for p in PODS if p != pod]
    run("ip", "netns", "exec", "node", "nft", "-f", "-", stdin=f"""
flush chain ip kube-proxy service-modbus
add rule ip kube-proxy service-modbus numgen random mod {len(left)} vmap {{ {endpoints_vmap(left)} }}
delete chain ip kube-proxy endpoint-{pod}
""")


# --- replicas ---------------------------------------------------------------

class Replica:
    """One pod: the image under foreground runc, its standard output (the
    server's) in a file."""

    def __init__(self, pod, work, archive, state, tag):
        self.pod = pod
        self.id = f"modbus-{tag}-{pod}"
        self.state = state
        self.bundle = os.path.join(work, f"bundle-{pod}")
        self.out = os.path.join(work, f"{pod}.out")
        self.err = os.path.join(work, f"{pod}.err")
        run(os.path.join(HERE, "bundle.sh"), archive, self.bundle, f"{NETNS_DIR}/{pod}")
        self.proc = None

    def start(self):
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                ["runc", "--root", self.state, "run", "--bundle", self.bundle, self.id],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def listening(self):
        tables = run("ip", "netns", "exec", self.pod, "cat", "/proc/net/tcp", "/proc/net/tcp6")
        return re.search(rf"^\s*\d+: [0-9A-F]+:{PORT:04X} [0-9A-F]+:0000 0A", tables, re.M) is not None

    def stop(self, sig="TERM"):
        subprocess.run(["runc", "--root", self.state, "kill", self.id, sig], capture_output=True, timeout=10)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def remove(self):
        if self.proc and self.proc.poll() is None:
            self.stop("KILL")
            self.wait(5)
        subprocess.run(["runc", "--root", self.state, "delete", "--force", self.id], capture_output=True, timeout=10)

    def lines(self):
        with open(self.out, errors="replace") as f:
            return f.read().splitlines()

    def stderr_tail(self):
        with open(self.err, errors="replace") as f:
            return " | ".join(f.read().strip().splitlines()[-3:])

    def arrivals(self):
        """The client ports of the arrival lines so far."""
        return {int(m[2]) for m in map(ARRIVAL.fullmatch, self.lines()) if m}


# --- clients ----------------------------------------------------------------

READ = bytes.fromhex("0000 0000 0006 03 03 0000 0003")  # unit 3, registers 0..2
REPLY_SIZE = 15


def request(sock, tid):
    sock.sendall(struct.pack(">H", tid) + READ[2:])
    reply = b""
    while len(reply) < REPLY_SIZE:
        chunk = sock.recv(REPLY_SIZE - len(reply))
        if not chunk:
            raise ConnectionError("closed before the reply")
        reply += chunk
    if reply[:2] != struct.pack(">H", tid) or reply[7] != 3:
        raise ConnectionError(f"unexpected reply {reply.hex(' ')}")


class Clients:
    """Every connection the client namespace makes, by its port, with the
    number of requests answered on it: what the servers' lines must show."""

    def __init__(self, netns):
        self.netns = netns
        self.requests = {}
        # The port names a connection in the servers' lines, so each has one
        # of its own for the whole run, where the kernel would reuse one
        # towards another destination.
        self.next_port = 20000

    def open(self, host):
        s = self.netns.socket()
        s.settimeout(5)
        s.bind((CLIENT, self.next_port))
        self.requests[self.next_port] = 0
        self.next_port += 1
        s.connect((host, PORT))
        return s

    def ask(self, s):
        port = s.getsockname()[1]
        request(s, self.requests[port])
        self.requests[port] += 1

    def one_shot(self, host, count):
        """Connect, one request, close, `count` times; the ports used."""
        ports, failed = [], 0
        for _ in range(count):
            try:
                with self.open(host) as s:
                    self.ask(s)
                    ports.append(s.getsockname()[1])
            except OSError as e:
                failed += 1
                check(False, f"a connection to {host}:{PORT} failed: {e}")
                if failed == 3:
                    break  # the rest would fail alike, each after a timeout
        return ports

    def rate(self, hosts, seconds, connections=9):
        """Requests per second over `connections` connections to `hosts` in
        turn, one request outstanding on each, for `seconds`."""
        sel = selectors.DefaultSelector()
        socks = [self.open(hosts[i % len(hosts)]) for i in range(connections)]
        pending = {}
        for s in socks:
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sel.register(s, selectors.EVENT_READ)
            s.send(READ)
            pending[s] = b""
        done, deadline = 0, time.monotonic() + seconds
        while time.monotonic() < deadline:
            for key, _ in sel.select(1):
                s = key.fileobj
                data = s.recv(4096)
                if not data:
                    raise ConnectionError("load connection closed")
                pending[s] += data
                while len(pending[s]) >= REPLY_SIZE:
                    pending[s] = pending[s][REPLY_SIZE:]
                    done += 1
                    self.requests[s.getsockname()[1]] += 1
                    s.send(READ)
        # Drain the request still outstanding on each, so its count is exact.
        for s in socks:
            s.setblocking(True)
            s.settimeout(5)
            while len(pending[s]) < REPLY_SIZE:
                pending[s] += s.recv(REPLY_SIZE - len(pending[s]))
            self.requests[s.getsockname()[1]] += 1
            sel.unregister(s)
            s.close()
        return done / seconds


# --- the test ---------------------------------------------------------------

def check_lines(replicas, clients):
    """Each replica's lines: both kinds only, each naming the client's real
    address, each arrival closed once with the count of requests it was
    answered; and every client connection shows up at exactly one replica.
    A fault tends to hit every line alike, so each is told once per replica,
    with its first instance and how many lines it hit."""
    seen = {}
    for r in replicas:
        faults = {}
        def fault(kind, line):
            faults.setdefault(kind, [line, 0])[1] += 1
        open_ports, closed = set(), set()
        for line in r.lines():
            a, c = ARRIVAL.fullmatch(line), CLOSING.fullmatch(line)
            m = a or c
            if m is None:
                fault("a line that is neither an arrival nor a closing line", line)
                continue
            port = int(m[2])
            if m[1] != CLIENT:
                fault(f"a line that does not name the client's address {CLIENT}", line)
            if a:
                if port in open_ports or port in closed or port in seen:
                    fault("a second arrival of one connection", f"{line} (first at {seen.get(port)})")
                open_ports.add(port)
                seen[port] = r.pod
            elif port not in open_ports:
                fault("a closing line without its arrival", line)
            else:
                open_ports.discard(port)
                closed.add(port)
                answered = clients.requests.get(port, 0)
                if int(c[3]) != (answered - 1) % 2**32:
                    fault("a count that is not the requests answered less one", f"{line} ({answered} answered)")
        for port in sorted(open_ports):
            fault("an arrival without its closing line", f"port {port}")
        for kind, (first, n) in faults.items():
            check(False, f"{r.pod}: {n} times {kind}, first: {first}")
    missing = sorted(set(clients.requests) - set(seen))
    check(not missing, f"{len(missing)} client connections no replica printed, first ports: {missing[:5]}")


def rolling_update(victim, clients):
    """Hold connections until a few sit on the victim, take it out of the
    Service, SIGTERM it: its connections must end with their lines and it
    must exit 0, while new connections reach only the others."""
    held = []
    for _ in range(20):
        batch = [clients.open(SERVICE) for _ in range(4)]
        for s in batch:
            clients.ask(s)  # answered, so its arrival line is written
        held += batch
        on_victim = [s for s in held if s.getsockname()[1] in victim.arrivals()]
        if len(on_victim) >= 3:
            break
    check(len(on_victim) >= 3, f"only {len(on_victim)} of {len(held)} held connections reached {victim.pod}")
    take_out_of_service(victim.pod)
    before_stop = clients.one_shot(SERVICE, 30)
    t0 = time.monotonic()
    victim.stop("TERM")
    status = victim.wait(10)
    took = time.monotonic() - t0
    check(status == 0, f"{victim.pod} did not exit 0 on SIGTERM (runc status {status}, after {took:.1f} s)")
    print(f"rolling update: {len(on_victim)} connections held on {victim.pod}, "
          f"its stop took {took:.2f} s, status {status}", flush=True)
    still_open = 0
    for s in on_victim:
        try:
            s.settimeout(2)  # its server is gone or stuck by now
            still_open += s.recv(1) != b""
        except socket.timeout:
            still_open += 1
        except ConnectionResetError:
            pass
    check(not still_open, f"{still_open} held connections to {victim.pod} stayed open after its stop")
    after_stop = clients.one_shot(SERVICE, 30)
    strays = set(before_stop + after_stop) & victim.arrivals()
    check(not strays, f"{len(strays)} new connections reached {victim.pod} after it left the Service")
    # The connections held on the others carry on as if nothing happened.
    for s in held:
        if s not in on_victim:
            try:
                clients.ask(s)
            except OSError as e:
                check(False, f"a held connection to another replica failed: {e}")
        s.close()


def inside(archive):
    # As the first process of its PID namespace this one gets no default
    # action for SIGTERM: without a handler, a stop would skip the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    tag = secrets.token_hex(4)  # runc names its cgroups after the container id
    os.makedirs(NETNS_DIR, exist_ok=True)
    run("mount", "-t", "tmpfs", "tmpfs", NETNS_DIR)
    work = tempfile.mkdtemp(prefix="modbus-service-path.")
    replicas = []
    try:
        # Bundles, state and logs on a tmpfs of this mount namespace: gone
        # with it, however the run ends.
        run("mount", "-t", "tmpfs", "tmpfs", work)
        state = os.path.join(work, "runc")
        os.environ["TMPDIR"] = work
        build_network()
        run("ip", "netns", "exec", "node", "nft", "-f", "-", stdin=service_ruleset())
        replicas = [Replica(pod, work, archive, state, tag) for pod in PODS]
        for r in replicas:
            r.start()
        for r in replicas:
            if not wait_for(lambda: r.listening() or r.proc.poll() is not None, 15) or not r.listening():
                if r.proc.poll() is not None:
                    cannot_run(f"runc cannot start containers here: {r.stderr_tail()}")
                check(False, f"{r.pod} does not listen on :{PORT} after 15 s")
                return
        clients = Clients(Netns("client"))

        spread = clients.one_shot(SERVICE, 99)
        wait_for(lambda: sum(len(set(spread) & r.arrivals()) for r in replicas) == len(spread), 5)
        counts = [len(set(spread) & r.arrivals()) for r in replicas]
        print(f"spread over the replicas: {'/'.join(map(str, counts))} of {len(spread)} "
              f"({', '.join(r.pod for r in replicas)})", flush=True)
        for r, n in zip(replicas, counts):
            # numgen random: 99 draws give each of 3 a share of 33 +- 5; 10 is
            # five standard deviations below.
            check(n >= 10, f"{r.pod} got {n} of {len(spread)} connections")

        # Short slices in pairs, taking turns at going first, so that both
        # paths see the same moment of a shared, noisy machine; the medians
        # of the pairs. The direct path goes to the same three servers, each
        # at its pod's address, so that the ratio is the path's alone and not
        # three servers' share of the CPU against one's.
        pairs = []
        for i in range(5):
            paths = [([SERVICE], 0), (list(PODS.values()), 1)]
            slice_rates = [0.0, 0.0]
            for host, k in paths[::-1] if i % 2 else paths:
                slice_rates[k] = clients.rate(host, 0.6)
            pairs.append(slice_rates)
        ratios = sorted(svc / direct for svc, direct in pairs)
        print(f"service path: {statistics.median(p[0] for p in pairs):.0f} req/s, "
              f"direct: {statistics.median(p[1] for p in pairs):.0f} req/s, "
              f"ratio {statistics.median(ratios):.2f} "
              f"(medians of 5 pairs of 0.6 s slices, 9 connections each; ratios {ratios[0]:.2f}-{ratios[-1]:.2f})",
              flush=True)
        check(0.2 < statistics.median(ratios) < 5, "the Service path's rate is out of all proportion to the direct one")

        rolling_update(replicas[0], clients)

        for r in replicas[1:]:
            r.stop("TERM")
            status = r.wait(10)
            check(status == 0, f"{r.pod} did not exit 0 on SIGTERM (runc status {status})")
        check_lines(replicas, clients)
        for r in replicas:
            if r.stderr_tail():
                print(f"{r.pod} stderr: {r.stderr_tail()}", flush=True)
    finally:
        for r in replicas:
            r.remove()
        for n in ["node", "client", *PODS]:
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        subprocess.run(["umount", work], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
        subprocess.run(["umount", NETNS_DIR], capture_output=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        print("Service path: " + ("passed" if not failures else f"{len(failures)} checks failed"), flush=True)
        sys.exit(1 if failures else 0)
    if len(sys.argv) != 2:
        sys.exit("usage: service_path_test.py ARCHIVE")
    archive = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        cannot_run("needs root: it makes network namespaces, nftables rules and runc containers")
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        cannot_run(f"{', '.join(missing)} not installed (scripts/deps installs them)")
    if not os.path.isfile(archive):
        cannot_run(f"no image archive at {archive} (scripts/image makes it)")
    probe = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        cannot_run(f"cannot make namespaces here: {probe.stderr.strip()}")
    # --kill-child: when this process dies, however, the PID namespace's first
    # process dies with it, and the kernel ends every process in it.
    os.execvp("unshare", ["unshare", "--net", "--mount", "--pid", "--kill-child", "--mount-proc",
                          "--propagation", "private", sys.executable, os.path.abspath(__file__), "--inside", archive])


if __name__ == "__main__":
    main()
