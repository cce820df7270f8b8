#!/usr/bin/env python3
"""Boots the built vornx64.efi on OVMF in QEMU and checks what a user of the machine
would see on its console and in its variable store afterwards.

usage: scenarios.py --build BUILD_DIR SCENARIO [--keep]
       scenarios.py --list
Exit status: 0 passed, 1 failed, 77 skipped (tools or the image are missing).
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_volume  # noqa: E402
import harness  # noqa: E402
from harness import VORN_GUID  # noqa: E402

SKIP = 77
BOOT_TIMEOUT = 60   # power-on to our image, with margin for a loaded build machine
RETURN_TIMEOUT = 60  # our image started to the firmware taking over again

VERBOSE_LINES = [
    r"vendor_authorized:0x[0-9A-Fa-f]+ vendor_authorized_size:0\n",
    r"vendor_deauthorized:0x[0-9A-Fa-f]+ vendor_deauthorized_size:0\n",
    r"SkuSiPolicyVersion variable initialization done\n",
    r"UEFI VORN\n\$Version: [^\n]* \$\n\$BuildMachine: [^\n]* \$\n\$Commit: [0-9a-f]{40} \$\n",
]
FATAL = "Something has gone seriously wrong"


class Failure(Exception):
    pass


class Run:
    """One scenario's working directory, image and tools."""

    def __init__(self, build, workdir):
        self.build, self.workdir = build, workdir
        self.image = os.path.join(build, "vornx64.efi")
        self.tool = os.path.join(build, "vorn-varstore")

    def path(self, name):
        return os.path.join(self.workdir, name)

    def signed_image(self):
        return harness.sign_image(self.image, self.path("vornx64-signed.efi"), self.workdir)

    def removable_disk(self, image):
        disk = self.path("esp.img")
        boot_volume.make_fat_image(disk, {"\\EFI\\BOOT\\BOOTX64.EFI": image})
        return disk

    def machine(self, disk, secure_boot, **kw):
        m = harness.Machine(self.workdir, disk, secure_boot, **kw)
        return m

    def varstore(self, machine):
        return harness.Varstore(self.tool, machine.vars)


def expect(cond, what, machine=None):
    if not cond:
        detail = ""
        if machine is not None:
            detail = "\n--- console ---\n" + machine.text[-6000:] + "\n--- end of console ---"
        raise Failure(what + detail)


def started_and_returned(m):
    """Waits for the boot manager to start the image on our disk and for the image to
    hand control back; returns (start match, outcome match)."""
    start = harness.boot_start(m, BOOT_TIMEOUT)
    expect(start, "the firmware never started a boot option", m)
    expect("UiApp" not in start.group(2), "the firmware went to its menu instead of our disk", m)
    outcome = harness.boot_outcome(m, start, RETURN_TIMEOUT)
    if not outcome:
        if FATAL in m.text[start.end():]:
            raise Failure("start-up stopped the machine\n--- console ---\n" + m.text[-6000:])
        expect(False, "vorn did not return to the firmware", m)
    return start, outcome


def check_returned(m, start, outcome):
    """Start-up ran to its end and its status reached the firmware: the boot manager
    either goes on with its next option (success) or reports the status of the failed
    start of this one. Returns the text vorn printed and the status."""
    text = m.text[start.end():outcome.start()]
    expect(FATAL not in text, "start-up stopped the machine", m)
    line = outcome.group(0)
    if line.startswith("BdsDxe: loading"):
        return text, "Success"
    prefix = f"BdsDxe: failed to start {start.group(1)} "
    expect(line.startswith(prefix), f"the firmware could not start the image: {line.strip()}", m)
    return text, line.rsplit(": ", 1)[1].strip()


# ---- Scenarios ----------------------------------------------------------------------------

def _quiet_start_up_returns(run, image, secure_boot):
    """Start-up with debug output off: it prints no debug line, gets past the point where
    it deletes a leftover "VornRetainProtocol" (shortly before the second stage would
    start), and its status reaches the firmware."""
    disk = run.removable_disk(image)
    with run.machine(disk, secure_boot=secure_boot) as m:
        vs = run.varstore(m)
        vs.set("VornRetainProtocol", "01", guid="vorn", attrs=3)
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
        expect(not re.search(r"\.cpp:\d+:\w+\(\) ", text), "debug lines without VORN_VERBOSE", m)
    expect(vs.get("VornRetainProtocol", guid="vorn") is None,
           "start-up did not get as far as deleting VornRetainProtocol")
    print(f"vorn returned {status} to the firmware")


