#!/usr/bin/env python3
"""Reads a zip archive with Python's zipfile and prints what it found as JSON.

Usage: zipcheck.py ARCHIVE [--password PWD] [--list-only] [--only NAME]...

Every file entry that is read is read to its end, which makes zipfile check
its CRC-32; a bad entry ends the program with an exception and exit code 1.
"""
import argparse
import hashlib
import json
import sys
import zipfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("archive")
    parser.add_argument("--password")
    parser.add_argument("--list-only", action="store_true")
    parser.add_argument("--only", action="append", default=[])
    args = parser.parse_args()

    with zipfile.ZipFile(args.archive) as zf:
        if args.password is not None:
            zf.setpassword(args.password.encode("utf-8"))
        out = {"comment": zf.comment.decode("utf-8", "replace"), "entries": []}
        for info in zf.infolist():
            entry = {
                "name": info.filename,
                "method": info.compress_type,
                "size": info.file_size,
                "csize": info.compress_size,
                "crc": info.CRC,
                "flags": info.flag_bits,
                "version": info.extract_version,
                "offset": info.header_offset,
                "dir": info.is_dir(),
            }
            wanted = not args.only or info.filename in args.only
            if not args.list_only and wanted and not info.is_dir():
                digest = hashlib.sha256()
                with zf.open(info) as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        digest.update(block)
                entry["sha256"] = digest.hexdigest()
            out["entries"].append(entry)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
