#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Where a start spends its time: boots an image built with VORN_BOOT_MARKS=ON on OVMF
(Secure Boot on, fresh variables) as the first stage of a signed test stage, and prints
for each step between two of its marks the time it took (min / median / max, ms), with
the firmware's loading of the image before them and the stage's first line after.

usage: boot_marks.py --build BUILD_DIR --image MARKED_IMAGE [--rounds N] [--stage NAME]

BUILD_DIR is an ordinary build (its test images, tools and firmware); MARKED_IMAGE is
vornx64.efi of a build configured with -DVORN_BOOT_MARKS=ON. The marks carry the
processor's counter, which under QEMU's software CPU runs at the host's rate; each boot's
counter is put into milliseconds by the host's own clock over that boot's marks."""

import argparse
import os
import re
import sys
import tempfile
import shutil
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_volume  # noqa: E402
import harness  # noqa: E402
import common  # noqa: E402
import timing  # noqa: E402

MARK = re.compile(r"vorn-mark (\d+) ([^\n]*)")
LOADING = re.compile(r'BdsDxe: loading (Boot[0-9A-F]{4}) "([^"\n]*)"')
STARTING = re.compile(r"BdsDxe: starting (Boot[0-9A-F]{4}) ")


def one_boot(run, disk, template=None, extra_args=()):
    """Boots once, from a copy of the variable file `template` or from the firmware's
    own; returns the console lines with the host's time of arrival."""
    lines = []
    partial = [""]

    def echo(text):
        now = time.monotonic()
        partial[0] += text
        *done, partial[0] = partial[0].split("\n")
        lines.extend((now, line) for line in done)

    vars_file = run.path("vars.fd")
    if os.path.exists(vars_file):
        os.remove(vars_file)
    if template:
        shutil.copyfile(template, vars_file)
    with run.machine(disk, secure_boot=True, echo=echo, extra_args=extra_args) as m:
        line = m.wait_for(timing.LARGE_LINE, 120)
        common.expect(line, "the stage never printed its line", m)
        m.mute()
    return lines


def steps(lines, counter_rate=None):
    """(step name, ms) for one boot, in order. Between marks the counter is put into ms
    at `counter_rate` ticks per ms, or else at the rate the host's clock saw over the
    boot's marks; the firmware's steps before and after the marks are by the host's
    clock."""
    loading = starting = None
    marks = []
    first_line = None
    for t, text in lines:
        if LOADING.search(text) and "UiApp" not in text:
            loading = t
        elif STARTING.search(text) and loading is not None and starting is None:
            starting = t
        elif (m := MARK.search(text)):
            marks.append((t, int(m.group(1)), m.group(2)))
        elif re.search(timing.LARGE_LINE.rstrip("\\n"), text):
            first_line = t
    if not (loading and starting and marks and first_line):
        raise common.Failure("a boot without the firmware's lines, the marks or the stage's line")
    # Counter ticks per ms, from the host's arrival times of the first and last mark.
    span_host = (marks[-1][0] - marks[0][0]) * 1000
    rate = counter_rate or ((marks[-1][1] - marks[0][1]) / span_host if span_host > 0 else None)
    out = [("firmware loads and checks the image", (starting - loading) * 1000),
           ("firmware start to mark '" + marks[0][2] + "'", (marks[0][0] - starting) * 1000)]
    seen = {}
    for (_, c0, n0), (_, c1, n1) in zip(marks, marks[1:]):
        name = f"{n0} -> {n1}"
        seen[name] = seen.get(name, 0) + 1
        if seen[name] > 1:
            name += f" (#{seen[name]})"
        out.append((name, (c1 - c0) / rate if rate else 0.0))
    out.append(("mark '" + marks[-1][2] + "' to the stage's first line", (first_line - marks[-1][0]) * 1000))
    out.append(("in all: vorn's first mark to its last", (marks[-1][1] - marks[0][1]) / rate if rate else 0.0))
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--stage", default="large-600k")
    ap.add_argument("--first-boot", action="store_true",
                    help="time first boots (the firmware's variables, as delivered) rather "
                    "than later ones (the variables one boot left)")
    ap.add_argument("--icount", action="store_true",
                    help="run QEMU with -icount shift=0,sleep=off: the counter is then the "
                    "guest's virtual time, one instruction per ns, whatever the host's load, "
                    "and the steps between marks are given in it")
    args = ap.parse_args(argv)
    extra = ["-icount", "shift=0,sleep=off"] if args.icount else []
    rate = 1e6 if args.icount else None
    harness.use_build(args.build)
    workdir = tempfile.mkdtemp(prefix="vorn-marks-")
    try:
        run = common.Run(os.path.abspath(args.build), workdir)
        run.image = os.path.abspath(args.image)
        stage = common.signed_test_image(run, args.stage)
        disk = run.path("chain.img")
        boot_volume.make_fat_image(disk, {"\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image(),
                                          "\\EFI\\BOOT\\grubx64.efi": stage})
        template = None
        if not args.first_boot:
            one_boot(run, disk, extra_args=extra)
            template = run.path("vars-after-one-boot.fd")
            shutil.copyfile(run.path("vars.fd"), template)
        table = {}
        order = []
        for _ in range(args.rounds):
            for name, ms in steps(one_boot(run, disk, template, extra), rate):
                if name not in table:
                    order.append(name)
                table.setdefault(name, []).append(ms)
        kind = "first boots" if args.first_boot else "boots after a first one"
        if args.icount:
            kind += ("; between marks in guest instructions (-icount shift=0,sleep=off: "
                     "virtual ms, deterministic), the firmware's steps by the host's clock")
        print(f"{args.image}, stage {args.stage}, {args.rounds} {kind}; ms (min / median / max):")
        for name in order:
            lo, med, hi = timing.spread(table[name])
            print(f"  {lo:7.1f} / {med:7.1f} / {hi:7.1f}  {name}")
        return 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