def signed_image_starts_under_secure_boot_and_returns(run):
    _quiet_start_up_returns(run, run.signed_image(), secure_boot=True)


def image_starts_without_secure_boot_and_returns(run):
    _quiet_start_up_returns(run, run.image, secure_boot=False)


def unsigned_image_is_refused_under_secure_boot(run):
    disk = run.removable_disk(run.image)
    with run.machine(disk, secure_boot=True) as m:
        vs = run.varstore(m)
        vs.set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
        refused = m.wait_for(r'BdsDxe: failed to load (Boot[0-9A-F]{4}) "[^"\n]*" from '
                             r'[^\n]*Pci\(0x2,0x0\)[^\n]*: Access Denied\n', BOOT_TIMEOUT)
        expect(refused, "the firmware did not refuse the unsigned image", m)
        expect("UEFI VORN" not in m.text and "vendor_authorized" not in m.text,
               "the unsigned image ran", m)


def verbose_start_up_shows_its_debug_lines(run, secure_boot=True):
    image = run.signed_image() if secure_boot else run.image
    disk = run.removable_disk(image)
    with run.machine(disk, secure_boot=secure_boot) as m:
        run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
        start, outcome = started_and_returned(m)
        text, _ = check_returned(m, start, outcome)
        lines = list(VERBOSE_LINES)
        if secure_boot:
            lines.insert(3, r"SBAT self-check succeeded\n")
        at = 0
        for line in lines:
            found = re.compile(line).search(text, at)
            expect(found, f"missing (in this order) debug line /{line.strip()}/", m)
            at = found.end()
        # Every debug line carries its location prefix "file:line:function() ".
        expect(re.search(r"[\w/.-]+\.cpp:\d+:efi_main\(\) vendor_authorized:", text),
               "debug lines lack their location prefix", m)


def verbose_start_up_without_secure_boot(run):
    verbose_start_up_shows_its_debug_lines(run, secure_boot=False)
    # Without Secure Boot, no self-check runs and none is reported.


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def debug_pause_waits_for_the_debugger(run):
    """With VORN_DEBUG set, start-up prints how to attach a debugger and spins. The
    bounded spin (about 4.3 billion pause instructions) takes far longer than a test may
    under TCG, so gdb plays the debugger: it loads the symbols with the printed command,
    stops in the spin-wait hint and clears the counter, as a developer would."""
    debug_file = os.path.join(run.build, "vornx64.efi.debug")
    if not os.path.exists(debug_file) or shutil.which("gdb") is None:
        raise SkipScenario("needs gdb and vornx64.efi.debug")
    disk = run.removable_disk(run.image)
    port = _free_port()
    with run.machine(disk, secure_boot=False,
                     extra_args=["-gdb", f"tcp:127.0.0.1:{port}"]) as m:
        vs = run.varstore(m)
        vs.set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
        vs.set("VORN_DEBUG", "00", guid="vorn", attrs=3)  # its contents do not matter
        start = harness.boot_start(m, BOOT_TIMEOUT)
        expect(start, "the firmware never started a boot option", m)
        sym = m.wait_for(r"add-symbol-file (\S+) 0x([0-9A-Fa-f]{8}) -s \.data 0x([0-9A-Fa-f]{8})\n",
                         RETURN_TIMEOUT, start.end())
        expect(sym, "no add-symbol-file line", m)
        expect(sym.group(1).endswith("/vornx64.efi.debug"), "odd symbol-file path", m)
        pause = m.wait_for(r"Pausing for debugger attachment\.\n"
                           r"To disable this, remove the EFI variable VORN_DEBUG-"
                           + VORN_GUID + r" \.\n", 10, sym.start(), re.IGNORECASE)
        expect(pause, "the pause notice is missing or worded differently", m)
        # Still paused a few seconds later: start-up has not gone on by itself.
        expect(m.wait_for(r"SkuSiPolicyVersion", 5, pause.end()) is None,
               "start-up did not pause", m)

        gdb = subprocess.run(
            ["gdb", "-batch", "-nx",
             "-ex", f"target remote 127.0.0.1:{port}",
             "-ex", f"add-symbol-file {debug_file} 0x{sym.group(2)} -s .data 0x{sym.group(3)}",
             "-ex", "hbreak wait_for_debug",
             "-ex", "continue",
             "-ex", "set var *(unsigned long long *)$rdi = 0",
             "-ex", "delete",
             "-ex", "detach"],
            capture_output=True, text=True, timeout=60)
        expect(re.search(r"Breakpoint 1, (0x[0-9a-f]+ in )?wait_for_debug", gdb.stdout),
               "gdb did not stop in the spin:\n" + gdb.stdout + gdb.stderr, m)
        after = m.wait_for(r"SkuSiPolicyVersion variable initialization done\n", 30, pause.end())
        expect(after, "start-up did not go on after the debugger cleared the counter", m)
        outcome = harness.boot_outcome(m, start, RETURN_TIMEOUT)
        expect(outcome, "vorn did not return to the firmware", m)
        check_returned(m, start, outcome)


