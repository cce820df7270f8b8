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


# ---- Start-up: the firmware relocates the image -----------------------------------------
def _section_rva(run, image, name):
    """The virtual address of section `name` of the PE file `image`, as objdump reads it
    (ImageBase subtracted)."""
    objdump = harness.ARCHES[run.arch]["objdump"]
    p = subprocess.run([objdump, "-p", image], check=True, capture_output=True, text=True).stdout
    h = subprocess.run([objdump, "-h", image], check=True, capture_output=True, text=True).stdout
    base = re.search(r"^ImageBase\s+([0-9a-f]+)$", p, re.M)
    vma = re.search(r"^\s*\d+\s+" + re.escape(name) + r"\s+[0-9a-f]+\s+([0-9a-f]+)\s", h, re.M)
    expect(base and vma, f"objdump finds no ImageBase or no section {name} in {image}")
    return int(vma.group(1), 16) - int(base.group(1), 16)


def image_loaded_at_two_addresses_verifies_alike(run):
    """The firmware applies vorn's PE base relocations wherever it loads the image: the
    machine booted with two memory sizes, the firmware loads the signed image at two
    addresses (read from vorn's debug line that names its built-in vendor data, 16 bytes
    into .vendor_cert), and at both vorn verifies, loads and starts the signed second
    stage, which has vorn_lock verify a signed payload, refuse an unsigned one and hash
    the signed one as osslsigncode does; the second stage prints the same at both."""
    signed_payload = signed_test_image(run, "payload")
    disk = chain_disk(run, {
        "\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
        "\\payload-signed.efi": signed_payload,
        "\\payload-unsigned.efi": test_image(run, "payload-digest"),
    }, stage2_script="\\payload-signed.efi \\payload-unsigned.efi hash=\\payload-signed.efi\n")
    digest = authenticode_sha256(run, signed_payload)
    vendor_rva = _section_rva(run, run.image, ".vendor_cert")
    memory = harness.ARCHES[run.arch]["memory"]
    bases, lines = [], []
    for size in (memory, 2 * memory):
        m = run.machine(disk, secure_boot=True, memory=size)
        run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
        with m:
            start, outcome = started_and_returned(m)
            text, status = check_returned(m, start, outcome)
        at = re.search(r"vendor_authorized:0x([0-9A-Fa-f]+) ", text)
        expect(at, f"{size} MiB: no debug line naming the vendor data's address", m)
        base = int(at.group(1), 16) - 16 - vendor_rva
        expect(base > 0 and base % 4096 == 0,
               f"{size} MiB: the vendor data at 0x{at.group(1)} is not 0x{vendor_rva + 16:x} "
               "into a page-aligned image", m)
        expect(STAGE2 + ": verify \\payload-signed.efi: Success\n" in text,
               f"{size} MiB: the signed payload was not verified", m)
        expect(STAGE2 + ": verify \\payload-unsigned.efi: " + SECURITY_VIOLATION + "\n" in text,
               f"{size} MiB: the unsigned payload was not refused with Security Violation", m)
        expect(f"sha256={digest}\n" in text.lower(),
               f"{size} MiB: vorn_lock's hash is not osslsigncode's {digest}", m)
        expect(status == "Success", f"{size} MiB: the firmware got {status}, not Success", m)
        bases.append(base)
        lines.append(stage2_lines(m, start.end()))
        print(f"{size} MiB: the firmware loaded {os.path.basename(run.image)} at 0x{base:x}")
    expect(bases[0] != bases[1], f"the firmware loaded the image at 0x{bases[0]:x} both times")
    expect(lines[0] == lines[1], "the second stage printed other lines at the second address:\n"
           + "".join(l for l in lines[1] if l not in lines[0]))


SCENARIOS["image-loaded-at-two-addresses-verifies-alike"] = image_loaded_at_two_addresses_verifies_alike
SCENARIOS[ARCH_PREFIX + "image-loaded-at-two-addresses-verifies-alike"] = image_loaded_at_two_addresses_verifies_alike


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
