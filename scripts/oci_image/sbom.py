"""A CycloneDX JSON SBOM of one platform's image, made from the records the
image's stanzas come from: the server as the primary component, each Debian
package with the purl a scanner gives it, its licence where its copyright
file is machine-readable, its files' sums, and which package loads which."""
import hashlib
import json
import uuid
from urllib.parse import quote

from packages import fields, value
from rootfs import bare

SPEC_VERSION = "1.5"


def purl(name, version, arch, distro):
    """As Trivy writes a Debian package's purl: the name's + escaped
    (libstdc%2B%2B6), the version's kept, an epoch in a qualifier of its
    own, and the qualifiers sorted."""
    epoch, _, upstream = version.rpartition(":")
    qualifiers = {"arch": arch, "distro": distro, **({"epoch": epoch} if epoch else {})}
    return (f"pkg:deb/debian/{quote(name, safe='')}@{quote(upstream, safe='+')}?"
            + "&".join(f"{k}={v}" for k, v in sorted(qualifiers.items())))


def copyright_licenses(text):
    """The licences a machine-readable (DEP-5) copyright file names for its
    files, in their order; none for a file in free form."""
    if not (text.startswith("Format:") and "copyright-format" in text.split("\n", 1)[0]):
        return []
    paragraphs = [fields(p) for p in text.split("\n\n") if p.strip()]
    names = [value(p, "License") for p in paragraphs[1:] if value(p, "Files") is not None]
    return list(dict.fromkeys(n for n in names if n))


def file_component(rootfs, path):
    with open(rootfs.inside(path), "rb") as f:
        data = f.read()
    return {"type": "file", "name": path, "hashes": [
        {"alg": "MD5", "content": hashlib.md5(data).hexdigest()},
        {"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()}]}


def package_component(rootfs, package, stanza, distro):
    name, version = bare(package), value(stanza, "Version")
    ref = purl(name, version, value(stanza, "Architecture"), distro)
    component = {"bom-ref": ref, "type": "library", "supplier": {"name": value(stanza, "Maintainer")},
                 "name": name, "version": version}
    copyright_file = rootfs.resolve(f"/usr/share/doc/{name}/copyright")
    with open(rootfs.inside(copyright_file)) as f:
        licenses = copyright_licenses(f.read())
    if licenses:
        component["licenses"] = [{"license": {"name": n}} for n in licenses]
    component["purl"] = ref
    source = value(stanza, "Source")
    if source:
        component["properties"] = [{"name": "debian:source", "value": source}]
    component["components"] = [file_component(rootfs, path) for path in rootfs.carried(package)]
    return component


def sbom(rootfs, stanzas, server, created):
    """server: {name, version, revision, description, files}; stanzas: the
    records write_status wrote, by package."""
    with open(rootfs.inside("/etc/debian_version")) as f:
        release = f.read().strip()
    distro = f"debian-{release}"
    components = {p: package_component(rootfs, p, stanzas[p], distro) for p in sorted(stanzas)}
    server_ref = f"pkg:generic/{server['name']}@{server['version']}"
    binary = file_component(rootfs, server["files"][0])
    primary = {"bom-ref": server_ref, "type": "application", "name": server["name"], "version": server["version"],
               "description": server["description"], "hashes": binary["hashes"][1:],
               "licenses": [{"license": {"id": "MIT"}}], "purl": server_ref,
               "pedigree": {"commits": [{"uid": server["revision"]}]},
               "properties": [{"name": "org.opencontainers.image.revision", "value": server["revision"]}],
               "components": [file_component(rootfs, path) for path in server["files"]]}

    # The release as Trivy names it, holding every package, so that a scanner
    # reading this SBOM alone matches the packages against Debian's advisories.
    operating_system = {"bom-ref": distro, "type": "operating-system", "name": "debian", "version": release}
    packages = [c["bom-ref"] for c in components.values()]

    def edges(package, ref):
        return {"ref": ref, "dependsOn": sorted(components[p]["bom-ref"] for p in rootfs.needs.get(package, ()))}

    bom = {"bomFormat": "CycloneDX", "specVersion": SPEC_VERSION, "serialNumber": "", "version": 1,
           "metadata": {"timestamp": created,
                        "tools": {"components": [{"type": "application", "name": "scripts/image",
                                                  "version": server["version"]}]},
                        "component": primary},
           "components": [operating_system] + list(components.values()),
           "dependencies": [edges(None, server_ref), {"ref": distro, "dependsOn": sorted(packages)}]
                           + [edges(p, c["bom-ref"]) for p, c in components.items()]}
    # The serial number is the content's own, so that one build's SBOM has
    # one serial number however often it is made.
    digest = hashlib.sha256(json.dumps(bom, sort_keys=True).encode()).hexdigest()
    bom["serialNumber"] = uuid.uuid5(uuid.NAMESPACE_URL, f"sha256:{digest}").urn
    return json.dumps(bom, indent=2) + "\n"
