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
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ARRIVAL, cannot_run, check, check_cases, check_confinement, check_graceful_stop,  # noqa: E402
                     check_lines_paired, enter_netns, lines_of, port_502_listens, run, wait_for)
from checks import summary  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS = ("127.0.0.1", "::1")
STOP_BOUND_S = 5  # the graceful stop's own bound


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
        if not wait_for(lambda: port_502_listens() or self.runc.poll() is not None, 20):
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


def in_a_chroot():
    """Whether this process's root is a folder of a file system, not its root,
    as under scripts/fresh-root-check, whose root is a bind mount of itself."""
    with open("/proc/self/mountinfo") as f:
        roots = [fields[3] for fields in map(str.split, f) if fields[4] == "/"]
    return bool(roots) and roots[-1] != "/"


def check_confinement_and_shell(container):
    check_confinement(container.pid())
    if in_a_chroot():
        # runc exec enters the container's mount namespace at that namespace's
        # root mount, which under a chroot is the machine's own root.
        print("not checked: the image has no shell to exec (in a chroot, runc exec lands in the machine's root)",
              flush=True)
        return
    shell = subprocess.run(["runc", "--root", container.state, "exec", container.id, "/bin/sh", "-c", "true"],
                           capture_output=True, text=True, timeout=30)
    check(shell.returncode != 0, "the image has no shell to exec", f"/bin/sh ran: {shell.returncode}")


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


def check_runc_stop(container):
    def stop():
        subprocess.run(["runc", "--root", container.state, "kill", container.id, "TERM"], check=True)
        try:
            return container.runc.wait(STOP_BOUND_S * 3), None
        except subprocess.TimeoutExpired:
            return None, None

    check_graceful_stop(lambda: lines_of(container.out), HOSTS, stop, STOP_BOUND_S + 2, "runc kill TERM")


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

        check_confinement_and_shell(container)
        made = check_cases(HOSTS, "runc")
        check_clients(args)
        lines = check_lines_paired(lambda: lines_of(container.out),
                                   "every arrival line has its closing line, both on the container's stdout", made)
        peers = {m[1].rsplit(":", 1)[0] for m in map(ARRIVAL.match, lines) if m}
        check({"127.0.0.1", "[::1]"} <= peers, "the lines name the clients' IPv4 and IPv6 addresses", str(peers))
        check_runc_stop(container)
        with open(container.err, errors="replace") as f:
            err = f.read()
        check(err == "", "nothing on the container's standard error", err)
    finally:
        container.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return summary("runc")


if __name__ == "__main__":
    sys.exit(main())
