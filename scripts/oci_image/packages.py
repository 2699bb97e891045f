"""Debian's packages as the image takes files from them: those installed in
the Debian 13 build root, read from its dpkg database, and single .debs
(base-files of the image's architecture, the server's own package), read
with dpkg-deb. Each answers the same questions: which of its packages owns a
path, and that package's control stanza, md5sums and conffiles."""
import glob
import os
import subprocess


class Failure(Exception):
    """A build that cannot go on, in one line for the user."""


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def fields(text):
    """A control stanza as [name, raw value] pairs in their order; a raw
    value keeps its continuation lines as dpkg wrote them."""
    out = []
    for line in text.rstrip("\n").split("\n"):
        if line[:1] in (" ", "\t"):
            out[-1][1] += "\n" + line
        elif line:
            name, _, value = line.partition(":")
            out.append([name, value])
    return out


def value(stanza, name):
    """A field's first line, or None."""
    for field, raw in stanza:
        if field == name:
            return raw.split("\n")[0].strip()
    return None


def read_md5sums(text):
    """{absolute path: md5} of an md5sums file, whose paths have no leading /."""
    sums = {}
    for line in text.splitlines():
        digest, path = line.split(None, 1)
        sums["/" + path.lstrip("/")] = digest
    return sums


class Installed:
    """The packages installed in a root, of every architecture its dpkg knows."""

    def __init__(self, root):
        self.root = root
        self.admindir = os.path.join(root, "var/lib/dpkg")
        # Every path dpkg knows with its packages, read once: one query is as
        # slow as this (dpkg reads all its file lists for each).
        listing = subprocess.run(["dpkg-query", f"--admindir={self.admindir}", "-S", "/*"], capture_output=True,
                                 text=True).stdout
        self.owners = {}
        for line in listing.splitlines():
            names, found, path = line.partition(": /")
            if found and not line.startswith("diversion by"):
                self.owners["/" + path] = names.split(", ")
        query = run("dpkg-query", f"--admindir={self.admindir}", "-W", "-f=${binary:Package} ${Architecture}\n")
        self.archs = dict(line.split() for line in query.splitlines())

    def owner(self, path, arch):
        """The package of architecture arch that owns path, as dpkg names it
        (libc6:arm64, or base-files for one that is not Multi-Arch: same);
        None when none does. A package of another architecture, such as the
        cross toolchain's libc6-arm64-cross (Architecture: all, files under
        /usr/aarch64-linux-gnu), never answers."""
        return next((p for p in self.owners.get(path, []) if self.archs.get(p) == arch), None)

    def stanza(self, package):
        return fields(run("dpkg-query", f"--admindir={self.admindir}", "-s", package))

    def md5sums(self, package):
        path = run("dpkg-query", f"--admindir={self.admindir}", "--control-path", package, "md5sums").strip()
        if not path:
            raise Failure(f"dpkg has no md5sums for {package}")
        with open(path) as f:
            return read_md5sums(f.read())

    def conffiles(self, package):
        """{path: md5} as dpkg recorded them when it installed them."""
        raw = next((raw for name, raw in self.stanza(package) if name == "Conffiles"), "")
        return {parts[0]: parts[1] for parts in (line.split() for line in raw.splitlines()) if parts}


class Deb:
    """One .deb, unpacked into a folder of its own."""

    def __init__(self, deb, folder):
        self.root = os.path.join(folder, "root")
        control = os.path.join(folder, "control")
        os.makedirs(folder)
        run("dpkg-deb", "-x", deb, self.root)
        run("dpkg-deb", "-e", deb, control)

        def read(name):
            path = os.path.join(control, name)
            return open(path).read() if os.path.exists(path) else ""

        self.control = fields(read("control"))
        self.name, self.arch = value(self.control, "Package"), value(self.control, "Architecture")
        self.sums = read_md5sums(read("md5sums"))
        self.conffile_paths = set(read("conffiles").split())

    def owner(self, path, arch):
        inside = os.path.join(self.root, path.lstrip("/"))
        return self.name if arch == self.arch and os.path.lexists(inside) else None

    def stanza(self, package):
        """The control file as dpkg's database holds it once installed."""
        stanza = [list(f) for f in self.control]
        stanza.insert(1, ["Status", " install ok installed"])
        return stanza

    def md5sums(self, package):
        return dict(self.sums)

    def conffiles(self, package):
        return {path: None for path in self.conffile_paths}


def only_deb(pattern):
    """The one .deb that pattern names."""
    found = sorted(glob.glob(pattern))
    if len(found) != 1:
        raise Failure(f"{len(found) or 'no'} .debs match {pattern}, not one")
    return found[0]
