# SPDX-License-Identifier: BSD-2-Clause
"""Start-up of the image itself, before any second stage: the firmware's verdict on
vorn under Secure Boot and without it, its relocation of vorn wherever it loads it,
debug output and the debugger pause, the boot entry that starts vorn from its own
directory, the trust checks vorn runs as it starts (the Secure Boot self-check, a
revoking SbatLevel), one-shot policy variables that the running system made
undeletable, and a start from a load that left the image's zero-initialised data
non-zero.
"""

import os
import re
import shutil
import socket
import subprocess

import boot_volume
import harness
from common import (BOOT_TIMEOUT, RETURN_TIMEOUT, SECURE_BOOT_POLICY_ATTRS, SECURITY_VIOLATION,
                    STAGE2, SkipScenario, X64, X64_AND_AA64, authenticode_sha256, boot_started,
                    chain_disk, check_returned, expect, signed_test_image, signed_variable_write,
                    stage2_lines, started_and_returned, test_image, vorn_returned, wait_stage2_end,
                    with_zero_initialised_data_filled)
from harness import VORN_GUID


VERBOSE_LINES = [
    r"vendor_authorized:0x[0-9A-Fa-f]+ vendor_authorized_size:0\n",
    r"vendor_deauthorized:0x[0-9A-Fa-f]+ vendor_deauthorized_size:0\n",
    r"SkuSiPolicyVersion variable initialization done\n",
    r"UEFI VORN\n\$Version: [^\n]* \$\n\$BuildMachine: [^\n]* \$\n\$Commit: [0-9a-f]{40} \$\n",
]


def _quiet_start_up_returns(run, image, secure_boot):
    """Start-up with debug output off: it prints no debug line, gets past the point where
    it deletes a leftover "VornRetainProtocol" (shortly before the second stage would
    start), and its status reaches the firmware."""
    disk = run.removable_disk(image)
    m = run.machine(disk, secure_boot=secure_boot)
    vs = run.varstore(m)
    vs.set("VornRetainProtocol", "01", guid="vorn", attrs=3)
    with m:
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
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        refused = m.wait_for(r'BdsDxe: failed to load (Boot[0-9A-F]{4}) "[^"\n]*" from '
                             r'[^\n]*' + re.escape(m.arch["disk_path"]) + r'[^\n]*: Access Denied\n',
                             BOOT_TIMEOUT)
        expect(refused, "the firmware did not refuse the unsigned image", m)
        expect("UEFI VORN" not in m.text and "vendor_authorized" not in m.text,
               "the unsigned image ran", m)


def verbose_start_up_shows_its_debug_lines(run, secure_boot=True):
    image = run.signed_image() if secure_boot else run.image
    disk = run.removable_disk(image)
    m = run.machine(disk, secure_boot=secure_boot)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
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
        # A normal start shows no missing texts and no dumps of nothing.
        for noise in ("(null)", "hexdump of a NULL pointer!"):
            expect(noise not in text, f"a debug line shows {noise!r}", m)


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
    m = run.machine(disk, secure_boot=False,
                    extra_args=["-gdb", f"tcp:127.0.0.1:{port}"])
    vs = run.varstore(m)
    vs.set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    vs.set("VORN_DEBUG", "00", guid="vorn", attrs=3)  # its contents do not matter
    with m:
        start = boot_started(m)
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
        outcome = vorn_returned(m, start)
        check_returned(m, start, outcome)


