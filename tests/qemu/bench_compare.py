#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Compares two vorn images against the firmware: the same signed test stages (600 KiB,
2.5 MiB and 16 MiB) started by the firmware itself, by a base image and by today's
image, Secure Boot on, fresh variables each boot.

Two metrics, each over interleaved rounds:
  - guest instructions: QEMU's -icount shift=0,sleep=off makes the processor's counter
    the guest's virtual time, one instruction per ns, whatever the host's load; the
    stage prints the counter at its entry. Deterministic up to the order in which the
    host completes the guest's disk reads (a few in ten thousand).
  - wall clock: plain TCG, ms from the boot manager's "loading" line to the stage's
    first line. It depends on the host's load; a figure whose spread over the rounds is
    wider than the difference it is to show gets no verdict.

Per metric: each loader's time to each stage, what each vorn adds to each stage over
the firmware, and the slopes (ms per MiB) over the three stages, each as min / median /
max over the rounds, then today against base (and vorn against the firmware's slope).

usage: bench_compare.py --build BUILD --base IMAGE [--arch x64|aa64] [--rounds N]
                        [--icount-rounds N] [--icount-jobs N] [--today IMAGE]
Exit status: 0 figures printed, 1 a boot failed (no figures), 77 tools missing.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_volume  # noqa: E402
import harness  # noqa: E402
import timing  # noqa: E402
from common import SKIP, Failure, Run, run_in_workdir, signed_test_image  # noqa: E402

ICOUNT = ["-icount", "shift=0,sleep=off"]
LOADERS = ["firmware", "base", "today"]


def unsigned_copy(src, dst):
    """`src` without its signatures (a BASE image may come signed), so that both vorn
    images carry one signature of the same key."""
    shutil.copyfile(src, dst)
    listed = subprocess.run(["sbverify", "--list", dst], capture_output=True, text=True)
    while "signature 1" in listed.stdout:
        subprocess.run(["sbattach", "--remove", dst], check=True, capture_output=True)
        listed = subprocess.run(["sbverify", "--list", dst], capture_output=True, text=True)
    return dst


def mib(path):
    return os.path.getsize(path) / (1 << 20)


def median(values):
    return timing.spread(values)[1]


def cell(values, fmt="{:7.1f}"):
    lo, med, hi = timing.spread(values)
    return " / ".join(fmt.format(v) for v in (lo, med, hi))


def undecided(lo, med, hi, rounds):
    """Why paired differences (min, median, max over `rounds`) decide nothing, or None
    when they do: one round, or a spread as wide as the median change. A median of 0
    decides "no change" only when every round agrees."""
    if rounds < 2:
        return "one round shows no spread, no verdict"
    if hi - lo >= abs(med) and not lo == hi == 0:
        return "too noisy to decide"
    return None


def verdict(base, today, unit, lower_is="faster"):
    """Today against base from figures paired by round: the change's median and spread,
    and a word on it only when the spread is narrower than the change."""
    diffs = [t - b for b, t in zip(base, today)]
    lo, med, hi = timing.spread(diffs)
    ref = median(base)
    pct = f" ({100 * med / ref:+.1f} %)" if ref else ""
    text = f"today - base {med:+8.2f} {unit}{pct}, spread {lo:+.2f} .. {hi:+.2f}"
    why = undecided(lo, med, hi, len(diffs))
    if why:
        return text + ": " + why
    if med == 0:
        return text + ": no change"
    word = lower_is if med < 0 else {"faster": "slower", "smaller": "larger"}[lower_is]
    return text + f": today is {word}"


def metric(boots, value):
    """{(loader, stage): [ms per round]} of timed boots by one metric."""
    return {key: [value(b) for b in v] for key, v in boots.items()}


class Bench:
    def __init__(self, build, workdir, arch, base_image, today_image):
        self.build, self.workdir, self.arch = build, workdir, arch
        self.run = Run(build, workdir, arch)
        self.images = {
            "base": harness.sign_image(unsigned_copy(base_image, self.run.path("base.efi")),
                                       self.run.path("base-signed.efi"), workdir),
            "today": harness.sign_image(today_image, self.run.path("today-signed.efi"), workdir),
        }
        self.stages = []  # (name, MiB of the signed stage)
        self.disks = {}   # (loader, stage) -> disk image
        boot = self.run.on_arch("\\EFI\\BOOT\\BOOTX64.EFI")
        second = self.run.on_arch("\\EFI\\BOOT\\grubx64.efi")
        for name in timing.TIMING_STAGES:
            stage = signed_test_image(self.run, name)
            self.stages.append((name, mib(stage)))
            for loader in LOADERS:
                disk = self.run.path(f"{loader}-{name}.img")
                files = {boot: stage} if loader == "firmware" else \
                    {boot: self.images[loader], second: stage}
                boot_volume.make_fat_image(disk, files)
                self.disks[(loader, name)] = disk

    def boot(self, loader, stage, icount, slot):
        """One boot in a working directory of its own (`slot`; slot 0 for boots one after
        the other, which share the prepared disks): a timing.FirstLine."""
        wd = os.path.join(self.workdir, f"slot{slot}")
        os.makedirs(wd, exist_ok=True)
        run = Run(self.build, wd, self.arch)
        disk, extra = self.disks[(loader, stage)], ICOUNT if icount else ()
        if slot:
            # Boots at once each have a disk of their own: QEMU locks the file it boots.
            shutil.copyfile(disk, run.path("disk.img"))
            disk = run.path("disk.img")
        try:
            return timing.time_to_first_line(run, disk, extra)
        except Failure as e:
            log = run.path("qemu.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    e = Failure(f"{e}\n--- qemu.log ---\n{f.read()[-2000:]}")
            # AAVMF now and then stops before its boot manager (nothing of ours has run
            # then); the boot is made again, once, and the note says so.
            if "BdsDxe:" in str(e):
                raise e
            print(f"note: {loader} / {stage}: the firmware reached no boot manager; booting again",
                  flush=True)
            return timing.time_to_first_line(run, disk, extra)
        finally:
            if slot and os.path.exists(run.path("disk.img")):
                os.unlink(run.path("disk.img"))

    def rounds(self, n, icount, jobs=1):
        """{(loader, stage): [timing.FirstLine per round]}. Each round boots every stage
        by every loader; the loaders' order turns from round to round, so that a drift of
        the host's load does not always fall on the same one."""
        plan = []
        for r in range(n):
            order = LOADERS[r % 3:] + LOADERS[:r % 3]
            for name, _ in self.stages:
                for loader in order:
                    plan.append((r, loader, name))
        results = {}
        if jobs <= 1:
            for r, loader, name in plan:
                results[(r, loader, name)] = self.boot(loader, name, icount, 0)
        else:
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                futures = {}
                for i, (r, loader, name) in enumerate(plan):
                    futures[pool.submit(self.boot, loader, name, icount, i + 1)] = (r, loader, name)
                for f in concurrent.futures.as_completed(futures):
                    results[futures[f]] = f.result()
        return {(loader, name): [results[(r, loader, name)] for r in range(n)]
                for loader in LOADERS for name, _ in self.stages}

    def report(self, title, table, n):
        sizes = [m for _, m in self.stages]
        print(title)
        print(f"  {'stage':>10} {'MiB':>6}  " + "  ".join(f"{x:>27}" for x in LOADERS))
        for name, m in self.stages:
            print(f"  {name:>10} {m:6.2f}  " + "  ".join(f"{cell(table[(x, name)]):>27}" for x in LOADERS))
        added = {}
        for loader in ("base", "today"):
            for name, _ in self.stages:
                added[(loader, name)] = [v - f for v, f in zip(table[(loader, name)], table[("firmware", name)])]
        print("  what vorn adds to the firmware's own start of the stage (ms):")
        for name, m in self.stages:
            print(f"  {name:>10} {m:6.2f}  {'':>27}  " +
                  "  ".join(f"{cell(added[(x, name)]):>27}" for x in ("base", "today")))
        slopes = {x: [timing.slope(sizes, [table[(x, name)][r] for name, _ in self.stages])
                      for r in range(n)] for x in LOADERS}
        print(f"  {'ms per MiB':>17}  " + "  ".join(f"{cell(slopes[x], '{:7.2f}'):>27}" for x in LOADERS))
        ratio = {x: [s / f for s, f in zip(slopes[x], slopes["firmware"])] for x in ("base", "today")}
        print(f"  {'over firmware':>17}  {'':>27}  " +
              "  ".join(f"{cell(ratio[x], '{:7.3f}'):>27}" for x in ("base", "today")))
        small = self.stages[0][0]
        print(f"  added to {small}:  " + verdict(added[("base", small)], added[("today", small)], "ms"))
        print("  ms per MiB:          " + verdict(slopes["base"], slopes["today"], "ms"))
        for x in ("base", "today"):
            d = [s - f for s, f in zip(slopes[x], slopes["firmware"])]
            lo, med, hi = timing.spread(d)
            word = (undecided(lo, med, hi, len(d)) or
                    ("below the firmware's" if med < 0 else
                     "above the firmware's" if med > 0 else "the firmware's"))
            print(f"  {x} per MiB against the firmware: {med:+.2f} ms, spread {lo:+.2f} .. {hi:+.2f}: {word}")
        print()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--base", required=True, help="the base vorn image (unsigned or signed)")
    ap.add_argument("--today", help="today's image (default: the build's)")
    ap.add_argument("--arch", default="x64", choices=["x64", "aa64"])
    ap.add_argument("--rounds", type=int, default=5, help="wall-clock rounds (0: none)")
    ap.add_argument("--icount-rounds", type=int, default=3)
    ap.add_argument("--icount-jobs", type=int, default=1,
                    help="icount boots at once (their figures do not depend on the host's load)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args(argv)
    build = os.path.abspath(args.build)
    harness.use_build(build)
    today = args.today or os.path.join(build, f"vorn{args.arch}.efi")
    missing = harness.have_tools(args.arch) + [p for p in (args.base, today) if not os.path.exists(p)]
    if shutil.which("sbattach") is None:
        missing.append("sbattach")
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP
    def measure(workdir):
        bench = Bench(build, workdir, args.arch, os.path.abspath(args.base), today)
        machine = "OVMF" if args.arch == "x64" else "AAVMF"
        print(f"vorn{args.arch}.efi on {machine}, Secure Boot on, fresh variables each boot")
        for x in ("base", "today"):
            print(f"  {x}: {os.path.getsize(bench.images[x])} bytes signed "
                  f"({args.base if x == 'base' else today})")
        print()
        boots = bench.rounds(args.icount_rounds, True, args.icount_jobs)
        frequency = boots[("firmware", timing.TIMING_STAGES[0])][0].frequency
        # x86-64's time-stamp counter under -icount counts ns; AArch64's virtual counter
        # ticks at the rate the stage printed.
        scale = 1000 / frequency if frequency else 1e-6
        rate = f"; the stage's counter at {frequency} per second" if frequency else ""
        bench.report(f"Guest instructions (QEMU -icount shift=0,sleep=off: virtual ms at one "
                     f"instruction per ns, deterministic and independent of the host's load{rate}), "
                     f"power-on to the stage's entry, {args.icount_rounds} rounds, "
                     "min / median / max:",
                     metric(boots, lambda b: b.cycles * scale), args.icount_rounds)
        if args.rounds == 0:
            return 0
        load = os.getloadavg()[0]
        boots = bench.rounds(args.rounds, False)
        where = (f"host load {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end, "
                 f"{len(os.sched_getaffinity(0))} cores; {args.rounds} interleaved rounds")
        bench.report(f"Wall clock (QEMU TCG; {where}), ms from the firmware's loading line to "
                     "the stage's first line, min / median / max:",
                     metric(boots, lambda b: b.seconds * 1000), args.rounds)
        if all(b.cpu_seconds is not None for v in boots.values() for b in v):
            bench.report("QEMU's processor time (the same boots: the time QEMU's threads ran, "
                         "which waiting for a core does not add to), ms from the firmware's "
                         "loading line to the stage's first line, min / median / max:",
                         metric(boots, lambda b: b.cpu_seconds * 1000), args.rounds)
        return 0
    return run_in_workdir(measure, "a benchmark boot failed, no figures", "vorn-bench-", args.keep)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
