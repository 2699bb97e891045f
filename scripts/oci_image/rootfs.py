"""One platform's root filesystem, built up from Debian's packages: each file
at its package's own path with the package's symbolic links, the libraries
the server loads, each package's copyright file, and the records a scanner
reads of them."""
import hashlib
import os
import posixpath
import shutil
import subprocess

from packages import Failure


def readelf(*args):
    return subprocess.run(["readelf", *args], check=True, capture_output=True, text=True).stdout


def interpreter(path):
    for line in readelf("-lW", path).splitlines():
        if "[Requesting program interpreter: " in line:
            return line.split(": ", 1)[1].rstrip("]").strip()
    return None


def needed(path):
    return [line.rsplit("[", 1)[1].rstrip("]") for line in readelf("-dW", path).splitlines() if "(NEEDED)" in line]


def bare(package):
    """A package's name without dpkg's :arch."""
    return package.split(":")[0]


class Rootfs:
    def __init__(self, path, arch, triplet):
        self.path, self.arch, self.triplet = path, arch, triplet
        self.files = {}  # path: package, for every regular file taken from a package
        self.sources = {}  # package: where it comes from (packages.Installed or packages.Deb)
        self.needs = {}  # package, or None for the server: the packages it loads
        os.makedirs(path)

    def inside(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def add(self, path, source):
        """Copies path, as the package of this architecture that owns it in
        source ships it: a file as itself, a symbolic link as a link (and
        what it points to, in turn), a folder as an empty folder."""
        dest = self.inside(path)
        if os.path.lexists(dest):
            return
        origin = os.path.join(source.root, path.lstrip("/"))
        package = source.owner(path, self.arch)
        if package is None:
            # Debian 13 ships its files under /usr alone, and /lib, /lib64 as
            # links into it: follow such a link on the way, and keep it.
            top = "/" + path.split("/")[1]
            top_origin = os.path.join(source.root, top.lstrip("/"))
            if top != path and os.path.islink(top_origin):
                if not os.path.lexists(self.inside(top)):
                    os.symlink(os.readlink(top_origin), self.inside(top))
                elif not os.path.islink(self.inside(top)):
                    raise Failure(f"{top} is a folder in the image, a link here")
                target = posixpath.join(posixpath.dirname(top), os.readlink(top_origin))
                self.add(posixpath.normpath(target + path[len(top):]), source)
                return
            raise Failure(f"no {self.arch} package owns {path}")
        self.sources.setdefault(package, source)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if os.path.islink(origin):
            link = os.readlink(origin)
            os.symlink(link, dest)
            self.add(posixpath.normpath(posixpath.join(posixpath.dirname(path), link)), source)
        elif os.path.isdir(origin):
            os.makedirs(dest, exist_ok=True)
        else:
            shutil.copyfile(origin, dest)
            shutil.copymode(origin, dest)
            self.files[path] = package

    def resolve(self, path):
        """path with every symbolic link on the way followed inside the root,
        absolute ones (/lib64/ld-linux-x86-64.so.2's) included."""
        parts, done = path.strip("/").split("/"), ""
        while parts:
            here = f"{done}/{parts.pop(0)}"
            if os.path.islink(self.inside(here)):
                target = posixpath.join(done or "/", os.readlink(self.inside(here)))
                parts = posixpath.normpath(target).strip("/").split("/") + parts
                done = ""
            else:
                done = here
        return done or "/"

    def add_elf_closure(self, path, source, package=None):
        """The files an ELF object loads: its interpreter, and its NEEDED
        libraries looked up in the architecture's multiarch folders in the
        loader's order; then theirs in turn. Each package they come from is
        recorded as one that package (None: the server) needs."""
        needs = self.needs.setdefault(package, set())
        obj = self.inside(self.resolve(path))
        interp = interpreter(obj)
        if interp:
            self.add(interp, source)
            needs.add(self.files[self.resolve(interp)])
        for name in needed(obj):
            dirs = [f"/lib/{self.triplet}", f"/usr/lib/{self.triplet}"]
            found = next((f"{d}/{name}" for d in dirs if source.owner(f"{d}/{name}", self.arch)), None)
            if found is None:
                raise Failure(f"{path} needs {name}, which no {self.arch} package holds in {' or '.join(dirs)}")
            new = not os.path.lexists(self.inside(found))
            self.add(found, source)
            library = self.files[self.resolve(found)]
            needs.add(library)
            if new:
                self.add_elf_closure(found, source, library)
        needs.discard(package)

    def add_copyrights(self):
        """Each package's copyright file. Where its doc folder is a link to
        another package's (libstdc++6 and libgcc-s1 to gcc-12-base), in that
        one, which then joins the packages carried."""
        done = set()
        while set(self.files.values()) - done:
            for package in sorted(set(self.files.values()) - done):
                source, folder = self.sources[package], f"/usr/share/doc/{bare(package)}"
                while os.path.islink(os.path.join(source.root, folder.lstrip("/"))):
                    self.add(folder, source)
                    folder = self.resolve(folder)
                if not os.path.isfile(os.path.join(source.root, folder.lstrip("/"), "copyright")):
                    raise Failure(f"{package} has no copyright file at {folder}/copyright")
                self.add(f"{folder}/copyright", source)
                done.add(package)

    def packages(self):
        return sorted(set(self.files.values()))

    def carried(self, package):
        return sorted(path for path, owner in self.files.items() if owner == package)

    def md5(self, path):
        with open(self.inside(path), "rb") as f:
            return hashlib.md5(f.read()).hexdigest()

    def write_status(self):
        """One stanza per package under /var/lib/dpkg/status.d/, as dpkg's
        database holds it, with Conffiles naming only the configuration files
        the image carries, as dpkg lists them (with their md5sums, which
        .md5sums then leaves out); and PACKAGE.md5sums for the other files
        carried, each sum the package's own and checked against the file."""
        status_d = self.inside("/var/lib/dpkg/status.d")
        os.makedirs(status_d)
        records = {}
        for package in self.packages():
            source = self.sources[package]
            sums, conffiles = source.md5sums(package), source.conffiles(package)
            stanza = [f for f in source.stanza(package) if f[0] != "Conffiles"]
            carried_conffiles = [p for p in self.carried(package) if p in conffiles]
            for path in carried_conffiles:
                if conffiles[path] not in (None, self.md5(path)):
                    raise Failure(f"{path} differs from what dpkg installed of {package}")
            if carried_conffiles:
                lines = "".join(f"\n {p} {self.md5(p)}" for p in carried_conffiles)
                at = next((i for i, f in enumerate(stanza) if f[0] == "Description"), len(stanza))
                stanza.insert(at, ["Conffiles", lines])
            lines = []
            for path in self.carried(package):
                if path in conffiles:
                    continue
                if path not in sums:
                    raise Failure(f"{package}'s md5sums lack {path}")
                if sums[path] != self.md5(path):
                    raise Failure(f"{package}'s {path} on this machine differs from what dpkg installed")
                lines.append(f"{sums[path]}  {path.lstrip('/')}\n")
            name = bare(package)
            with open(os.path.join(status_d, name), "w") as f:
                f.write("".join(f"{field}:{raw}\n" for field, raw in stanza))
            with open(os.path.join(status_d, name + ".md5sums"), "w") as f:
                f.write("".join(sorted(lines, key=lambda line: line.split("  ", 1)[1])))
            records[package] = stanza
        return records
