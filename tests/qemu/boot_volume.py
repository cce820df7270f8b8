#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Builds boot volumes for test machines: a FAT file system holding a list of files,
either as a whole-disk (superfloppy) image or as the EFI system partition of a
GPT-partitioned disk. Uses dosfstools, mtools and sfdisk; no loop devices, no root.

usage: boot_volume.py [--gpt] [--size-mib N] OUT SOURCE=\\EFI\\BOOT\\BOOTX64.EFI ...
"""

import argparse
import json
import os
import subprocess
import sys

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
SECTOR = 512
PARTITION_START = 2048  # sectors: the customary 1 MiB alignment


def _run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _place_files(image, offset, files):
    """Copies {destination path: source file} into the FAT file system at byte offset."""
    target = f"{image}@@{offset}" if offset else image
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    made = set()
    for dest, src in files.items():
        parts = [p for p in dest.replace("\\", "/").split("/") if p]
        for depth in range(1, len(parts)):
            d = "::/" + "/".join(parts[:depth])
            if d not in made:
                subprocess.run(["mmd", "-D", "s", "-i", target, d], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                made.add(d)
        subprocess.run(["mcopy", "-o", "-i", target, src, "::/" + "/".join(parts)],
                       env=env, check=True, stderr=subprocess.PIPE)


def read_file(image, path, out, offset=0):
    """Copies the file `path` (\\-separated) out of the FAT file system at byte offset of
    `image` into `out`; False if it is not there."""
    target = f"{image}@@{offset}" if offset else image
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    r = subprocess.run(["mcopy", "-n", "-i", target, "::/" + path.replace("\\", "/").lstrip("/"),
                        out], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def make_fat_image(path, files, size_mib=32):
    """A disk that is one FAT file system from its first sector."""
    with open(path, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    _run("mkfs.vfat", "-n", "VORNBOOT", path)
    _place_files(path, 0, files)


def make_gpt_disk(path, files, size_mib=48):
    """A GPT disk whose single partition is an EFI system partition holding `files`.
    Returns the partition's number, first sector, size in sectors and unique GUID."""
    with open(path, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    layout = f"label: gpt\nstart={PARTITION_START}, type={ESP_TYPE}, name=\"vorn ESP\"\n"
    subprocess.run(["sfdisk", "--quiet", path], input=layout.encode(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    table = json.loads(subprocess.run(["sfdisk", "--json", path], check=True,
                                      capture_output=True).stdout)
    part = table["partitiontable"]["partitions"][0]
    start, size = part["start"], part["size"]
    # mkfs.vfat counts the file system size in 1 KiB blocks.
    _run("mkfs.vfat", "-n", "VORNESP", "--offset", str(start), path, str(size * SECTOR // 1024))
    _place_files(path, start * SECTOR, files)
    return {"number": 1, "start": start, "size": size, "uuid": part["uuid"]}


def _parse_files(specs):
    files = {}
    for item in specs:
        src, sep, dest = item.partition("=")
        if not sep or not dest:
            raise SystemExit(f"boot_volume.py: expected SOURCE=DEST, not {item!r}")
        files[dest] = src
    return files


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gpt", action="store_true", help="GPT disk with an EFI system partition")
    ap.add_argument("--size-mib", type=int, default=0)
    ap.add_argument("out")
    ap.add_argument("files", nargs="+", metavar="SOURCE=DEST")
    args = ap.parse_args(argv)
    files = _parse_files(args.files)
    if args.gpt:
        info = make_gpt_disk(args.out, files, args.size_mib or 48)
        print(json.dumps(info))
    else:
        make_fat_image(args.out, files, args.size_mib or 32)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
