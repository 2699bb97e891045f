#!/usr/bin/env python3
"""The Service path on one machine, built as kube-proxy's nftables mode builds
it on a node: replicas of the image under runc, each in a pod network
namespace on the node's bridge; a Service address DNATed to them by a numgen
vmap; the clients in a namespace of their own, routed through the node without
masquerade (externalTrafficPolicy: Local), so every line names the client.

Shows that connections spread over every replica, that every line names the
client's real address and is paired with its other line, and quotes the
Service path's request rate against that of the same three servers reached at
their pods' own addresses. Then rolls the replicas five times over, as a
Deployment's rolling update does, while clients keep connecting: a new replica
starts and joins the Service once it listens (its startup probe); the oldest
leaves the map; the pause of the Deployment's preStop sleep (read from
deploy/kubernetes/deployment.yaml); then SIGTERM. No client connection may
fail; the stopped replica's open connections end with their closing lines, it
exits 0 within what is left of the grace period, and no connection made after
it left the map reaches it.

The churning clients each send their request a moment after connecting, as a
client does that opens its connection before it has something to ask. Without
the pause, those that reached the replica just before it left the map are
still waiting to send when SIGTERM comes, and the stop closes them unserved;
with it, they are served first. --no-pause leaves the pause out, as a cluster
without the preStop sleep does, to show those failures: the test then fails.

Usage: service_path_test.py [--no-pause] ARCHIVE

Everything happens in namespaces of its own: the script re-runs itself under
unshare in a new network namespace with nothing but loopback (no route out of
the machine), a private mount namespace and a PID namespace whose end takes
every container with it, so even a killed run leaves no process, namespace,
mount or file behind: at most an empty directory and the empty cgroups that
runc made. Namespaces, the bridge and the containers (so their cgroups) are
named after the run's process id. Only documentation addresses are used.
"""
import contextlib
import ctypes
import itertools
import os
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from client import line_patterns, port_502_listens, receive, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "..", "..", "deploy", "kubernetes", "deployment.yaml")
PORT = 502
SERVICE = "203.0.113.10"
NODE_POD_SIDE, NODE_CLIENT_SIDE = "198.51.100.1", "192.0.2.1"
CLIENT = "192.0.2.2"
REPLICAS = 3
UPDATES = 5
TOOLS = ("runc", "umoci", "nft", "ip", "jq", "unshare")
NETNS_DIR = "/run/netns"
# The churn: this many clients at once, each sending its request this long
# after its connection is made. About a quarter of them sit on the replica
# that leaves (one of four while the new one is in), so without the pause
# about 6 are caught at each update, whatever the delay.
CHURN_CLIENTS = 24
CHURN_DELAY = 0.2

ARRIVAL, CLOSING = line_patterns(r"(\S+):(\d+)")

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


def deployment_stop_timing():
    """The Deployment's preStop sleep and grace period, in seconds."""
    from manifest import deployment_pod  # python3-yaml; main() has checked that it imports
    pod = deployment_pod(MANIFEST)
    return pod["containers"][0]["lifecycle"]["preStop"]["sleep"]["seconds"], pod["terminationGracePeriodSeconds"]


# --- namespaces -------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Netns:
    """A namespace to enter for a moment: a socket made there routes through
    it for its whole life, and a sysctl written there is its own. Entering
    moves the calling thread only, so clients' threads may do it at once."""

    def __init__(self, name):
        self.name = name
        self.path = f"{NETNS_DIR}/{name}"

    @contextlib.contextmanager
    def entered(self):
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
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


class Node:
    """The node: a namespace with a bridge for the pods and a link to the
    clients' namespace, forwarding between them; every name ends with the
    run's tag. Pods are added as they come."""

    def __init__(self, tag):
        self.tag = tag
        self.netns = Netns(f"node-{tag}")
        self.client = Netns(f"client-{tag}")
        self.bridge = f"br-{tag}"[:15]
        self.made = []
        for ns in (self.netns, self.client):
            self.add_netns(ns)
        self.ip("link", "add", self.bridge, "type", "bridge")
        self.ip("addr", "add", f"{NODE_POD_SIDE}/24", "dev", self.bridge)
        self.ip("link", "set", self.bridge, "up")
        self.link(self.client, "veth-client", CLIENT, NODE_CLIENT_SIDE)
        with self.netns.entered(), open("/proc/sys/net/ipv4/ip_forward", "w") as f:
            f.write("1")

    def ip(self, *args):
        run("ip", "-n", self.netns.name, *args)

    def add_netns(self, ns):
        run("ip", "netns", "add", ns.name)
        self.made.append(ns)
        run("ip", "-n", ns.name, "link", "set", "lo", "up")

    def link(self, ns, veth, addr, gateway):
        self.ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns.name)
        if ns is self.client:
            self.ip("addr", "add", f"{NODE_CLIENT_SIDE}/24", "dev", veth)
        else:
            self.ip("link", "set", veth, "master", self.bridge)
        self.ip("link", "set", veth, "up")
        run("ip", "-n", ns.name, "addr", "add", f"{addr}/24", "dev", "eth0")
        run("ip", "-n", ns.name, "link", "set", "eth0", "up")
        run("ip", "-n", ns.name, "route", "add", "default", "via", gateway)

    def add_pod(self, pod):
        self.add_netns(pod.netns)
        self.link(pod.netns, f"veth-{pod.name}", pod.addr, NODE_POD_SIDE)

    def nft(self, script):
        run("ip", "netns", "exec", self.netns.name, "nft", "-f", "-", stdin=script)

    def remove(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns.name], capture_output=True)


