#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Checks scripts/packages.txt, the Debian packages each front-door target installs,
against dpkg and against what the scripts run:
  - each program a row names is one its package ships (dpkg -L), for installed packages;
  - every program the QEMU harness needs (required_programs) comes from a package that
    both make check and make demo install;
  - every program a test script or the demo's scripts run, found on PATH and owned by a
    package that is not Essential (dpkg -S, dpkg-query), is in a package of a target that
    runs that script.

usage: package-lists.py SOURCE_DIR"""

import glob
import os
import re
import shutil
import subprocess
import sys

src = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(src, "tests", "qemu"))
import harness  # noqa: E402

# Words of the scripts' prose and messages (and subcommands: git init) that are also
# program names on a Debian machine, but no script runs them.
NOT_RUN = {"file", "free", "less", "time", "view", "watch", "write", "zip", "opt", "hexdump", "halt", "init",
           "kill", "node"}
# Programs a demo script names that the demo never reaches: the harness starts a
# software TPM only for the scenarios that ask for one.
DEMO_UNUSED = {"swtpm"}

# Which targets' packages a script may rely on (build is in every target).
DEMO_SCRIPTS = ["tests/qemu/demo.sh", "tests/qemu/harness.py", "tests/qemu/boot_volume.py"]
PACKAGE_SCRIPTS = glob.glob("tests/package/*.sh", root_dir=src)
TEST_SCRIPTS = [f for f in (glob.glob("tools/*.sh", root_dir=src) +
                            glob.glob("tests/**/*.sh", root_dir=src, recursive=True) +
                            glob.glob("tests/**/*.py", root_dir=src, recursive=True))
                if f not in PACKAGE_SCRIPTS]

failures = []


def fail(text):
    failures.append(text)


rows = []
with open(os.path.join(src, "scripts", "packages.txt")) as f:
    for line in f:
        words = line.split()
        if words and not words[0].startswith("#"):
            rows.append((words[0], set(words[1].split(",")), words[2:]))
packages = {p: targets for p, targets, _ in rows}


def listed(target):
    """The packages scripts/setup.sh lists for make TARGET."""
    wanted = {"build", target} | ({"test"} if target == "fuzz" else set())
    return {p for p, targets in packages.items() if targets & wanted}


installed_by = {}


def installs(target):
    """What make TARGET installs: its listed packages and what they pull in."""
    if target not in installed_by:
        closure = set()
        for p in listed(target):
            closure |= dependencies(p)
        installed_by[target] = closure
    return installed_by[target]


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def program_owner(program):
    """The package that ships `program` on this machine (dpkg -S), or None. Looks in the
    system's directories too: PATH may put a wrapper in front (a Python version manager's
    stand-in for python3, say)."""
    path = shutil.which(program)
    for p in [path, path and os.path.realpath(path)] + [f"{d}/{program}" for d in ("/usr/bin", "/usr/sbin", "/bin", "/sbin")]:
        if p and os.path.exists(p):
            r = run("dpkg", "-S", p)
            for line in r.stdout.splitlines() if r.returncode == 0 else []:
                if not line.startswith("diversion "):
                    return line.split(":")[0].split(",")[0].strip()
    return None


def dependencies(package, depth=4):
    """`package` and what it depends on (Depends, Pre-Depends, every alternative), to
    `depth` levels: installing it installs these."""
    seen, todo = {package}, [package]
    for _ in range(depth):
        following = []
        for p in todo:
            fields = run("dpkg-query", "-W", "-f", "${Depends}, ${Pre-Depends}", p).stdout
            for name in re.findall(r"(?:^|[,|]\s*)([a-z0-9][a-z0-9+.-]+)", fields):
                if name not in seen:
                    seen.add(name)
                    following.append(name)
        todo = following
    return seen


# Each listed program is shipped by its package or by one it pulls in.
for package, _, programs in rows:
    if run("dpkg-query", "-W", "-f", "${Status}", package).stdout != "install ok installed":
        continue
    pulled_in = None
    for program in programs:
        shipper = program_owner(program)
        if shipper == package:
            continue
        pulled_in = pulled_in or dependencies(package)
        if shipper not in pulled_in:
            fail(f"scripts/packages.txt: {package} brings no program {program} "
                 f"(it is {shipper or 'not installed here'}'s)")

# The harness's programs, for both machines, in both the test and the demo lists.
program_package = harness.debian_packages()
for arch in harness.ARCHES:
    for program in harness.required_programs(arch):
        package = program_package.get(program)
        if package is None:
            fail(f"the QEMU harness runs {program}, which scripts/packages.txt does not list")
            continue
        for target in ("test", "demo"):
            if package not in listed(target):
                fail(f"make {target} runs {program} ({package}), which it does not install")

# The programs the scripts name, with their owning packages.
word = re.compile(r"(?<![\w./$-])[a-z][a-z0-9_.+-]*[a-z0-9](?![\w/])")
named = {}
for rel in sorted(set(TEST_SCRIPTS) | set(DEMO_SCRIPTS) | set(PACKAGE_SCRIPTS)):
    with open(os.path.join(src, rel), errors="replace") as f:
        for line in f:
            code = re.sub(r"(^|\s)#.*", "", line)
            for w in word.findall(code):
                if w not in NOT_RUN:
                    named.setdefault(w, set()).add(rel)
owner = {w: program_owner(w) for w in sorted(named) if shutil.which(w)}
owner = {w: p for w, p in owner.items() if p}
essential = {}
for w, package in sorted(owner.items()):
    if package not in essential:
        q = run("dpkg-query", "-W", "-f", "${Essential} ${Priority}", package).stdout.split()
        essential[package] = bool(q) and (q[0] == "yes" or "required" in q[1:])
    if essential[package]:
        continue
    for rel in sorted(named[w]):
        target = "demo" if rel in DEMO_SCRIPTS else "package" if rel in PACKAGE_SCRIPTS else "test"
        if target == "demo" and w in DEMO_UNUSED and package in installs("test"):
            continue
        if package not in installs(target):
            fail(f"{rel} runs {w} (Debian package {package}), which make {target} does not install "
                 "(scripts/packages.txt)")

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print(f"PASS: {len(rows)} packages; the harness's programs and the {len(owner)} programs the scripts "
      "name are installed by the targets that run them")
