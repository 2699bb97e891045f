#!/usr/bin/env python3
"""A foreign platform's image, its own binary with its own libraries, run
under qemu-user: unpacked with umoci, run as
`taskset -c 0 qemu-ARCH-static -L ROOTFS ROOTFS/usr/bin/modbus-server` in a
private network namespace with only its loopback, and a private mount
namespace in which this machine's own copies of that architecture's libraries
and its loader cache are hidden, so that a file missing from the image fails
the run instead of being taken from here.

Usage: emulated_test.py ARCHIVE...   (single-platform archives, arm64 or armhf)

One CPU: Debian 12's qemu-user hangs (aarch64) or crashes (arm) when an
emulated program's threads run at once, and on one CPU the server runs a
single loop, beside standard output's writer, which sleeps but while it
writes. Checks, per image: the read of unit 3 on 127.0.0.1:502, byte for byte;
its two lines on standard output; SIGTERM ends it with status 0; nothing on
standard error.

Exits 77 with one line saying why when it cannot run here (not root, a tool
missing), or 1 instead when MODBUS_REQUIRE_CONTAINER_TESTS=1.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARRIVAL, CLOSING, cannot_run, enter_netns, lines_of  # noqa: E402
from checks import check, summary  # noqa: E402
from client import FRESH_UNIT_3 as REPLY, READ_UNIT_3 as REQUEST, exchange, port_502_listens, wait_for  # noqa: E402

# The OCI platform: qemu-user's emulator and Debian's multiarch folder (amd64's
# for an ARM machine).
EMULATION = {
    ("amd64", None): ("x86_64", "x86_64-linux-gnu"),
    ("arm64", None): ("aarch64", "aarch64-linux-gnu"),
    ("arm", "v7"): ("arm", "arm-linux-gnueabihf"),
}


def emulator_for(cpu):
    """Debian 12's qemu-user-static names its programs qemu-CPU-static; Debian
    13's qemu-user is itself static and names them qemu-CPU."""
    return shutil.which(f"qemu-{cpu}-static") or shutil.which(f"qemu-{cpu}")
# Within the server's namespaces: loopback up; the target's libraries on this
# machine (under /usr/lib, where /lib leads) and the loader's cache hidden.
START = """set -e
ip link set lo up
mount -t tmpfs -o ro,size=4k none "/usr/lib/$3"
mount --bind /dev/null /etc/ld.so.cache
exec taskset -c 0 "$2" -L "$1" "$1/usr/bin/modbus-server"
"""


def platform_of(archive):
    with tarfile.open(archive) as tar:
        descriptor = json.load(tar.extractfile("index.json"))["manifests"][0]
        manifest = json.load(tar.extractfile("blobs/" + descriptor["digest"].replace(":", "/")))
        config = json.load(tar.extractfile("blobs/" + manifest["config"]["digest"].replace(":", "/")))
    return config["architecture"], config.get("variant"), descriptor["annotations"]["org.opencontainers.image.ref.name"]


def unpack(archive, tmp, tag):
    layout, bundle = os.path.join(tmp, "layout"), os.path.join(tmp, "bundle")
    with tarfile.open(archive) as tar:
        tar.extractall(layout)
    subprocess.run(["umoci", "unpack", "--image", f"{layout}:{tag}", bundle], check=True, capture_output=True)
    return os.path.join(bundle, "rootfs")


def run_image(archive, tmp):
    arch, variant, tag = platform_of(archive)
    name = f"{arch}/{variant}" if variant else arch
    cpu, triplet = EMULATION[(arch, variant)]
    rootfs = unpack(archive, tmp, tag)
    out, err = os.path.join(tmp, "stdout"), os.path.join(tmp, "stderr")
    with open(out, "wb") as o, open(err, "wb") as e:
        server = subprocess.Popen(["unshare", "--net", "--mount", "sh", "-c", START, "sh", rootfs,
                                  emulator_for(cpu), triplet], stdin=subprocess.DEVNULL, stdout=o, stderr=e)
    try:
        own = os.readlink("/proc/self/ns/net")
        netns = f"/proc/{server.pid}/ns/net"
        moved = wait_for(lambda: server.poll() is None and os.readlink(netns) != own, 10)
        if moved:
            enter_netns(netns)
        listening = moved and wait_for(lambda: port_502_listens() or server.poll() is not None, 60)
        if not (listening and server.poll() is None):
            check(False, f"{name}: the server listens on port 502", f"status {server.poll()}: "
                  + open(err, errors="replace").read()[:500])
            return
        try:
            got = exchange("127.0.0.1", REQUEST, len(bytes.fromhex(REPLY)), timeout=30)
        except OSError as error:
            got = repr(error)
        check(got == REPLY, f"{name}: read of unit 3", f"{REQUEST} -> got '{got}', expected '{REPLY}'")
        wait_for(lambda: len(lines_of(out)) >= 2, 10)
        lines = lines_of(out)
        arrival = ARRIVAL.match(lines[0]) if lines else None
        closing = CLOSING.match(lines[1]) if len(lines) > 1 else None
        check(len(lines) == 2 and arrival and closing and arrival[1] == closing[1]
              and arrival[1].startswith("127.0.0.1:"), f"{name}: its two lines on standard output", str(lines))

        server.send_signal(signal.SIGTERM)
        try:
            status = server.wait(20)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, f"{name}: SIGTERM ends it with status 0", f"status {status}")
        said = open(err, errors="replace").read()
        check(said == "", f"{name}: nothing on standard error", said)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def main():
    archives = sys.argv[1:]
    if os.geteuid() != 0:
        cannot_run("not root (namespaces and mounts need it)")
    missing = [tool for tool in ("unshare", "taskset", "umoci", "ip") if not shutil.which(tool)]
    missing += [f"qemu-{cpu}" for cpu, _ in EMULATION.values() if not emulator_for(cpu)]
    if missing:
        cannot_run(f"missing {', '.join(missing)} (scripts/deps installs them)")
    # In a chroot, as the fresh-root check runs the tests, the mount
    # namespace cannot be made private.
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        cannot_run(f"no private network and mount namespaces here: {probe.stderr.strip()}")
    absent = [a for a in archives if not os.path.exists(a)]
    if absent or not archives:
        print(f"FAIL: no image at {' '.join(absent) or '(none given)'} (scripts/image makes them)", flush=True)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    for archive in archives:
        tmp = tempfile.mkdtemp(prefix="modbus-emulated-")
        try:
            run_image(archive, tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return summary("emulated")


if __name__ == "__main__":
    sys.exit(main())
