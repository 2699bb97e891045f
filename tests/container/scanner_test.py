#!/usr/bin/env python3
"""Every platform's image in the index archive read the way Trivy, Grype and
Syft read a distroless image: the stanzas under /var/lib/dpkg/status.d/ and
their md5sums, parsed with python3-debian's deb822, os-release and
debian_version; and the image's own SBOM, read against them. Trivy itself
reads the images in another test: this one checks what Trivy does not look
at, every sum and every file's owner.

Usage: scanner_test.py INDEX_ARCHIVE

For each platform: every file of the layer but the server's own (the server,
its copyright and SBOM, /etc/passwd and /etc/group) is listed in exactly one
package's md5sums or Conffiles, with its own sum, and a conffile in Conffiles
alone; every listed file is there; each package has one stanza, named by its
file, of the platform's architecture, with the version the Debian 13 root
the image was made from had installed (its dpkg database, kept beside the
archive as dpkg-status; base-files the root's version, the same in every
image); os-release names Debian 13, trixie, and debian_version, base-files'
conffile, a 13.x; every package has its
copyright file. The SBOM names exactly the stanzas' packages with the purls
Trivy gives them and their files' sums, the server with its version, commit,
MIT licence and the packages of the libraries it loads; its copy beside the
archive is the same. /etc/passwd has root, nobody and the server's user.
Every manifest and index has its mediaType, and the index the image's
annotations. Then the same reading must find fault with copies of an image
that lack a stanza, carry a wrong sum, or carry a file no package lists.
"""
import hashlib
import io
import json
import os
import posixpath
import shlex
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from checks import check, summary  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "oci_image"))
import rootfs  # noqa: E402

try:
    from debian import deb822
except ImportError:
    print("FAIL: python3-debian is missing (scripts/deps installs it); run this with Debian's python3")
    sys.exit(1)

STATUS_D = "var/lib/dpkg/status.d/"
DOC = "usr/share/doc/modbus-server/"
SBOM = DOC + "sbom.cdx.json"
OWN_FILES = {"usr/bin/modbus-server", "etc/passwd", "etc/group", DOC + "copyright", SBOM}
DEBIAN_ARCH = {"amd64/": "amd64", "arm64/": "arm64", "arm/v7": "armhf"}
INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
ANNOTATIONS = ("title", "description", "version", "revision", "licenses", "created")
PASSWD = {"root": "0:0", "nobody": "65534:65534", "modbus-server": "10502:10502"}


def read_archive(archive):
    """(index.json, document(descriptor), blob(descriptor)) of an OCI archive."""
    with tarfile.open(archive) as outer:
        files = {m.name: outer.extractfile(m).read() for m in outer if m.isfile()}

    def blob(descriptor):
        return files["blobs/" + descriptor["digest"].replace(":", "/")]

    return json.loads(files["index.json"]), lambda d: json.loads(blob(d)), blob


class Image:
    """One platform's image as the index lists it."""

    def __init__(self, entry, document, blob):
        platform = entry["platform"]
        key = f"{platform['architecture']}/{platform.get('variant', '')}"
        self.arch = DEBIAN_ARCH.get(key, key)
        self.manifest = document(entry)
        self.config = document(self.manifest["config"])
        layers = [blob(layer) for layer in self.manifest["layers"]]
        if len(layers) != 1:
            raise SystemExit(f"FAIL: {key}: {len(layers)} layers, where one is built")
        self.layer = layers[0]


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


# The release the images are made of, whatever this machine runs.
RELEASE = {"ID": "debian", "VERSION_ID": "13", "VERSION_CODENAME": "trixie"}
# The root's installed packages: {(name, architecture): version}, from the
# dpkg database scripts/image keeps beside the archives.
ROOT_PACKAGES = {}


def read_root_packages(path):
    with open(path) as f:
        for stanza in deb822.Deb822.iter_paragraphs(f):
            if stanza.get("Status", "").endswith(" installed"):
                ROOT_PACKAGES[(stanza["Package"], stanza["Architecture"])] = stanza["Version"]


def root_version(package, arch):
    """The version the root had of package for arch; base-files, installed
    for the root's own architecture alone, at that one's version."""
    if package == "base-files":
        return next((v for (name, _), v in ROOT_PACKAGES.items() if name == package), None)
    return ROOT_PACKAGES.get((package, arch))


def release_fields(text):
    return dict(shlex.split(line)[0].split("=", 1) for line in text.splitlines() if "=" in line)


