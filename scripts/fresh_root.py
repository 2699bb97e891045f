#!/usr/bin/env python3
"""What scripts/fresh-root-check reads from this host and from /proc: how the
host reaches Debian's archive, and what is left running or mounted in the
root. The shell script keeps the steps; this keeps the reading.

    fresh_root.py host-mirror             the host's Debian mirror
    fresh_root.py acquire-settings        apt's Acquire settings the host adds
    fresh_root.py copy-apt-sources ROOT   the host's apt sources and the keyrings they name
    fresh_root.py processes-in ROOT       PIDs of the processes whose root is ROOT
    fresh_root.py mounts-under DIR        mount points at or below DIR, deepest first
"""
import glob
import os
import re
import shutil
import subprocess
import sys

SOURCE_FILES = ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list")),
                *sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))]


def source_uris(path):
    """The archive URIs of one apt sources file, one-line or deb822 style."""
    with open(path) as f:
        text = f.read()
    if path.endswith(".sources"):
        return [uri for line in text.splitlines() if line.lower().startswith("uris:") for uri in line.split()[1:]]
    uris = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if words[:1] == ["deb"]:
            # Options in brackets come between "deb" and the URI.
            rest = re.sub(r"^\[[^]]*\]\s*", "", " ".join(words[1:])).split()
            uris += rest[:1]
    return uris


def host_mirror():
    """The first URI of the host's apt sources that is not the security archive."""
    uris = [uri for path in SOURCE_FILES if os.path.isfile(path) for uri in source_uris(path)]
    return next((uri for uri in uris if "-security" not in uri), "")


def apt_config_dump(env=None):
    done = subprocess.run(["apt-config", "dump"], capture_output=True, text=True, env=env, check=False)
    return [line for line in done.stdout.splitlines() if line.startswith("Acquire::")]


def acquire_settings():
    """The Acquire settings (proxies, mirrors' credentials and options) the
    host's apt configuration adds to apt's defaults, in apt-config's dump
    form, which apt reads back as it is."""
    bare = "/dev/shm/fresh-root-apt.conf" if os.path.isdir("/dev/shm") else "/tmp/fresh-root-apt.conf"
    with open(bare, "w") as f:
        f.write('Dir::Etc::parts "/nonexistent"; Dir::Etc::main "/nonexistent";\n')
    try:
        defaults = set(apt_config_dump({**os.environ, "APT_CONFIG": bare}))
    finally:
        os.remove(bare)
    return [line for line in apt_config_dump() if line not in defaults]


def copy_apt_sources(root):
    """The host's sources in place of the root's, with the keyrings they name
    that the root lacks."""
    if os.path.isfile(f"{root}/etc/apt/sources.list"):
        os.remove(f"{root}/etc/apt/sources.list")
    for path in SOURCE_FILES:
        if not os.path.isfile(path):
            continue
        os.makedirs(os.path.dirname(root + path), exist_ok=True)
        shutil.copyfile(path, root + path)
        os.chmod(root + path, 0o644)
        with open(path) as f:
            keys = re.findall(r"signed-by[:=]\s*(/[^] ,\n]+)", f.read(), re.IGNORECASE)
        for key in keys:
            if os.path.isfile(key) and not os.path.exists(root + key):
                os.makedirs(os.path.dirname(root + key), exist_ok=True)
                shutil.copyfile(key, root + key)
                os.chmod(root + key, 0o644)


def processes_in(root):
    """Anything still running inside the root (the server, a daemon a package
    started) keeps its mounts busy."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/root") == root:
                    pids.append(entry)
            except OSError:
                pass
    return pids


def mounts_under(directory):
    """Mount points at or below the directory, deepest first (mountinfo
    escapes blanks and backslashes in octal)."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), line.split()[4])
            if point == directory or point.startswith(directory.rstrip("/") + "/"):
                points.append(point)
    return sorted(points, reverse=True)


def main(argv):
    commands = {
        "host-mirror": lambda: [host_mirror()],
        "acquire-settings": acquire_settings,
        "copy-apt-sources": lambda root: copy_apt_sources(root) or [],
        "processes-in": processes_in,
        "mounts-under": mounts_under,
    }
    if not argv or argv[0] not in commands:
        sys.exit(__doc__)
    for line in commands[argv[0]](*argv[1:]):
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
