#!/usr/bin/env python3
"""scripts/image-check, which fails scripts/image when an image's machine code
is not its platform's, passes the index scripts/image writes, and refuses
copies of it mislabelled the two ways it can be: an index naming another
platform than the image's own config, and an image whose index and config
agree on a platform its binaries are not built for.

Usage: platform_check_test.py IMAGE_CHECK INDEX_ARCHIVE
"""
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from checks import check, summary  # noqa: E402


class Layout:
    """An OCI archive's files in memory, blobs written back by content."""

    def __init__(self, archive):
        with tarfile.open(archive) as tar:
            self.files = {m.name: tar.extractfile(m).read() for m in tar if m.isfile()}

    def json(self, digest):
        return json.loads(self.files["blobs/" + digest.replace(":", "/")])

    def put(self, value):
        data = json.dumps(value, separators=(",", ":")).encode()
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        self.files["blobs/" + digest.replace(":", "/")] = data
        return digest, len(data)

    def write(self, path):
        with tarfile.open(path, "w") as tar:
            for name, data in self.files.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))


def relabelled(archive, path, arch, config_too):
    """The index with its amd64 image labelled arch (and its config too)."""
    layout = Layout(archive)
    index = json.loads(layout.files["index.json"])
    platforms = layout.json(index["manifests"][0]["digest"])
    entry = next(e for e in platforms["manifests"] if e["platform"]["architecture"] == "amd64")
    entry["platform"]["architecture"] = arch
    if config_too:
        manifest = layout.json(entry["digest"])
        config = layout.json(manifest["config"]["digest"])
        config["architecture"] = arch
        manifest["config"]["digest"], manifest["config"]["size"] = layout.put(config)
        entry["digest"], entry["size"] = layout.put(manifest)
    index["manifests"][0]["digest"], index["manifests"][0]["size"] = layout.put(platforms)
    layout.files["index.json"] = json.dumps(index).encode()
    layout.write(path)


def run_check(image_check, archive):
    done = subprocess.run([image_check, archive], capture_output=True, text=True, timeout=120)
    return done.returncode, (done.stdout + done.stderr).strip()


def main():
    image_check, archive = sys.argv[1:3]
    status, said = run_check(image_check, archive)
    check(status == 0, "the index as built passes", said)
    with tempfile.TemporaryDirectory(prefix="modbus-platform-check-") as tmp:
        for what, config_too, expected in [
            ("the index names arm64 for the amd64 image", False, "its config linux/amd64"),
            ("index and config name arm64 for the amd64 image", True, "is ELF64 Advanced Micro Devices X86-64"),
        ]:
            copy = os.path.join(tmp, "copy.oci.tar")
            relabelled(archive, copy, "arm64", config_too)
            status, said = run_check(image_check, copy)
            print(f"{what}: {said.splitlines()[-1] if said else ''}")
            check(status != 0 and expected in said, f"refused: {what}", f"status {status}: {said}")
    return summary("platform check")


if __name__ == "__main__":
    sys.exit(main())