def needed(elf):
    """The NEEDED names of an ELF file's bytes, read as the image's builder reads them."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(elf)
        f.flush()
        return rootfs.needed(f.name)


def status(layer):
    """The stanzas by package, the files each lists ({path: [(package, md5,
    how)]}, how being md5sums or Conffiles), and the faults found reading them."""
    stanzas, listed, found = {}, {}, []
    for path, data in sorted(layer.data.items()):
        if not path.startswith(STATUS_D) or path.endswith(".md5sums"):
            continue
        name = path[len(STATUS_D):]
        paragraphs = list(deb822.Deb822.iter_paragraphs(data.decode()))
        if len(paragraphs) != 1 or paragraphs[0].get("Package") != name:
            found.append(f"{path}: not one stanza of package {name}")
            continue
        stanzas[name] = paragraphs[0]
        for line in paragraphs[0].get("Conffiles", "").strip().splitlines():
            conffile, digest = line.split()[:2]
            listed.setdefault(conffile.lstrip("/"), []).append((name, digest, "Conffiles"))
    for path in layer.data:
        if path.startswith(STATUS_D) and path.endswith(".md5sums") and path[len(STATUS_D):-8] not in stanzas:
            found.append(f"{path}: md5sums of a package with no stanza")
    for name in stanzas:
        sums = layer.data.get(f"{STATUS_D}{name}.md5sums")
        if sums is None:
            found.append(f"{name}: no md5sums")
            continue
        for line in sums.decode().splitlines():
            digest, path = line.split(None, 1)
            listed.setdefault(path.lstrip("/"), []).append((name, digest, "md5sums"))
    return stanzas, listed, found


def problems(arch, layer_bytes):
    """What a scanner reading this layer would get wrong, one line each;
    and the stanzas, the files each package lists, and the layer."""
    layer = Layer(layer_bytes)
    stanzas, listed, found = status(layer)
    for path, data in layer.data.items():
        if path in OWN_FILES or path.startswith(STATUS_D):
            continue
        owners = listed.get(path, [])
        if len(owners) != 1:
            found.append(f"/{path} is listed by {len(owners)} packages' md5sums or Conffiles, not one")
            continue
        name, digest, how = owners[0]
        if hashlib.md5(data).hexdigest() != digest:
            found.append(f"/{path}: {name}'s {how} says {digest}, the file's sum is {hashlib.md5(data).hexdigest()}")
    for path, owners in listed.items():
        if path not in layer.data:
            found.append(f"/{path} is listed by {owners[0][0]}'s {owners[0][2]} but is not a file of the image")

    for name, stanza in stanzas.items():
        missing = [f for f in ("Version", "Architecture", "Maintainer", "Installed-Size") if f not in stanza]
        if missing:
            found.append(f"{name}: no {', '.join(missing)}")
            continue
        if stanza["Architecture"] != arch:
            found.append(f"{name} is of architecture {stanza['Architecture']}, in the {arch} image")
        if stanza["Version"] != root_version(name, arch):
            found.append(f"{name}:{arch} is {stanza['Version']}, the root had {root_version(name, arch)}")
        if not layer.read(f"usr/share/doc/{name}/copyright"):
            found.append(f"{name}: no /usr/share/doc/{name}/copyright")

    os_release, debian_version = layer.read("etc/os-release"), layer.read("etc/debian_version")
    if os_release is None or debian_version is None:
        found.append("no /etc/os-release or no /etc/debian_version")
    else:
        fields = release_fields(os_release.decode())
        for key, want in RELEASE.items():
            if fields.get(key) != want:
                found.append(f"os-release says {key}={fields.get(key)}, the libraries come from {want}")
        if not debian_version.decode().startswith(RELEASE["VERSION_ID"] + "."):
            found.append(f"debian_version says {debian_version!r}, the libraries come from {RELEASE['VERSION_ID']}")
        if [how for _, _, how in listed.get("etc/debian_version", [])] != ["Conffiles"]:
            found.append("/etc/debian_version is not base-files' conffile alone")
    return found, stanzas, listed, layer


def purl(name, version, arch, distro):
    """As Trivy gives it (its name's + escaped, its version's not)."""
    return f"pkg:deb/debian/{name.replace('+', '%2B')}@{version}?arch={arch}&distro={distro}"


def sbom_problems(arch, stanzas, listed, layer):
    """Where the image's SBOM and its stanzas disagree, one line each."""
    found = []
    bom = json.loads(layer.data.get(SBOM, b"{}"))
    if bom.get("bomFormat") != "CycloneDX" or bom.get("specVersion") != "1.5":
        return [f"{SBOM} is not CycloneDX 1.5"]
    distro = "debian-" + layer.read("etc/debian_version").decode().strip()
    components = {c["name"]: c for c in bom.get("components", []) if c.get("type") == "library"}
    releases = [(c["name"], c.get("version")) for c in bom.get("components", []) if c.get("type") == "operating-system"]
    if releases != [("debian", distro[len("debian-"):])]:
        found.append(f"the SBOM names the release {releases}, debian_version says {distro}")
    if set(components) != set(stanzas):
        found.append(f"the SBOM names {sorted(components)}, the stanzas {sorted(stanzas)}")
    for name, component in components.items():
        stanza = stanzas.get(name)
        if stanza is None:
            continue
        want = purl(name, stanza["Version"], arch, distro)
        if (component.get("purl"), component.get("bom-ref"), component.get("version")) != (want, want,
                                                                                          stanza["Version"]):
            found.append(f"{name}: the SBOM says {component.get('purl')} version {component.get('version')}, "
                         f"the stanza {want}")
        files = {f["name"].lstrip("/"): {h["alg"]: h["content"] for h in f.get("hashes", [])}
                 for f in component.get("components", [])}
        own = {path: owners[0][1] for path, owners in listed.items() if owners[0][0] == name}
        if {path: sums.get("MD5") for path, sums in files.items()} != own:
            found.append(f"{name}: the SBOM's files and sums are not its md5sums' and Conffiles'")
        if any(sums.get("SHA-256") != hashlib.sha256(layer.data[p]).hexdigest()
               for p, sums in files.items() if p in layer.data):
            found.append(f"{name}: a file's SHA-256 in the SBOM is not the file's")

    server = bom.get("metadata", {}).get("component", {})
    commits = [c.get("uid", "") for c in server.get("pedigree", {}).get("commits", [])]
    if (server.get("name"), server.get("licenses")) != ("modbus-server", [{"license": {"id": "MIT"}}]) \
            or not server.get("version") or len(commits) != 1:
        found.append(f"the SBOM's primary component is not the server with its version, commit and licence: {server}")
    # What the server loads, found here from its own NEEDED entries and the
    # files' owners, against the SBOM's edges.
    owner = {path: owners[0][0] for path, owners in listed.items()}
    triplet = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu", "armhf": "arm-linux-gnueabihf"}[arch]
    loads = set()
    for library in needed(layer.data["usr/bin/modbus-server"]):
        paths = [layer.resolve(f"{d}/{triplet}/{library}") for d in ("lib", "usr/lib")]
        loads |= {owner[p] for p in paths if p in owner}
    refs = {c["bom-ref"]: name for name, c in components.items()}
    edges = {d["ref"]: {refs.get(r, r) for r in d.get("dependsOn", [])} for d in bom.get("dependencies", [])}
    if edges.get(server.get("bom-ref")) != loads:
        found.append(f"the SBOM says the server loads {edges.get(server.get('bom-ref'))}, its NEEDED say {loads}")
    return found


