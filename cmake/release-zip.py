"""Packs the release folder's files into Mirevo.zip, each at the archive's top level.

Usage: release-zip.py ARCHIVE FILE...
"""
import os
import sys
import zipfile

archive, files = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(archive + ".part", "w", zipfile.ZIP_DEFLATED) as z:
    for path in files:
        z.write(path, arcname=os.path.basename(path))
os.replace(archive + ".part", archive)
