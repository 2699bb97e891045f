#!/usr/bin/env python3
"""The image in containerd (Debian's containerd), as a Kubernetes node runs
it: imported into the k8s.io namespace, where the kubelet's images live, and
run with what the Deployment (deploy/kubernetes/deployment.yaml) asks.

The test starts a containerd of its own, with its own configuration (root,
state and socket in a temporary folder), in network, mount and PID
namespaces of its own (harness.py), and talks to it with ctr.

The sysctl: net.ipv4.ip_unprivileged_port_start belongs to a network
namespace, and ctr has no flag for it. On a node, the pod's sysctls are set
in the pod's network namespace, the one its sandbox holds and every
container of the pod joins. So the test makes that namespace itself, sets
the sysctl there, and has the container join it (`--with-ns network:PATH`),
as a container of that pod would.

Usage: containerd_test.py ARCHIVE DEPLOYMENT

Checks: `ctr -n k8s.io images import` gives the image the name the
Deployment uses, as the kubelet normalises it; `ctr run` serves the wire
tests' cases in the pod's namespace over IPv4 and IPv6, as 10502 with no
capability, no new privileges and a read-only root; its lines are paired;
SIGTERM (`ctr task kill`, as the kubelet's stop) ends it with status 0 in
under 2 s, closing an idle and a half-sent connection with their lines.

Exits 77 with one line saying why when it cannot run here (not root, a tool
missing, containerd unable to start a container), or 1 instead when
MODBUS_REQUIRE_CONTAINER_TESTS=1.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Daemon, Private, cannot_run, check, check_cases, check_confinement,  # noqa: E402
                     check_graceful_stop, check_lines_paired, enter_netns, lines_of, rerun_in_private_namespaces, run,
                     wait_for, wait_listening)
from checks import summary  # noqa: E402
from manifest import deployment_pod  # noqa: E402

HOSTS = ("127.0.0.1", "::1")
STOP_BOUND_S = 2
NAMESPACE = "k8s.io"
# Every capability, dropped one by one: ctr takes no ALL, and the bounding
# set keeps what is not named.
CAPABILITIES = """CHOWN DAC_OVERRIDE DAC_READ_SEARCH FOWNER FSETID KILL SETGID SETUID SETPCAP LINUX_IMMUTABLE
    NET_BIND_SERVICE NET_BROADCAST NET_ADMIN NET_RAW IPC_LOCK IPC_OWNER SYS_MODULE SYS_RAWIO SYS_CHROOT SYS_PTRACE
    SYS_PACCT SYS_ADMIN SYS_BOOT SYS_NICE SYS_RESOURCE SYS_TIME SYS_TTY_CONFIG MKNOD LEASE AUDIT_WRITE AUDIT_CONTROL
    SETFCAP MAC_OVERRIDE MAC_ADMIN SYSLOG WAKE_ALARM BLOCK_SUSPEND AUDIT_READ PERFMON BPF CHECKPOINT_RESTORE""".split()


def deployment_image(path):
    """The Deployment's image, named in full as the kubelet asks containerd
    for it: a name without a registry is Docker Hub's, without a path
    library's, without a tag latest."""
    image = deployment_pod(path)["containers"][0]["image"]
    first, _, rest = image.partition("/")
    if not rest or ("." not in first and ":" not in first and first != "localhost"):
        image = "docker.io/" + (image if rest else "library/" + image)
    if ":" not in image.rsplit("/", 1)[-1] and "@" not in image:
        image += ":latest"
    return image


class Containerd:
    def __init__(self, private):
        self.private = private
        self.address = private.path("containerd.sock")
        self.daemon = None

    def start(self):
        p = self.private.path
        with open(p("config.toml"), "w") as f:
            # The CRI plugin is the kubelet's way in, not ctr's.
            f.write(f'version = 2\nroot = "{p("root")}"\nstate = "{p("state")}"\n'
                    f'disabled_plugins = ["io.containerd.grpc.v1.cri"]\n'
                    f'[grpc]\n  address = "{self.address}"\n[ttrpc]\n  address = "{self.address}.ttrpc"\n')
        self.daemon = Daemon("containerd", ["containerd", "--config", p("config.toml")], p("containerd.log"))
        return self.daemon.wait_ready(lambda: self.ctr_status("version") == 0, 60)

    def ctr_argv(self, *argv):
        return ["ctr", "--address", self.address, "--namespace", NAMESPACE, *argv]

    def ctr_status(self, *argv):
        return subprocess.run(self.ctr_argv(*argv), capture_output=True).returncode

    def ctr(self, *argv, timeout=120):
        done = subprocess.run(self.ctr_argv(*argv), capture_output=True, text=True, timeout=timeout)
        return done.returncode, (done.stdout + done.stderr).strip()

    def stop(self):
        if self.daemon:
            self.daemon.stop()
            self.daemon = None