def users_problems(layer, config):
    """root, nobody and the server's user, as distroless has them; the
    image running as the last."""
    def table(name):
        return [line.split(":") for line in layer.read(f"etc/{name}").decode().splitlines()]

    passwd = {f[0]: f"{f[2]}:{f[3]}" for f in table("passwd")}
    group = {f[0]: f[2] for f in table("group")}
    found = [] if passwd == PASSWD else [f"/etc/passwd has {passwd}, not {PASSWD}"]
    if group != {name: ids.split(":")[1] for name, ids in PASSWD.items()}:
        found.append(f"/etc/group has {group}")
    if config["config"].get("User") != "10502:10502":
        found.append(f"the image runs as {config['config'].get('User')}")
    return found


def registry_problems(image, index_annotations):
    """What a registry shows: every manifest's mediaType, and the index's
    annotations, the image's labels."""
    labels = image.config["config"].get("Labels", {})
    found = [] if image.manifest.get("mediaType") == MANIFEST else [f"{image.arch}: the manifest has no mediaType"]
    for key in (f"org.opencontainers.image.{a}" for a in ANNOTATIONS):
        if not index_annotations.get(key) or index_annotations.get(key) != labels.get(key):
            found.append(f"the index's {key} is {index_annotations.get(key)!r}, the label {labels.get(key)!r}")
    return found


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