# --- the Service, as kube-proxy's nftables mode writes it ---------------------

def endpoints_vmap(pods):
    return ", ".join(f"{i} : goto endpoint-{p.name}" for i, p in enumerate(pods))


def service_ruleset(pods):
    """What kube-proxy's nftables mode writes for one TCP Service: the Service
    address picks a chain from a map, that chain picks an endpoint at random,
    and the endpoint's chain DNATs to the pod. No masquerade: the pods see the
    client's own address."""
    endpoints = "\n".join(
        f"  chain endpoint-{p.name} {{\n    meta l4proto tcp dnat to {p.addr}:{PORT}\n  }}" for p in pods)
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
    numgen random mod {len(pods)} vmap {{ {endpoints_vmap(pods)} }}
  }}
{endpoints}
}}
"""


def set_endpoints(node, pods, joining=None, leaving=None):
    """What kube-proxy does when an endpoint comes or goes: one transaction
    rewrites the Service's chain over the endpoints now ready. Connections
    already DNATed keep their conntrack entry and so their pod."""
    script = ""
    if joining:
        chain = f"ip kube-proxy endpoint-{joining.name}"
        script += f"add chain {chain}\nadd rule {chain} meta l4proto tcp dnat to {joining.addr}:{PORT}\n"
    script += f"""flush chain ip kube-proxy service-modbus
add rule ip kube-proxy service-modbus numgen random mod {len(pods)} vmap {{ {endpoints_vmap(pods)} }}
"""
    if leaving:
        script += f"delete chain ip kube-proxy endpoint-{leaving.name}\n"
    node.nft(script)


# --- replicas ---------------------------------------------------------------

class Pod:
    """One pod: its network namespace on the node's bridge, and the image in
    it under foreground runc, its standard output (the server's) in a file."""

    def __init__(self, n, node, work, archive, state):
        self.name = f"pod{n}"
        self.addr = f"198.51.100.{10 + n}"
        self.netns = Netns(f"{self.name}-{node.tag}")
        self.id = f"modbus-{node.tag}-{self.name}"  # runc names its cgroups after it
        self.state = state
        self.bundle = os.path.join(work, f"bundle-{self.name}")
        self.out = os.path.join(work, f"{self.name}.out")
        self.err = os.path.join(work, f"{self.name}.err")
        node.add_pod(self)
        run(os.path.join(HERE, "bundle.sh"), archive, self.bundle, self.netns.path)
        self.proc = None

    def start(self):
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                ["runc", "--root", self.state, "run", "--bundle", self.bundle, self.id],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def listening(self):
        # Any process in the namespace sees its sockets in /proc/PID/net.
        return any(port_502_listens(pid) for pid in run("ip", "netns", "pids", self.netns.name).split()[:1])

    def started(self, first=False):
        """Whether it listens within 15 s, as a startup probe would find.
        When the first cannot even start, neither can runc here."""
        if wait_for(lambda: self.listening() or self.proc.poll() is not None, 15) and self.listening():
            return True
        if first and self.proc.poll() is not None:
            cannot_run(f"runc cannot start containers here: {self.stderr_tail()}")
        return check(False, f"{self.name} does not listen on :{PORT} after 15 s (runc: {self.stderr_tail()})")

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
    reply = receive(sock, REPLY_SIZE)
    if len(reply) < REPLY_SIZE:
        raise ConnectionError("closed before the reply")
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
        # towards another destination. Threads take them too.
        self.ports = itertools.count(20000)

    def bound(self):
        """A socket of the client namespace on a port of its own."""
        s = self.netns.socket()
        s.settimeout(5)
        port = next(self.ports)
        s.bind((CLIENT, port))
        self.requests[port] = 0
        return s

    def open(self, host):
        s = self.bound()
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
            pending[s] += receive(s, REPLY_SIZE - len(pending[s]))
            self.requests[s.getsockname()[1]] += 1
            sel.unregister(s)
            s.close()
        return done / seconds


class Churn:
    """CHURN_CLIENTS clients connecting through the Service over and over,
    each sending its one request CHURN_DELAY after its connection is made,
    then closing. Keeps when each connection began, and why each that failed
    did."""

    def __init__(self, clients):
        self.clients = clients
        self.began = {}
        self.failed = {}
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(CHURN_CLIENTS)]
        for t in self.threads:
            t.start()

    def client(self):
        while not self.done.is_set():
            s = self.clients.bound()
            port = s.getsockname()[1]
            self.began[port] = time.monotonic()
            try:
                with s:
                    s.connect((SERVICE, PORT))
                    time.sleep(CHURN_DELAY)
                    self.clients.ask(s)
            except OSError as e:
                self.failed[port] = str(e) or type(e).__name__

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(10)

    def failed_between(self, start, end):
        return sum(start <= self.began[p] < end for p in self.failed)

    def failure_kinds(self):
        kinds = {}
        for why in self.failed.values():
            kinds[why] = kinds.get(why, 0) + 1
        return ", ".join(f"{n} {why}" for why, n in sorted(kinds.items(), key=lambda k: -k[1]))