class Task:
    """`ctr run` of the image in the foreground, its standard output and
    error in files, its exit status that of the container."""

    def __init__(self, containerd, image, pod_netns, private):
        self.containerd = containerd
        self.id = f"{private.name}-server"
        self.out, self.err = private.path("stdout"), private.path("stderr")
        drops = [arg for cap in CAPABILITIES for arg in ("--cap-drop", f"CAP_{cap}")]
        argv = containerd.ctr_argv("run", "--rm", "--read-only", "--seccomp", *drops,
                                   "--with-ns", f"network:{pod_netns}",
                                   "--cgroup", f"{private.cgroup_parent()}/{self.id}", image, self.id)
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def pid(self):
        _, out = self.containerd.ctr("task", "ls")
        rows = [row.split() for row in out.splitlines()[1:]]
        return next((int(row[1]) for row in rows if row[0] == self.id and row[1].isdigit()), None)

    def stop(self):
        """SIGTERM through containerd, as the kubelet's stop; the time from
        asking to the server's end, not to ctr run's, which hears of it later."""
        pid, asked = self.pid(), time.monotonic()
        self.containerd.ctr("task", "kill", "--signal", "SIGTERM", self.id)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), STOP_BOUND_S * 5, 0.01)
        took = time.monotonic() - asked
        try:
            return self.proc.wait(STOP_BOUND_S * 5), took
        except subprocess.TimeoutExpired:
            return None, took

    def close(self):
        if self.proc.poll() is None:
            self.containerd.ctr("task", "kill", "--signal", "SIGKILL", self.id)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.containerd.ctr("task", "delete", "--force", self.id)
        self.containerd.ctr("container", "delete", self.id)


def check_import(containerd, archive, image):
    status, out = containerd.ctr("images", "import", archive)
    check(status == 0, f"ctr -n {NAMESPACE} images import", out)
    _, names = containerd.ctr("images", "ls", "--quiet")
    check(image in names.split(), f"the image is there as {image}, the Deployment's image", names)


def pod_network(private):
    """A pod's network namespace: loopback, and the Deployment's sysctl."""
    name = f"{private.name}-pod"
    run("ip", "netns", "add", name)
    run("ip", "-n", name, "link", "set", "lo", "up")
    run("ip", "netns", "exec", name, "sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=0")
    return f"/run/netns/{name}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("deployment")
    args = parser.parse_args()

    if os.geteuid() != 0:
        cannot_run("not root (containerd and namespaces need it)")
    missing = [tool for tool in ("containerd", "ctr", "containerd-shim-runc-v2", "runc", "unshare", "ip", "sysctl")
               if not shutil.which(tool)]
    if missing:
        cannot_run(f"missing {', '.join(missing)} (scripts/deps installs them: containerd)")
    if not os.path.exists(args.archive):
        print(f"FAIL: no image at {args.archive} (scripts/image makes it)", flush=True)
        return 1
    image = deployment_image(args.deployment)
    rerun_in_private_namespaces()

    began = time.monotonic()
    private = Private("modbus-containerd")
    containerd = Containerd(private)
    task = None
    try:
        why = containerd.start()
        if why:
            cannot_run(f"containerd cannot start here: {why}")
        _, version = containerd.ctr("version")
        server = [line.split(":", 1)[1].strip() for line in version.splitlines() if "Version:" in line]
        print(f"containerd {server[-1] if server else '?'}, started in {time.monotonic() - began:.1f} s", flush=True)
        check_import(containerd, args.archive, image)

        netns = pod_network(private)
        task = Task(containerd, image, netns, private)
        # The clients are in the pod's network namespace, as the Service's
        # traffic arrives there.
        enter_netns(netns)
        pid = None
        if wait_listening_or_exit(task):
            pid = task.pid()
        if pid is None:
            cannot_run(f"ctr run cannot start the container here (status {task.proc.poll()}): "
                       f"{' '.join(lines_of(task.err))[:400]}")
        check_confinement(pid, seccomp=True)
        made = check_cases(HOSTS, "the pod's network namespace")
        lines = check_lines_paired(lambda: lines_of(task.out), "every arrival line has its closing line", made)
        addresses = {line.split()[-1].rsplit(":", 1)[0] for line in lines if line.startswith("Incoming")}
        check(addresses == {"127.0.0.1", "[::1]"}, "the lines name the clients' IPv4 and IPv6 addresses",
              str(addresses))
        check_graceful_stop(lambda: lines_of(task.out), HOSTS, task.stop, STOP_BOUND_S, "ctr task kill SIGTERM")
        check(lines_of(task.err) == [], "nothing on the container's standard error", "\n".join(lines_of(task.err)))
    finally:
        if task:
            task.close()
        containerd.stop()
        private.close()
    print(f"containerd test took {time.monotonic() - began:.1f} s", flush=True)
    return summary("containerd")


def wait_listening_or_exit(task):
    """True once the server listens; False when ctr run ended first or it never did."""
    for _ in range(200):
        if task.proc.poll() is not None:
            return False
        pid = task.pid()
        if pid is not None and wait_listening(pid, 0.1):
            return True
        time.sleep(0.1)
    return False


if __name__ == "__main__":
    sys.exit(main())
