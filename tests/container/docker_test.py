#!/usr/bin/env python3
"""The image in Docker's engine (Debian's docker.io), used as the README says:
`docker load` of the archive, then the README's `docker run`, its options
and image read from the README itself.

The test starts a dockerd of its own, with the containerd that dockerd
starts and supervises itself, in network, mount and PID namespaces of its
own (harness.py): no iptables rules, its bridge on a documentation address,
its data root, exec root, pid file and socket in a temporary folder, cgroups
under a parent named for this run. With --iptables=false a published port is
served by docker-proxy, the userland proxy, which connects to the container
from the bridge's own address: that is the address the connection lines
name.

Usage: docker_test.py ARCHIVE VERSION COMPOSE_FILE README

Checks: `docker load` names the image modbus-server:VERSION; the container
serves the wire tests' cases on the published port over IPv4 and IPv6, runs
as 10502 with no capability and a read-only root, and `docker logs` pairs
every arrival line with its closing line; `docker stop` ends it with exit
code 0 in under 2 s, closing an idle and a half-sent connection with their
lines; the compose file, run by docker-compose, serves and stops the same
way.

Exits 77 with one line saying why when it cannot run here (not root, a tool
missing, the engine unable to start), or 1 instead when
MODBUS_REQUIRE_CONTAINER_TESTS=1.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Daemon, Private, cannot_run, check, check_cases, check_confinement,  # noqa: E402
                     check_graceful_stop, check_lines_paired, kill_pidfile, lines_of, peers,
                     rerun_in_private_namespaces, wait_for, wait_listening)
from checks import summary  # noqa: E402

DOCKERD = "/usr/sbin/dockerd"
DOCKER = "/usr/bin/docker"  # Debian's client: another may come first on PATH
COMPOSE = "/usr/bin/docker-compose"
BRIDGE = "192.0.2.1"
HOSTS = ("127.0.0.1", "::1")
STOP_BOUND_S = 2


class Engine:
    def __init__(self, private):
        self.private = private
        self.socket = private.path("docker.sock")
        # This engine alone, whatever context or TLS settings the caller's
        # environment names.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("DOCKER_", "COMPOSE_"))}
        self.env.update(DOCKER_HOST=f"unix://{self.socket}", DOCKER_CONFIG=private.path("client"))
        self.dockerd = None
        self.storage = None

    def start(self):
        """dockerd with overlay2, or vfs where overlay2 cannot work; None, or why neither started."""
        p = self.private.path
        with open(p("daemon.json"), "w") as f:
            f.write("{}")  # not the host's /etc/docker/daemon.json
        why = ""
        for storage in ("overlay2", "vfs"):
            self.dockerd = Daemon("dockerd", [
                DOCKERD, "--config-file", p("daemon.json"), "-H", f"unix://{self.socket}",
                "--data-root", p("data"), "--exec-root", p("exec"), "--pidfile", p("dockerd.pid"),
                "--storage-driver", storage, "--iptables=false", "--ip6tables=false",
                "--bip", f"{BRIDGE}/24", "--default-address-pool", "base=198.51.100.0/24,size=26",
                "--exec-opt", "native.cgroupdriver=cgroupfs", "--cgroup-parent", self.private.cgroup_parent(),
                "--oom-score-adjust", "0"], p(f"dockerd-{storage}.log"))
            why = self.dockerd.wait_ready(lambda: self.docker_ok("version"), 60)
            if not why:
                self.storage = storage
                return None
            self.stop()
        return why

    def docker_ok(self, *argv):
        return subprocess.run([DOCKER, *argv], env=self.env, capture_output=True).returncode == 0

    def docker(self, *argv, timeout=120):
        done = subprocess.run([DOCKER, *argv], env=self.env, capture_output=True, text=True, timeout=timeout)
        return done.returncode, (done.stdout + done.stderr).strip()

    def stop(self):
        if self.dockerd:
            self.dockerd.stop()
            # The containerd that dockerd supervises ends with it; if not, by its pid.
            kill_pidfile(self.private.path("exec", "containerd", "containerd.pid"))
            self.dockerd = None


def events(engine, name, since):
    """The container's events since then: the engine keeps them, so this
    reads them even after --rm has removed the container."""
    _, out = engine.docker("events", "--since", since, "--until", f"{time.time():.3f}", "--filter",
                           f"container={name}", "--format", "{{json .}}")
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def stopped(engine, name, since):
    """The exit code of the container's `die` event, and the time from the
    SIGTERM that `docker stop` sent (its `kill` event) to that exit."""
    seen = []

    def died():
        seen[:] = events(engine, name, since)
        return any(e["Action"] == "die" for e in seen)

    # The engine may log the exit just after it tells `docker stop` of it.
    wait_for(died, 5, 0.2)
    term = [e["timeNano"] for e in seen if e["Action"] == "kill" and e["Actor"]["Attributes"].get("signal") == "15"]
    die = [e for e in seen if e["Action"] == "die"]
    if not die:
        return None, None
    code = int(die[-1]["Actor"]["Attributes"].get("exitCode", -1))
    return code, ((die[-1]["timeNano"] - term[0]) / 1e9 if term else None)


def readme_run(readme):
    """The options of the README's `docker run` and the image it names."""
    with open(readme) as f:
        text = f.read().replace("\\\n", " ")
    words = next((shlex.split(line) for line in text.splitlines() if line.startswith("docker run ")), None)
    return (words[2:-1], words[-1]) if words else (None, None)


