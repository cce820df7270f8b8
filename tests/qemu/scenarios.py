#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Boots the built vornx64.efi on OVMF in QEMU (and, for the scenarios named aa64-...,
vornaa64.efi on AAVMF) and checks what a user of the machine would see on its console
and in its variable store afterwards.

The scenarios live in one file per subject beside this one; each subject's table names
its scenarios and the architectures each runs on, and the run on AArch64 is named
aa64-NAME. What the subjects share is in common.py (a scenario's Run, the console checks,
test images and signing) and harness.py (the machine and its firmware).

usage: scenarios.py --build BUILD_DIR SCENARIO [--keep]
       scenarios.py --list
Exit status: 0 passed, 1 failed, 77 skipped (tools or the image are missing).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import add_ons  # noqa: E402
import harness  # noqa: E402
import hooks  # noqa: E402
import key_state  # noqa: E402
import measured_boot  # noqa: E402
import network  # noqa: E402
import power_cuts  # noqa: E402
import second_stage  # noqa: E402
import sku_si_policy  # noqa: E402
import start_up  # noqa: E402
import timing  # noqa: E402
import tools  # noqa: E402
import variable_store  # noqa: E402
import vendor_build  # noqa: E402
import verification  # noqa: E402
from common import Failure, Run, SkipScenario  # noqa: E402

SKIP = 77
SUBJECTS = [start_up, second_stage, verification, measured_boot, key_state, network,
            vendor_build, hooks, add_ons, sku_si_policy, timing, tools, variable_store,
            power_cuts]
ARCH_PREFIX = {"x64": "", "aa64": "aa64-"}


def registry(subjects):
    """Every run of every scenario: its name (the architecture's prefix, then the
    scenario's name) -> (scenario, architecture)."""
    runs = {}
    for subject in subjects:
        for name, (scenario, arches) in subject.SCENARIOS.items():
            for arch in arches:
                run_name = ARCH_PREFIX[arch] + name
                if run_name in runs:
                    raise SystemExit(f"{subject.__name__}.py: scenario {run_name} is defined twice")
                runs[run_name] = (scenario, arch)
    return runs


SCENARIOS = registry(SUBJECTS)


# ---- Network boot: every fetch ends within its bound, answers without a body at once -----


ADDON_SIZE_MAX = 1024 * 1024
SLOW_CLAIM = 25165824  # 24 MiB: at 40 KiB/s, ten minutes


def http_add_on_and_second_stage_too_long_for_the_bound_are_refused_fast(run):
    """Secure Boot on, HTTP boot from a server that announces 24 MiB for both the
    add-on and the second stage and sends them at 40 KiB/s, just above the minimum rate:
    ten minutes each, twice the firmware's watchdog. The add-on is refused on its
    Content-Length at once (an add-on holds a few KiB; over 1 MiB is refused before it
    is read); the second stage once its first 10 s show that the rest cannot arrive
    within the fetch's 120 s. vorn returns Time out to the firmware well before the
    watchdog, which can then try its next boot option."""
    with open(signed_test_image(run, "stage2"), "rb") as f:
        stage2 = f.read()
    files = _http_files(run, None)
    padded = stage2 + bytes(SLOW_CLAIM - len(stage2))
    files["/boot/revocations.efi"] = (padded, http_server.SLOW)
    files["/boot/grubx64.efi"] = (padded, http_server.SLOW)
    with _http_server(files) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, [
        rf"HTTP body of {SLOW_CLAIM} bytes is more than the {ADDON_SIZE_MAX} allowed\n",
        rf"HTTP body cannot end in time: \d+ of {SLOW_CLAIM} bytes in \d+ s, the rest needs \d+ s more "
        r"at that rate, past the 120 s limit\n",
        r"HTTP response: Time out\n",
        r"Failed to fetch image: Time out\n",
        r"Unable to fetch HTTP image \\\\grubx64\.efi: Time out\n",
        r"start_image\(\) returned Time out\n"])
    expect(STAGE2 not in text, "the second stage ran", m)
    expect(status == "Time out", f"the firmware got {status}", m)
    expect(took < 90 * harness.time_scale(), f"vorn took {took:.1f} s to give up", m)
    print(f"vorn gave up after {took:.1f} s")


