#!/usr/bin/env python3
"""A copy of an apt repository changed as someone who can change the files
served, but cannot sign, would change it: every Packages names each version
one Debian revision higher (0.1.0-2~deb13u1 becomes 0.1.0-3~deb13u1), its
compressed copies are made again, and each suite's Release carries their
new sizes and sums. The signatures stay as they were:

    tamper.py REPOSITORY COPY inrelease     InRelease: the new Release under
                                            the old signature
    tamper.py REPOSITORY COPY release-gpg   no InRelease; the new Release
                                            beside the old Release.gpg
"""
import glob
import gzip
import hashlib
import lzma
import os
import re
import shutil
import sys

# Release's sections of sums, and the hash each names.
SUMS = {"MD5Sum": hashlib.md5, "SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA512": hashlib.sha512}


def raise_revisions(text):
    return re.sub(r"^(Version: [^-\n]+-)(\d+)(~)", lambda m: f"{m[1]}{int(m[2]) + 1}{m[3]}", text, flags=re.M)


def resum(release, suite_dir):
    """Release with the size and each sum of every file it lists as the file now is."""
    out, section = [], None
    for line in release.splitlines():
        header = re.match(r"^(\S+):", line)
        if header:
            section = header[1]
        entry = re.match(r"^ (\S+)\s+(\d+)\s+(\S+)$", line)
        if entry and section in SUMS:
            with open(os.path.join(suite_dir, entry[3]), "rb") as f:
                data = f.read()
            line = f" {SUMS[section](data).hexdigest()} {len(data):>16} {entry[3]}"
        out.append(line)
    return "\n".join(out) + "\n"


def clearsigned(old_inrelease, release):
    """The old clear-signed text with another body: its header and signature kept."""
    header, rest = old_inrelease.split("\n\n", 1)
    signature = rest[rest.index("-----BEGIN PGP SIGNATURE-----"):]
    body = "".join(("- " + line if line.startswith("-") else line) + "\n" for line in release.splitlines())
    return f"{header}\n\n{body}{signature}"


def main(repository, copy, mode):
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(repository, copy, symlinks=True)
    for suite_dir in sorted(glob.glob(os.path.join(copy, "dists", "*"))):
        for packages in glob.glob(os.path.join(suite_dir, "main", "binary-*", "Packages")):
            with open(packages) as f:
                text = raise_revisions(f.read())
            with open(packages, "w") as f:
                f.write(text)
            with gzip.GzipFile(packages + ".gz", "wb", mtime=0) as f:
                f.write(text.encode())
            with lzma.open(packages + ".xz", "wb") as f:
                f.write(text.encode())
        with open(os.path.join(suite_dir, "Release")) as f:
            release = resum(f.read(), suite_dir)
        with open(os.path.join(suite_dir, "Release"), "w") as f:
            f.write(release)
        inrelease = os.path.join(suite_dir, "InRelease")
        if mode == "inrelease":
            with open(inrelease) as f:
                text = clearsigned(f.read(), release)
            with open(inrelease, "w") as f:
                f.write(text)
        else:
            os.remove(inrelease)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in ("inrelease", "release-gpg"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
