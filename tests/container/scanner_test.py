#!/usr/bin/env python3
"""Every platform's image in the index archive read the way Trivy, Grype and
Syft read a distroless image: the stanzas under /var/lib/dpkg/status.d/ and
their md5sums, parsed with python3-debian's deb822, and os-release.

Usage: scanner_test.py INDEX_ARCHIVE

For each platform: every file of the layer but the server, /etc/passwd and
/etc/group is listed in exactly one package's md5sums, with its own sum; every
listed file is there; each package has one stanza, named by its file, with the
version dpkg reports on this machine for that package and architecture, and a
package that brings machine code is of the platform's architecture;
os-release names this machine's Debian release; every package has its
copyright file. Then the same reading must find fault with copies of an image
that lack a stanza, carry a wrong sum, or carry a file no package lists.
"""
import hashlib
import io
import json
import os
import posixpath
import shlex
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from checks import check, summary  # noqa: E402

try:
    from debian import deb822
except ImportError:
    print("FAIL: python3-debian is missing (scripts/deps installs it); run this with Debian's python3")
    sys.exit(1)

STATUS_D = "var/lib/dpkg/status.d/"
OWN_FILES = {"usr/bin/modbus-server", "etc/passwd", "etc/group"}
DEBIAN_ARCH = {"amd64/": "amd64", "arm64/": "arm64", "arm/v7": "armhf"}


def platform_layers(archive):
    """(Debian architecture, layer tar bytes) of every image the index lists."""
    with tarfile.open(archive) as outer:
        def blob(digest):
            return outer.extractfile("blobs/" + digest.replace(":", "/")).read()

        index = json.load(outer.extractfile("index.json"))
        platforms = json.loads(blob(index["manifests"][0]["digest"]))
        for entry in platforms["manifests"]:
            platform = entry["platform"]
            key = f"{platform['architecture']}/{platform.get('variant', '')}"
            manifest = json.loads(blob(entry["digest"]))
            layers = [blob(layer["digest"]) for layer in manifest["layers"]]
            if len(layers) != 1:
                raise SystemExit(f"FAIL: {key}: {len(layers)} layers, where one is built")
            yield DEBIAN_ARCH.get(key, key), layers[0]


class Layer:
    """A layer's members by path (no leading ./ or /), and its files' bytes."""

    def __init__(self, data):
        self.members, self.data = {}, {}
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for member in tar:
                path = member.name.lstrip("./")
                self.members[path] = member
                if member.isfile():
                    self.data[path] = tar.extractfile(member).read()

    def resolve(self, path):
        """The path with every symbolic link on the way followed inside the
        layer, as the image's own processes see it; None for a loop."""
        parts, done, hops = path.split("/"), [], 0
        while parts:
            part = parts.pop(0)
            here = "/".join(done + [part])
            member = self.members.get(here)
            if member is not None and member.issym():
                hops += 1
                if hops > 40:
                    return None
                target = member.linkname
                base = [] if target.startswith("/") else done
                parts = posixpath.normpath("/".join(base + [target.lstrip("/")])).split("/") + parts
                done = []
            else:
                done.append(part)
        return "/".join(done)

    def read(self, path):
        return self.data.get(self.resolve(path))


def dpkg_version(package, arch):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"{package}:{arch}"], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def host_os_release():
    with open("/usr/lib/os-release") as f:
        return dict(shlex.split(line)[0].split("=", 1) for line in f if "=" in line)


def problems(arch, layer_bytes):
    """What a scanner reading this layer would get wrong, one line each."""
    layer, found = Layer(layer_bytes), []
    stanzas = {}
    for path, data in sorted(layer.data.items()):
        if not path.startswith(STATUS_D) or path.endswith(".md5sums"):
            continue
        name = path[len(STATUS_D):]
        paragraphs = list(deb822.Deb822.iter_paragraphs(data.decode()))
        if len(paragraphs) != 1 or paragraphs[0].get("Package") != name:
            found.append(f"{path}: not one stanza of package {name}")
            continue
        stanzas[name] = paragraphs[0]
    for path in layer.data:
        if path.startswith(STATUS_D) and path.endswith(".md5sums") and path[len(STATUS_D):-8] not in stanzas:
            found.append(f"{path}: md5sums of a package with no stanza")

    listed = {}  # path: [(package, sum)]
    for name in stanzas:
        sums = layer.data.get(f"{STATUS_D}{name}.md5sums")
        if sums is None:
            found.append(f"{name}: no md5sums")
            continue
        for line in sums.decode().splitlines():
            digest, path = line.split(None, 1)
            listed.setdefault(path.lstrip("/"), []).append((name, digest))

    elf_packages = set()
    for path, data in layer.data.items():
        if path in OWN_FILES or path.startswith(STATUS_D):
            continue
        owners = listed.get(path, [])
        if len(owners) != 1:
            found.append(f"/{path} is listed by {len(owners)} packages' md5sums, not one")
            continue
        name, digest = owners[0]
        if hashlib.md5(data).hexdigest() != digest:
            found.append(f"/{path}: {name}.md5sums says {digest}, the file's sum is {hashlib.md5(data).hexdigest()}")
        if data[:4] == b"\x7fELF":
            elf_packages.add(name)
    for path, owners in listed.items():
        if path not in layer.data:
            found.append(f"/{path} is listed by {owners[0][0]}.md5sums but is not a file of the image")

    for name, stanza in stanzas.items():
        missing = [f for f in ("Version", "Architecture", "Maintainer", "Installed-Size") if f not in stanza]
        if missing:
            found.append(f"{name}: no {', '.join(missing)}")
            continue
        if name in elf_packages and stanza["Architecture"] != arch:
            found.append(f"{name} brings machine code, but is of architecture {stanza['Architecture']}")
        expected = dpkg_version(name, stanza["Architecture"])
        if stanza["Version"] != expected:
            found.append(f"{name}:{stanza['Architecture']} is {stanza['Version']}, dpkg has {expected}")
        copyright_file = layer.read(f"usr/share/doc/{name}/copyright")
        if not copyright_file:
            found.append(f"{name}: no /usr/share/doc/{name}/copyright")

    os_release = layer.read("etc/os-release")
    if os_release is None:
        found.append("no /etc/os-release")
    else:
        fields = dict(shlex.split(line)[0].split("=", 1) for line in os_release.decode().splitlines() if "=" in line)
        host = host_os_release()
        for key in ("ID", "VERSION_ID", "VERSION_CODENAME"):
            if fields.get(key) != host.get(key):
                found.append(f"os-release says {key}={fields.get(key)}, the libraries come from {host.get(key)}")
    return found, sorted(stanzas)