def leftover_retain_protocol_variable_is_removed(run):
    disk = run.removable_disk(run.signed_image())
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("VornRetainProtocol", "01", guid="vorn", attrs=3)
    expect(vs.get("VornRetainProtocol", guid="vorn") == "01", "preset did not take")
    with m:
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
        start = boot_started(m)
        expect(start.group(1) == "Boot0100" and start.group(2) == "vorn test entry",
               f"the firmware started {start.group(1)} \"{start.group(2)}\" first", m)
        uuid = part["uuid"].upper()
        expect(uuid in start.group(3).upper() and "\\EFI\\vorn\\vornx64.efi" in start.group(3),
               "the started device path is not the entry's", m)
        outcome = vorn_returned(m, start)
        text, _ = check_returned(m, start, outcome)
        expect("UEFI VORN" in text, "vorn's start-up lines are missing", m)
    # OVMF rewrote the store during the boot; our entry must have survived it.
    expect(vs.get("Boot0100") is not None, "Boot0100 is gone after the boot")
    expect(vs.get("BootOrder").startswith("0001"), "Boot0100 is no longer first in BootOrder")


def secure_boot_off_shows_the_not_enabled_notice_once(run):
    """Secure Boot off, VORN_VERBOSE set: the "Secure boot not enabled" countdown box
    appears once, counts down from 5 seconds, and start-up goes on after it."""
    disk = run.removable_disk(run.image)
    m = run.machine(disk, secure_boot=False)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start = boot_started(m)
        box = m.wait_for(r"Secure boot not enabled[\s\S]{0,8000}?Booting in 5 seconds",
                         RETURN_TIMEOUT, start.end())
        expect(box, "no \"Secure boot not enabled\" box counting down from 5 seconds", m)
        shown_at = m.elapsed()
        after = m.wait_for(r"SkuSiPolicyVersion variable initialization done\n", 20, box.end())
        expect(after, "start-up did not go on after the notice", m)
        waited = m.elapsed() - shown_at
        outcome = vorn_returned(m, start)
        text, _ = check_returned(m, start, outcome)
    expect(text.count("Secure boot not enabled") == 1, "the notice appeared more than once", m)
    expect(re.search(r"Booting in 1 second", text), "the countdown did not run down", m)
    expect(waited >= 4, f"start-up went on after {waited:.1f} s, not after the countdown", m)
    print(f"start-up went on {waited:.1f} s after the notice appeared")


