#!/usr/bin/env python3
"""Zips a folder so that the same files give the same bytes: members in sorted
order, every time stamp SOURCE_DATE_EPOCH, fixed modes, no extra fields.

    release-zip.py OUT.zip BASE FOLDER    (zips BASE/FOLDER as FOLDER/...)
"""
import os
import sys
import time
import zipfile


def main():
    out, base, folder = sys.argv[1:4]
    # Zip times are local-time fields from 1980 on, two-second steps.
    stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
    names = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(base, folder)):
        dirnames.sort()
        names += [os.path.relpath(os.path.join(dirpath, f), base) for f in filenames]
    with zipfile.ZipFile(out + ".tmp", "w") as archive:
        for name in sorted(names):
            info = zipfile.ZipInfo(name.replace(os.sep, "/"), date_time=stamp)
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(base, name), "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