def server_pid(engine, name):
    status, out = engine.docker("inspect", "--format", "{{.State.Pid}}", name)
    return int(out) if status == 0 and out.isdigit() else None


def check_load(engine, archive, version):
    status, out = engine.docker("load", "-i", archive)
    check(status == 0 and f"Loaded image: modbus-server:{version}" in out,
          f"docker load names the image modbus-server:{version}", out)
    _, out = engine.docker("image", "ls", "--format", "{{.Repository}}:{{.Tag}}")
    check(f"modbus-server:{version}" in out.split(), "docker image ls lists it", out)


def check_readme_run(engine, version, readme, private):
    """The README's `docker run`, exactly, and what a test needs besides
    (detached, named): served, confined, logged, and stopped."""
    options, image = readme_run(readme)
    check(image == f"modbus-server:{version}", f"the README runs modbus-server:{version}", f"{image}")
    if not options:
        return
    print(f"docker run {' '.join(options)} {image}", flush=True)
    name = f"{private.name}-run"
    since = f"{time.time() - 1:.3f}"
    status, out = engine.docker("run", "-d", "--name", name, *options, image)
    if status != 0:
        cannot_run(f"docker run fails here: {out[:400]}")
    # --rm takes the container and its log away when it exits: follow the log
    # meanwhile, for the stop's closing lines.
    out_path, err_path = private.path("logs.out"), private.path("logs.err")
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        follower = subprocess.Popen([DOCKER, "logs", "-f", name], env=engine.env, stdin=subprocess.DEVNULL,
                                    stdout=out_file, stderr=err_file)
    try:
        pid = server_pid(engine, name)
        listening = wait_listening(pid)
        check(listening, "the container listens on port 502", f"pid {pid}")
        if not listening:
            return
        check_confinement(pid, seccomp=True)
        made = check_cases(HOSTS, "the published port")

        def logged():
            return engine.docker("logs", name)[1].splitlines()

        lines = check_lines_paired(logged, "docker logs pairs every arrival line with its closing line", made)
        arrivals = peers(lines)
        check(len(arrivals) == made, f"docker logs has a line for each of the {made} connections", f"{lines}")
        addresses = {peer.rsplit(":", 1)[0] for peer in arrivals}
        check(addresses == {BRIDGE}, f"the lines name docker-proxy's address, the bridge's {BRIDGE}",
              f"{addresses}")
        print(f"the lines name {sorted(addresses)} for clients at {', '.join(HOSTS)}", flush=True)

        def stop():
            engine.docker("stop", name, timeout=60)
            return stopped(engine, name, since)

        check_graceful_stop(lambda: lines_of(out_path), HOSTS, stop, STOP_BOUND_S, "docker stop")
        _, left = engine.docker("ps", "-a", "-q", "--filter", f"name={name}")
        check(left == "", "--rm removed the container", left)
        check(lines_of(err_path) == [], "nothing on the container's standard error", "\n".join(lines_of(err_path)))
    finally:
        engine.docker("rm", "-f", name)
        try:
            follower.wait(10)
        except subprocess.TimeoutExpired:
            follower.kill()
            follower.wait()