# --- the test ---------------------------------------------------------------

def check_lines(pods, clients, failed):
    """Each replica's lines: both kinds only, each naming the client's real
    address, each arrival closed once with the count of requests it was
    answered; and every client connection that did not fail shows up at
    exactly one replica. A fault tends to hit every line alike, so each is
    told once per replica, with its first instance and how many lines it hit."""
    seen = {}
    for r in pods:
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
                seen[port] = r.name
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
            check(False, f"{r.name}: {n} times {kind}, first: {first}")
    missing = sorted(set(clients.requests) - set(seen) - set(failed))
    check(not missing, f"{len(missing)} client connections no replica printed, first ports: {missing[:5]}")


def hold_on(pod, clients):
    """Connections through the Service, held open and answered once, until
    at least 3 sit on `pod`: all of them, and those on `pod`."""
    held = []
    for _ in range(20):
        batch = [clients.open(SERVICE) for _ in range(4)]
        for s in batch:
            clients.ask(s)  # answered, so its arrival line is written
        held += batch
        on_pod = [s for s in held if s.getsockname()[1] in pod.arrivals()]
        if len(on_pod) >= 3:
            break
    check(len(on_pod) >= 3, f"only {len(on_pod)} of {len(held)} held connections reached {pod.name}")
    return held, on_pod


def rolling_update(node, live, new, clients, churn, pause, grace):
    """One step of a Deployment's rolling update, with maxSurge 1 and
    maxUnavailable 0: `new` starts and joins the Service once it listens;
    the oldest of `live` leaves it, gets the pause, then SIGTERM. Its held
    connections must end with their lines, and it must exit 0 within what is
    left of the grace period, reached by nothing made after it left."""
    old = live[0]
    new.start()
    if not new.started():
        return False
    set_endpoints(node, live + [new], joining=new)
    live.append(new)
    held, on_old = hold_on(old, clients)
    live.remove(old)
    set_endpoints(node, live, leaving=old)
    left = time.monotonic()
    time.sleep(pause)
    t0 = time.monotonic()
    old.stop("TERM")
    status = old.wait(grace - pause)
    took = time.monotonic() - t0
    check(status == 0, f"{old.name} did not exit 0 within the {grace - pause} s left of the grace period "
                       f"(runc status {status}, after {took:.1f} s)")
    still_open = 0
    for s in on_old:
        try:
            s.settimeout(2)  # its server is gone or stuck by now
            still_open += s.recv(1) != b""
        except socket.timeout:
            still_open += 1
        except ConnectionResetError:
            pass
    check(not still_open, f"{still_open} held connections to {old.name} stayed open after its stop")
    # The connections held on the others carry on as if nothing happened.
    for s in held:
        if s not in on_old:
            try:
                clients.ask(s)
            except OSError as e:
                check(False, f"a held connection to another replica failed: {e}")
        s.close()
    strays = {p for p, t in list(churn.began.items()) if t > left} & old.arrivals()
    check(not strays, f"{len(strays)} connections made after {old.name} left the Service reached it")
    print(f"update: {old.name} -> {new.name}, pause {pause} s, {len(on_old)} held connections on {old.name} "
          f"closed by its stop, which took {took:.2f} s, status {status}", flush=True)
    return True