def pxe_file_of_4_gib_and_4_kib_is_cut_off_past_its_announced_size(run):
    """The TFTP server holds a second stage of 4 GiB + 4096 bytes (a sparse file). QEMU's
    server answers the size option in 32 bits, 4096, so the size check passes; the
    firmware's read would then receive all 4 GiB before it reports the buffer too
    small. vorn's callback ends the read at the first block past the 4096 bytes, and
    vorn returns Bad Buffer Size at once."""
    m = _pxe_machine(run, {})
    huge = os.path.join(run.path("tftp"), "efi/boot/grubx64.efi")
    with open(huge, "wb") as f:
        f.truncate((4 << 30) + 4096)
    with m:
        start = _pxe_started(m)
        outcome, took = _timed_return(m, start)
        text, status = check_returned(m, start, outcome)
    expect(re.search(r"Fetching Netboot Image efi/boot/grubx64\.efi\n"
                     r"TFTP read passed the announced 4096 bytes\n"
                     r"Unable to fetch TFTP image: Bad Buffer Size\n"
                     r"start_image\(\) returned Bad Buffer Size\n", text),
           "vorn did not cut the read off past the announced size", m)
    expect(status == "Bad Buffer Size", f"the firmware got {status}", m)
    print(f"vorn refused the 4 GiB + 4 KiB file after {took:.1f} s")


def http_empty_404_and_interim_answer_take_no_wait(run):
    """The server answers the add-on with an empty 404 ("Content-Length: 0") on a
    connection it keeps open, and the second stage with "100 Continue" before its 200:
    vorn takes the 404 at once (the firmware, offered room for a body, would wait for
    bytes that never come), passes over the interim answer and starts the second
    stage."""
    files = _http_files(run, signed_test_image(run, "stage2"), http_server.CONTINUE)
    files["/boot/revocations.efi"] = (b"", http_server.EMPTY_404)
    with _http_server(files) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    expect("HTTP Status Code: 404\n" in text, "the add-on's 404 was not seen", m)
    expect("Time out" not in text, "a wait ran out", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not run", m)
    expect(status == "Success", f"the firmware got {status}", m)
    expect(took < 20 * harness.time_scale(), f"the boot took {took:.1f} s: a 20 s wait was in it", m)
    print(f"vorn returned after {took:.1f} s")


def http_redirect_is_reported_with_its_status_at_once(run):
    """The server answers the second stage with a redirect ("302 Found", empty body,
    the connection kept open): vorn reports the status at once, does not follow it,
    and returns the fetch's failure."""
    files = _http_files(run, signed_test_image(run, "stage2"), http_server.REDIRECT)
    with _http_server(files) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, [r"HTTP Status Code: 302\n", r"Failed to fetch image: TFTP Error\n",
                               r"start_image\(\) returned TFTP Error\n"])
    expect("Time out" not in text, "the redirect ran into the wait limit", m)
    expect(STAGE2 not in text, "a second stage ran", m)
    expect(status == "TFTP Error", f"the firmware got {status}", m)
    expect(took < 20 * harness.time_scale(), f"vorn took {took:.1f} s", m)
    print(f"vorn returned after {took:.1f} s")


SCENARIOS.update({
    "http-add-on-and-second-stage-too-long-for-the-bound-are-refused-fast":
        http_add_on_and_second_stage_too_long_for_the_bound_are_refused_fast,
    "pxe-file-of-4-gib-and-4-kib-is-cut-off-past-its-announced-size":
        pxe_file_of_4_gib_and_4_kib_is_cut_off_past_its_announced_size,
    "http-empty-404-and-interim-answer-take-no-wait": http_empty_404_and_interim_answer_take_no_wait,
    "http-redirect-is-reported-with-its-status-at-once": http_redirect_is_reported_with_its_status_at_once,
})


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the working directory")
    ap.add_argument("scenario", nargs="?")
    args = ap.parse_args(argv)
    if args.list:
        print("\n".join(SCENARIOS))
        return 0
    if not args.build or args.scenario not in SCENARIOS:
        ap.error("give --build and one of: " + ", ".join(SCENARIOS))

    scenario, arch = SCENARIOS[args.scenario]
    harness.use_build(args.build)
    missing = harness.have_tools(arch)
    for f in (f"vorn{arch}.efi", "vorn-varstore"):
        if not os.path.exists(os.path.join(args.build, f)):
            missing.append(os.path.join(args.build, f))
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP

    workdir = tempfile.mkdtemp(prefix="vorn-qemu-")
    try:
        scenario(Run(os.path.abspath(args.build), workdir, arch))
        print(f"PASS: {args.scenario}")
        return 0
    except SkipScenario as e:
        print(f"SKIP: {e}")
        return SKIP
    except (Failure, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", None)
        print(f"FAIL: {args.scenario}: {e}" + (f"\n{detail}" if detail else ""))
        return 1
    finally:
        if args.keep:
            print(f"working directory: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