def secure_boot_self_check_passes_and_second_stage_finds_vorn_lock(run):
    """Secure Boot on, VORN_VERBOSE set: the SBAT self-check passes with the built-in level
    (debug line), and the second stage vorn starts finds the vorn_lock protocol."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2")},
                      stage2_script="var=SbatLevel\n")
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start, outcome = started_and_returned(m)
        text, _ = check_returned(m, start, outcome)
    check = text.find("SBAT self-check succeeded\n")
    expect(check >= 0, "no \"SBAT self-check succeeded\" debug line", m)
    found = text.find(STAGE2 + ": vorn_lock found\n")
    expect(found > check, "the second stage did not find vorn_lock after the self-check", m)
    level = b"sbat,1,2023012900\nvorn,2\ngrub,3\ngrub.debian,4\n"
    expect(STAGE2 + ": var SbatLevel: attributes=0x3 size=%d data=%s"
           % (len(level), level[:64].hex().upper()) in text,
           "SbatLevel is not the built-in automatic level", m)


def revoking_sbat_level_shuts_the_machine_down(run):
    """SbatLevel preset to a level that revokes vorn's own generation, Secure Boot on:
    start-up reports the failed self-check and powers the machine off after 5 seconds."""
    disk = run.removable_disk(run.signed_image())
    m = run.machine(disk, secure_boot=True)
    level = "sbat,1,2099010100\nvorn,5\n"
    run.varstore(m).set("SbatLevel", level.encode().hex(), guid="vorn", attrs=3)
    with m:
        start = boot_started(m)
        fatal = m.wait_for(r"Something has gone seriously wrong: SBAT self-check failed: "
                           r"Security Policy Violation\n", RETURN_TIMEOUT, start.end())
        expect(fatal, "start-up did not stop with the SBAT self-check failure", m)
        shown_at = m.elapsed()
        code = m.wait_exit(30)
        expect(code is not None, "the machine did not power off", m)
        waited = m.elapsed() - shown_at
        expect(not re.search(r"BdsDxe: (loading|failed)", m.text[fatal.end():]),
               "the firmware went on after the failure", m)
    expect(waited >= 4, f"the machine powered off after {waited:.1f} s, not after 5 s")
    print(f"QEMU exited (status {code}) {waited:.1f} s after the message")


def _section_rva(run, image, name):
    """The virtual address of section `name` of the PE file `image`, as objdump reads it
    (ImageBase subtracted)."""
    objdump = harness.ARCHES[run.arch]["objdump"]
    if shutil.which(objdump) is None:
        raise SkipScenario(f"needs {objdump}")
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

def image_whose_zero_initialised_data_is_not_zero_at_load_starts_alike(run):
    """vorn's file leaves its zero-initialised data to the loader's zero-fill. A copy that
    carries that range as 0xA5 bytes, signed, is loaded by the firmware with the range
    non-zero, as a loader that does not zero-fill would leave it: vorn zeroes it at its
    entry and starts as the built image does, Secure Boot on: the SBAT self-check
    passes, the signed second stage starts and finds vorn_lock, which verifies a signed
    payload, refuses an unsigned one and hashes the signed one as osslsigncode does."""
    elf = os.path.join(os.path.dirname(run.vendor_image), f"vorn{run.arch}.so")
    filled = with_zero_initialised_data_filled(run, run.image, elf)
    vorn = harness.sign_image(filled, run.path(f"vorn{run.arch}-filled-signed.efi"), run.workdir)
    signed_payload = signed_test_image(run, "payload")
    disk = chain_disk(run, {
        "\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
        "\\payload-signed.efi": signed_payload,
        "\\payload-unsigned.efi": test_image(run, "payload-digest"),
    }, stage2_script="\\payload-signed.efi \\payload-unsigned.efi hash=\\payload-signed.efi\n", vorn=vorn)
    digest = authenticode_sha256(run, signed_payload)
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    expect("SBAT self-check succeeded\n" in text, "no \"SBAT self-check succeeded\" debug line", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not find vorn_lock", m)
    expect(STAGE2 + ": verify \\payload-signed.efi: Success\n" in text, "the signed payload was not verified", m)
    expect(STAGE2 + ": verify \\payload-unsigned.efi: " + SECURITY_VIOLATION + "\n" in text,
           "the unsigned payload was not refused with Security Violation", m)
    expect(f"sha256={digest}\n" in text.lower(), f"vorn_lock's hash is not osslsigncode's {digest}", m)
    expect(status == "Success", f"the firmware got {status}, not Success", m)


def undeletable_sbat_and_ssp_policies_are_reported_and_the_boot_goes_on(run):
    """The running system plants "SbatPolicy" (latest) and "SSPPolicy" (latest) as
    time-authenticated variables under vorn's GUID, signed with a key of its own, through
    the firmware's SetVariable (the second stage's vset word, first boot). On the next
    boot on that store vorn cannot delete either: each failure is one line ("Could not
    reset SBAT Policy: ...", "... SSP Policy: ..."), no box waits, the SBAT policy still
    holds for the boot (SbatLevel becomes the built-in latest level) and the second stage
    starts; no key is pressed. (This build carries no SkuSiPolicy pair of its own, so
    the SSP policy has nothing to write.)"""
    key, cert, _ = harness.make_signing_key(run.workdir, "os-own", "/CN=the running system's own key/")
    files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2")}
    words = []
    for name in ("SbatPolicy", "SSPPolicy"):
        files["\\" + name + ".auth"] = signed_variable_write(
            run, name + ".auth", name, VORN_GUID, bytes([1]), SECURE_BOOT_POLICY_ATTRS, 1,
            key=key, cert=cert)
        words.append(f"vset={name}:{SECURE_BOOT_POLICY_ATTRS:x}:\\{name}.auth")
    words += ["var=SbatPolicy", "var=SSPPolicy"]
    disk = chain_disk(run, files, stage2_script=" ".join(words) + "\n")
    first = run.machine(disk, secure_boot=True)
    with first:
        start = boot_started(first)
        end = wait_stage2_end(first, start)
    planted = first.text[start.end():end.end()]
    for name in ("SbatPolicy", "SSPPolicy"):
        expect(f"{STAGE2}: {name} write 0x27 from \\{name}.auth: Success\n" in planted,
               f"the firmware did not take the time-authenticated {name}", first)
    # The second boot: the same disk and store; the second stage only reads.
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": files["\\EFI\\BOOT\\grubx64.efi"]},
                      stage2_script="var=SbatPolicy var=SSPPolicy\n")
    m = run.machine(disk, secure_boot=True)
    with m:
        start = boot_started(m)
        end = wait_stage2_end(m, start)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    before = text[:text.find(STAGE2 + ":")]
    for what in ("SBAT", "SSP"):
        line = re.search(rf"Could not reset {what} Policy: ([^\n]*)\n", before)
        expect(line, f"no line reporting the {what} policy that could not be deleted", m)
        print(f"reported: Could not reset {what} Policy: {line.group(1)}")
    expect("ERROR" not in before, "vorn showed an error box before the second stage", m)
    for name in ("SbatPolicy", "SSPPolicy"):
        expect(re.search(rf"{STAGE2}: var {name}: attributes=0x27 ", text),
               f"the planted {name} is gone or changed", m)
    vs = run.varstore(m)
    level = bytes.fromhex(vs.get("SbatLevel", guid="vorn") or "")
    expect(level.startswith(b"sbat,1,2024010900\n"),
           f"the latest policy did not hold for the boot: SbatLevel {level!r}", m)
    expect(status == "Success", f"the firmware got {status}", m)


SCENARIOS = {
    "undeletable-sbat-and-ssp-policies-are-reported-and-the-boot-goes-on":
        (undeletable_sbat_and_ssp_policies_are_reported_and_the_boot_goes_on, X64),
    "signed-image-starts-under-secure-boot-and-returns":
        (signed_image_starts_under_secure_boot_and_returns, X64),
    "image-starts-without-secure-boot-and-returns":
        (image_starts_without_secure_boot_and_returns, X64),
    "unsigned-image-is-refused-under-secure-boot":
        (unsigned_image_is_refused_under_secure_boot, X64_AND_AA64),
    "verbose-start-up-shows-its-debug-lines": (verbose_start_up_shows_its_debug_lines, X64),
    "verbose-start-up-without-secure-boot": (verbose_start_up_without_secure_boot, X64),
    "debug-pause-waits-for-the-debugger": (debug_pause_waits_for_the_debugger, X64),
    "leftover-retain-protocol-variable-is-removed":
        (leftover_retain_protocol_variable_is_removed, X64),
    "boot-entry-starts-vorn-from-its-own-directory":
        (boot_entry_starts_vorn_from_its_own_directory, X64),
    "secure-boot-off-shows-the-not-enabled-notice-once":
        (secure_boot_off_shows_the_not_enabled_notice_once, X64),
    "secure-boot-self-check-passes-and-second-stage-finds-vorn-lock":
        (secure_boot_self_check_passes_and_second_stage_finds_vorn_lock, X64_AND_AA64),
    "revoking-sbat-level-shuts-the-machine-down": (revoking_sbat_level_shuts_the_machine_down, X64_AND_AA64),
    "image-loaded-at-two-addresses-verifies-alike":
        (image_loaded_at_two_addresses_verifies_alike, X64_AND_AA64),
    "image-whose-zero-initialised-data-is-not-zero-at-load-starts-alike":
        (image_whose_zero_initialised_data_is_not_zero_at_load_starts_alike, X64_AND_AA64),
}