def leftover_retain_protocol_variable_is_removed(run):
    disk = run.removable_disk(run.signed_image())
    with run.machine(disk, secure_boot=True) as m:
        vs = run.varstore(m)
        vs.set("VornRetainProtocol", "01", guid="vorn", attrs=3)
        expect(vs.get("VornRetainProtocol", guid="vorn") == "01", "preset did not take")
        start, outcome = started_and_returned(m)
        check_returned(m, start, outcome)
    # QEMU has exited: read back what the firmware wrote.
    expect(vs.get("VornRetainProtocol", guid="vorn") is None,
           "VornRetainProtocol is still in the variable store after the boot")
    expect(vs.get("PK") is not None, "the firmware's own variables are unreadable afterwards")


def boot_entry_starts_vorn_from_its_own_directory(run):
    disk = run.path("disk.img")
    part = boot_volume.make_gpt_disk(disk, {"\\EFI\\vorn\\vornx64.efi": run.signed_image()})
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    vs.run("boot-entry", "--number", "0100", "--description", "vorn test entry",
           "--disk", disk, "--partition", str(part["number"]), "--path", "\\EFI\\vorn\\vornx64.efi")
    expect(vs.get("BootOrder").startswith("0001"), "BootOrder does not start with Boot0100")
    with m:
        start = harness.boot_start(m, BOOT_TIMEOUT)
        expect(start, "the firmware never started a boot option", m)
        expect(start.group(1) == "Boot0100" and start.group(2) == "vorn test entry",
               f"the firmware started {start.group(1)} \"{start.group(2)}\" first", m)
        uuid = part["uuid"].upper()
        expect(uuid in start.group(3).upper() and "\\EFI\\vorn\\vornx64.efi" in start.group(3),
               "the started device path is not the entry's", m)
        outcome = harness.boot_outcome(m, start, RETURN_TIMEOUT)
        expect(outcome, "vorn did not return to the firmware", m)
        text, _ = check_returned(m, start, outcome)
        expect("UEFI VORN" in text, "vorn's start-up lines are missing", m)
    # OVMF rewrote the store during the boot; our entry must have survived it.
    expect(vs.get("Boot0100") is not None, "Boot0100 is gone after the boot")
    expect(vs.get("BootOrder").startswith("0001"), "Boot0100 is no longer first in BootOrder")


class SkipScenario(Exception):
    pass


SCENARIOS = {
    "signed-image-starts-under-secure-boot-and-returns":
        signed_image_starts_under_secure_boot_and_returns,
    "image-starts-without-secure-boot-and-returns": image_starts_without_secure_boot_and_returns,
    "unsigned-image-is-refused-under-secure-boot": unsigned_image_is_refused_under_secure_boot,
    "verbose-start-up-shows-its-debug-lines": verbose_start_up_shows_its_debug_lines,
    "verbose-start-up-without-secure-boot": verbose_start_up_without_secure_boot,
    "debug-pause-waits-for-the-debugger": debug_pause_waits_for_the_debugger,
    "leftover-retain-protocol-variable-is-removed": leftover_retain_protocol_variable_is_removed,
    "boot-entry-starts-vorn-from-its-own-directory": boot_entry_starts_vorn_from_its_own_directory,
}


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

    missing = harness.have_tools()
    for f in ("vornx64.efi", "vorn-varstore"):
        if not os.path.exists(os.path.join(args.build, f)):
            missing.append(os.path.join(args.build, f))
    if missing:
        print("SKIP: missing " + ", ".join(missing))
        return SKIP

    workdir = tempfile.mkdtemp(prefix="vorn-qemu-")
    try:
        SCENARIOS[args.scenario](Run(os.path.abspath(args.build), workdir))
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
