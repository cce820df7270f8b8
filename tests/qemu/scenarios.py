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
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import add_ons  # noqa: E402
import harness  # noqa: E402
import hooks  # noqa: E402
import key_state  # noqa: E402
import keywarden  # noqa: E402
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
from common import SKIP, Run, run_in_workdir  # noqa: E402

SUBJECTS = [start_up, second_stage, verification, measured_boot, key_state, keywarden, network,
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

    def scenario_in(workdir):
        scenario(Run(os.path.abspath(args.build), workdir, arch))
        print(f"PASS: {args.scenario}")
        return 0
    return run_in_workdir(scenario_in, args.scenario, "vorn-qemu-", args.keep)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