def mutated(layer_bytes, edit):
    """A copy of the layer whose files are edit({path: bytes}): a file it
    leaves out is dropped, one it adds comes last; links and folders stay."""
    with tarfile.open(fileobj=io.BytesIO(layer_bytes)) as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar]
    files = edit({m.name.lstrip("./"): data for m, data in members if data is not None})
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as new:
        for member, data in members:
            path = member.name.lstrip("./")
            if data is not None:
                if path not in files:
                    continue
                data = files.pop(path)
                member.size = len(data)
            new.addfile(member, io.BytesIO(data) if data is not None else None)
        for path, data in files.items():
            info = tarfile.TarInfo(path)
            info.size, info.mode = len(data), 0o755
            new.addfile(info, io.BytesIO(data))
    return out.getvalue()


def without_stanza(files, prefix):
    """The files without the stanza of the package whose name starts with prefix."""
    return {p: d for p, d in files.items()
            if not (p.startswith(STATUS_D + prefix) and not p.endswith(".md5sums"))}


def zero_sum(files, package, name):
    """The files with the sum of the file called name in package's md5sums
    made all zeros, wherever the release puts it."""
    sums = files[f"{STATUS_D}{package}.md5sums"].decode().splitlines(keepends=True)
    edited = ["0" * 32 + line[32:] if line.rstrip().endswith("/" + name) else line for line in sums]
    return {**files, f"{STATUS_D}{package}.md5sums": "".join(edited).encode()}


# Each copy, and the fault the reading must name in it. libuv's package is
# libuv1 in Debian 12, libuv1t64 in 13.
MUTATIONS = [
    ("libuv's stanza removed", lambda files: without_stanza(files, "libuv1"), "libuv.so.1.0.0 is listed by 0 packages"),
    ("a wrong sum for libc.so.6", lambda files: zero_sum(files, "libc6", "libc.so.6"),
     "libc.so.6: libc6.md5sums says 000000"),
    ("a shell no package lists", lambda files: {**files, "bin/sh": b"#!\n"}, "/bin/sh is listed by 0 packages"),
]


def main():
    archive = sys.argv[1]
    if not os.path.exists(archive):
        print(f"FAIL: no image at {archive} (scripts/image makes it)")
        return 1
    layers = list(platform_layers(archive))
    check(sorted(arch for arch, _ in layers) == ["amd64", "arm64", "armhf"], "the index holds amd64, arm64 and armhf",
          str([arch for arch, _ in layers]))
    for arch, layer_bytes in layers:
        found, packages = problems(arch, layer_bytes)
        print(f"{arch}: packages {' '.join(packages)}")
        check(not found, f"{arch}: a scanner reads every file's package, version, sum, licence and the release",
              "\n  ".join([""] + found))
        named = {"libc6", "libstdc++6", "libgcc-s1", "base-files"} <= set(packages)
        check(named and any(p.startswith("libuv1") for p in packages),
              f"{arch}: glibc, libstdc++, libgcc, libuv and base-files are named", str(packages))
    arch, layer_bytes = "amd64", dict(layers)["amd64"]
    for what, edit, expected in MUTATIONS:
        found, _ = problems(arch, mutated(layer_bytes, edit))
        print(f"{arch} with {what}:" + "\n  ".join([""] + found))
        check(any(expected in line for line in found), f"{arch} with {what}: the reading finds it",
              f"expected a line with '{expected}', got {found}")
    return summary("scanner")


if __name__ == "__main__":
    sys.exit(main())
