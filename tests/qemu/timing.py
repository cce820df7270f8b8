# SPDX-License-Identifier: BSD-2-Clause
"""Timing: what vorn adds to the firmware's own start of a second stage, for three
sizes of second stage.
"""

import collections
import os

import boot_volume
from common import (BOOT_TIMEOUT, RETURN_TIMEOUT, X64, expect, signed_test_image)


# The counter at the stage's entry, and on AArch64 the counter's rate.
LARGE_LINE = r"vorn test image: large \d+ at cycle (\d+)(?: of (\d+) per second)?\n"


# One timed boot: seconds from the boot manager's "loading" line to the stage's first
# line by the host's clock and in QEMU's processor time (None where the host does not
# tell), the processor's counter the stage printed at its entry, and the counter's rate
# per second where the stage printed one, else None.
FirstLine = collections.namedtuple("FirstLine", "seconds cpu_seconds cycles frequency")


def time_to_first_line(run, disk, extra_args=()):
    """One boot with Secure Boot on, fresh variables, timed (a FirstLine). `extra_args`
    go to QEMU."""
    vars_file = run.path("vars.fd")
    if os.path.exists(vars_file):
        os.remove(vars_file)
    with run.machine(disk, secure_boot=True, extra_args=extra_args) as m:
        # Options before ours (an empty DVD drive) fail to load; ours is the one started.
        at = 0
        while True:
            loading = m.wait_for(r'BdsDxe: loading (Boot[0-9A-F]{4}) "([^"\n]*)"[^\n]*\n', BOOT_TIMEOUT, at)
            expect(loading, "the firmware loaded no boot option", m)
            t0, cpu0 = m.arrival(loading.end() - 1)
            after = m.wait_for(r"BdsDxe: (starting|failed to load) " + loading.group(1) + r" [^\n]*\n",
                               RETURN_TIMEOUT, loading.end())
            expect(after, f"the firmware neither started nor refused {loading.group(1)}", m)
            if after.group(1) == "starting":
                break
            at = after.end()
        expect("UiApp" not in loading.group(2), "the firmware went to its menu instead of our disk", m)
        line = m.wait_for(LARGE_LINE, RETURN_TIMEOUT, loading.end())
        expect(line, "the large image never printed its line", m)
        t1, cpu1 = m.arrival(line.end() - 1)
    cpu = (cpu1 - cpu0) / 1e9 if cpu0 is not None and cpu1 is not None else None
    return FirstLine(t1 - t0, cpu, int(line.group(1)), int(line.group(2)) if line.group(2) else None)


def spread(values):
    ordered = sorted(values)
    n = len(ordered)
    median = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
    return ordered[0], median, ordered[-1]


# The second stages of the timing: a GRUB-sized one, a middle one and the large one,
# the same test program with 600 KiB, 2.5 MiB and 16 MiB of data.
TIMING_STAGES = ["large-600k", "large-2m5", "large"]


def slope(sizes, times):
    """The least-squares slope of `times` (ms) over `sizes` (MiB): ms per MiB."""
    n = len(sizes)
    mx, my = sum(sizes) / n, sum(times) / n
    return (sum((x - mx) * (y - my) for x, y in zip(sizes, times))
            / sum((x - mx) ** 2 for x in sizes))


def timing_added_cost_of_vorn_over_the_firmware_for_three_stage_sizes(run):
    """Figures, not a verdict: each signed stage of TIMING_STAGES started by OVMF itself
    (as \EFI\BOOT\BOOTX64.EFI) and the same bytes started by vorn as its second stage,
    with Secure Boot on. Each boot is timed from the boot manager's "loading" line to
    the stage's first line; in each of VORN_TIMING_ROUNDS rounds (default 1) every stage
    is booted both ways, one after the other. Prints per stage the firmware's and vorn's
    times and what vorn adds (min / median / max, ms; the added time is taken within a
    round), and the per-MiB slopes of both over the three sizes. QEMU's software CPU has
    no SHA-NI: the slopes mostly show the passes over the image, the host benchmark the
    instruction paths."""
    rounds = int(os.environ.get("VORN_TIMING_ROUNDS", "1"))
    stages = []
    for name in TIMING_STAGES:
        image = signed_test_image(run, name)
        direct = run.path(f"ovmf-{name}.img")
        boot_volume.make_fat_image(direct, {"\\EFI\\BOOT\\BOOTX64.EFI": image})
        chained = run.path(f"vorn-{name}.img")
        boot_volume.make_fat_image(chained, {"\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image(),
                                             "\\EFI\\BOOT\\grubx64.efi": image})
        stages.append((name, os.path.getsize(image) / (1 << 20), direct, chained))
    ovmf = {name: [] for name in TIMING_STAGES}
    vorn = {name: [] for name in TIMING_STAGES}
    for _ in range(rounds):
        for name, _, direct, chained in stages:
            ovmf[name].append(time_to_first_line(run, direct).seconds * 1000)
            vorn[name].append(time_to_first_line(run, chained).seconds * 1000)
    print(f"vornx64.efi: {os.path.getsize(run.signed_image())} bytes signed; {rounds} interleaved "
          "rounds; ms from the firmware's loading line to the stage's first line "
          "(min / median / max):")
    print(f"  {'stage':>10} {'MiB':>6}  {'OVMF starting it':>24}  {'vorn starting it':>24}  "
          f"{'vorn adds':>24}")
    for name, mib, _, _ in stages:
        o, v = spread(ovmf[name]), spread(vorn[name])
        a = spread([y - x for x, y in zip(ovmf[name], vorn[name])])
        cells = ["{:6.0f} / {:6.0f} / {:6.0f}".format(*t) for t in (o, v, a)]
        print(f"  {name:>10} {mib:6.2f}  {cells[0]:>24}  {cells[1]:>24}  {cells[2]:>24}")
    sizes = [mib for _, mib, _, _ in stages]
    for label, times in (("OVMF", ovmf), ("vorn", vorn)):
        slopes = spread([slope(sizes, [times[name][r] for name in TIMING_STAGES])
                          for r in range(rounds)])
        print(f"  slope, {label}: {slopes[0]:6.1f} / {slopes[1]:6.1f} / {slopes[2]:6.1f} ms per MiB")


SCENARIOS = {
    "timing-added-cost-of-vorn-over-the-firmware-for-three-stage-sizes":
        (timing_added_cost_of_vorn_over_the_firmware_for_three_stage_sizes, X64),
}
