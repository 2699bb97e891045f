"""Builds the OCI images of the server from Debian 13's packages; the
program behind scripts/image, which says what the images hold and why.

  python3 scripts/oci_image OUTDIR VERSION REVISION ROOT DEBS ARCH...

with SOURCE_DATE_EPOCH set; ROOT the Debian 13 root the server was built in,
with the libraries of every ARCH (Debian's names) installed and base-files'
.debs of each fetched, and DEBS the folder of the server's packages built
there. Writes OUTDIR/modbus-server-ARCH.oci.tar and
OUTDIR/modbus-server-ARCH.cdx.json for each, and OUTDIR/modbus-server.oci.tar,
the index of them all; prints a line for each."""
import os
import shutil
import sys
import time

import oci
import packages
from rootfs import Rootfs
from sbom import sbom

NAME = "modbus-server"
UID = 10502
DESCRIPTION = "Modbus/TCP server simulating units 1 and 3"
# The OCI platform of each Debian architecture; the index lists them in this order.
PLATFORMS = {"amd64": {"architecture": "amd64", "os": "linux"},
             "arm64": {"architecture": "arm64", "os": "linux"},
             "armhf": {"architecture": "arm", "os": "linux", "variant": "v7"}}
SERVER = f"/usr/bin/{NAME}"
# Where the build root keeps the .debs fetched with it (scripts/roots.sh).
FETCHED = "var/cache/fetched-debs"
DOC = f"/usr/share/doc/{NAME}"
# The release's files of base-files; /etc/debian_version is how scanners
# (Trivy among them) recognise Debian at all.
RELEASE_FILES = ("/etc/os-release", "/usr/lib/os-release", "/etc/debian_version")
# As distroless has them, less nonroot: root for `docker run --user root`,
# nobody for whoever maps users onto it.
PASSWD = (f"root:x:0:0:root:/root:/sbin/nologin\nnobody:x:65534:65534:nobody:/nonexistent:/sbin/nologin\n"
          f"{NAME}:x:{UID}:{UID}:{NAME}:/nonexistent:/nonexistent\n")
GROUP = f"root:x:0:\nnobody:x:65534:\n{NAME}:x:{UID}:\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def build_rootfs(arch, server_deb, work, installed, base_files, image):
    """One platform's root filesystem in work/rootfs; returns it and its SBOM."""
    triplet = packages.run("dpkg-architecture", "-a", arch, "-qDEB_HOST_MULTIARCH").strip()
    rootfs = Rootfs(os.path.join(work, "rootfs"), arch, triplet)
    # The server and its copyright as its package installs them: built,
    # hardened and stripped in the root the libraries come from.
    package = packages.Deb(server_deb, os.path.join(work, "server"))
    os.makedirs(rootfs.inside("/usr/bin"))
    shutil.copy2(os.path.join(package.root, SERVER.lstrip("/")), rootfs.inside(SERVER))
    rootfs.add_elf_closure(SERVER, installed)
    for path in RELEASE_FILES:
        rootfs.add(path, base_files)
    rootfs.add_copyrights()
    stanzas = rootfs.write_status()

    os.makedirs(rootfs.inside(DOC))
    shutil.copyfile(os.path.join(package.root, DOC.lstrip("/"), "copyright"), rootfs.inside(f"{DOC}/copyright"))
    write(rootfs.inside("/etc/passwd"), PASSWD)
    write(rootfs.inside("/etc/group"), GROUP)
    server = {**image, "files": [SERVER, f"{DOC}/copyright"]}
    bom = sbom(rootfs, stanzas, server, image["created"])
    write(rootfs.inside(f"{DOC}/sbom.cdx.json"), bom)
    return rootfs, bom


def image_config(platform, labels, created):
    return {"created": created, **platform,
            "config": {"User": f"{UID}:{UID}", "ExposedPorts": {"502/tcp": {}}, "Entrypoint": [SERVER],
                       "Labels": labels, "StopSignal": "SIGTERM"},
            "history": [{"created": created, "created_by": "scripts/image"}]}


def main():
    outdir, version, revision, root, debs, *archs = sys.argv[1:]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    image = {"name": NAME, "version": version, "revision": revision, "description": DESCRIPTION,
             "created": created}
    annotations = {f"org.opencontainers.image.{key}": value for key, value in (
        ("title", NAME), ("description", DESCRIPTION), ("version", version), ("revision", revision),
        ("licenses", "MIT"), ("created", created))}
    ref_name = f"docker.io/library/{NAME}:{version}"
    work = os.path.join(outdir, "work")
    shutil.rmtree(work, ignore_errors=True)

    installed = packages.Installed(root)
    # base-files of each image's own architecture, fetched with the root: the
    # archive's version when the root was made, the same in every image.
    base_files = {arch: packages.Deb(packages.only_deb(os.path.join(root, FETCHED, f"base-files_*_{arch}.deb")),
                                     os.path.join(work, arch, "base-files")) for arch in archs}
    base_versions = {packages.value(deb.control, "Version") for deb in base_files.values()}
    if len(base_versions) != 1:
        raise packages.Failure(f"base-files differs between the architectures: {', '.join(sorted(base_versions))}")
    index, entries, lines = oci.Layout(), [], []
    for arch in archs:
        rootfs, bom = build_rootfs(arch, packages.only_deb(os.path.join(debs, f"{NAME}_*_{arch}.deb")),
                                   os.path.join(work, arch), installed, base_files[arch], image)
        write(os.path.join(outdir, f"{NAME}-{arch}.cdx.json"), bom)
        layer = oci.layer_tar(rootfs.path, epoch)
        alone = oci.Layout()
        config = image_config(PLATFORMS[arch], annotations, created)
        manifest = oci.add_image(alone, layer, config, annotations)
        entry = {**manifest, "platform": PLATFORMS[arch]}
        own_index = {"schemaVersion": 2, "mediaType": oci.INDEX, "manifests": [{**entry, "annotations": {
            "io.containerd.image.name": ref_name, "org.opencontainers.image.ref.name": version}}]}
        archive = os.path.join(outdir, f"{NAME}-{arch}.oci.tar")
        alone.write(archive, own_index, epoch,
                    {"manifest.json": oci.docker_manifest(alone, manifest, f"{NAME}:{version}")})
        index.blobs.update(alone.blobs)
        entries.append(entry)
        lines.append(f"image {NAME}:{version} for {arch}: {os.path.getsize(archive)} bytes, {archive}, "
                     f"unpacked {len(layer)} bytes")

    platforms = index.put({"schemaVersion": 2, "mediaType": oci.INDEX, "manifests": entries,
                           "annotations": annotations}, oci.INDEX)
    archive = os.path.join(outdir, f"{NAME}.oci.tar")
    index.write(archive, {"schemaVersion": 2, "mediaType": oci.INDEX, "manifests": [{**platforms, "annotations": {
        "org.opencontainers.image.ref.name": version, "io.containerd.image.name": ref_name}}]}, epoch)
    shutil.rmtree(work)
    print("\n".join(lines))
    print(f"image index {NAME}:{version}, {platforms['digest']}, {os.path.getsize(archive)} bytes, "
          f"base-files {base_versions.pop()}")


if __name__ == "__main__":
    try:
        main()
    except packages.Failure as failure:
        sys.exit(f"image: {failure}")