def sbom_without(files, package):
    """The files with package left out of the SBOM's components."""
    bom = json.loads(files[SBOM])
    bom["components"] = [c for c in bom["components"] if c["name"] != package]
    return {**files, SBOM: json.dumps(bom).encode()}


def also_in_md5sums(files, package, path):
    """The files with a conffile listed in its package's md5sums as well."""
    line = f"{hashlib.md5(files[path]).hexdigest()}  {path}\n".encode()
    return {**files, f"{STATUS_D}{package}.md5sums": files[f"{STATUS_D}{package}.md5sums"] + line}


def all_problems(arch, layer_bytes):
    found, stanzas, listed, layer = problems(arch, layer_bytes)
    return found + sbom_problems(arch, stanzas, listed, layer)


# Each copy, and the fault the reading must name in it.
MUTATIONS = [
    ("libuv's stanza removed", lambda files: without_stanza(files, "libuv1"), "libuv.so.1.0.0 is listed by 0 packages"),
    ("a wrong sum for libc.so.6", lambda files: zero_sum(files, "libc6", "libc.so.6"),
     "libc.so.6: libc6's md5sums says 000000"),
    ("a shell no package lists", lambda files: {**files, "bin/sh": b"#!\n"}, "/bin/sh is listed by 0 packages"),
    ("debian_version in base-files' md5sums too",
     lambda files: also_in_md5sums(files, "base-files", "etc/debian_version"), "/etc/debian_version is listed by 2"),
    ("libc6 missing from the SBOM", lambda files: sbom_without(files, "libc6"), "the SBOM names"),
]


def main():
    archive = sys.argv[1]
    if not os.path.exists(archive):
        print(f"FAIL: no image at {archive} (scripts/image makes it)")
        return 1
    read_root_packages(os.path.join(os.path.dirname(archive), "dpkg-status"))
    index, document, blob = read_archive(archive)
    platforms = document(index["manifests"][0])
    check(index.get("mediaType") == INDEX and platforms.get("mediaType") == INDEX,
          "index.json and the platforms' index name their mediaType", f"{index}")
    images = [Image(entry, document, blob) for entry in platforms["manifests"]]
    check(sorted(image.arch for image in images) == ["amd64", "arm64", "armhf"],
          "the index holds amd64, arm64 and armhf", str([image.arch for image in images]))
    base_files = set()
    for image in images:
        found, stanzas, listed, layer = problems(image.arch, image.layer)
        print(f"{image.arch}: packages {' '.join(sorted(stanzas))}")
        check(not found, f"{image.arch}: a scanner reads every file's package, version, sum, licence and the release",
              "\n  ".join([""] + found))
        named = {"libc6", "libstdc++6", "libgcc-s1", "base-files"} <= set(stanzas)
        check(named and any(p.startswith("libuv1") for p in stanzas),
              f"{image.arch}: glibc, libstdc++, libgcc, libuv and base-files are named", str(sorted(stanzas)))
        base_files.add(stanzas.get("base-files", {}).get("Version"))
        found = sbom_problems(image.arch, stanzas, listed, layer)
        check(not found, f"{image.arch}: the SBOM names the stanzas' packages, their files, and what the server loads",
              "\n  ".join([""] + found))
        beside = os.path.join(os.path.dirname(archive), f"modbus-server-{image.arch}.cdx.json")
        check(os.path.exists(beside) and open(beside, "rb").read() == layer.data.get(SBOM),
              f"{image.arch}: the SBOM beside the archives is the image's", beside)
        found = users_problems(layer, image.config) + registry_problems(image, platforms.get("annotations", {}))
        check(not found, f"{image.arch}: root, nobody and 10502 in passwd; mediaType and annotations",
              "\n  ".join([""] + found))
        own_index, _, _ = read_archive(beside.replace(".cdx.json", ".oci.tar"))
        check(own_index.get("mediaType") == INDEX, f"{image.arch}: the archive's own index.json has its mediaType")
    check(len(base_files) == 1, "every image has one version of base-files", str(base_files))

    layer_bytes = next(image.layer for image in images if image.arch == "amd64")
    for what, edit, expected in MUTATIONS:
        found = all_problems("amd64", mutated(layer_bytes, edit))
        print(f"amd64 with {what}:" + "\n  ".join([""] + found))
        check(any(expected in line for line in found), f"amd64 with {what}: the reading finds it",
              f"expected a line with '{expected}', got {found}")
    return summary("scanner")


if __name__ == "__main__":
    sys.exit(main())
