"""OCI image layouts, written as archives that depend on nothing but their
contents: every tar sorted, owned by root and dated SOURCE_DATE_EPOCH, every
blob compressed with no time or name in it, every JSON document compact in a
fixed order. Two builds of the same files give the same archives, byte for
byte."""
import gzip
import hashlib
import io
import json
import os
import tarfile

INDEX = "application/vnd.oci.image.index.v1+json"
MANIFEST = "application/vnd.oci.image.manifest.v1+json"
CONFIG = "application/vnd.oci.image.config.v1+json"
LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"


def stable(info, mtime):
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = mtime
    return info


def layer_tar(root, mtime):
    """The folder's contents as a tar, names relative to the folder, each
    folder before its contents and every folder's entries sorted."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def walk(relative):
            for name in sorted(os.listdir(os.path.join(root, relative))):
                path = os.path.join(relative, name)
                full = os.path.join(root, path)
                info = stable(tar.gettarinfo(full, arcname=path), mtime)
                if info.isfile():
                    with open(full, "rb") as f:
                        tar.addfile(info, f)
                else:
                    tar.addfile(info)
                if info.isdir():
                    walk(path)

        walk("")
    return out.getvalue()


def compact(document):
    return json.dumps(document, separators=(",", ":")).encode()


class Layout:
    """An OCI layout's blobs, held in memory until written as an archive."""

    def __init__(self):
        self.blobs = {}

    def put(self, data, media_type):
        """Stores a blob (a document is stored compact); returns its descriptor."""
        if not isinstance(data, bytes):
            data = compact(data)
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        self.blobs[digest] = data
        return {"mediaType": media_type, "digest": digest, "size": len(data)}

    def blob(self, descriptor):
        return self.blobs[descriptor["digest"]]

    def write(self, archive, index, mtime, extra=None):
        """The layout as a tar archive: oci-layout, index.json, any extra
        files ({name: bytes}) and the blobs, written whole or not at all."""
        files = {"oci-layout": compact({"imageLayoutVersion": "1.0.0"}), "index.json": compact(index), **(extra or {})}
        files.update({"blobs/sha256/" + d.split(":", 1)[1]: data for d, data in self.blobs.items()})
        with tarfile.open(archive + ".new", mode="w", format=tarfile.GNU_FORMAT) as tar:
            for folder in ("blobs", "blobs/sha256"):
                info = stable(tarfile.TarInfo(folder), mtime)
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            for name in sorted(files):
                info = stable(tarfile.TarInfo(name), mtime)
                info.size, info.mode = len(files[name]), 0o644
                tar.addfile(info, io.BytesIO(files[name]))
        os.replace(archive + ".new", archive)


def add_image(layout, layer, config, annotations):
    """One image's layer (an uncompressed tar), its config (whose rootfs this
    fills in) and manifest in the layout; returns the manifest's descriptor."""
    config["rootfs"] = {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]}
    layer_descriptor = layout.put(gzip.compress(layer, compresslevel=9, mtime=0), LAYER)
    manifest = {"schemaVersion": 2, "mediaType": MANIFEST, "config": layout.put(config, CONFIG),
                "layers": [layer_descriptor], "annotations": annotations}
    return layout.put(manifest, MANIFEST)


def docker_manifest(layout, manifest_descriptor, tag):
    """manifest.json, by which `docker load` before Docker 25 reads an
    archive, naming the same blobs."""
    manifest = json.loads(layout.blob(manifest_descriptor))

    def path(descriptor):
        return "blobs/" + descriptor["digest"].replace(":", "/")

    return compact([{"Config": path(manifest["config"]), "RepoTags": [tag],
                     "Layers": [path(layer) for layer in manifest["layers"]]}])