def check_compose(engine, compose_file, private):
    """docker-compose 1.29 runs the compose file as written."""
    project = ["-f", compose_file, "-p", private.name]

    def compose(*argv):
        done = subprocess.run([COMPOSE, *project, *argv], env=engine.env, capture_output=True, text=True,
                              timeout=120)
        return done.returncode, (done.stdout + done.stderr).strip()

    since = f"{time.time() - 1:.3f}"
    status, out = compose("up", "-d")
    check(status == 0, "docker-compose up -d starts the compose file's service", out)
    if status != 0:
        return
    try:
        _, cid = compose("ps", "-q")
        pid = server_pid(engine, cid) if cid else None
        check(wait_listening(pid), "the compose service listens on port 502", f"pid {pid}")
        made = check_cases(HOSTS[:1], "compose")

        def logged():
            return [line.split("| ", 1)[1] for line in compose("logs", "--no-color")[1].splitlines() if "| " in line]

        wait_for(lambda: len(peers(logged())) >= made, 10, 0.5)
        lines = logged()
        check(len(peers(lines)) == made, "docker-compose logs has the connections' lines", "\n".join(lines))
        status, out = compose("stop")
        code, took = stopped(engine, cid, since)
        print(f"stop: docker-compose stop: {took or 0:.2f} s from the signal to the exit", flush=True)
        check(status == 0 and code == 0, "docker-compose stop: SIGTERM ends the server with status 0",
              f"{out}, exit code {code}")
    finally:
        status, out = compose("down")
        check(status == 0, "docker-compose down removes the service and its network", out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("version")
    parser.add_argument("compose_file")
    parser.add_argument("readme")
    args = parser.parse_args()

    if os.geteuid() != 0:
        cannot_run("not root (dockerd and namespaces need it)")
    missing = [tool for tool in (DOCKERD, DOCKER, COMPOSE, "/usr/sbin/docker-proxy") if not os.access(tool, os.X_OK)]
    missing += [tool for tool in ("containerd", "runc", "unshare", "ip") if not shutil.which(tool)]
    if missing:
        cannot_run(f"missing {', '.join(missing)} (scripts/deps installs them: docker.io, docker-compose)")
    if not os.path.exists(args.archive):
        print(f"FAIL: no image at {args.archive} (scripts/image makes it)", flush=True)
        return 1
    rerun_in_private_namespaces()

    began = time.monotonic()
    private = Private("modbus-docker")
    engine = Engine(private)
    try:
        why = engine.start()
        if why:
            cannot_run(f"dockerd cannot start here: {why}")
        _, version = engine.docker("version", "--format", "{{.Server.Version}}, API {{.Server.APIVersion}}")
        print(f"dockerd {version}, storage {engine.storage}, started in {time.monotonic() - began:.1f} s", flush=True)
        check_load(engine, args.archive, args.version)
        check_readme_run(engine, args.version, args.readme, private)
        check_compose(engine, os.path.abspath(args.compose_file), private)
    finally:
        engine.stop()
        private.close()
    print(f"docker test took {time.monotonic() - began:.1f} s", flush=True)
    return summary("docker")


if __name__ == "__main__":
    sys.exit(main())