def inside(tag, archive, pause):
    # As the first process of its PID namespace this one gets no default
    # action for SIGTERM: without a handler, a stop would skip the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    prestop, grace = deployment_stop_timing()
    pause = prestop if pause else 0
    os.makedirs(NETNS_DIR, exist_ok=True)
    run("mount", "-t", "tmpfs", "tmpfs", NETNS_DIR)
    work = tempfile.mkdtemp(prefix=f"modbus-service-path-{tag}.")
    pods, node = [], None
    try:
        # Bundles, state and logs on a tmpfs of this mount namespace: gone
        # with it, however the run ends.
        run("mount", "-t", "tmpfs", "tmpfs", work)
        state = os.path.join(work, "runc")
        os.environ["TMPDIR"] = work
        node = Node(tag)

        def new_pod():
            pods.append(Pod(len(pods) + 1, node, work, archive, state))
            return pods[-1]

        live = [new_pod() for _ in range(REPLICAS)]
        node.nft(service_ruleset(live))
        for r in live:
            r.start()
        if not all(r.started(first=True) for r in live):
            return
        clients = Clients(node.client)

        spread = clients.one_shot(SERVICE, 99)
        wait_for(lambda: sum(len(set(spread) & r.arrivals()) for r in live) == len(spread), 5)
        counts = [len(set(spread) & r.arrivals()) for r in live]
        print(f"spread over the replicas: {'/'.join(map(str, counts))} of {len(spread)} "
              f"({', '.join(r.name for r in live)})", flush=True)
        for r, n in zip(live, counts):
            # numgen random: 99 draws give each of 3 a share of 33 +- 5; 10 is
            # five standard deviations below.
            check(n >= 10, f"{r.name} got {n} of {len(spread)} connections")

        # Short slices in pairs, taking turns at going first, so that both
        # paths see the same moment of a shared, noisy machine; the medians
        # of the pairs. The direct path goes to the same three servers, each
        # at its pod's address, so that the ratio is the path's alone and not
        # three servers' share of the CPU against one's.
        pairs = []
        for i in range(5):
            paths = [([SERVICE], 0), ([r.addr for r in live], 1)]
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

        churn = Churn(clients)
        starts = []
        try:
            for _ in range(UPDATES):
                starts.append(time.monotonic())
                if not rolling_update(node, live, new_pod(), clients, churn, pause, grace):
                    break
        finally:
            churn.stop()
        # A connection caught by a stop fails when it sends, up to
        # CHURN_DELAY later: each is told by when it began.
        per_update = [churn.failed_between(a, b) for a, b in zip(starts, starts[1:] + [time.monotonic()])]
        print(f"rolling updates: {len(starts)}, pause {pause} s; churn: {len(churn.began)} connections "
              f"({CHURN_CLIENTS} clients, each request {CHURN_DELAY} s after its connect), "
              f"{len(churn.failed)} failed ({'/'.join(map(str, per_update))} per update)"
              f"{': ' + churn.failure_kinds() if churn.failed else ''}", flush=True)
        check(not churn.failed, f"{len(churn.failed)} of {len(churn.began)} client connections failed "
                                f"across the rolling updates")

        for r in live:
            r.stop("TERM")
            status = r.wait(grace)
            check(status == 0, f"{r.name} did not exit 0 on SIGTERM (runc status {status})")
        check_lines(pods, clients, churn.failed)
        for r in pods:
            if r.stderr_tail():
                print(f"{r.name} stderr: {r.stderr_tail()}", flush=True)
    finally:
        for r in pods:
            r.remove()
        if node:
            node.remove()
        subprocess.run(["umount", work], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
        subprocess.run(["umount", NETNS_DIR], capture_output=True)


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--inside":
        inside(args[1], args[2], pause=args[3] == "pause")
        print("Service path: " + ("passed" if not failures else f"{len(failures)} checks failed"), flush=True)
        sys.exit(1 if failures else 0)
    pause = "--no-pause" not in args
    args = [a for a in args if a != "--no-pause"]
    if len(args) != 1:
        sys.exit("usage: service_path_test.py [--no-pause] ARCHIVE")
    archive = os.path.abspath(args[0])
    if os.geteuid() != 0:
        cannot_run("needs root: it makes network namespaces, nftables rules and runc containers")
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        cannot_run(f"{', '.join(missing)} not installed (scripts/deps installs them)")
    try:
        import yaml  # noqa: F401
    except ImportError:
        cannot_run("python3-yaml not installed (scripts/deps installs it): the pause is read from the Deployment")
    if not os.path.isfile(archive):
        cannot_run(f"no image archive at {archive} (scripts/image makes it)")
    probe = subprocess.run(["unshare", "--net", "--mount", "--pid", "--fork", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        cannot_run(f"cannot make namespaces here: {probe.stderr.strip()}")
    # --kill-child: when this process dies, however, the PID namespace's first
    # process dies with it, and the kernel ends every process in it. The tag
    # names what the run makes after this process, as the one inside is 1.
    os.execvp("unshare", ["unshare", "--net", "--mount", "--pid", "--kill-child", "--mount-proc",
                          "--propagation", "private", sys.executable, os.path.abspath(__file__), "--inside",
                          str(os.getpid()), archive, "pause" if pause else "no-pause"])


if __name__ == "__main__":
    main()
