"""Writes the RECORD of an installed pelxamesh-<version>.dist-info: every
file of the package and of the dist-info with its hash and size, paths
relative to the site folder, so that pip can list and uninstall the package
that cmake --install put there.

Usage: write_record.py SITE_DIR PACKAGE_DIR_NAME DIST_INFO_DIR_NAME
"""
import base64
import hashlib
import os
import sys


def entry(site, path):
    with open(path, "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{os.path.relpath(path, site)},sha256={digest},{len(data)}"


def main(site, package, dist_info):
    record = os.path.join(site, dist_info, "RECORD")
    lines = []
    for top in (package, dist_info):
        for folder, dirs, files in os.walk(os.path.join(site, top)):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(files):
                path = os.path.join(folder, name)
                if path != record:
                    lines.append(entry(site, path))
    lines.append(f"{os.path.relpath(record, site)},,")
    with open(record, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(*sys.argv[1:])
