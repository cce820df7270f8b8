#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Boots the built vornx64.efi on OVMF in QEMU (and, for the scenarios named aa64-...,
vornaa64.efi on AAVMF) and checks what a user of the machine would see on its console
and in its variable store afterwards.

usage: scenarios.py --build BUILD_DIR SCENARIO [--keep]
       scenarios.py --list
Exit status: 0 passed, 1 failed, 77 skipped (tools or the image are missing).
"""

import argparse
import fcntl
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_volume  # noqa: E402
import harness  # noqa: E402
import http_server  # noqa: E402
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
    """One scenario's working directory, image and tools, for one architecture: "x64"
    (vornx64.efi on OVMF) or "aa64" (vornaa64.efi and the test images of the AArch64
    build, build/aa64, on AAVMF)."""

    def __init__(self, build, workdir, arch="x64"):
        self.build, self.workdir, self.arch = build, workdir, arch
        self.image = os.path.join(build, f"vorn{arch}.efi")
        self.images = os.path.join(build, *([] if arch == "x64" else ["aa64"]), "tests", "images")
        self.tool = os.path.join(build, "vorn-varstore")

    def path(self, name):
        return os.path.join(self.workdir, name)

    def on_arch(self, path):
        """A file name of the x86-64 naming table (\\grubx64.efi, \\EFI\\BOOT\\BOOTX64.EFI,
        ...) as this run's architecture names it."""
        return path.replace("x64.efi", self.arch + ".efi").replace("X64.EFI", self.arch.upper() + ".EFI")

    def signed_image(self):
        return harness.sign_image(self.image, self.path(f"vorn{self.arch}-signed.efi"), self.workdir)

    def removable_disk(self, image):
        disk = self.path("esp.img")
        boot_volume.make_fat_image(disk, {self.on_arch("\\EFI\\BOOT\\BOOTX64.EFI"): image})
        return disk

    def machine(self, disk, secure_boot, **kw):
        m = harness.Machine(self.workdir, disk, secure_boot, arch=self.arch, **kw)
        return m

    def varstore(self, machine):
        return harness.Varstore(self.tool, machine.vars)


def expect(cond, what, machine=None):
    if not cond:
        detail = ""
        if machine is not None:
            detail = "\n--- console ---\n" + machine.text[-6000:] + "\n--- end of console ---"
        raise Failure(what + detail)


def boot_started(m):
    """Waits for the boot manager to start a boot option; returns the start match.

    Nothing of ours has run before the boot manager starts an option, so a firmware that
    stops before its boot manager (seen once with AAVMF and a software TPM: nothing
    after its banner for a minute) is powered on again, once, with the same variable
    file and TPM state; the restart is printed so that a run shows it."""
    start = harness.boot_start(m, BOOT_TIMEOUT)
    if not start and "BdsDxe:" not in m.text:
        print(f"note: the firmware did not reach its boot manager in {m.elapsed():.0f} s; "
              "powering the machine on again\n" + m.diagnostics())
        m.stop()
        m.start()
        start = harness.boot_start(m, BOOT_TIMEOUT)
    expect(start, "the firmware never started a boot option\n" + m.diagnostics(), m)
    return start


def vorn_returned(m, start):
    """Waits for vorn to hand control back to the firmware; returns the outcome match."""
    outcome = harness.boot_outcome(m, start, RETURN_TIMEOUT)
    expect(outcome, "vorn did not return to the firmware", m)
    return outcome


def started_and_returned(m):
    """Waits for the boot manager to start the image on our disk and for the image to
    hand control back; returns (start match, outcome match)."""
    start = boot_started(m)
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


# ---- The boot chain: vorn starts the project's own test second stage ---------------------

TEST_GUID = "9B5C4D1E-7A2F-4C36-8E41-3F6A0D2B7C58"  # variables of the test programs
DB_GUID = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"    # db and dbx
EFI_CERT_SHA256_GUID = "C1C41626-504C-4092-ACA9-41F936934328"
OWNER_GUID = "A0F1C3D2-5B4E-4F6A-8B7C-9D0E1F2A3B4C"  # SignatureOwner of the entries we add
SECURE_BOOT_POLICY_ATTRS = 0x27  # NV, BS, RT, time-based authenticated write access
STAGE2 = "vorn-test-stage2"
CHAIN_TIMEOUT = 30  # vorn started to the second stage's last line
# gnu-efi's %r text for EFI_SECURITY_VIOLATION, in vorn's and the test programs' lines; the
# firmware's own messages say "Security Violation".
SECURITY_VIOLATION = "Security Policy Violation"
BOX_SECURITY_VIOLATION = "Security Violation"  # the text of vorn's error box


def test_image(run, name):
    path = os.path.join(run.images, name + ".efi")
    if not os.path.exists(path):
        raise SkipScenario(f"missing {path}; build the test images")
    return path


def signed_test_image(run, name):
    return harness.sign_image(test_image(run, name), run.path(name + "-signed.efi"), run.workdir)


def text_file(run, name, text):
    path = run.path(name)
    with open(path, "w") as f:
        f.write(text)
    return path


def guid_bytes(text):
    import uuid
    return uuid.UUID(text).bytes_le


def without_trailing_data(run, image):
    """A copy of an unsigned image that ends with its last section: objcopy appends a COFF
    symbol table, and in an unsigned image vorn hashes no bytes after the last section
    while signing tools hash them, so only such a copy has the digest that osslsigncode
    reports for a signed copy of it. The symbol-table fields of the file header are
    cleared with it."""
    import struct
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], \
        struct.unpack_from("<H", data, pe + 20)[0]
    end = 0
    for i in range(sections):
        raw_size, raw_at = struct.unpack_from("<II", data, pe + 24 + optional_size + 40 * i + 16)
        end = max(end, raw_at + raw_size)
    struct.pack_into("<II", data, pe + 12, 0, 0)  # PointerToSymbolTable, NumberOfSymbols
    expect(end % 8 == 0, f"{image}: sections end at {end}, not on an 8-byte boundary")
    copy = run.path(os.path.basename(image)[:-4] + "-trimmed.efi")
    with open(copy, "wb") as f:
        f.write(data[:end])
    return copy


def authenticode_sha256(run, image):
    """The Authenticode SHA-256 digest of `image` as osslsigncode calculates it; for an
    unsigned image (see without_trailing_data), of a copy signed here, which has the
    digest of the unsigned file because signing only appends."""
    key = run.path("snakeoil-plain.key")
    if not os.path.exists(key):
        subprocess.run(["openssl", "pkey", "-in", harness.SNAKEOIL_KEY, "-passin",
                        "pass:" + harness.SNAKEOIL_PASSWORD, "-out", key], check=True,
                       capture_output=True)
    copy = run.path(os.path.basename(image) + ".digest.efi")
    if os.path.exists(copy):
        os.unlink(copy)
    src = image
    if subprocess.run(["osslsigncode", "extract-signature", "-in", image, "-out",
                       run.path("sig.der")], capture_output=True).returncode != 0:
        subprocess.run(["osslsigncode", "sign", "-certs", harness.SNAKEOIL_CERT, "-key", key,
                        "-h", "sha256", "-in", image, "-out", copy], check=True,
                       capture_output=True)
        src = copy
    out = subprocess.run(["osslsigncode", "verify", "-in", src], capture_output=True,
                         text=True).stdout
    m = re.search(r"Calculated message digest *: *([0-9A-Fa-f ]+)\n", out)
    expect(m, "osslsigncode calculated no digest for " + image + ":\n" + out)
    digest = m.group(1).replace(" ", "").lower()
    expect(len(digest) == 64, "osslsigncode gave no SHA-256 digest: " + digest)
    return digest


def sha256_signature_list(digests):
    """An EFI_SIGNATURE_LIST of EFI_CERT_SHA256_GUID entries (owner + digest)."""
    import struct
    entry = 16 + 32
    body = b"".join(guid_bytes(OWNER_GUID) + bytes.fromhex(d) for d in digests)
    return (guid_bytes(EFI_CERT_SHA256_GUID) + struct.pack("<III", 28 + len(body), 0, entry)
            + body)


def add_to_security_database(vs, name, digests):
    """Appends SHA-256 entries to db or dbx by writing the variable file directly: the
    firmware checks authenticated writes, but reads whatever the store holds."""
    current = vs.get(name, guid=DB_GUID) or ""
    vs.set(name, current + sha256_signature_list(digests).hex(), guid=DB_GUID,
           attrs=SECURE_BOOT_POLICY_ATTRS)


def ucs2_hex(text):
    return text.encode("utf-16-le").hex()


def chain_disk(run, files, stage2_script=None, vorn=None):
    """A removable-media disk: vorn as \EFI\BOOT\BOOTX64.EFI and `files` beside it."""
    all_files = {"\\EFI\\BOOT\\BOOTX64.EFI": vorn or run.signed_image()}
    all_files.update(files)
    all_files = {run.on_arch(dest): src for dest, src in all_files.items()}
    if stage2_script is not None:
        all_files["\\vorn-stage2.txt"] = text_file(run, "vorn-stage2.txt", stage2_script)
    disk = run.path("esp.img")
    boot_volume.make_fat_image(disk, all_files)
    return disk


def vorn_output(m, start, until):
    return m.text[start.end():until]


def stage2_lines(m, start=0):
    return re.findall(STAGE2 + r": [^\n]*\n", m.text[start:])


def wait_stage2_end(m, start):
    end = m.wait_for(STAGE2 + r": returning ([^\n]*)\n", CHAIN_TIMEOUT, start.end())
    expect(end, "the second stage did not run to its end", m)
    return end


def confirm_error_box(m, title, status_text, after):
    """Waits for the console error box (title, status spelled out) and presses Enter."""
    box = m.wait_for(r"ERROR[\s\S]{0,8000}?" + re.escape(title) + r": \(0x[0-9A-Fa-f]+\) "
                     + re.escape(status_text), CHAIN_TIMEOUT, after)
    expect(box, f"no \"{title}\" error box with {status_text}", m)
    m.send("\r")
    return box


def signed_second_stage_verifies_payloads_through_vorn_lock(run):
    """Secure Boot on, debug output off: vorn verifies, loads and starts the signed second
    stage at the default \grubx64.efi; the second stage finds vorn_lock, has it verify a
    signed and an unsigned payload (vorn itself prints nothing while it serves them), has
    it hash the signed one, and returns a status that reaches the firmware."""
    signed_payload = signed_test_image(run, "payload")
    unsigned_payload = test_image(run, "payload-digest")
    disk = chain_disk(run, {
        "\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
        "\\payload-signed.efi": signed_payload,
        "\\payload-unsigned.efi": unsigned_payload,
    }, stage2_script="\\payload-signed.efi \\payload-unsigned.efi hash=\\payload-signed.efi "
                     "return=21\n")
    with run.machine(disk, secure_boot=True) as m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    first = text.find(STAGE2 + ":")
    expect(first >= 0, "the second stage never ran", m)
    expect(re.search(STAGE2 + r": options=<> size=0\n", text),
           "the default second stage got load options", m)
    expect(STAGE2 + ": file path=" + run.on_arch("\\EFI\\BOOT\\grubx64.efi") + "\n" in text,
           "the loaded-image record does not name the second stage", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "vorn_lock is not installed", m)
    expect(STAGE2 + ": verify \\payload-signed.efi: Success\n" in text,
           "the signed payload was not verified", m)
    expect(STAGE2 + ": verify \\payload-unsigned.efi: " + SECURITY_VIOLATION + "\n" in text,
           "the unsigned payload was not refused with Security Violation", m)
    # From its first line to its last, everything on the console is the second stage's.
    last = text.find(STAGE2 + ": returning")
    between = [line for line in text[first:last].splitlines() if line.strip()]
    strays = [line for line in between if not line.startswith(STAGE2 + ":")]
    expect(not strays, "vorn printed while serving vorn_lock: " + repr(strays[:5]), m)
    digest = authenticode_sha256(run, signed_payload)
    expect(f"hash \\payload-signed.efi: sections=" in text
           and f"sha256={digest}\n" in text.lower(),
           f"vorn_lock's hash is not osslsigncode's {digest}", m)
    expect(status == "Aborted", f"the firmware got {status}, not the second stage's Aborted", m)
    print(f"second stage returned Aborted through vorn to the firmware")


# The keys a certificate in db may hold, each with the digest its certificate and its
# signatures use, and whether vorn accepts what it signed. The image's crypto library is
# built without elliptic curves, so a signature by an EC key is refused, as OVMF's own
# image verification refuses it; sbverify accepts every one of them.
DB_KEY_TYPES = [
    ("rsa2048", ("rsa:2048",), "sha256", True),
    ("rsa3072", ("rsa:3072",), "sha384", True),
    ("rsa4096", ("rsa:4096",), "sha512", True),
    ("ec-p256", ("ec", "ec_paramgen_curve:P-256"), "sha256", False),
    ("ec-p384", ("ec", "ec_paramgen_curve:P-384"), "sha384", False),
]


def add_certificates_to_db(vs, ders):
    """Appends one EFI_CERT_X509 list per certificate to db, written directly as
    add_to_security_database writes digests."""
    current = vs.get("db", guid=DB_GUID) or ""
    vs.set("db", current + b"".join(x509_signature_list(d) for d in ders).hex(),
           guid=DB_GUID, attrs=SECURE_BOOT_POLICY_ATTRS)


def payloads_signed_with_each_key_type_a_db_may_hold_are_verified(run):
    """db holds, beside the firmware's own certificate, a self-signed certificate for each
    key type of DB_KEY_TYPES; the signed second stage has vorn verify a payload signed
    by each of those keys alone, then has the firmware's own LoadImage judge the same
    files. Every payload signed with RSA (2048, 3072 and 4096 bits, SHA-256 to SHA-512)
    is verified; those signed with EC keys are refused, by vorn and by the firmware
    alike."""
    payload = test_image(run, "payload")
    files, ders, script = {"\EFI\BOOT\grubx64.efi": signed_test_image(run, "stage2")}, [], []
    for name, newkey, digest, _ in DB_KEY_TYPES:
        key, cert, der = harness.make_signing_key(run.workdir, "db-" + name,
                                                  f"/CN=vorn test db key {name}/", newkey, digest)
        signed = harness.sign_image(payload, run.path(f"payload-{name}.efi"), run.workdir, key,
                                    cert)
        files[f"\payload-{name}.efi"] = signed
        ders.append(der)
        script.append(f"\payload-{name}.efi")
    script += [f"load={path}" for path in list(script)]
    disk = chain_disk(run, files, stage2_script=" ".join(script) + "\n")
    m = run.machine(disk, secure_boot=True)
    add_certificates_to_db(run.varstore(m), ders)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    for name, _, _, accepted in DB_KEY_TYPES:
        want = "Success" if accepted else SECURITY_VIOLATION
        got = re.search(STAGE2 + rf": verify \\payload-{name}\.efi: ([^\n]*)\n", text)
        expect(got and got.group(1) == want,
               f"the payload signed by the {name} key in db: {got and got.group(1)}, not {want}",
               m)
        # The firmware refuses an image that db does not vouch for with Access Denied.
        firmware = re.search(STAGE2 + rf": LoadImage \\payload-{name}\.efi: ([^\n]*)\n", text)
        want = "Success" if accepted else "Access Denied"
        expect(firmware and firmware.group(1) == want,
               f"the firmware's LoadImage of the payload signed by the {name} key in db: "
               f"{firmware and firmware.group(1)}, not {want}", m)
    expect(status == "Success", f"the firmware got {status}", m)


def unsigned_second_stage_starts_keywarden_then_is_tried_again(run):
    """An unsigned second stage under Secure Boot: the "Verification failed" box with
    Security Violation, then KeyWarden; it returns success, so the second stage is tried
    once more, refused again, and its status is shown and returned."""
    disk = chain_disk(run, {
        "\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2"),
        "\\EFI\\BOOT\\kwx64.efi": signed_test_image(run, "keywarden"),
    })
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        kw = m.wait_for(r"vorn-test-keywarden: returning Success\n", CHAIN_TIMEOUT, box.end())
        expect(kw, "KeyWarden was not started after the refusal", m)
        again = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, kw.end())
        shown = m.wait_for(r"start_image\(\) returned " + SECURITY_VIOLATION + r"\n", CHAIN_TIMEOUT,
                           again.end())
        expect(shown, "the final status was not shown", m)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(text.count("vorn-test-keywarden: options=") == 1, "KeyWarden ran more than once", m)
    expect(STAGE2 not in text, "the unsigned second stage ran", m)
    expect(status == "Security Violation", f"the firmware got {status}", m)  # EDK2's text


def boot_ends_with_start_image_status(m, start, after, status_text):
    """After the match `after`: "start_image() returned STATUS" is shown and vorn hands
    control back; returns check_returned's (text, status)."""
    shown = m.wait_for(r"start_image\(\) returned " + re.escape(status_text) + r"\n", CHAIN_TIMEOUT,
                       after.end())
    expect(shown, f"no \"start_image() returned {status_text}\" after the refusal", m)
    outcome = vorn_returned(m, start)
    return check_returned(m, start, outcome)


def second_stage_of_the_other_architecture_is_refused(run):
    """A second stage signed for db but built for the other architecture (the x86-64 test
    second stage for vornaa64.efi, the AArch64 one for vornx64.efi): vorn's header check
    says "Platform does not support this image", the image is not started, and the boot
    ends with "start_image() returned Unsupported"."""
    other = "aa64" if run.arch == "x64" else "x64"
    images = Run(run.build, run.workdir, other).images
    foreign = os.path.join(images, "stage2.efi")
    if not os.path.exists(foreign):
        raise SkipScenario(f"missing {foreign}; build the {other} test images")
    signed = harness.sign_image(foreign, run.path(f"stage2-{other}-signed.efi"), run.workdir)
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed})
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        refused = m.wait_for(r"Platform does not support this image\n", CHAIN_TIMEOUT, start.end())
        expect(refused, "no \"Platform does not support this image\" for the other "
               "architecture's second stage", m)
        text, status = boot_ends_with_start_image_status(m, start, refused, "Unsupported")
    expect(STAGE2 not in text, "the other architecture's second stage ran", m)
    expect(status == "Unsupported", f"the firmware got {status}, not Unsupported", m)


def unsigned_second_stage_without_keywarden_returns_its_status(run):
    """No \kwx64.efi: after the refusal, KeyWarden's missing file ends the boot with
    "start_image() returned Not Found"."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")})
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        text, status = boot_ends_with_start_image_status(m, start, box, "Not Found")
    expect(STAGE2 not in text, "the unsigned second stage ran", m)
    expect(status == "Not Found", f"the firmware got {status}, not Not Found", m)


def _boot_entry_machine(run, files, optional_data, secure_boot=True):
    """vorn at \EFI\vorn\vornx64.efi on a GPT disk, started by Boot0100 whose optional
    data is `optional_data` (UCS-2, with its terminating zero)."""
    disk = run.path("disk.img")
    all_files = {"\\EFI\\vorn\\vornx64.efi": run.signed_image() if secure_boot else run.image}
    all_files.update(files)
    part = boot_volume.make_gpt_disk(disk, all_files)
    m = run.machine(disk, secure_boot=secure_boot)
    vs = run.varstore(m)
    vs.run("boot-entry", "--number", "0100", "--description", "vorn chain entry",
           "--disk", disk, "--partition", str(part["number"]),
           "--path", "\\EFI\\vorn\\vornx64.efi", "--data-hex", ucs2_hex(optional_data + "\0"))
    return m, vs


def boot_entry_names_the_second_stage_and_its_options(run):
    """A boot entry whose optional data names another second stage and its options: that
    stage starts from vorn's directory and sees exactly those options."""
    stage2 = signed_test_image(run, "stage2")
    m, _ = _boot_entry_machine(run, {"\\EFI\\vorn\\grubx64.efi": stage2,
                                     "\\EFI\\vorn\\other.efi": stage2},
                               "other.efi gvar=SecureBoot tables")
    with m:
        start, outcome = started_and_returned(m)
        expect(start.group(1) == "Boot0100", f"the firmware started {start.group(1)}", m)
        text, status = check_returned(m, start, outcome)
    expect(STAGE2 + ": options=<gvar=SecureBoot tables\\0> size=46\n" in text,
           "the second stage did not get exactly the entry's options", m)
    expect(STAGE2 + ": file path=\\EFI\\vorn\\other.efi\n" in text,
           "the started second stage is not \\EFI\\vorn\\other.efi", m)
    expect(STAGE2 + ": var SecureBoot: attributes=0x6 size=1 data=01\n" in text,
           "the second stage did not act on its options", m)
    expect(text.count(STAGE2 + ": options=") == 1, "more than one second stage ran", m)
    expect(status == "Success", f"the firmware got {status}", m)


def missing_second_stage_falls_back_to_the_default(run):
    """A boot entry names a second stage that is not on the disk: vorn reports the failed
    open and read, falls back to the default \grubx64.efi and starts it without options."""
    m, _ = _boot_entry_machine(run, {"\\EFI\\vorn\\grubx64.efi": signed_test_image(run, "stage2")},
                               "missing.efi some options")
    with m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    steps = [r"Failed to open \\EFI\\vorn\\missing\.efi - Not Found\n",
             r"Failed to load image \\EFI\\vorn\\missing\.efi: Not Found\n",
             r"start_image\(\) returned Not Found, falling back to default loader\n",
             STAGE2 + r": options=<> size=0\n",
             STAGE2 + r": file path=\\EFI\\vorn\\grubx64\.efi\n"]
    at = 0
    for step in steps:
        found = re.compile(step).search(text, at)
        expect(found, f"missing (in this order): /{step.strip()}/", m)
        at = found.end()
    expect(status == "Success", f"the firmware got {status}", m)


def removable_media_boot_starts_the_recovery_program(run):
    """vorn as \EFI\BOOT\BOOTX64.EFI with \EFI\BOOT\rcx64.efi beside it: the recovery
    program starts instead of the second stage."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                            "\\EFI\\BOOT\\rcx64.efi": signed_test_image(run, "recovery")})
    with run.machine(disk, secure_boot=True) as m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    expect("vorn-test-recovery: returning Success\n" in text, "the recovery program did not run", m)
    expect(STAGE2 not in text, "the second stage ran although the recovery program is there", m)
    expect(status == "Success", f"the firmware got {status}", m)


def second_stage_with_digest_in_dbx_is_refused(run):
    """A signed second stage whose SHA-256 digest is in dbx: refused with Security
    Violation before KeyWarden (missing here) is tried."""
    stage2 = signed_test_image(run, "stage2")
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2})
    m = run.machine(disk, secure_boot=True)
    add_to_security_database(run.varstore(m), "dbx", [authenticode_sha256(run, stage2)])
    with m:
        expect_refused(m, boot_started(m), ran="the second stage in dbx ran")


def _second_stage_allows_one_payload_and_refuses_the_other(run, stage2, allowed, denied, db, dbx, failures):
    """Secure Boot on, the SHA-256 digests `db` and `dbx` in those lists: the unsigned
    `stage2` starts and verifies through vorn_lock the payloads `allowed` and then
    `denied` (each a (name, image) pair, put in the root directory as NAME.efi); the first
    is allowed, the second refused, and the firmware gets Success. `failures` says what
    went wrong for each: the second stage did not run, the first payload was refused, the
    second was not."""
    (allowed_name, allowed_image), (denied_name, denied_image) = allowed, denied
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2,
                            f"\\{allowed_name}.efi": allowed_image, f"\\{denied_name}.efi": denied_image},
                      stage2_script=f"\\{allowed_name}.efi \\{denied_name}.efi\n")
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    add_to_security_database(vs, "db", db)
    add_to_security_database(vs, "dbx", dbx)
    with m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    not_run, refused, not_refused = failures
    expect(STAGE2 + ": vorn_lock found\n" in text, not_run, m)
    expect(STAGE2 + f": verify \\{allowed_name}.efi: Success\n" in text, refused, m)
    expect(STAGE2 + f": verify \\{denied_name}.efi: " + SECURITY_VIOLATION + "\n" in text, not_refused, m)
    expect(status == "Success", f"the firmware got {status}", m)


def unsigned_second_stage_allowed_by_its_digest_in_db_starts(run):
    """An unsigned second stage whose SHA-256 digest is in db: started, and vorn_lock
    allows an unsigned payload by its digest in db and refuses a signed one in dbx."""
    stage2 = without_trailing_data(run, test_image(run, "stage2"))
    denied = signed_test_image(run, "payload-denied")
    allowed = without_trailing_data(run, test_image(run, "payload-digest"))
    _second_stage_allows_one_payload_and_refuses_the_other(
        run, stage2, ("payload-digest", allowed), ("payload-denied", denied),
        db=[authenticode_sha256(run, stage2), authenticode_sha256(run, allowed)],
        dbx=[authenticode_sha256(run, denied)],
        failures=("the second stage allowed by digest did not run",
                  "the payload allowed by its digest in db was refused",
                  "the signed payload denied by its digest in dbx was not refused"))


def pesign_sha256(image):
    """The SHA-256 Authenticode digest pesign computes for an unsigned file: that of the
    firmware, over every byte after the last section too."""
    out = subprocess.run(["pesign", "-h", "-d", "sha256", "-i", image], capture_output=True,
                         text=True).stdout
    m = re.search(r"^hash: ([0-9a-f]{64})$", out, re.M)
    expect(m, f"pesign gave no digest for {image}: {out}")
    return m.group(1)


def loader_sha256(run, image):
    """vorn's own SHA-256 digest of an unsigned file (vorn-tool hash), which leaves out
    the bytes after the last section."""
    out = subprocess.run([os.path.join(run.build, "vorn-tool"), "hash", image],
                         capture_output=True, text=True).stdout
    m = re.search(r"^sha256 ([0-9a-f]{64})$", out, re.M)
    expect(m, f"vorn-tool hash gave no digest for {image}: {out}")
    return m.group(1)


def unsigned_images_with_trailing_data_are_judged_by_the_firmware_digest_too(run):
    """Unsigned images as built, ending with their symbol tables: a second stage whose
    pesign digest is in db starts; through vorn_lock a payload with its pesign digest in
    db is allowed, and one whose own digest is in db but whose pesign digest is in dbx
    is refused."""
    stage2 = test_image(run, "stage2")
    allowed = test_image(run, "payload")
    denied = test_image(run, "payload-denied")
    _second_stage_allows_one_payload_and_refuses_the_other(
        run, stage2, ("payload", allowed), ("payload-denied", denied),
        db=[pesign_sha256(stage2), pesign_sha256(allowed), loader_sha256(run, denied)],
        dbx=[pesign_sha256(denied)],
        failures=("the second stage allowed by its pesign digest in db did not run",
                  "the payload allowed by its pesign digest in db was refused",
                  "the payload with its pesign digest in dbx was not refused"))


def with_four_data_directories(run, image, first_section_name, out_name):
    """A copy of an unsigned image with NumberOfRvaAndSizes 4: the optional header ends
    after entry 3 (no security or relocation directory), the section table moves up into
    the place of entries 4 to 15, so that the first section's name lies where entry 4
    was, and the first section is renamed `first_section_name`. The file ends with its
    last section (the symbol table is dropped). gnu-efi programs relocate themselves, so
    the firmware can start such a copy."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], \
        struct.unpack_from("<H", data, pe + 20)[0]
    expect(optional_size == 112 + 16 * 8, f"{image}: not 16 data directories")
    old, new = optional + optional_size, optional + 112 + 4 * 8
    table = bytes(data[old:old + 40 * count])
    data[new:old + 40 * count] = table + bytes(old - new)
    data[new:new + 8] = first_section_name.encode().ljust(8, b"\0")
    struct.pack_into("<H", data, pe + 20, 112 + 4 * 8)
    struct.pack_into("<I", data, optional + 108, 4)
    struct.pack_into("<II", data, pe + 12, 0, 0)  # PointerToSymbolTable, NumberOfSymbols
    end = max(sum(struct.unpack_from("<II", data, new + 40 * i + 16)) for i in range(count))
    copy = run.path(out_name)
    with open(copy, "wb") as f:
        f.write(data[:end])
    return copy


def the_firmware_and_vorn_hash_an_image_with_four_data_directories_alike(run):
    """Two unsigned payloads with four data directories that differ only in the first
    section's name, where a security directory entry would be (a name of NULs, and one
    with a byte of 1 in it); vorn's digest of the first (vorn-tool hash) is in db. The
    second stage starts the first through the firmware's own LoadImage, which allows it
    by that digest, and the second is refused by the firmware; through vorn_lock the
    first is allowed and the second refused."""
    # Names that read as a security directory entry too: VirtualAddress 0 with Size 0,
    # and with Size 1.
    payload = test_image(run, "payload")
    first = with_four_data_directories(run, payload, "\0" * 8, "payload4.efi")
    second = with_four_data_directories(run, payload, "\0\0\0\0\1", "payload4x.efi")
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                            "\\payload4.efi": first, "\\payload4x.efi": second},
                      stage2_script="start=\\payload4.efi start=\\payload4x.efi \\payload4.efi "
                                    "\\payload4x.efi\n")
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    add_to_security_database(vs, "db", [loader_sha256(run, first)])
    with m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not run", m)
    expect(STAGE2 + ": LoadImage \\payload4.efi: Success\n" in text,
           "the firmware did not allow the payload by vorn's digest of it", m)
    expect("vorn test payload: payload\n" in text, "the payload the firmware allowed did not run", m)
    # The firmware refuses an image that is not allowed with Access Denied.
    expect(re.search(STAGE2 + r": LoadImage \\payload4x\.efi: (Access Denied|" + SECURITY_VIOLATION + ")\n", text),
           "the firmware did not refuse the renamed payload", m)
    expect(STAGE2 + ": verify \\payload4.efi: Success\n" in text,
           "vorn_lock refused the payload whose digest is in db", m)
    expect(STAGE2 + ": verify \\payload4x.efi: " + SECURITY_VIOLATION + "\n" in text,
           "vorn_lock allowed the renamed payload by the other's digest", m)
    print("the firmware and vorn allow one payload by one digest and refuse the other")


def second_stage_with_revoked_sbat_is_refused(run):
    """SbatLevel preset to revoke generation 1 of the second stage's SBAT component: the
    signed second stage is refused; a payload revoked the same way is refused through
    vorn_lock as well (checked by the scenario that starts a second stage below)."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2")})
    m = run.machine(disk, secure_boot=True)
    level = "sbat,1,2099010100\nvorn-test-stage2,2\n"
    run.varstore(m).set("SbatLevel", level.encode().hex(), guid="vorn", attrs=3)
    with m:
        expect_refused(m, boot_started(m), ran="the revoked second stage ran")


def payload_with_revoked_sbat_is_refused_through_vorn_lock(run):
    """SbatLevel preset to revoke the payload's SBAT component: the signed second stage
    runs, vorn_lock allows the signed payload without SBAT data and refuses the signed
    payload whose .sbat is revoked."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                            "\\payload.efi": signed_test_image(run, "payload"),
                            "\\payload-revoked.efi": signed_test_image(run, "payload-revoked")},
                      stage2_script="\\payload.efi \\payload-revoked.efi var=SbatLevel\n")
    m = run.machine(disk, secure_boot=True)
    level = "sbat,1,2099010100\nvorn-test-payload,2\n"
    run.varstore(m).set("SbatLevel", level.encode().hex(), guid="vorn", attrs=3)
    with m:
        start, outcome = started_and_returned(m)
        text, _ = check_returned(m, start, outcome)
    # The test programs print hexadecimal in upper case.
    expect(STAGE2 + ": var SbatLevel: attributes=0x3 size=%d data=%s\n"
           % (len(level), level.encode().hex().upper()) in text,
           "SbatLevel is not the preset level", m)
    expect(STAGE2 + ": verify \\payload.efi: Success\n" in text,
           "the signed payload without SBAT data was refused", m)
    expect(STAGE2 + ": verify \\payload-revoked.efi: Security Policy Violation\n" in text,
           "the payload with revoked SBAT data was not refused", m)


def failed_exit_keeps_a_revoked_payload_refused(run):
    """SbatLevel preset to revoke the payload's SBAT component; the second stage has
    vorn_lock refuse it, then calls Exit with a null handle (which the firmware refuses,
    after vorn took its environment down for the exit), then asks again: the payload is
    still refused, because the level in force survives the failed Exit."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                            "\\payload-revoked.efi": signed_test_image(run, "payload-revoked")},
                      stage2_script="\\payload-revoked.efi exit-null \\payload-revoked.efi\n")
    m = run.machine(disk, secure_boot=True)
    level = "sbat,1,2099010100\nvorn-test-payload,2\n"
    run.varstore(m).set("SbatLevel", level.encode().hex(), guid="vorn", attrs=3)
    with m:
        start, outcome = started_and_returned(m)
        text, _ = check_returned(m, start, outcome)
    lines = [l for l in stage2_lines(m, start.end())
             if "verify \\payload-revoked.efi" in l or "Exit(NULL)" in l]
    expect(lines == [STAGE2 + ": verify \\payload-revoked.efi: Security Policy Violation\n",
                     STAGE2 + ": Exit(NULL): Invalid Parameter\n",
                     STAGE2 + ": verify \\payload-revoked.efi: Security Policy Violation\n"],
           "the revoked payload was not refused before and after the failed Exit: %r" % lines, m)


def without_secure_boot_unsigned_second_stage_starts(run):
    """Secure Boot off: the unsigned second stage starts without verification, and
    vorn_lock answers Success for an unsigned payload."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2"),
                            "\\payload.efi": test_image(run, "payload")},
                      stage2_script="\\payload.efi\n", vorn=run.image)
    with run.machine(disk, secure_boot=False) as m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    expect("Verification failed" not in text, "vorn verified without Secure Boot", m)
    expect(STAGE2 + ": verify \\payload.efi: Success\n" in text,
           "vorn_lock refused an unsigned payload without Secure Boot", m)
    expect(status == "Success", f"the firmware got {status}", m)


def _eventlog(run, log):
    import yaml
    r = subprocess.run(["tpm2_eventlog", log], capture_output=True, text=True)
    expect(r.returncode == 0, "tpm2_eventlog could not parse the log:\n" + r.stderr[-2000:])
    return yaml.safe_load(r.stdout)["events"]


def _digest(event, alg):
    for d in event.get("Digests") or []:
        if d.get("AlgorithmId") == alg:
            return str(d.get("Digest")).lower()
    return None


def _needs_tpm_tools():
    for tool in ("swtpm", "tpm2_eventlog"):
        if shutil.which(tool) is None:
            raise SkipScenario("needs " + tool)


def _second_stage_event_log(run, m, disk):
    """Boots `m` (with a TPM), whose second stage writes the TCG2 event log to \\tcg2.log
    on `disk`; returns the events tpm2_eventlog reads from that file, which must be as
    long as the second stage said."""
    with m:
        start = boot_started(m)
        written = m.wait_for(STAGE2 + r": tcg2 event log: (\d+) bytes to \\tcg2\.log: Success\n",
                             CHAIN_TIMEOUT, start.end())
        expect(written, "the second stage did not write the TCG2 event log", m)
        harness.boot_outcome(m, start, RETURN_TIMEOUT)
    log = run.path("tcg2.log")
    expect(boot_volume.read_file(disk, "\\tcg2.log", log), "no \\tcg2.log on the volume")
    expect(os.path.getsize(log) == int(written.group(1)), "the log file has the wrong size")
    return _eventlog(run, log)


def measured_boot_logs_the_second_stage_and_its_db_authority(run):
    """With a TPM (swtpm): the second stage writes the TCG2 event log to the boot volume;
    tpm2_eventlog finds vorn's PCR 4 EV_EFI_BOOT_SERVICES_APPLICATION event for the second
    stage (its Authenticode SHA-256 digest) and, between the firmware's event for vorn and
    that one, vorn's PCR 7 EV_EFI_VARIABLE_AUTHORITY event for the db entry (the snakeoil
    certificate) that allowed it."""
    _needs_tpm_tools()
    vorn = run.signed_image()
    stage2 = signed_test_image(run, "stage2")
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2},
                      stage2_script="tcglog=\\tcg2.log\n", vorn=vorn)
    m = run.machine(disk, secure_boot=True, tpm=True)
    events = _second_stage_event_log(run, m, disk)

    def image_event(digest):
        return next((i for i, e in enumerate(events)
                     if e.get("PCRIndex") == 4
                     and e.get("EventType") == "EV_EFI_BOOT_SERVICES_APPLICATION"
                     and _digest(e, "sha256") == digest), None)

    vorn_at = image_event(authenticode_sha256(run, vorn))
    stage2_at = image_event(authenticode_sha256(run, stage2))
    expect(vorn_at is not None, "no PCR 4 event of the firmware for vorn")
    expect(stage2_at is not None, "no PCR 4 event for the second stage")
    cert = subprocess.run(["openssl", "x509", "-in", harness.SNAKEOIL_CERT, "-outform", "DER"],
                          check=True, capture_output=True).stdout.hex()

    def is_db_authority(e):
        ev = e.get("Event") or {}
        return (e.get("PCRIndex") == 7 and e.get("EventType") == "EV_EFI_VARIABLE_AUTHORITY"
                and str(ev.get("UnicodeName")) == "db"
                and cert in str(ev.get("VariableData", "")).lower())

    authority = [i for i in range(vorn_at + 1, stage2_at) if is_db_authority(events[i])]
    expect(authority, "no PCR 7 db authority event between vorn's and the second stage's "
           "PCR 4 events")
    print(f"event log: vorn #{vorn_at}, db authority #{authority[0]}, second stage #{stage2_at}")


# ---- Trust and policy at start-up ---------------------------------------------------------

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


def _content_of_content_info(der):
    """The SignedData inside a DER ContentInfo (SEQUENCE { OID, [0] { SignedData } })."""
    def contents(at):
        n = der[at + 1]
        return at + 2 + (n & 0x7F if n & 0x80 else 0)
    at = contents(0)             # into the ContentInfo SEQUENCE
    at += 2 + der[at + 1]        # over the signedData OID
    return der[contents(at):]    # into [0]: the SignedData


def _signed_db_write(run, name, data, attrs, day, bare=True, md="sha256"):
    """An EFI_VARIABLE_AUTHENTICATION_2 file writing `data` to db with attributes
    `attrs`, time-stamped 2026-01-DAY, signed with the snakeoil key (OVMF's test store
    enrols it as KEK) by the openssl command line over name, GUID, attributes, time stamp
    and data. `bare`: the SignedData alone, as UEFI defines the field; otherwise inside a
    ContentInfo, as `openssl smime` writes it."""
    import struct
    key = run.path("snakeoil-plain.key")
    if not os.path.exists(key):
        subprocess.run(["openssl", "pkey", "-in", harness.SNAKEOIL_KEY, "-passin",
                        "pass:" + harness.SNAKEOIL_PASSWORD, "-out", key], check=True,
                       capture_output=True)
    when = struct.pack("<HBBBBBBIhBB", 2026, 1, day, 0, 0, 0, 0, 0, 0, 0, 0)
    signed = ("db".encode("utf-16-le") + guid_bytes(DB_GUID) + struct.pack("<I", attrs) + when
              + data)
    with open(run.path(name + ".signed"), "wb") as f:
        f.write(signed)
    subprocess.run(["openssl", "smime", "-sign", "-binary", "-noattr", "-md", md, "-in",
                    run.path(name + ".signed"), "-signer", harness.SNAKEOIL_CERT, "-inkey", key,
                    "-outform", "DER", "-out", run.path(name + ".p7")], check=True,
                   capture_output=True)
    with open(run.path(name + ".p7"), "rb") as f:
        p7 = f.read()
    if bare:
        p7 = _content_of_content_info(p7)
    pkcs7_guid = guid_bytes("4AAFD29D-68DF-49EE-8AA9-347D375665A7")
    header = struct.pack("<IHH", 24 + len(p7), 0x0200, 0x0EF1) + pkcs7_guid
    path = run.path(name)
    with open(path, "wb") as f:
        f.write(when + header + p7 + data)
    return path


def signature_lists(data):
    """The entries of a block of signature lists: (type, owner, data) in order."""
    import uuid
    entries, at = [], 0
    while at < len(data):
        list_size, header_size, entry_size = struct.unpack_from("<III", data, at + 16)
        kind = str(uuid.UUID(bytes_le=data[at:at + 16])).upper()
        first = at + 28 + header_size
        for e in range(first, at + list_size, entry_size):
            entries.append((kind, str(uuid.UUID(bytes_le=data[e:e + 16])).upper(),
                            data[e + 16:e + entry_size].hex()))
        at += list_size
    return entries


def vorn_varstore_writes_db_as_the_firmware_does(run):
    """Signed writes to db through the firmware's SetVariable (the second stage's dbset
    word, under Secure Boot with OVMF's test keys), one after another in one boot, and the
    same .auth files given to vorn-varstore in the same order on a copy of the store as
    it was before the boot: each write is taken or refused alike, and db ends the same,
    byte for byte. The writes: appends and replacements, the SignedData bare or inside a
    ContentInfo, signed with SHA-256 or SHA-384, a replacement whose time stamp is not
    later than db's, and, last, an append whose lists repeat db's own certificate entry
    (same owner and data) and a digest db holds, repeat a digest inside one list, and
    carry a digest under another owner."""
    stage2 = signed_test_image(run, "stage2")
    m_probe = run.machine(run.removable_disk(run.signed_image()), secure_boot=True)
    db_before = bytes.fromhex(run.varstore(m_probe).get("db", guid=DB_GUID))
    before = run.path("before.fd")
    shutil.copyfile(m_probe.vars, before)

    d1, d2, d3, d4 = (sha256_hex(b"appended digest %d" % i) for i in range(4))
    entry = 16 + 32
    under_other = (guid_bytes(EFI_CERT_SHA256_GUID) + struct.pack("<III", 28 + entry, 0, entry)
                   + guid_bytes("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9") + bytes.fromhex(d1))
    # (file, attributes, time stamp day, bare SignedData, digest, data)
    writes = [
        ("append-in-content-info.auth", 0x67, 2, False, "sha256", sha256_signature_list([d4])),
        ("append-sha384.auth", 0x67, 2, True, "sha384", sha256_signature_list([d3])),
        ("replace-in-content-info.auth", 0x27, 5, False, "sha256", sha256_signature_list([d3])),
        ("replace-sha384.auth", 0x27, 5, True, "sha384", sha256_signature_list([d3])),
        ("replace.auth", 0x27, 6, True, "sha256", db_before + sha256_signature_list([d2])),
        ("replace-not-later.auth", 0x27, 6, True, "sha256", sha256_signature_list([d4])),
        ("append-after-replace.auth", 0x67, 1, True, "sha256", sha256_signature_list([d2, d3])),
        ("append.auth", 0x67, 2, True, "sha256",
         db_before + sha256_signature_list([d1, d2, d1]) + under_other),
    ]
    files, words = {"\\EFI\\BOOT\\grubx64.efi": stage2}, []
    for name, attrs, day, bare, md, data in writes:
        files["\\" + name] = _signed_db_write(run, name, data, attrs, day, bare, md)
        words.append(f"dbset={attrs:x}:\\{name}")
    disk = chain_disk(run, files, stage2_script="\n".join(words) + "\n")
    m = run.machine(disk, secure_boot=True)
    shutil.copyfile(before, m.vars)
    with m:
        start = boot_started(m)
        end = wait_stage2_end(m, start)
    text = m.text[start.end():end.end()]
    firmware_db = bytes.fromhex(run.varstore(m).get("db", guid=DB_GUID))

    rows, differ = [], []
    for name, attrs, day, bare, md, data in writes:
        took = re.search(re.escape(f"{STAGE2}: db write 0x{attrs:x} from \\{name}: ") + r"([^\n]*)\n",
                         text)
        expect(took, f"the second stage did not write {name}", m)
        firmware_took = took.group(1) == "Success"
        # vorn-varstore's --attrs are the variable's own: the time-based bit comes with --auth.
        r = subprocess.run([run.tool, "set", before, "db", "--guid", DB_GUID, "--auth", "--attrs",
                            hex(attrs & ~0x20), "--file", run.path(name)], capture_output=True,
                           text=True)
        tool_took = r.returncode == 0
        rows.append(f"{name}: firmware {took.group(1)}, vorn-varstore "
                    + ("stored" if tool_took else f"exit {r.returncode}: {r.stderr.strip()}"))
        if firmware_took != tool_took:
            differ.append(name)
    print("\n".join(rows))
    expect(not differ, "vorn-varstore and the firmware disagree on " + ", ".join(differ)
           + ":\n" + "\n".join(rows))
    tool_db = bytes.fromhex(harness.Varstore(run.tool, before).get("db", guid=DB_GUID))
    print(f"db: {len(signature_lists(firmware_db))} entries in the firmware's store, "
          f"{len(signature_lists(tool_db))} in vorn-varstore's")
    expect(firmware_db == tool_db,
           "vorn-varstore's db differs from the firmware's:\n  firmware: "
           + "\n            ".join(f"{k} {o} {d[:16]}" for k, o, d in signature_lists(firmware_db))
           + "\n  vorn-varstore: " + "\n            ".join(f"{k} {o} {d[:16]}"
                                                          for k, o, d in signature_lists(tool_db)))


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


# ---- Machine-owner key state: import, runtime mirrors and the MoK configuration table -----

EFI_CERT_X509_GUID = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"
KEY_STATE_ATTRS = 3  # non-volatile, boot-service access: how KeyWarden stores the key state
RUNTIME_MIRROR_ATTRS = 0x6  # volatile, boot-service and runtime access
EFI_RUNTIME_SERVICES_DATA = 6  # memory type of the MoK configuration table
MOK_TABLE_HEADER = 264


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def x509_signature_list(der):
    """An EFI_SIGNATURE_LIST holding one DER certificate (owner + certificate)."""
    entry = 16 + len(der)
    return (guid_bytes(EFI_CERT_X509_GUID) + struct.pack("<III", 28 + entry, 0, entry)
            + guid_bytes(OWNER_GUID) + der)


def placeholder_list():
    """The list vorn mirrors for an empty key list: one all-zero SHA-256 entry owned by
    vorn's GUID, 76 bytes."""
    return (guid_bytes(EFI_CERT_SHA256_GUID) + struct.pack("<III", 76, 0, 48)
            + guid_bytes(VORN_GUID) + bytes(32))


def machine_owner_key(run):
    """A key of the machine owner: not in db, so only "MokList" can make it trusted."""
    return harness.make_signing_key(run.workdir, "mok", "/CN=vorn test machine owner key/")


def stage2_signed_by(run, key, cert, name="stage2-mok.efi"):
    """The test second stage signed by `key` alone: sbverify accepts it with that
    certificate and refuses it with the snakeoil one in db."""
    signed = harness.sign_image(test_image(run, "stage2"), run.path(name), run.workdir, key,
                                cert)
    snakeoil = subprocess.run(["sbverify", "--cert", harness.SNAKEOIL_CERT, signed],
                              capture_output=True)
    expect(snakeoil.returncode != 0, "the second stage signed by the owner's key verifies "
           "with the db certificate too")
    return signed


def stage2_mirrors(m, text):
    """The second stage's "mirror" lines, in order: {name: (attributes, size, sha256)},
    None for a mirror it did not find."""
    found = {}
    for line in re.finditer(STAGE2 + r": mirror (\w+): (?:attributes=0x([0-9A-Fa-f]+) "
                            r"size=(\d+) sha256=([0-9A-Fa-f]{64})|([^\n]*))\n", text):
        if line.group(5) is not None:
            expect(line.group(5) == "Not Found",
                   f"reading {line.group(1)} failed: {line.group(5)}", m)
            found[line.group(1)] = None
        else:
            found[line.group(1)] = (int(line.group(2), 16), int(line.group(3)),
                                    line.group(4).lower())
    return found


def stage2_mok_table(m, text):
    """The entries of the MoK configuration table as the second stage read them:
    [(name, size, sha256)]. Checks that the table lies in runtime-services data at the
    start of a page and is closed by the 264-byte zero header right after the entries."""
    where = re.search(STAGE2 + r": moktable: memory type=(\d+) page offset=(\d+)\n", text)
    expect(where, "the second stage found no MoK configuration table", m)
    expect(int(where.group(1)) == EFI_RUNTIME_SERVICES_DATA and where.group(2) == "0",
           f"the MoK configuration table is in memory of type {where.group(1)} at page "
           f"offset {where.group(2)}, not at the start of runtime-services data pages", m)
    entries = [(e.group(1), int(e.group(2)), e.group(3).lower()) for e in re.finditer(
        STAGE2 + r": moktable (\S+): size=(\d+) sha256=([0-9A-Fa-f]{64})\n", text)]
    end = re.search(STAGE2 + r": moktable: end after (\d+) entries, (\d+) bytes\n", text)
    expect(end, "the MoK configuration table is not closed by a zero header", m)
    expect(int(end.group(1)) == len(entries)
           and int(end.group(2)) == sum(MOK_TABLE_HEADER + e[1] for e in entries)
           + MOK_TABLE_HEADER, "the MoK configuration table's entries and length disagree", m)
    return entries


def expect_mirror(m, mirrors, name, data):
    got = mirrors.get(name)
    expect(got == (RUNTIME_MIRROR_ATTRS, len(data), sha256_hex(data)),
           f"{name} is {got}, not a volatile runtime variable of {len(data)} bytes with "
           f"SHA-256 {sha256_hex(data)}", m)


def key_state_disk(run, second_stage, script=None, keywarden=None):
    files = {"\\EFI\\BOOT\\grubx64.efi": second_stage}
    if keywarden:
        files["\\EFI\\BOOT\\kwx64.efi"] = keywarden
    return chain_disk(run, files, stage2_script=script)


def expect_refused(m, start, ran="the refused second stage ran", after=None):
    """vorn refuses the second stage with the "Verification failed" box (the first one
    after `after`, by default after the start); with no KeyWarden on the disk the boot
    then ends. `ran` is the failure if the second stage ran anyway. Returns vorn's text."""
    box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION,
                            start.end() if after is None else after)
    expect(m.wait_for(r"start_image\(\) returned Not Found\n", CHAIN_TIMEOUT, box.end()),
           "the boot did not end after the refusal", m)
    outcome = vorn_returned(m, start)
    text, _ = check_returned(m, start, outcome)
    expect(STAGE2 not in text, ran, m)
    return text


def second_stage_ran(m):
    """Like started_and_returned, for a boot in which vorn should start the second stage:
    fails at once when vorn refuses it instead (its error box would wait for a key)."""
    start = boot_started(m)
    end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed", CHAIN_TIMEOUT,
                     start.end())
    expect(end, "the second stage did not run to its end", m)
    expect(end.group(0).startswith(STAGE2), "vorn refused the second stage", m)
    outcome = vorn_returned(m, start)
    return start, outcome


def planted_runtime_key_list_does_not_make_its_key_trusted(run):
    """An operating system planted a non-volatile "MokListRT" holding a certificate that
    nothing else trusts: the second stage signed by its key is refused, and after the
    boot the store holds no "MokListRT"."""
    key, cert, der = machine_owner_key(run)
    disk = key_state_disk(run, stage2_signed_by(run, key, cert))
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set_bytes("MokListRT", x509_signature_list(der), guid="vorn", attrs=7)
    with m:
        start = boot_started(m)
        expect_refused(m, start)
    expect(vs.get("MokListRT", guid="vorn") is None,
           "the planted MokListRT is still in the variable store after the boot")


def key_in_mok_list_starts_the_second_stage_signed_with_it(run):
    """"MokList" holds the certificate of a key that is not in db: the second stage signed
    by that key alone starts, and both "MokListRT" (volatile, runtime access) and the MoK
    configuration table hold exactly the bytes of "MokList"."""
    key, cert, der = machine_owner_key(run)
    mok_list = x509_signature_list(der)
    disk = key_state_disk(run, stage2_signed_by(run, key, cert), "mirrors moktable\n")
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set_bytes("MokList", mok_list, guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage signed by the owner's "
           "key did not start", m)
    mirrors = stage2_mirrors(m, text)
    expect_mirror(m, mirrors, "MokListRT", mok_list)
    expect("MokListRT1" in mirrors and mirrors["MokListRT1"] is None,
           "a key list that fits in one variable has a continuation variable", m)
    table = {name: (size, digest) for name, size, digest in stage2_mok_table(m, text)}
    expect(table.get("MokListRT") == (len(mok_list), sha256_hex(mok_list)),
           f"the MoK configuration table's MokListRT is {table.get('MokListRT')}, not "
           "MokList's bytes", m)
    expect(status == "Success", f"the firmware got {status}", m)


def mok_list_with_runtime_access_is_deleted_and_not_trusted(run):
    """"MokList" stored with attributes 7 (runtime access: anyone could have written it):
    vorn reports the wrong attribute, deletes the variable and refuses the second stage
    signed by the key in it."""
    key, cert, der = machine_owner_key(run)
    disk = key_state_disk(run, stage2_signed_by(run, key, cert))
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set_bytes("MokList", x509_signature_list(der), guid="vorn", attrs=7)
    with m:
        start = boot_started(m)
        text = expect_refused(m, start)
    steps = [r"Variable MokList has incorrect attribute:\n",
             r"  0x00000007 should not have 0x00000004 set\.\n",
             r"Deleting bad variable MokList\n"]
    at = 0
    for step in steps:
        found = re.compile(step).search(text, at)
        expect(found, f"missing (in this order): /{step.strip()}/", m)
        at = found.end()
    expect(vs.get("MokList", guid="vorn") is None,
           "MokList is still in the store after the boot")


def mok_list_too_large_for_one_variable_is_split_over_continuation_mirrors(run):
    """A "MokList" of 253 SHA-256 entries in one list (12,172 bytes) on firmware whose
    QueryVariableInfo reports a maximum variable size of 4096 bytes (the varlimit starter
    lowers what OVMF reports: OVMF itself takes 256 KiB volatile variables, more than its
    whole non-volatile store): 84 entries fit beside the name "MokListRT", so the mirror is
    "MokListRT" plus "MokListRT1" to "MokListRT3", each one signature list, together every
    entry in order (the last piece holds the one entry left over). The unsigned second
    stage, allowed only by the last digest, starts; the configuration table holds the
    whole list."""
    limit, pieces = 4096, 4
    # Room beside the name and its terminator, less the list header, in 48-byte entries;
    # the same for "MokListRT" and for "MokListRT1" to "MokListRT3".
    per_piece = (limit - 2 * len("MokListRT\0") - 28) // 48
    expect(per_piece == (limit - 2 * len("MokListRT1\0") - 28) // 48 == 84, "bad sizes")
    stage2 = without_trailing_data(run, test_image(run, "stage2"))
    count = per_piece * (pieces - 1) + 1
    digests = [hashlib.sha256(b"vorn test digest %d" % i).hexdigest() for i in range(count - 1)]
    digests.append(authenticode_sha256(run, stage2))
    mok_list = sha256_signature_list(digests)
    disk = run.path("esp.img")
    boot_volume.make_fat_image(disk, {
        "\\EFI\\BOOT\\BOOTX64.EFI": signed_test_image(run, "varlimit"),
        "\\EFI\\BOOT\\vornx64.efi": run.signed_image(),
        "\\EFI\\BOOT\\grubx64.efi": stage2,
        "\\vorn-stage2.txt": text_file(run, "vorn-stage2.txt",
                                       "qvi mirrors var=MokListRT0 moktable\n")})
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set_bytes("MaxVariableSize", struct.pack("<Q", limit), guid=TEST_GUID,
                 attrs=KEY_STATE_ATTRS)
    vs.set_bytes("MokList", mok_list, guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect("vorn-test-varlimit: maximum variable size limited to 0x%X\n" % limit in text,
           "the varlimit starter did not lower the variable limit", m)
    expect(re.search(STAGE2 + r": qvi 0x6: [^\n]* max_variable=0x%X: Success\n" % limit, text),
           "QueryVariableInfo does not report the lowered limit", m)
    expect(STAGE2 + ": vorn_lock found\n" in text,
           "the second stage allowed by the last digest of the split list did not start", m)
    expect(STAGE2 + ": var MokListRT0: Not Found\n" in text,
           "the first piece was written under a numbered name as well", m)
    mirrors = stage2_mirrors(m, text)
    names = ["MokListRT"] + ["MokListRT%d" % i for i in range(1, pieces)]
    expect([n for n in mirrors if n.startswith("MokListRT")] == names + ["MokListRT%d" % pieces]
           and mirrors["MokListRT%d" % pieces] is None,
           f"the mirror pieces are {list(mirrors)}, not {names}", m)
    for i, name in enumerate(names):
        piece = sha256_signature_list(digests[i * per_piece:(i + 1) * per_piece])
        expect_mirror(m, mirrors, name, piece)
    table = {name: (size, digest) for name, size, digest in stage2_mok_table(m, text)}
    expect(table.get("MokListRT") == (len(mok_list), sha256_hex(mok_list)),
           "the MoK configuration table does not hold the whole MokList", m)
    expect(status == "Success", f"the firmware got {status}", m)


def insecure_mode_from_mok_sb_state_starts_an_unsigned_second_stage(run):
    """"MokSBState" = 01: vorn says "Booting in insecure mode", starts the unsigned second
    stage, and mirrors the byte as "MokSBStateRT"."""
    disk = key_state_disk(run, test_image(run, "stage2"), "mirrors\n")
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set("MokSBState", "01", guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    notice = text.find("Booting in insecure mode\n")
    expect(notice >= 0, "no \"Booting in insecure mode\" notice", m)
    expect(text.find(STAGE2 + ": vorn_lock found\n") > notice,
           "the unsigned second stage did not start after the notice", m)
    expect("Verification failed" not in text, "vorn verified in insecure mode", m)
    expect_mirror(m, stage2_mirrors(m, text), "MokSBStateRT", b"\x01")
    expect(status == "Success", f"the firmware got {status}", m)


def ignoring_db_refuses_a_second_stage_signed_for_db(run):
    """"MokDBState" = 01: the second stage signed by the db key is refused. KeyWarden's
    place is taken by the second stage's program signed with a key in "MokList" (so it
    is allowed without db); it sees "MokIgnoreDB". The retry is refused again."""
    key, cert, der = machine_owner_key(run)
    disk = key_state_disk(run, signed_test_image(run, "stage2"), "mirrors\n",
                          keywarden=stage2_signed_by(run, key, cert))
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("MokDBState", "01", guid="vorn", attrs=KEY_STATE_ATTRS)
    vs.set_bytes("MokList", x509_signature_list(der), guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start = boot_started(m)
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        kw = wait_stage2_end(m, box)
        again = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, kw.end())
        expect(m.wait_for(r"start_image\(\) returned " + SECURITY_VIOLATION + r"\n",
                          CHAIN_TIMEOUT, again.end()), "the final status was not shown", m)
        outcome = vorn_returned(m, start)
        text, _ = check_returned(m, start, outcome)
    expect(STAGE2 + ": file path=\\EFI\\BOOT\\kwx64.efi\n" in text,
           "the program in KeyWarden's place did not run", m)
    expect(STAGE2 + ": file path=\\EFI\\BOOT\\grubx64.efi\n" not in text,
           "the second stage signed for db ran", m)
    expect_mirror(m, stage2_mirrors(m, text), "MokIgnoreDB", b"\x01")


def second_stage_whose_digest_is_in_mok_list_x_is_refused(run):
    """"MokListX" holds the Authenticode digest of the second stage signed by the db key:
    refused."""
    stage2 = signed_test_image(run, "stage2")
    disk = key_state_disk(run, stage2)
    m = run.machine(disk, secure_boot=True)
    deny = sha256_signature_list([authenticode_sha256(run, stage2)])
    run.varstore(m).set_bytes("MokListX", deny, guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start = boot_started(m)
        expect_refused(m, start)


def without_nx_compat_dll_characteristics(run, image):
    """A copy of `image` with the NX-compatible bit (0x100) of DllCharacteristics cleared."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    at = pe + 24 + 70  # DllCharacteristics in the PE32+ optional header
    flags = struct.unpack_from("<H", data, at)[0]
    expect(flags & 0x100, f"{image} does not declare NX compatibility to begin with")
    struct.pack_into("<H", data, at, flags & ~0x100)
    copy = run.path(os.path.basename(image)[:-4] + "-no-nx.efi")
    with open(copy, "wb") as f:
        f.write(data)
    return copy


def nx_policy_refuses_a_second_stage_without_the_nx_flag(run):
    """"MokPolicy" = 01 (NX required): the signed second stage that does not declare NX
    compatibility is refused."""
    stage2 = test_image(run, "stage2")
    no_nx = without_nx_compat_dll_characteristics(run, stage2)

    def nx_compat(image):
        flags = subprocess.run(["objdump", "-p", image], check=True, capture_output=True,
                               text=True).stdout
        return "NX_COMPAT" in flags

    expect(nx_compat(stage2) and not nx_compat(no_nx),
           "objdump does not see the NX_COMPAT flag cleared in the copy")
    disk = key_state_disk(run, harness.sign_image(no_nx, run.path("stage2-no-nx-signed.efi"),
                                                  run.workdir))
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set("MokPolicy", "01", guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start, outcome = started_and_returned(m)
        text, _ = check_returned(m, start, outcome)
    expect("Policy requires NX, but image does not support NX\n" in text,
           "vorn did not report the NX policy", m)
    expect(STAGE2 not in text, "the second stage without NX compatibility ran", m)


def pending_key_change_request_starts_keywarden_before_the_second_stage(run):
    """A pending "MokNew": KeyWarden starts before the second stage; when it returns,
    start-up goes on with the state it imported before (the second stage sees the
    mirrors), and the request variable is left as it was."""
    disk = key_state_disk(run, signed_test_image(run, "stage2"), "mirrors\n",
                          keywarden=signed_test_image(run, "keywarden"))
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("MokNew", "5a5a5a5a5a", guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    kw = text.find("vorn-test-keywarden: returning Success\n")
    expect(kw >= 0, "KeyWarden did not run", m)
    expect(text.count("vorn-test-keywarden: options=") == 1, "KeyWarden ran more than once", m)
    expect(text.find(STAGE2 + ": vorn_lock found\n") > kw,
           "the second stage did not start after KeyWarden", m)
    expect_mirror(m, stage2_mirrors(m, text), "MokListRT", placeholder_list())
    expect(vs.get("MokNew", guid="vorn") == "5a5a5a5a5a", "the request variable was changed")
    expect(status == "Success", f"the firmware got {status}", m)


def planted_ignore_db_mirror_is_replaced_and_the_boot_goes_on(run):
    """"MokDBState" = 01, and a non-volatile "MokIgnoreDB" = 00 planted by an operating
    system (runtime access: the firmware refuses a write over it with other attributes):
    vorn deletes it before writing its own mirror, the second stage signed by a key in
    "MokList" starts, and it sees the volatile "MokIgnoreDB" = 01."""
    key, cert, der = machine_owner_key(run)
    disk = key_state_disk(run, stage2_signed_by(run, key, cert), "mirrors\n")
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("MokDBState", "01", guid="vorn", attrs=KEY_STATE_ATTRS)
    vs.set_bytes("MokList", x509_signature_list(der), guid="vorn", attrs=KEY_STATE_ATTRS)
    vs.set("MokIgnoreDB", "00", guid="vorn", attrs=7)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect("Could not create MokIgnoreDB" not in text, "the mirror was not written", m)
    expect_mirror(m, stage2_mirrors(m, text), "MokIgnoreDB", b"\x01")
    expect(status == "Success", f"the firmware got {status}", m)


def key_change_request_without_keywarden_is_reported_and_kept(run):
    """A "MokNew" written by the operating system (non-volatile, runtime access) and no
    KeyWarden beside vorn: "Failed to start KeyWarden: Not Found" is shown, the second
    stage starts all the same, and the request is still there for a later boot."""
    disk = key_state_disk(run, signed_test_image(run, "stage2"))
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("MokNew", "5a5a5a5a5a", guid="vorn", attrs=7)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect("Failed to start KeyWarden: Not Found" in text, "the failed start was not shown", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not start", m)
    expect(vs.get("MokNew", guid="vorn") == "5a5a5a5a5a", "the request variable was changed")
    expect(status == "Success", f"the firmware got {status}", m)


# SHA-256 test vectors of FIPS 180-2: one block, and a message whose padding needs a second.
SHA256_VECTORS = [
    (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"),
]


def without_key_state_the_table_holds_the_placeholder_lists(run):
    """No key-state variables at all: the MoK configuration table holds "MokListRT" and
    "MokListXRT" with the 76-byte placeholder list, "SbatLevelRT" with the level in the
    store, and "MokListTrustedRT" with the single byte 01, in that order, and the mirrors
    hold the same. First the second stage's SHA-256 is checked against the FIPS vectors
    and against Python's for 1000 bytes that cross block boundaries."""
    files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2")}
    samples = [v[0] for v in SHA256_VECTORS] + [bytes(range(256)) * 3 + b"\x80" * 232]
    script = ""
    for i, sample in enumerate(samples):
        name = f"sample{i}.bin"
        with open(run.path(name), "wb") as f:
            f.write(sample)
        files["\\" + name] = run.path(name)
        script += f"sha256=\\{name} "
    disk = chain_disk(run, files, stage2_script=script + "moktable mirrors\n")
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    for i, sample in enumerate(samples):
        want = SHA256_VECTORS[i][1] if i < len(SHA256_VECTORS) else sha256_hex(sample)
        expect(want == sha256_hex(sample), "hashlib disagrees with the FIPS vector")
        expect(f"{STAGE2}: sha256 \\sample{i}.bin: size={len(sample)} sha256={want}\n"
               in text.lower(),
               f"the second stage's SHA-256 of {len(sample)} bytes is not {want}", m)
    level = bytes.fromhex(vs.get("SbatLevel", guid="vorn"))
    placeholder = placeholder_list()
    want = [("MokListRT", placeholder), ("MokListXRT", placeholder), ("SbatLevelRT", level),
            ("MokListTrustedRT", b"\x01")]
    table = stage2_mok_table(m, text)
    expect(table == [(name, len(data), sha256_hex(data)) for name, data in want],
           f"the MoK configuration table holds {table}", m)
    mirrors = stage2_mirrors(m, text)
    for name, data in want:
        expect_mirror(m, mirrors, name, data)
    for name in ("MokListRT1", "MokListXRT1", "MokSBStateRT", "MokIgnoreDB", "MokPolicyRT"):
        expect(name in mirrors and mirrors[name] is None, f"{name} exists", m)
    expect(status == "Success", f"the firmware got {status}", m)


def measured_boot_logs_the_key_state_with_the_mirrored_bytes(run):
    """With a TPM (swtpm): vorn logs "MokList", "MokListX", "MokSBState", "MokListTrusted"
    and "MokPolicy" as EV_IPL events in PCR 14, each over the bytes it mirrored, and
    measures "MokSBState" and "SbatLevel" as PCR 7 variable events; tpm2_eventlog reads
    them from the log the second stage wrote."""
    _needs_tpm_tools()
    _, _, der = machine_owner_key(run)
    state = {"MokList": x509_signature_list(der),
             "MokListX": sha256_signature_list([sha256_hex(b"vorn test denied image")]),
             "MokSBState": b"\x00", "MokPolicy": b"\x00"}
    disk = key_state_disk(run, signed_test_image(run, "stage2"), "mirrors tcglog=\\tcg2.log\n")
    m = run.machine(disk, secure_boot=True, tpm=True)
    vs = run.varstore(m)
    for name, data in state.items():
        vs.set_bytes(name, data, guid="vorn", attrs=KEY_STATE_ATTRS)
    events = _second_stage_event_log(run, m, disk)
    mirrors = stage2_mirrors(m, m.text)
    state["MokListTrusted"] = b"\x01"
    mirror_of = {"MokList": "MokListRT", "MokListX": "MokListXRT", "MokSBState": "MokSBStateRT",
                 "MokListTrusted": "MokListTrustedRT", "MokPolicy": "MokPolicyRT"}
    for name, mirror in mirror_of.items():
        expect_mirror(m, mirrors, mirror, state[name])
        ipl = [e for e in events if e.get("PCRIndex") == 14 and e.get("EventType") == "EV_IPL"
               and _ipl_description(e) == name]
        expect(len(ipl) == 1, f"{len(ipl)} PCR 14 EV_IPL events for {name}, not one")
        expect(_digest(ipl[0], "sha256") == sha256_hex(state[name]),
               f"the PCR 14 event of {name} is not over the {len(state[name])} mirrored bytes")
    level = bytes.fromhex(vs.get("SbatLevel", guid="vorn"))
    for name, data in (("MokSBState", state["MokSBState"]), ("SbatLevel", level)):
        record = (guid_bytes(VORN_GUID) + struct.pack("<QQ", len(name), len(data))
                  + name.encode("utf-16-le") + data)
        found = [e for e in events if e.get("PCRIndex") == 7
                 and e.get("EventType") == "EV_EFI_VARIABLE_AUTHORITY"
                 and str((e.get("Event") or {}).get("UnicodeName")) == name]
        expect(len(found) == 1, f"{len(found)} PCR 7 variable events for {name}, not one")
        ev = found[0]["Event"]
        expect(str(ev.get("VariableName")).upper() == VORN_GUID
               and str(ev.get("VariableData", "")).lower() == data.hex(),
               f"the PCR 7 event of {name} does not hold vorn's GUID and the mirrored "
               f"bytes: {ev}")
        expect(_digest(found[0], "sha256") == sha256_hex(record),
               f"the PCR 7 event of {name} is not over its variable record")


# ---- vorn-tool predict against the TPM ---------------------------------------------------
# The machine boots, its second stage writes the firmware's event log to the volume and
# reads PCRs 4, 7 and 14 from the TPM (swtpm). The owner then changes the machine, and
# vorn-tool predict, given the changed store and boot volume and the log of that boot,
# predicts the PCRs of the next boot; the next boot reads them. VORN_PREDICT_STEPS=each
# boots once per change (ctest -L sweep), otherwise all changes go into one boot.

_PCR_LINE = re.compile(STAGE2 + r": pcr (\w+) (\d+): ([0-9A-Fa-f]+)\n")
_PREDICT_SCRIPT = "tcglog=\\tcg2.log pcrs\n"


def _different_stage2(run, key, cert):
    """Another build of the test second stage (a section of its own added), signed by
    `key`: its Authenticode digest differs from the first one's."""
    blob = text_file(run, "stage2-build.txt", "second stage, another build\n")
    out = run.path("stage2-another.unsigned.efi")
    subprocess.run(["objcopy", "--add-section", ".vornb=" + blob, "--set-section-flags",
                    ".vornb=contents,alloc,load,readonly,data", "--change-section-vma",
                    ".vornb=0x200000", test_image(run, "stage2"), out], check=True,
                   capture_output=True)
    return harness.sign_image(out, run.path("stage2-another.efi"), run.workdir, key, cert)


def _predicted_boot(run, workdir, vorn, files, label):
    """Boots the machine of `workdir` (its store kept from boot to boot) with vorn and
    `files` ({name: path}, in vorn's directory \\EFI\\BOOT): returns the event log the
    second stage wrote and the PCRs it read, {bank: {pcr: hex}}."""
    disk = os.path.join(workdir, f"esp-{label}.img")
    all_files = {"\\EFI\\BOOT\\BOOTX64.EFI": vorn,
                 "\\vorn-stage2.txt": text_file(run, "predict-stage2.txt", _PREDICT_SCRIPT)}
    all_files.update({"\\EFI\\BOOT\\" + name: path for name, path in files.items()})
    boot_volume.make_fat_image(disk, all_files)
    m = harness.Machine(workdir, disk, secure_boot=True, tpm=True)
    with m:
        start = boot_started(m)
        done = m.wait_for(STAGE2 + r": pcrs: done\n", CHAIN_TIMEOUT + RETURN_TIMEOUT, start.end())
        expect(done, f"{label}: the second stage did not read the PCRs", m)
        written = re.search(STAGE2 + r": tcg2 event log: (\d+) bytes to \\tcg2\.log: Success\n",
                            m.text[start.end():])
        expect(written, f"{label}: the second stage did not write the event log", m)
        harness.boot_outcome(m, start, RETURN_TIMEOUT)
        text = m.text[start.end():]
    pcrs = {}
    for bank, pcr, value in _PCR_LINE.findall(text):
        pcrs.setdefault(bank, {})[pcr] = value.lower()
    expect(pcrs and all(len(v) == 3 for v in pcrs.values()),
           f"{label}: the second stage read no PCRs 4, 7 and 14: {pcrs}", m)
    log = os.path.join(workdir, f"tcg2-{label}.log")
    expect(boot_volume.read_file(disk, "\\tcg2.log", log), f"{label}: no \\tcg2.log on the volume")
    expect(os.path.getsize(log) == int(written.group(1)), f"{label}: the log file has the wrong size")
    return log, pcrs


def _predict(run, vars_copy, vorn, esp, log, extra=(), write_log=None):
    tool = os.path.join(run.build, "vorn-tool")
    args = [tool, "predict", "--vars", vars_copy, "--loader", vorn, "--esp", esp, "--eventlog", log,
            "--json", *extra]
    if write_log:
        args += ["--write-log", write_log]
    r = subprocess.run(args, capture_output=True, text=True)
    expect(r.returncode == 0, f"{' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return json.loads(r.stdout)


def _events_without_image_locations(run, log):
    """tpm2_eventlog's events of a log, where an image lay in memory left out (it differs
    from boot to boot)."""
    events = _eventlog(run, log)
    for e in events:
        ev = e.get("Event")
        if e.get("EventType") == "EV_EFI_BOOT_SERVICES_APPLICATION" and isinstance(ev, dict):
            ev.pop("ImageLocationInMemory", None)
    return events


def pcrs_predicted_by_vorn_tool_match_the_tpm_after_six_changes(run):
    """Boot 1 reads its PCRs and event log; then the owner enrols a certificate in
    "MokList", adds a digest to "MokListX", puts a revocation add-on beside vorn, updates
    vorn (a vendor build), installs another second stage signed with the enrolled key and
    sets "MokSBState". vorn-tool predict, from the changed store and files and the last
    boot's log, gives PCRs 4, 7 and 14 in every bank of the log, and the next boot reads
    exactly those; tpm2_eventlog reads the log predict writes as the next boot's own log."""
    _needs_tpm_tools()
    vendor_image = os.path.join(run.build, "vornx64-vendor.efi")
    if not os.path.exists(vendor_image):
        raise SkipScenario(f"missing {vendor_image}; build the vendor test image")
    owner_key, owner_cert, owner_der = machine_owner_key(run)
    raised = "sbat,1,2099010100\nhello,2\n"
    changes = [
        ("a certificate enrolled in MokList", "var", ("MokList", x509_signature_list(owner_der))),
        ("a digest added to MokListX", "var",
         ("MokListX", sha256_signature_list([sha256_hex(b"vorn test denied image")]))),
        ("a revocation add-on beside vorn", "file",
         ("revocations.efi", addon_image(run, "revocations", {".sbata": raised.encode() + b"\0",
                                                              ".sbatl": raised.encode() + b"\0"}))),
        ("a new vorn build", "vorn", harness.sign_image(vendor_image, run.path("vorn-new.efi"), run.workdir)),
        ("another second stage", "file", ("grubx64.efi", _different_stage2(run, owner_key, owner_cert))),
        ("MokSBState set", "var", ("MokSBState", b"\x01")),
    ]
    each = os.environ.get("VORN_PREDICT_STEPS") == "each"
    steps = [[c] for c in changes] if each else [changes]

    workdir = run.path("predict-machine")
    os.makedirs(workdir)
    vorn = run.signed_image()
    files = {"grubx64.efi": signed_test_image(run, "stage2")}
    started = time.monotonic()
    log, pcrs = _predicted_boot(run, workdir, vorn, files, "boot-1")
    vs = harness.Varstore(run.tool, os.path.join(workdir, "vars.fd"))
    banks = sorted(pcrs)
    before = pcrs
    compared = []
    for n, step in enumerate(steps, start=2):
        what = ", ".join(c[0] for c in step)
        for _, kind, value in step:
            if kind == "var":
                vs.set_bytes(value[0], value[1], guid="vorn", attrs=KEY_STATE_ATTRS)
            elif kind == "file":
                files[value[0]] = value[1]
            else:
                vorn = value
        esp = os.path.join(workdir, f"esp-dir-{n}")
        os.makedirs(esp)
        for name, path in files.items():
            shutil.copyfile(path, os.path.join(esp, name))
        vars_copy = os.path.join(workdir, f"vars-before-boot-{n}.fd")
        shutil.copyfile(vs.path, vars_copy)
        written = os.path.join(workdir, f"predicted-{n}.log")
        predicted = _predict(run, vars_copy, vorn, esp, log, write_log=written)
        expect(sorted(predicted["pcrs"]) == banks,
               f"boot {n}: predict gives banks {sorted(predicted['pcrs'])}, the TPM has {banks}")
        log, pcrs = _predicted_boot(run, workdir, vorn, files, f"boot-{n}")
        wrong = [f"{bank} PCR {pcr}: predicted {predicted['pcrs'][bank][pcr]}, read {value}"
                 for bank in banks for pcr, value in sorted(pcrs[bank].items())
                 if predicted["pcrs"][bank][pcr] != value]
        expect(not wrong, f"boot {n} after {what}: the PCRs differ from the prediction:\n"
               + "\n".join(wrong) + "\n" + json.dumps(predicted["events"], indent=1)[:6000])
        real = _events_without_image_locations(run, log)
        mine = _events_without_image_locations(run, written)
        first = next((i for i, (a, b) in enumerate(zip(real, mine)) if a != b), None)
        expect(first is None and len(real) == len(mine),
               f"boot {n}: tpm2_eventlog reads the predicted log otherwise than the real one "
               f"(first difference at event {first}: {real[first] if first is not None and first < len(real) else None} "
               f"!= {mine[first] if first is not None and first < len(mine) else None}; "
               f"{len(real)} and {len(mine)} events)")
        changed = [pcr for pcr in ("4", "7", "14") if pcrs["sha256"][pcr] != before["sha256"][pcr]]
        expect(changed, f"boot {n}: {what} changed none of PCRs 4, 7 and 14: the prediction shows nothing")
        before = pcrs
        compared.append(f"boot {n} ({what}): PCRs 4, 7, 14 in {', '.join(banks)} as predicted "
                        f"(PCR {', '.join(changed)} changed), {len(predicted['events'])} vorn events")
    for line in compared:
        print(line)
    print(f"{len(steps) + 1} boots in {time.monotonic() - started:.0f} s")


def _ipl_description(event):
    """The text of an EV_IPL event whose data is a text with its closing zero byte, as
    tpm2_eventlog shows it ("MokList\\0" in quotes); None for any other data."""
    ev = event.get("Event")
    text = str(ev.get("String", "")) if isinstance(ev, dict) else ""
    m = re.fullmatch(r'"(.*)\\0"', text.strip())
    if not m or event.get("EventSize") != len(m.group(1)) + 1:
        return None
    return m.group(1)

# ---- Network boot: vorn fetched by PXE/TFTP or HTTP, the second stage fetched the same way --

NET_MAC = "52:54:00:12:34:56"
NET_PCI_DEVICE = 2     # the interface's slot, so that a boot entry can name it
NET_TIMEOUT = 90       # power-on through DHCP and the firmware's download of vorn
HTTP_HOST = "10.0.2.100:8080"  # inside QEMU's user network, forwarded to our server
HTTP_VORN_URI = f"http://{HTTP_HOST}/boot/vornx64.efi"


def _network_machine(run, netdev, secure_boot=True):
    """A machine whose only bootable device is its network interface (the disk is
    blank), with OVMF's own network stack (romfile= keeps QEMU's option ROM out) on
    QEMU's user network, restricted to QEMU's own DHCP, TFTP and forwarded ports."""
    disk = run.path("blank.img")
    with open(disk, "wb") as f:
        f.truncate(1024 * 1024)
    return run.machine(disk, secure_boot=secure_boot, extra_args=[
        "-netdev", netdev,
        "-device", f"virtio-net-pci,netdev=n0,romfile=,mac={NET_MAC},addr=0x{NET_PCI_DEVICE:x}"])


def _pxe_machine(run, files, boot_file="efi/boot/vornx64.efi", secure_boot=True):
    """PXE from QEMU's TFTP server: the signed vorn as the boot file, `files` ({path
    below the TFTP root: source}) beside it."""
    root = run.path("tftp")
    for dest, src in {boot_file: run.signed_image(), **files}.items():
        os.makedirs(os.path.dirname(os.path.join(root, dest)), exist_ok=True)
        shutil.copyfile(src, os.path.join(root, dest))
    return _network_machine(run, f"user,id=n0,restrict=on,tftp={root},bootfile={boot_file}",
                            secure_boot=secure_boot)


def _pxe_started(m, boot_file="efi/boot/vornx64.efi"):
    """Waits for OVMF to fetch vorn by PXE and start it; returns the start match. The
    rate of the firmware's own download is kept as m.net_rate (bytes a second), the
    measure of what this machine's TFTP does now."""
    nbp = m.wait_for(r">>Start PXE over IPv4\.[\s\S]*?NBP filename is " + re.escape(boot_file) + r"\n",
                     NET_TIMEOUT)
    expect(nbp, f"the firmware did not PXE-boot {boot_file}", m)
    size = m.wait_for(r"NBP filesize is (\d+) Bytes", NET_TIMEOUT, nbp.end())
    t0 = m.elapsed()
    done = size and m.wait_for(r"NBP file downloaded successfully", NET_TIMEOUT, size.end())
    expect(done, f"the firmware did not download {boot_file}", m)
    m.net_rate = int(size.group(1)) / max(m.elapsed() - t0, 0.1)
    start = harness.boot_start(m, NET_TIMEOUT, nbp.end())
    expect(start and "PXEv4" in start.group(2), "the firmware did not start the PXE boot option", m)
    return start


def pxe_boot_fetches_the_signed_second_stage_from_the_boot_files_directory(run):
    """Secure Boot on, vorn PXE-booted as efi/boot/vornx64.efi: vorn fetches the signed
    second stage by TFTP as efi/boot/grubx64.efi (not the decoy at the TFTP root), it
    starts, finds vorn_lock and its status reaches the firmware."""
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": signed_test_image(run, "stage2"),
                           "grubx64.efi": signed_test_image(run, "keywarden")})
    with m:
        start = _pxe_started(m)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect("Fetching Netboot Image efi/boot/grubx64.efi\n" in text,
           "vorn did not fetch the second stage from the boot file's directory", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the fetched second stage did not run", m)
    expect("vorn-test-keywarden" not in text, "the decoy at the TFTP root was started", m)
    expect(STAGE2 + ": returning Success\n" in text and status == "Success",
           f"the firmware got {status}", m)


def pxe_unsigned_second_stage_is_refused_and_keywarden_is_fetched_the_same_way(run):
    """The unsigned second stage fetched by TFTP is refused ("Verification failed");
    KeyWarden is fetched from the same directory and started; the second stage is fetched
    and refused once more, and its status is returned."""
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": test_image(run, "stage2"),
                           "efi/boot/kwx64.efi": signed_test_image(run, "keywarden")})
    with m:
        start = _pxe_started(m)
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        kw = m.wait_for(r"Fetching Netboot Image efi/boot/kwx64\.efi\n[\s\S]*?"
                        r"vorn-test-keywarden: returning Success\n", CHAIN_TIMEOUT, box.end())
        expect(kw, "KeyWarden was not fetched by TFTP and started after the refusal", m)
        again = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, kw.end())
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(text.count("Fetching Netboot Image efi/boot/grubx64.efi\n") == 2,
           "the second stage was not fetched twice", m)
    expect(f"start_image() returned {SECURITY_VIOLATION}\n" in text, "the final status was not shown", m)
    expect(STAGE2 not in text, "the unsigned second stage ran", m)
    expect(status == "Security Violation", f"the firmware got {status}", m)


def pxe_missing_second_stage_returns_the_tftp_error(run):
    """No second stage on the TFTP server: vorn reports the failed fetch and returns
    the firmware's TFTP error. The fallback to the default second stage is for a
    missing file or a bad name only (Not Found, Invalid Parameter), and a TFTP server
    says neither."""
    m = _pxe_machine(run, {})
    with m:
        start = _pxe_started(m)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(re.search(r"Fetching Netboot Image efi/boot/grubx64\.efi\n"
                     r"Unable to fetch TFTP image: TFTP Error\n"
                     r"start_image\(\) returned TFTP Error\n", text),
           "vorn did not report the failed fetch", m)
    expect("falling back" not in text, "a TFTP error was taken for a missing file", m)
    expect(status == "TFTP Error", f"the firmware got {status}", m)


def pxe_without_secure_boot_fetches_no_add_on_from_the_server(run):
    """Secure Boot off, PXE boot, an unsigned "revocations.efi" with a .db list beside
    the second stage on the TFTP server: outside secure mode nothing would verify it,
    so vorn does not fetch it (as it reads no add-on from a disk); the unsigned second
    stage is fetched and runs."""
    key, cert, der = harness.make_signing_key(run.workdir, "addon", "/CN=vorn test add-on key/")
    addon = addon_image(run, "revocations", {".db": x509_signature_list(der)}, sign=False)
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": test_image(run, "stage2"),
                           "efi/boot/revocations.efi": addon}, secure_boot=False)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start = _pxe_started(m)
        # The not-enabled notice waits 5 seconds; a key cuts it short.
        m.wait_for(r"Secure boot not enabled", CHAIN_TIMEOUT, start.end())
        m.send("\r")
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n", CHAIN_TIMEOUT + 10, start.end())
        expect(end, "the second stage did not run", m)
        text = m.text[start.end():end.end()]
    expect("Failed to find fs on local drive (netboot?)" in text, "the network branch of the add-ons did not run", m)
    expect("revocations.efi" not in text, "the add-on was fetched from the server", m)
    expect("Fetching Netboot Image efi/boot/grubx64.efi\n" in text, "the second stage was not fetched", m)


def pxe_file_of_3_gib_is_refused_before_it_is_read(run):
    """The TFTP server holds a 3 GiB second stage (a sparse file): vorn asks its size,
    refuses it at once without reading a byte of it (reading it would keep the firmware
    busy for hours), and returns the refusal to the firmware."""
    huge = run.path("huge.efi")
    with open(huge, "wb") as f:
        f.truncate(3 << 30)
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": huge})
    with m:
        start = _pxe_started(m)
        outcome, took = _timed_return(m, start)
        text, status = check_returned(m, start, outcome)
    expect(re.search(r"Fetching Netboot Image efi/boot/grubx64\.efi\n"
                     r"Unable to fetch TFTP image: Bad Buffer Size\n"
                     r"start_image\(\) returned Bad Buffer Size\n", text),
           "vorn did not refuse the file on its size", m)
    expect(status == "Bad Buffer Size", f"the firmware got {status}", m)
    print(f"vorn refused the 3 GiB file after {took:.1f} s")


LARGE_STAGE2_BYTES = 16 << 20


def _large_second_stage_runs(m, start, after, protocol):
    """The 16 MiB second stage, fetched by `protocol`, starts and runs to its end. The
    wait is scaled by what the firmware's own download of vorn showed this machine's
    network to do now (m.net_rate, when it was measured): four times the time the
    fetch should take at that rate, and at least 120 s. The time it took to start is
    printed for information."""
    limit = 120
    rate = getattr(m, "net_rate", None)
    if rate:
        limit = max(limit, 4 * LARGE_STAGE2_BYTES / rate)
    t0 = m.elapsed()
    ran = m.wait_for(STAGE2 + r": options=", limit, after)
    took = m.elapsed() - t0
    expect(ran, "the 16 MiB second stage did not start", m)
    outcome = vorn_returned(m, start)
    text, _ = check_returned(m, start, outcome)
    expect(STAGE2 + ": returning Success\n" in text, "the second stage did not run to its end", m)
    print(f"16 MiB second stage by {protocol}: fetched, verified and started in {took:.1f} s"
          + (f" (the firmware fetched vorn at {rate / 1024:.0f} KiB/s, limit {limit:.0f} s)" if rate else ""))


def pxe_16_mib_second_stage_is_fetched_whole(run):
    """A signed 16 MiB second stage, four times the first TFTP buffer: the fetch doubles
    the buffer until the file fits, and the whole file verifies and starts. The time
    the fetch took is printed for information."""
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": signed_test_image(run, "stage2-large")})
    with m:
        start = _pxe_started(m)
        fetching = m.wait_for(r"Fetching Netboot Image efi/boot/grubx64\.efi\n", CHAIN_TIMEOUT, start.end())
        expect(fetching, "vorn did not fetch the second stage", m)
        _large_second_stage_runs(m, start, fetching.end(), "TFTP")


def _http_server(files, **kw):
    """The scenarios' HTTP server, living long enough for waits scaled by the load."""
    return http_server.Server(files, lifetime=150 * harness.time_scale(), **kw)


HTTP_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_relay.py")


def _http_machine(run, server):
    """HTTP boot: a Boot0100 entry first in BootOrder naming the interface and vorn's
    URI, which QEMU forwards to our server on 127.0.0.1: every connection the guest
    opens gets its own relay (guestfwd's cmd:), and so its own connection at the server;
    a forward to a TCP address would carry all of them on one stream, and a server that
    closed it would cut off every later connection."""
    m = _network_machine(
        run, f"user,id=n0,restrict=on,guestfwd=tcp:{HTTP_HOST}-cmd:{sys.executable} {HTTP_RELAY} "
        f"{server.port} {server.lifetime}")
    run.varstore(m).run("boot-entry", "--number", "0100", "--description", "vorn over HTTP",
                        "--pci", f"{NET_PCI_DEVICE:x}", "--mac", NET_MAC, "--ipv4", "dhcp",
                        "--uri", HTTP_VORN_URI)
    return m


def _http_files(run, stage2, how=http_server.OK):
    with open(run.signed_image(), "rb") as f:
        files = {"/boot/vornx64.efi": (f.read(), http_server.OK)}
    if stage2:
        with open(stage2, "rb") as f:
            files["/boot/grubx64.efi"] = (f.read(), how)
    return files


def _http_started(m):
    """Waits for OVMF to download vorn by HTTP from our boot entry and start it. The
    rate of the firmware's own download is kept as m.net_rate (bytes a second)."""
    size = m.wait_for(r">>Start HTTP Boot over IPv4[\s\S]*?URI: " + re.escape(HTTP_VORN_URI)
                      + r"\n\s*File Size: (\d+) Bytes", NET_TIMEOUT)
    t0 = m.elapsed()
    got = size and m.wait_for(r"Downloading\.\.\.100%", NET_TIMEOUT, size.end())
    expect(got, "the firmware did not download vorn over HTTP", m)
    m.net_rate = int(size.group(1)) / max(m.elapsed() - t0, 0.1)
    start = harness.boot_start(m, NET_TIMEOUT, got.end())
    expect(start and start.group(1) == "Boot0100", "the firmware did not start Boot0100", m)
    expect(f"/MAC({NET_MAC.replace(':', '')},0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"
           f"/Uri({HTTP_VORN_URI})" in start.group(3), "the started path is not the entry's", m)
    return start


def http_boot_fetches_the_signed_second_stage_from_the_uri_directory(run):
    """vorn HTTP-booted from http://10.0.2.100:8080/boot/vornx64.efi fetches the signed
    second stage with one GET of /boot//grubx64.efi (its directory, our name) with the
    Host, Accept and User-Agent headers, and starts it."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2"))) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome = vorn_returned(m, start)
            text, status = check_returned(m, start, outcome)
        requests = list(server.requests)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the fetched second stage did not run", m)
    gets = [r for r in requests if r[1].endswith("grubx64.efi")]
    expect(len(gets) == 1 and gets[0][0] == "GET" and gets[0][1] == "/boot//grubx64.efi",
           f"vorn's requests: {gets}", m)
    headers = gets[0][2]
    expect(headers.get("host") == HTTP_HOST and headers.get("accept") == "*/*"
           and headers.get("user-agent") == "UefiHttpBoot/1.0", f"vorn's headers: {headers}", m)
    expect(status == "Success", f"the firmware got {status}", m)


def _http_server_that_closes(run, close_after):
    """The server closes the connection (after "Connection: close") after every error
    answer, or after every answer; "revocations.efi" is not on it. vorn's request for
    the add-on gets its 404 and the connection is gone; the second stage's request goes
    out on a fresh connection and the second stage starts."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2")),
                            close_after=close_after) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome = vorn_returned(m, start)
            text, status = check_returned(m, start, outcome)
        requests = list(zip(server.requests, server.connection_of))
    ours = [(r[1], c) for r, c in requests if not r[1].endswith("vornx64.efi")]
    expect([p for p, _ in ours] == ["/boot/revocations.efi", "/boot//grubx64.efi"],
           f"vorn's requests: {ours}", m)
    expect(ours[0][1] != ours[1][1], f"both requests came on one connection: {ours}", m)
    expect("HTTP Status Code: 404\n" in text, "the add-on's 404 was not seen", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not run", m)
    expect(status == "Success", f"the firmware got {status}", m)


def http_server_that_closes_after_every_error_serves_the_next_request(run):
    _http_server_that_closes(run, "error")


def http_server_that_closes_after_every_answer_serves_the_next_request(run):
    _http_server_that_closes(run, "every")


def _timed_return(m, start):
    """Waits for vorn to return to the firmware; returns the outcome match and the
    seconds that took."""
    t0 = m.elapsed()
    outcome = harness.boot_outcome(m, start, RETURN_TIMEOUT)
    took = m.elapsed() - t0
    expect(outcome, "vorn did not return to the firmware", m)
    return outcome, took


def _expect_in_order(m, text, lines):
    """Each regular expression of `lines` matches in `text`, in this order; returns the
    last match."""
    at = 0
    for line in lines:
        found = re.compile(line).search(text, at)
        expect(found, f"missing (in this order) /{line.strip()}/", m)
        at = found.end()
    return found


def _http_misbehaving_server(run, how, lines, final):
    """The server answers the second stage's GET with scripted misbehaviour: vorn fails
    with the given lines (regular expressions, in order) and returns `final`; nothing
    that arrived is started, and the wait is bounded."""
    stage2 = None if how == http_server.NOT_FOUND else signed_test_image(run, "stage2")
    with _http_server(_http_files(run, stage2, how)) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, lines + [r"Failed to fetch image: [^\n]*\n",
                                       r"Unable to fetch HTTP image \\\\grubx64\.efi: " + re.escape(final) + r"\n",
                                       r"start_image\(\) returned " + re.escape(final) + r"\n"])
    expect(STAGE2 not in text, "a second stage from a misbehaving server ran", m)
    expect(status == final or final.startswith(status), f"the firmware got {status}", m)
    print(f"vorn gave up after {took:.1f} s with {final}")


def http_404_fails_with_the_status_code(run):
    _http_misbehaving_server(run, http_server.NOT_FOUND, [r"HTTP Status Code: 404\n"], "TFTP Error")


def http_body_without_content_length_fails(run):
    _http_misbehaving_server(run, http_server.NO_LENGTH, [r"Failed to get Content-Length\n"],
                             "Protocol Error")


def http_content_length_smaller_than_the_body_fails(run):
    """The server announces 4 KiB less than it sends. OVMF hands over only what was
    announced, and vorn asks for no more than that (offered more room, OVMF's Response
    never completes), so the body is the file cut short: its header is refused, the
    default second stage is fetched instead on a fresh connection, cut short the same
    way and refused too. Nothing is started, and the boot ends within its limit."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2"),
                                        http_server.SHORT_LENGTH)) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, [r"Failed to load image: Invalid Parameter\n",
                               r"start_image\(\) returned Invalid Parameter, falling back to default loader\n",
                               r"Failed to load image: Invalid Parameter\n",
                               r"start_image\(\) returned Invalid Parameter\n"])
    expect(STAGE2 not in text, "a second stage cut short ran", m)
    expect(status == "Invalid Parameter", f"the firmware got {status}", m)
    print(f"vorn gave up after {took:.1f} s")


# EFI_CONNECTION_FIN: the server closed the connection. gnu-efi's %r has no text for it
# and shows its number, and so does the firmware's boot manager.
CONNECTION_FIN = "00000068"


def http_body_cut_short_before_the_connection_closes_fails(run):
    _http_misbehaving_server(run, http_server.CUT, [r"HTTP response: [^\n]*\n"], CONNECTION_FIN)


def http_server_that_stops_answering_mid_body_does_not_hang_vorn(run):
    _http_misbehaving_server(run, http_server.STALL, [r"HTTP response: Time out\n"], "Time out")


def http_server_that_trickles_the_body_fails_within_the_bound(run):
    """The server sends the first 4 KiB of the second stage at once and then a byte
    every 5 seconds: each byte comes well within the wait for the next, but the body
    falls behind the minimum average rate, so vorn gives up after its grace period
    instead of fetching until the watchdog resets the machine."""
    _http_misbehaving_server(run, http_server.TRICKLE, [r"HTTP body too slow: [^\n]*\n",
                                                        r"HTTP response: Time out\n"], "Time out")


def http_16_mib_second_stage_over_a_1_mib_per_second_link_loads(run):
    """An honest slow link: the server sends the signed 16 MiB second stage at 1 MiB/s,
    far above the minimum average rate; it is fetched whole and starts."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2-large"),
                                        http_server.PACED)) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            _large_second_stage_runs(m, start, start.end(), "HTTP at 1 MiB/s")
        served = dict(server.served)
    expect(served.get("/boot/grubx64.efi", 0) >= 15, f"the body was not paced: {served}")


def http_16_mib_second_stage_is_fetched_whole(run):
    """A signed 16 MiB second stage over HTTP: read whole into the buffer its
    Content-Length sized, verified and started. The time is printed for information."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2-large"))) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            _large_second_stage_runs(m, start, start.end(), "HTTP")


# ---- The distributor's build: the built-in vendor CA and the boot-service hooks ----------
# vornx64-vendor.efi is linked from the same objects as vornx64.efi, with a CA made by the
# build (tests/vendor/) in .vendor_cert and 131 test bytes as the SkuSiPolicy signers.

SERIAL_PAYLOAD_SUCCESS = "vorn test payload: ExitBootServices: Success"
SERIAL_STAGE2_SUCCESS = STAGE2 + ": ExitBootServices: Success"
SECUREBOOT_NAMESPACE_GUID = "77fa9abd-0359-4d32-bd60-28f4e78f784b"
TEST_SSP_SIGNERS = bytes((7 * i + 3) % 256 for i in range(131))


def vendor_file(run, name):
    path = os.path.join(run.build, "tests", "vendor", name)
    if not os.path.exists(path):
        raise SkipScenario(f"missing {path}; build the vendor test image")
    return path


def signed_vendor_image(run):
    """The vendor build, signed with the snakeoil key like the default one."""
    image = os.path.join(run.build, "vornx64-vendor.efi")
    if not os.path.exists(image):
        raise SkipScenario(f"missing {image}; build the vendor test image")
    return harness.sign_image(image, run.path("vornx64-vendor-signed.efi"), run.workdir)


def stage2_signed_by_vendor(run):
    """The second stage signed by a key under the built-in vendor CA alone: sbverify takes
    it with the CA, refuses it with the snakeoil certificate that db holds."""
    signed = harness.sign_image(test_image(run, "stage2"), run.path("stage2-vendor.efi"), run.workdir,
                                vendor_file(run, "vendor-signer.key"), vendor_file(run, "vendor-signer.pem"))
    subprocess.run(["sbverify", "--cert", vendor_file(run, "vendor-ca.pem"), signed], check=True,
                   capture_output=True)
    snakeoil = subprocess.run(["sbverify", "--cert", harness.SNAKEOIL_CERT, signed], capture_output=True)
    expect(snakeoil.returncode != 0, "the vendor-signed second stage verifies with db's certificate")
    return signed


def vendor_disk(run, script, files=None):
    all_files = {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by_vendor(run)}
    all_files.update(files or {})
    return chain_disk(run, all_files, stage2_script=script, vorn=signed_vendor_image(run))


def second_stage_signed_under_the_vendor_ca_starts(run):
    """Secure Boot on, the vendor build: a second stage signed only by a key under the
    built-in vendor CA (nothing in db or MokList trusts it) starts and finds vorn_lock."""
    disk = vendor_disk(run, "return=21\n")
    with run.machine(disk, secure_boot=True) as m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the vendor-signed second stage did not start", m)
    expect(status == "Aborted", f"the firmware got {status}, not the second stage's Aborted", m)


def second_stage_signed_by_an_unknown_key_is_refused_by_the_vendor_build(run):
    """The vendor build with a second stage signed by a key nothing trusts: refused."""
    key, cert, _ = harness.make_signing_key(run.workdir, "unknown", "/CN=vorn test unknown key/")
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by(run, key, cert)},
                      vorn=signed_vendor_image(run))
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        expect_refused(m, start)


def refused_signature_in_verbose_mode_reports_the_crypto_librarys_errors(run):
    """VORN_VERBOSE set, a second stage signed by a key nothing trusts: the refusal is
    reported with the crypto library's queued error in words (its module, function and
    reason texts, which the library loads for the first report)."""
    key, cert, _ = harness.make_signing_key(run.workdir, "unknown", "/CN=vorn test unknown key/")
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by(run, key, cert)})
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start = boot_started(m)
        report = m.wait_for(r"SSL Error: vorn/policy\.cpp:\d+ decide_authenticode\(\): Security Policy Violation\n"
                            r"[0-9A-F]+:error:[0-9A-F]+:PKCS7 routines:PKCS7_verify:certificate verify error:"
                            r"[^\n]*Verify error: self-signed certificate\n"
                            r"Verification failed: Security Policy Violation\n", RETURN_TIMEOUT, start.end())
        expect(report, "no report of the crypto library's error in words", m)


def wait_powered_off(m, after, serial_line=None):
    """QEMU exits by itself (the machine shut down); returns the text after `after`."""
    code = m.wait_exit(40)
    expect(code is not None, "the machine did not power off", m)
    text = m.text[after:]
    if serial_line:
        expect(serial_line in text, f"no \"{serial_line}\" on the serial port", m)
    return text


def _payload_started_through_load_image(run, retain=None, found=False):
    payload = signed_test_image(run, "payload-exits")
    script = (f"retain={retain} " if retain else "") + "start=\\payload-exits.efi\n"
    disk = vendor_disk(run, script, {"\\payload-exits.efi": payload})
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        ran = m.wait_for(r"vorn test payload: vorn_lock (found|not found)\n", CHAIN_TIMEOUT, start.end())
        expect(ran, "the payload did not run", m)
        text = wait_powered_off(m, start.end(), SERIAL_PAYLOAD_SUCCESS)
    expect(STAGE2 + ": LoadImage \\payload-exits.efi: Success\n" in text, "LoadImage failed", m)
    if retain:
        expect(re.search(STAGE2 + r": retain attributes=\d+ size=\d+: Success\n", text),
               "the second stage could not set VornRetainProtocol", m)
    want = "found" if found else "not found"
    expect(ran.group(1) == want, f"the payload's vorn_lock is {ran.group(1)}, not {want}", m)
    expect("Bootloader has not verified" not in text, "the hand-over was refused", m)


def payload_started_through_load_image_runs_without_vorn_lock_and_exits_boot_services(run):
    """The vendor-signed second stage loads a db-signed payload with LoadImage and starts
    it with StartImage: vorn_lock is gone while it runs, and its ExitBootServices passes
    (it reports on the serial port and powers the machine off)."""
    _payload_started_through_load_image(run)


def _retain_scenario(setting, found):
    def scenario(run):
        _payload_started_through_load_image(run, retain=setting, found=found)
    return scenario


def second_stage_that_verified_a_payload_exits_boot_services(run):
    """The second stage verifies a payload through vorn_lock and calls ExitBootServices
    itself: it succeeds."""
    disk = vendor_disk(run, "\\payload-signed.efi ebs\n",
                       {"\\payload-signed.efi": signed_test_image(run, "payload")})
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        text = wait_powered_off(m, start.end(), SERIAL_STAGE2_SUCCESS)
    expect(STAGE2 + ": verify \\payload-signed.efi: Success\n" in text, "the payload was not verified", m)


def unverifying_second_stage_calling_exit_boot_services_halts_the_machine(run):
    """A second stage that neither verifies nor loads anything calls ExitBootServices:
    the two halt lines, and the machine shuts down by itself."""
    disk = vendor_disk(run, "ebs\n")
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        halt = m.wait_for(r"Bootloader has not verified loaded image\.\n\s*System is compromised\.  halting\.\n",
                          CHAIN_TIMEOUT, start.end())
        expect(halt, "no halt lines", m)
        shown_at = m.elapsed()
        text = wait_powered_off(m, start.end())
        waited = m.elapsed() - shown_at
    expect(SERIAL_STAGE2_SUCCESS not in text, "ExitBootServices went through", m)
    expect(waited >= 4, f"the machine powered off after {waited:.1f} s, not after 5 s")


def stale_map_key_fails_and_the_retry_passes(run):
    """After a verification, a first ExitBootServices with a stale map key fails; the
    retry with a fresh key passes."""
    disk = vendor_disk(run, "\\payload-signed.efi ebs-stale\n",
                       {"\\payload-signed.efi": signed_test_image(run, "payload")})
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        text = wait_powered_off(m, start.end(), SERIAL_STAGE2_SUCCESS)
    expect(STAGE2 + ": ExitBootServices with a stale key: Invalid Parameter\n" in text,
           "the stale key did not fail with Invalid Parameter", m)


# ---- Base relocations ---------------------------------------------------------------------

RELOC_PROBE = "vorn test reloc-probe"


def relocation_probe(run, section_name, characteristics):
    """The reloc-probe test image made to need its base relocation, signed: its field
    holds the field's link-time address (ImageBase + RVA), the section the relocation
    directory names holds one block with a DIR64 entry for it, and that section is
    renamed `section_name` and given `characteristics`."""
    with open(test_image(run, "reloc-probe"), "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], \
        struct.unpack_from("<H", data, pe + 20)[0]
    image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    reloc_entry = optional + 112 + 5 * 8
    reloc_rva = struct.unpack_from("<I", data, reloc_entry)[0]
    headers = []
    for i in range(count):
        at = optional + optional_size + 40 * i
        vsize, va, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        headers.append((at, vsize, va, raw_size, raw_at))

    marker = b"vorn-reloc-probe"
    found = data.find(marker)
    expect(found >= 0 and data.find(marker, found + 1) < 0, "reloc-probe.efi: no single probe marker")
    field = found + len(marker)
    rvas = [va + field - raw_at for _, vsize, va, raw_size, raw_at in headers
            if raw_at <= field and field + 8 <= raw_at + min(raw_size, vsize)]
    expect(len(rvas) == 1, "reloc-probe.efi: the probe field is not in one section")
    rva = rvas[0]
    struct.pack_into("<Q", data, field, image_base + rva)

    block = struct.pack("<IIHH", rva & ~0xFFF, 12, 0xA000 | (rva & 0xFFF), 0)
    reloc = [h for h in headers if h[2] == reloc_rva]
    expect(len(reloc) == 1 and min(reloc[0][1], reloc[0][3]) >= len(block),
           "reloc-probe.efi: its relocation section has no room for one block")
    at, _, _, _, raw_at = reloc[0]
    data[raw_at:raw_at + len(block)] = block
    struct.pack_into("<I", data, reloc_entry + 4, len(block))
    data[at:at + 8] = section_name.encode().ljust(8, b"\0")
    struct.pack_into("<I", data, at + 36, characteristics)
    unsigned = run.path("reloc-probe-" + section_name.strip(".") + ".efi")
    with open(unsigned, "wb") as f:
        f.write(data)
    return harness.sign_image(unsigned, unsigned[:-4] + "-signed.efi", run.workdir)


def second_stage_with_its_relocations_in_an_unreadable_section_named_rel0c_runs_relocated(run):
    """A signed second stage whose base relocation table lies in a discardable section
    without the read flag (0x02000040) named ".rel0c": vorn takes the table from the
    relocation directory, applies it, and the second stage finds its probe field holding
    its own run-time address."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": relocation_probe(run, ".rel0c", 0x02000040)})
    with run.machine(disk, secure_boot=True) as m:
        start, outcome = started_and_returned(m)
        text, status = check_returned(m, start, outcome)
    expect(RELOC_PROBE + ": relocated, the field holds its own address" in text,
           "the second stage did not run relocated", m)
    expect(status == "Success", f"the firmware got {status}, not the second stage's Success", m)
    print("the second stage ran relocated")


# ---- Trust add-ons ------------------------------------------------------------------------

def addon_image(run, name, sections, sign=True):
    """A trust add-on: the SBAT-carrying test payload with `sections` ({name: bytes})
    added by objcopy after its last section, signed with the snakeoil key (in db)."""
    base = test_image(run, "payload-revoked")
    current = run.path(name + ".0.efi")
    shutil.copy(base, current)
    for i, (section, data) in enumerate(sections.items()):
        blob = run.path(f"{name}{section}.bin")
        with open(blob, "wb") as f:
            f.write(data)
        size = subprocess.run(["objdump", "-p", current], check=True, capture_output=True,
                              text=True).stdout
        image_size = re.search(r"^SizeOfImage\s+([0-9a-fA-F]+)", size, re.M).group(1)
        out = run.path(f"{name}.{i + 1}.efi")
        subprocess.run(["objcopy", "--add-section", f"{section}={blob}", "--set-section-flags",
                        f"{section}=contents,alloc,load,readonly,data", "--change-section-address",
                        f"{section}=0x{image_size}", current, out], check=True, capture_output=True)
        current = out
    if not sign:
        return current
    return harness.sign_image(current, run.path(name + ".efi"), run.workdir)


def revocation_add_on_raises_sbat_level_and_revokes_a_second_stage_in_the_same_boot(run):
    """A signed "revocations.efi" whose .sbata and .sbatl revoke generation 1 of the test
    second stage: SbatLevel holds that text afterwards, byte for byte, and in the same
    boot the (signed) second stage is refused."""
    level = "sbat,1,2099010100\nvorn,2\nvorn-test-stage2,2\n"
    revocations = addon_image(run, "revocations", {".sbata": level.encode() + b"\0",
                                                    ".sbatl": level.encode() + b"\0"})
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                            "\\EFI\\BOOT\\revocations.efi": revocations})
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    with m:
        start = boot_started(m)
        expect_refused(m, start)
    got = vs.get("SbatLevel", guid="vorn")
    expect(got == level.encode().hex(), f"SbatLevel is {got}, not the add-on's level")


def certificate_add_on_trusts_its_key_and_leads_mok_list_rt(run):
    """A signed "vorn_certificate.efi" whose .db list holds a certificate nothing else
    trusts: the second stage signed by its key starts, and "MokListRT" begins with that
    list."""
    key, cert, der = harness.make_signing_key(run.workdir, "addon", "/CN=vorn test add-on key/")
    db_list = x509_signature_list(der)
    addon = addon_image(run, "vorn_certificate", {".db": db_list})
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by(run, key, cert),
                            "\\EFI\\BOOT\\vorn_certificate.efi": addon}, stage2_script="var=MokListRT\n")
    with run.machine(disk, secure_boot=True) as m:
        start, outcome = second_stage_ran(m)
        text, _ = check_returned(m, start, outcome)
    line = re.search(STAGE2 + r": var MokListRT: attributes=0x([0-9a-fA-F]+) size=(\d+) data=([0-9a-fA-F]*)\n",
                     text)
    expect(line, "MokListRT was not readable", m)
    expect(int(line.group(2)) >= len(db_list), "MokListRT is shorter than the add-on's list", m)
    expect(line.group(3).lower() == db_list[:64].hex(), "MokListRT does not begin with the add-on's list", m)


def unsigned_add_on_contributes_nothing(run):
    """An unsigned "vorn_certificate.efi": vorn refuses it (its error box) and goes on;
    the second stage signed by the key in its list is refused."""
    key, cert, der = harness.make_signing_key(run.workdir, "addon", "/CN=vorn test add-on key/")
    addon = addon_image(run, "vorn_certificate", {".db": x509_signature_list(der)}, sign=False)
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by(run, key, cert),
                            "\\EFI\\BOOT\\vorn_certificate.efi": addon})
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        # First the add-on's refusal, then the second stage's.
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        expect_refused(m, start, ran="the second stage signed by the add-on's key ran", after=box.end())


def ignoring_db_holds_for_a_certificate_add_on_signed_for_db(run):
    """"MokDBState" = 01 and a "vorn_certificate.efi" signed by the db key whose .db list
    holds a certificate nothing else trusts: the add-on is refused (its error box),
    because db is ignored for it as for every image, and the second stage signed by the
    add-on's key is refused too."""
    key, cert, der = harness.make_signing_key(run.workdir, "addon", "/CN=vorn test add-on key/")
    addon = addon_image(run, "vorn_certificate", {".db": x509_signature_list(der)})
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by(run, key, cert),
                            "\\EFI\\BOOT\\vorn_certificate.efi": addon})
    m = run.machine(disk, secure_boot=True)
    run.varstore(m).set("MokDBState", "01", guid="vorn", attrs=KEY_STATE_ATTRS)
    with m:
        start = boot_started(m)
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        expect_refused(m, start, ran="the second stage signed by the add-on's key ran", after=box.end())


def without_secure_boot_no_add_on_is_read(run):
    """Secure Boot off, VORN_VERBOSE set: the signed add-ons beside vorn are not read."""
    key, cert, der = harness.make_signing_key(run.workdir, "addon", "/CN=vorn test add-on key/")
    level = "sbat,1,2099010100\nvorn,2\nvorn-test-stage2,2\n"
    disk = chain_disk(run, {
        "\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2"),
        "\\EFI\\BOOT\\vorn_certificate.efi": addon_image(run, "vorn_certificate", {".db": x509_signature_list(der)}),
        "\\EFI\\BOOT\\revocations.efi": addon_image(run, "revocations", {".sbata": level.encode() + b"\0",
                                                                        ".sbatl": level.encode() + b"\0"}),
    })
    m = run.machine(disk, secure_boot=False)
    vs = run.varstore(m)
    vs.set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start = boot_started(m)
        # The not-enabled notice waits 5 seconds; a key cuts it short.
        m.wait_for(r"Secure boot not enabled", CHAIN_TIMEOUT, start.end())
        m.send("\r")
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n", CHAIN_TIMEOUT + 10, start.end())
        expect(end, "the second stage did not run", m)
        text = m.text[start.end():end.end()]
    expect("attempting to load" in text, "no debug line of a file read at all", m)
    expect("revocations.efi" not in text and "vorn_certificate.efi" not in text, "an add-on was read", m)
    got = vs.get("SbatLevel", guid="vorn")
    expect(got != level.encode().hex(), "the add-on's level was written")


# ---- SkuSiPolicy, with the test signers of the vendor build -------------------------------

def _varstore_attrs(vs, name, guid):
    for line in vs.run("list").stdout.splitlines():
        m = re.match(r"(\S+)-([0-9A-Fa-f-]{36}) attrs=0x([0-9a-fA-F]+) size=(\d+)", line)
        if m and m.group(1) == name and m.group(2).lower() == guid.lower():
            return int(m.group(3), 16), int(m.group(4))
    return None


def _ssp_boot(run, policy, present=None, present_signers=None):
    disk = vendor_disk(run, "return=21\n")
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set("SSPPolicy", f"{policy:02x}", guid="vorn", attrs=3)
    if present:
        vs.set("SkuSiPolicyVersion", present, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)
    if present_signers:
        vs.set_bytes("SkuSiPolicyUpdateSigners", present_signers, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)
    with m:
        start, outcome = second_stage_ran(m)
        text, _ = check_returned(m, start, outcome)
    return m, vs, text


def ssp_policy_latest_writes_both_variables(run):
    """SSPPolicy = 1 in the vendor build: SkuSiPolicyVersion (2.0.0.2, 8 bytes) and
    SkuSiPolicyUpdateSigners (the 131 build-input bytes) are written under the outside
    party's GUID with attributes 3, and SSPPolicy is gone."""
    m, vs, _ = _ssp_boot(run, 1)
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0200000000000200",
           "SkuSiPolicyVersion is not 2.0.0.2")
    expect(vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID) == TEST_SSP_SIGNERS.hex(),
           "SkuSiPolicyUpdateSigners is not the build input")
    expect(_varstore_attrs(vs, "SkuSiPolicyVersion", SECUREBOOT_NAMESPACE_GUID) == (3, 8),
           "SkuSiPolicyVersion attributes or size")
    expect(_varstore_attrs(vs, "SkuSiPolicyUpdateSigners", SECUREBOOT_NAMESPACE_GUID) == (3, 131),
           "SkuSiPolicyUpdateSigners attributes or size")
    expect(vs.get("SSPPolicy", guid="vorn") is None, "SSPPolicy was not deleted")


def ssp_policy_latest_preserves_a_higher_version(run):
    """SSPPolicy = 1 with a whole pair of version 2.0.0.3 present: both variables are
    kept as they were."""
    present_signers = bytes(0x5a for _ in range(131))
    m, vs, _ = _ssp_boot(run, 1, present="0200000000000300", present_signers=present_signers)
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0200000000000300",
           "the higher version was replaced")
    expect(vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID) == present_signers.hex(),
           "signers were written over a preserved pair")


def ssp_half_pair_is_rewritten_whole(run):
    """SSPPolicy = 1 with SkuSiPolicyVersion 2.0.0.2 present and no signers (what an
    update cut off after its first write could leave): the pair is written whole."""
    m, vs, _ = _ssp_boot(run, 1, present="0200000000000200")
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0200000000000200",
           "SkuSiPolicyVersion is not 2.0.0.2")
    expect(vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID) == TEST_SSP_SIGNERS.hex(),
           "the missing signers were not written")
    expect(_varstore_attrs(vs, "SkuSiPolicyUpdateSigners", SECUREBOOT_NAMESPACE_GUID) == (3, 131),
           "SkuSiPolicyUpdateSigners attributes or size")


def ssp_reset_is_refused_under_secure_boot(run):
    """SSPPolicy = 3 with Secure Boot on: "Cannot reset SSP policy: Secure Boot is
    enabled." and, with no automatic pair, nothing is written."""
    m, vs, text = _ssp_boot(run, 3, present="0100000000000000")
    expect("Cannot reset SSP policy: Secure Boot is enabled.\n" in m.text, "no refusal message", m)
    expect(vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID) == "0100000000000000",
           "the present version changed")


class SkipScenario(Exception):
    pass


# ---- Timing ---------------------------------------------------------------------------------

LARGE_LINE = r"vorn test image: large \d+\n"


def _time_to_first_line(run, disk):
    """One boot with Secure Boot on, fresh variables: seconds from the boot manager's
    "BdsDxe: loading" line for our disk to the large image's first line."""
    vars_file = run.path("vars.fd")
    if os.path.exists(vars_file):
        os.remove(vars_file)
    with run.machine(disk, secure_boot=True) as m:
        # Options before ours (an empty DVD drive) fail to load; ours is the one started.
        at = 0
        while True:
            loading = m.wait_for(r'BdsDxe: loading (Boot[0-9A-F]{4}) "([^"\n]*)"[^\n]*\n', BOOT_TIMEOUT, at)
            expect(loading, "the firmware loaded no boot option", m)
            t0 = m.elapsed()
            after = m.wait_for(r"BdsDxe: (starting|failed to load) " + loading.group(1) + r" [^\n]*\n",
                               RETURN_TIMEOUT, loading.end())
            expect(after, f"the firmware neither started nor refused {loading.group(1)}", m)
            if after.group(1) == "starting":
                break
            at = after.end()
        expect("UiApp" not in loading.group(2), "the firmware went to its menu instead of our disk", m)
        line = m.wait_for(LARGE_LINE, RETURN_TIMEOUT, loading.end())
        t1 = m.elapsed()
        expect(line, "the large image never printed its line", m)
    return t1 - t0


def _spread(values):
    ordered = sorted(values)
    n = len(ordered)
    median = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
    return ordered[0], median, ordered[-1]


# The second stages of the timing: a GRUB-sized one, a middle one and the large one,
# the same test program with 600 KiB, 2.5 MiB and 16 MiB of data.
TIMING_STAGES = ["large-600k", "large-2m5", "large"]


def _slope(sizes, times):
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
            ovmf[name].append(_time_to_first_line(run, direct) * 1000)
            vorn[name].append(_time_to_first_line(run, chained) * 1000)
    print(f"vornx64.efi: {os.path.getsize(run.signed_image())} bytes signed; {rounds} interleaved "
          "rounds; ms from the firmware's loading line to the stage's first line "
          "(min / median / max):")
    print(f"  {'stage':>10} {'MiB':>6}  {'OVMF starting it':>24}  {'vorn starting it':>24}  "
          f"{'vorn adds':>24}")
    for name, mib, _, _ in stages:
        o, v = _spread(ovmf[name]), _spread(vorn[name])
        a = _spread([y - x for x, y in zip(ovmf[name], vorn[name])])
        cells = ["{:6.0f} / {:6.0f} / {:6.0f}".format(*t) for t in (o, v, a)]
        print(f"  {name:>10} {mib:6.2f}  {cells[0]:>24}  {cells[1]:>24}  {cells[2]:>24}")
    sizes = [mib for _, mib, _, _ in stages]
    for label, times in (("OVMF", ovmf), ("vorn", vorn)):
        slopes = _spread([_slope(sizes, [times[name][r] for name in TIMING_STAGES])
                          for r in range(rounds)])
        print(f"  slope, {label}: {slopes[0]:6.1f} / {slopes[1]:6.1f} / {slopes[2]:6.1f} ms per MiB")


# ---- The variable store after cut-off writes ------------------------------------------

RECORD_HEADER = 60  # a record header of the authenticated store format
CUT_VALUES = {"VornCutOld": "01", "VornCutNew": "02", "VornCutGone": None, "VornCutAfter": "04"}


def _record_offsets(vs):
    """Name -> offsets of its records, in store order, from `vorn-varstore list --all`."""
    offsets = {}
    for line in vs.run("list", "--all").stdout.splitlines():
        m = re.match(r"([^-]*)-[0-9A-F-]+ .* offset=0x([0-9a-f]+)", line)
        if m:
            offsets.setdefault(m.group(1), []).append(int(m.group(2), 16))
    return offsets


def _prepare_cut_store(vs):
    """Leaves in the store what power cuts inside the firmware's writes leave (its order:
    the old copy marked in transition, the new header with its state unset, the state
    "header valid", the name and data, the state "added", the old copy marked deleted):
    VornCutOld updated but cut off before its new copy was added (reads 01), VornCutNew
    cut off before its old copy was marked deleted (reads 02), VornCutGone deleted, a
    header cut off before it was marked valid, and VornCutAfter written after it."""
    for name, first, second in (("VornCutOld", "01", "02"), ("VornCutNew", "01", "02")):
        vs.set(name, first, guid="vorn", attrs=3)
        vs.set(name, second, guid="vorn", attrs=3)
    vs.set("VornCutGone", "03", guid="vorn", attrs=3)
    vs.run("delete", "VornCutGone", "--guid", "vorn")
    vs.set("VornCutTorn", "03" * 16, guid="vorn", attrs=3)
    offsets = _record_offsets(vs)
    with open(vs.path, "r+b") as f:
        def state(offset, value):
            f.seek(offset + 2)
            f.write(bytes([value]))
        old, new = offsets["VornCutOld"]
        state(old, 0x3e)
        state(new, 0x7f)
        old, new = offsets["VornCutNew"]
        state(old, 0x3e)
        # The torn header: state unset, its name and data never written.
        torn = offsets["VornCutTorn"][0]
        state(torn, 0xff)
        f.seek(torn + RECORD_HEADER)
        f.write(b"\xff" * (2 * len("VornCutTorn") + 2 + 16))
    vs.set("VornCutAfter", "04", guid="vorn", attrs=3)
    return torn


def firmware_and_vorn_varstore_read_a_store_left_by_cut_writes_alike(run):
    """A store with an update cut off on each side of its new copy's "added" mark, a
    deleted variable and a torn header with a variable written after it: the firmware
    (through the second stage's GetVariable) and vorn-varstore read the same values, the
    firmware's own next writes go after the last record and vorn-varstore reads them, and
    both count the same free space."""
    names = list(CUT_VALUES)
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")},
                      stage2_script=" ".join("var=" + n for n in names) + " qvi\n", vorn=run.image)
    m = run.machine(disk, secure_boot=False)
    vs = run.varstore(m)
    torn = _prepare_cut_store(vs)
    expect(_record_offsets(vs)["VornCutAfter"] == [torn + RECORD_HEADER],
           "vorn-varstore did not write after the torn header")
    for name, want in CUT_VALUES.items():
        expect(vs.get(name, guid="vorn") == want,
               f"vorn-varstore reads {name} as {vs.get(name, guid='vorn')}, not {want}")
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
        firmware = dict(re.findall(STAGE2 + r": var (\w+): ([^\n]*)\n", text))
        qvi = re.search(STAGE2 + r": qvi 0x7: max_storage=0x([0-9a-f]+) remaining=0x([0-9a-f]+)", text,
                        re.IGNORECASE)
    for name, want in CUT_VALUES.items():
        seen = firmware.get(name, "")
        if want is None:
            expect(seen == "Not Found", f"the firmware reads {name} as {seen!r}", m)
        else:
            expect(seen.startswith("attributes=0x3 size=%d data=%s" % (len(want) // 2, want)),
                   f"the firmware reads {name} as {seen!r}, not {want}", m)
    # The store as the firmware left it: its records after ours, the same values.
    r = vs.run("list", "--all", check=False)
    expect(r.returncode == 0, "vorn-varstore cannot read the store the firmware wrote: " + r.stderr)
    expect(any(o > torn + RECORD_HEADER for offs in _record_offsets(vs).values() for o in offs),
           "the firmware wrote no record after ours")
    for name, want in CUT_VALUES.items():
        expect(vs.get(name, guid="vorn") == want, f"after the boot vorn-varstore reads {name} wrongly")
    # The firmware writes nothing more after the second stage asked, so the store it left
    # is the one it counted.
    free = re.search(r"^free: (\d+) bytes", r.stdout, re.MULTILINE)
    expect(qvi, "the second stage printed no QueryVariableInfo answer", m)
    expect(free and int(free.group(1)) == int(qvi.group(2), 16),
           f"vorn-varstore counts {free and free.group(1)} bytes free, the firmware "
           f"{int(qvi.group(2), 16)}", m)
    expect(status == "Success", f"the firmware got {status}", m)


def firmware_reclaims_a_store_as_vorn_varstore_compacts_it(run):
    """A store the firmware must reclaim when it starts (the space after its last record
    is not erased: a start id cut off after its first byte), holding deleted records, a
    torn header, an update cut off before its new copy was added and one cut off before
    its old copy was deleted: the firmware's reclaim leaves the bytes `vorn-varstore
    compact` makes of the same store, but for the states of records it updates later in
    the same boot, and reads the same values. Under TCG the firmware's reclaim takes
    minutes, so this runs only with VORN_FIRMWARE_RECLAIM=1."""
    if os.environ.get("VORN_FIRMWARE_RECLAIM") != "1":
        raise SkipScenario("the firmware's reclaim under TCG takes minutes; "
                           "set VORN_FIRMWARE_RECLAIM=1 to run it")
    names = list(CUT_VALUES)
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")},
                      stage2_script=" ".join("var=" + n for n in names) + "\n", vorn=run.image)
    m = run.machine(disk, secure_boot=False)
    vs = run.varstore(m)
    _prepare_cut_store(vs)
    free = re.search(r"^free: \d+ bytes \((\d+) after the last record\)",
                     vs.run("list", "--all").stdout, re.MULTILINE)
    with open(m.vars, "r+b") as f:
        store_end = 0x48 + struct.unpack("<I", f.read()[0x48 + 16:0x48 + 20])[0]
        f.seek(store_end - int(free.group(1)))
        f.write(b"\xaa")
    ours_path = run.path("compacted.fd")
    shutil.copyfile(m.vars, ours_path)
    subprocess.run([run.tool, "compact", ours_path], check=True, capture_output=True)
    ours_free = re.search(r"^free: (\d+) bytes",
                          harness.Varstore(run.tool, ours_path).run("list", "--all").stdout,
                          re.MULTILINE)
    ours_end = store_end - int(ours_free.group(1))
    with m:
        start = harness.boot_start(m, 600)
        expect(start, "the firmware did not reach its boot manager after its reclaim", m)
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n", CHAIN_TIMEOUT, start.end())
        expect(end, "the second stage did not run to its end", m)
        firmware = dict(re.findall(STAGE2 + r": var (\w+): ([^\n]*)\n", m.text))
    for name, want in CUT_VALUES.items():
        seen = firmware.get(name, "")
        expect(seen == "Not Found" if want is None else
               seen.startswith("attributes=0x3 size=%d data=%s" % (len(want) // 2, want)),
               f"after its reclaim the firmware reads {name} as {seen!r}, not {want}", m)
    with open(m.vars, "rb") as f:
        theirs = f.read()
    with open(ours_path, "rb") as f:
        ours = f.read()
    states = {int(x[3], 16) + 2 for x in _live_records(run.tool, ours_path)}
    differ = [i for i in range(ours_end) if theirs[i] != ours[i]
              and not (i in states and theirs[i] & ours[i] == theirs[i])]
    expect(not differ, "the firmware's reclaim differs from vorn-varstore compact at "
           + ", ".join(f"{i:#x} ({theirs[i]:#04x}, not {ours[i]:#04x})" for i in differ[:8]), m)
    for name, want in CUT_VALUES.items():
        expect(vs.get(name, guid="vorn") == want, f"after the reclaim vorn-varstore reads {name} wrongly")


_FLASH_WRITE = re.compile(r"pflash_data_write system\.flash1: data offset:0x([0-9a-f]+) size:1 "
                          r"value:0x([0-9a-f]+)")


def _live_records(tool, path):
    """The live records of a variable file as vorn-varstore reads it: (name-GUID, attrs,
    size, offset) for each, or the failure when it cannot read the file."""
    r = subprocess.run([tool, "list", path, "--all"], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip()
    live = set()
    for line in r.stdout.splitlines():
        m = re.match(r"(\S+) attrs=(\S+) size=(\d+) state=\S+ offset=(0x[0-9a-f]+) live", line)
        if m:
            live.add(m.groups())
    return live


def vorn_varstore_reads_every_cut_of_the_firmwares_own_writes(run):
    """The flash writes of a whole boot (the firmware's own variables and vorn's), traced,
    then replayed onto the empty store and cut off at points inside and around each
    record: at every cut vorn-varstore reads the store, and what it reads changes only
    where the firmware marks a record added or deleted, the points at which the
    firmware's own reading changes. A write at each cut goes after the last record and
    keeps every variable."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")},
                      stage2_script="qvi\n", vorn=run.image)
    trace = run.path("flash-writes.txt")
    m = run.machine(disk, secure_boot=False,
                    extra_args=["-trace", f"enable=pflash_data_write,file={trace}"])
    with open(m.vars, "rb") as f:
        empty = f.read()
    with m:
        start, outcome = second_stage_ran(m)
        check_returned(m, start, outcome)
    writes = []
    with open(trace) as f:
        for line in f:
            w = _FLASH_WRITE.match(line)
            if w:
                writes.append((int(w.group(1), 16), int(w.group(2), 16)))
    expect(len(writes) > 1000, f"only {len(writes)} flash writes were traced")

    # Record starts are where a start id is written; state bytes two bytes after them.
    starts = {o for i, (o, v) in enumerate(writes[:-1]) if v == 0xaa and writes[i + 1] == (o + 1, 0x55)}
    marks = [i for i, (o, v) in enumerate(writes) if o - 2 in starts]
    # Cuts: inside each header (after its start id's first byte, its state, half of it),
    # and just before and after every state mark, the name and data between them.
    cuts = {0, len(writes)}
    for i, (o, v) in enumerate(writes):
        if o in starts:
            cuts.update({i + 1, i + 3, i + 30})
    for i in marks:
        cuts.update({i, i + 1, (i + 1 + min([j for j in marks if j > i] or [i + 1])) // 2})
    cuts = sorted(c for c in cuts if c <= len(writes))

    image = bytearray(empty)
    applied = 0
    reading = None
    for cut in cuts:
        for o, v in writes[applied:cut]:
            image[o] = v
        changed_by = writes[applied:cut]
        applied = cut
        path = run.path("cut.fd")
        with open(path, "wb") as f:
            f.write(image)
        now = _live_records(run.tool, path)
        expect(isinstance(now, set), f"vorn-varstore cannot read the store cut at write {cut}: {now}")
        if reading is not None and now != reading:
            # Only an "added" mark (0x3f) or a deletion of an added record changes what the
            # firmware reads.
            expect(any(o - 2 in starts and v in (0x3f, 0x3d) for o, v in changed_by),
                   f"at write {cut} vorn-varstore's reading changed without a record being "
                   f"added or deleted: {sorted(now ^ reading)}")
        reading = now
        # A write at this cut: after the last record (or into the reclaimed store), every
        # variable kept.
        r = subprocess.run([run.tool, "set", path, "VornCutProbe", "--guid", "vorn", "--attrs", "3",
                            "--hex", "05"], capture_output=True, text=True)
        expect(r.returncode == 0, f"vorn-varstore set at write {cut}: {r.stderr.strip()}")
        after = _live_records(run.tool, path)
        expect(isinstance(after, set), f"vorn-varstore cannot read its own write at {cut}: {after}")
        kept = {x[:3] for x in after if not x[0].startswith("VornCutProbe-")}
        expect(kept == {x[:3] for x in reading},
               f"a write at write {cut} changed other variables: {sorted(kept ^ {x[:3] for x in reading})}")
    expect(reading == _live_records(run.tool, m.vars),
           "the replayed writes do not make the store the firmware left")
    print(f"{len(cuts)} cuts of {len(writes)} flash writes ({len(marks)} state marks) read")

    # The firmware itself, started on three of the cut stores, writes its first new
    # record where vorn-varstore writes one: after a header cut off before it was marked
    # valid (the header alone is stepped over), after a record cut off in its name and
    # data, and after an update cut off once its old copy was marked in transition.
    header_at = [i for i, (o, v) in enumerate(writes) if o in starts]
    transition = [i for i in marks if writes[i][1] == 0x3e]
    expect(len(header_at) > 10 and transition, "too few records in the traced boot")
    # The eleventh record's header is written byte by byte, then marked valid.
    valid = header_at[10] + RECORD_HEADER
    expect(valid in marks and marks.index(valid) + 1 < len(marks),
           "the traced boot does not mark a header valid right after writing it")
    added = marks[marks.index(valid) + 1]
    second = [("torn header", header_at[10] + 30),
              ("half-written record", (valid + added) // 2),
              ("old copy in transition", transition[0] + 1)]
    for what, cut in second:
        image = bytearray(empty)
        for o, v in writes[:cut]:
            image[o] = v
        workdir = run.path("cut-%d" % cut)
        os.makedirs(workdir)
        vars_path = os.path.join(workdir, "vars.fd")
        with open(vars_path, "wb") as f:
            f.write(image)
        probe = os.path.join(workdir, "probe.fd")
        shutil.copyfile(vars_path, probe)
        subprocess.run([run.tool, "set", probe, "VornCutProbe", "--guid", "vorn", "--attrs", "3",
                        "--hex", "05"], check=True, capture_output=True)
        ours = [int(x[3], 16) for x in _live_records(run.tool, probe) if x[0].startswith("VornCutProbe-")]
        trace2 = os.path.join(workdir, "flash-writes.txt")
        m2 = harness.Machine(workdir, disk, False,
                             extra_args=["-trace", f"enable=pflash_data_write,file={trace2}"])
        with m2:
            boot_started(m2)
        with open(trace2) as f:
            later = [(int(w.group(1), 16), int(w.group(2), 16)) for w in map(_FLASH_WRITE.match, f) if w]
        first = next((o for i, (o, v) in enumerate(later[:-1]) if v == 0xaa and later[i + 1] == (o + 1, 0x55)),
                     None)
        expect(first is not None, f"{what}: the firmware wrote no record on the next boot", m2)
        expect(ours == [first], f"{what} (cut at write {cut}): vorn-varstore writes at "
               f"{[hex(x) for x in ours]}, the firmware at {hex(first)}", m2)
        r = subprocess.run([run.tool, "list", vars_path, "--all"], capture_output=True, text=True)
        expect(r.returncode == 0, f"{what}: vorn-varstore cannot read the store the firmware "
               f"wrote after the cut: {r.stderr.strip()}")
        expect(re.search(r" offset=0x%x( |$)" % first, r.stdout, re.MULTILINE),
               f"{what}: vorn-varstore does not see the record the firmware wrote at {hex(first)}")


# ---- vorn-tool verify against the boot -------------------------------------------------
# Each machine of the table boots once: vorn on its disk starts the second stage or
# refuses it, and the second stage, when it runs, has vorn_lock verify the payloads
# beside it. Before the boot, vorn-tool verify judges the same files on a copy of the
# same store with --loader on the same vorn image: as the second stage, and through the
# protocol for the payloads. Any disagreement fails the scenario.

def _with_sbat(run, image, name, csv):
    """A copy of `image` with a .sbat section holding `csv`, added by objcopy."""
    text = text_file(run, name + ".csv", csv)
    out = run.path(name + ".efi")
    subprocess.run(["objcopy", "--add-section", ".sbat=" + text, "--set-section-flags",
                    ".sbat=contents,alloc,load,readonly,data", "--change-section-vma",
                    ".sbat=0x100000", image, out], check=True, capture_output=True)
    return out


def _tool_verdict(run, vars_copy, vorn, image, context, extra=()):
    """vorn-tool verify's first line (the status text) and its reason code."""
    tool = os.path.join(run.build, "vorn-tool")
    args = [tool, "verify", image, "--vars", vars_copy, "--loader", vorn, "--as", context, *extra]
    plain = subprocess.run(args, capture_output=True, text=True)
    expect(plain.returncode in (0, 1), f"{' '.join(args)} exited {plain.returncode}: "
           + plain.stdout + plain.stderr)
    out = subprocess.run(args + ["--json"], capture_output=True, text=True)
    import json
    reason = json.loads(out.stdout)["reason"]
    return plain.stdout.splitlines()[0], reason


def tool_verdicts_agree_with_the_boot(run):
    """The agreement table: machines (stores) x images x contexts, each judged by vorn at
    boot on OVMF and by vorn-tool verify --vars --loader on the same store and image."""
    owner_key, owner_cert, owner_der = harness.make_signing_key(run.workdir, "agree-owner",
                                                                "/CN=vorn agree owner/")
    banned_key, banned_cert, banned_der = harness.make_signing_key(run.workdir, "agree-banned",
                                                                   "/CN=vorn agree banned/")
    unknown_key, unknown_cert, _ = harness.make_signing_key(run.workdir, "agree-unknown",
                                                            "/CN=vorn agree unknown/")
    stage2 = test_image(run, "stage2")
    payload = test_image(run, "payload")

    def signed(src, name, key=None, cert=None):
        return harness.sign_image(src, run.path(name + ".efi"), run.workdir, key, cert)

    stage2_db = signed(stage2, "a-stage2-db")
    stage2_owner = signed(stage2, "a-stage2-owner", owner_key, owner_cert)
    stage2_no_nx = signed(without_nx_compat_dll_characteristics(run, stage2), "a-stage2-no-nx")
    stage2_unsigned = without_trailing_data(run, stage2)
    stage2_tail = test_image(run, "stage2")  # unsigned, with its symbol table after the sections
    kernel = signed(payload, "a-kernel")  # no .sbat: a kernel the second stage checks
    grub2 = signed(_with_sbat(run, payload, "a-grub2-unsigned",
                              "sbat,1,SBAT Version,sbat,1,-\ngrub,2,Test,grub,2.06,-\n"), "a-grub2")
    by_owner = signed(payload, "a-payload-owner", owner_key, owner_cert)
    by_banned = signed(payload, "a-payload-banned", banned_key, banned_cert)
    by_unknown = signed(payload, "a-payload-unknown", unknown_key, unknown_cert)
    in_dbx = signed(test_image(run, "payload-denied"), "a-payload-denied")
    no_nx_payload = signed(without_nx_compat_dll_characteristics(run, payload), "a-payload-no-nx")
    unsigned_payload = without_trailing_data(run, test_image(run, "payload-digest"))
    vorn_default = run.signed_image()
    vendor_image = os.path.join(run.build, "vornx64-vendor.efi")
    if not os.path.exists(vendor_image):
        raise SkipScenario(f"missing {vendor_image}; build the vendor test image")
    vorn_vendor = harness.sign_image(vendor_image, run.path("a-vorn-vendor.efi"), run.workdir)
    stage2_vendor = signed(stage2, "a-stage2-vendor", vendor_file(run, "vendor-signer.key"),
                           vendor_file(run, "vendor-signer.pem"))

    hello1 = signed(_with_sbat(run, payload, "a-hello1-unsigned",
                               "sbat,1,SBAT Version,sbat,1,-\nhello,1,Test,hello,1,-\n"), "a-hello1")
    hello2 = signed(_with_sbat(run, payload, "a-hello2-unsigned",
                               "sbat,1,SBAT Version,sbat,1,-\nhello,2,Test,hello,2,-\n"), "a-hello2")
    raised = "sbat,1,2099010100\nhello,2\n"
    revocations = addon_image(run, "revocations", {".sbata": raised.encode() + b"\0",
                                                    ".sbatl": raised.encode() + b"\0"})

    mok = [("MokList", x509_signature_list(owner_der), KEY_STATE_ATTRS)]
    # (what the machine is, vorn image, second stage, its variables, payloads checked
    # through vorn_lock). Variables: (name, bytes, attributes) under vorn's GUID, or
    # ("db"/"dbx", [SHA-256 digests] or DER) for the security database.
    machines = [
        ("db trusts the signer", vorn_default, stage2_db, [],
         [kernel, grub2, by_unknown, unsigned_payload]),
        ("dbx and MokListX", vorn_default, stage2_db,
         mok + [("MokListX", x509_signature_list(banned_der), KEY_STATE_ATTRS),
                ("dbx", [authenticode_sha256(run, in_dbx)], None)],
         [by_owner, by_banned, in_dbx]),
        ("dbx by certificate", vorn_default, stage2_db, [("dbx", owner_der, None)] + mok, [by_owner]),
        ("MokPolicy NX", vorn_default, stage2_db,
         [("MokPolicy", b"\x01", KEY_STATE_ATTRS)], [no_nx_payload, kernel]),
        ("MokPolicy NX, second stage without the flag", vorn_default, stage2_no_nx,
         [("MokPolicy", b"\x01", KEY_STATE_ATTRS)], []),
        ("MokSBState insecure mode", vorn_default, stage2_unsigned,
         [("MokSBState", b"\x01", KEY_STATE_ATTRS)], [by_unknown]),
        ("MokDBState ignores db", vorn_default, stage2_db, [("MokDBState", b"\x01", KEY_STATE_ATTRS)], []),
        ("MokDBState, the owner's key", vorn_default, stage2_owner,
         [("MokDBState", b"\x01", KEY_STATE_ATTRS)] + mok, [kernel, by_owner]),
        ("vendor build", vorn_vendor, stage2_vendor, [], [by_unknown, kernel]),
        ("unsigned second stage, firmware digest in db", vorn_default, stage2_tail,
         [("db", [pesign_sha256(stage2_tail)], None)], []),
        ("unsigned second stage", vorn_default, stage2_unsigned, [], []),
        ("revocation add-on raises the level", vorn_default, stage2_db, [], [hello1, hello2],
         [revocations]),
    ]
    machines = [entry if len(entry) == 6 else entry + ([],) for entry in machines]
    disagreements, cases = [], 0
    for index, (what, vorn, second, variables, payloads, addons) in enumerate(machines):
        workdir = run.path(f"agree-{index}")
        os.makedirs(workdir, exist_ok=True)
        files = {"\\EFI\\BOOT\\grubx64.efi": second}
        for k, p in enumerate(payloads):
            files[f"\\p{k}.efi"] = p
        script = " ".join(f"\\p{k}.efi" for k in range(len(payloads))) + " return=21\n"
        all_files = {"\\EFI\\BOOT\\BOOTX64.EFI": vorn, "\\vorn-stage2.txt":
                     text_file(run, f"agree-{index}.txt", script)}
        all_files.update(files)
        for addon in addons:
            all_files["\\EFI\\BOOT\\" + os.path.basename(addon)] = addon
        disk = os.path.join(workdir, "esp.img")
        boot_volume.make_fat_image(disk, all_files)
        m = harness.Machine(workdir, disk, secure_boot=True)
        vs = harness.Varstore(run.tool, m.vars)
        for name, data, attrs in variables:
            if name in ("db", "dbx"):
                current = bytes.fromhex(vs.get(name, guid=DB_GUID) or "")
                extra = x509_signature_list(data) if isinstance(data, bytes) else sha256_signature_list(data)
                vs.set_bytes(name, current + extra, guid=DB_GUID, attrs=SECURE_BOOT_POLICY_ATTRS)
            else:
                vs.set_bytes(name, data, guid="vorn", attrs=attrs)
        vars_copy = os.path.join(workdir, "vars-before-boot.fd")
        shutil.copyfile(m.vars, vars_copy)
        extra = [arg for addon in addons for arg in ("--addon", addon)]
        tool = {"second stage": _tool_verdict(run, vars_copy, vorn, second, "second-stage", extra)}
        for k, p in enumerate(payloads):
            tool[f"\\p{k}.efi"] = _tool_verdict(run, vars_copy, vorn, p, "protocol", extra)

        with m:
            start = boot_started(m)
            end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed|"
                             r"BdsDxe: (?:loading|failed to (?:load|start)) [^\n]*\n",
                             CHAIN_TIMEOUT + RETURN_TIMEOUT, start.end())
            expect(end, f"{what}: the boot came to no end", m)
            if end.group(0) == "Verification failed":
                confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
            outcome = vorn_returned(m, start)
            text = m.text[start.end():outcome.start()]
        expect(FATAL not in text, f"{what}: start-up stopped the machine", m)
        boot = {"second stage": "Success" if STAGE2 + ": vorn_lock found" in text else "refused"}
        for k in range(len(payloads)):
            found = re.search(STAGE2 + r": verify \\p%d\.efi: ([^\n]*)\n" % k, text)
            boot[f"\\p{k}.efi"] = found.group(1) if found else "not checked"
        for case, (line, reason) in tool.items():
            cases += 1
            got = boot[case]
            agree = (line == got) if case != "second stage" else ((line == "Success") == (got == "Success"))
            print(f"{what}, {case}: boot {got}, vorn-tool {line} ({reason})")
            if not agree:
                disagreements.append(f"{what}, {case}: boot {got!r}, vorn-tool {line!r} ({reason})")
    expect(cases >= 16, f"the table has {cases} cases, fewer than 16")
    expect(not disagreements, "vorn-tool and the boot disagree:\n" + "\n".join(disagreements))


# ---- Power cuts inside vorn's own updates ---------------------------------------------------
# A boot with an update is traced once; the store a power cut at write N leaves is the
# store before the boot with the first N traced writes replayed onto it (QEMU writes the
# variable file as the firmware programs each byte). Each cut store is then booted again.
#
# VORN_POWER_CUTS chooses the cut points of each update: unset, a few of the points where
# the firmware marks a record (what `make check` runs); "marks", just before and just
# after every such mark and halfway between two; "all", every write of the burst and two
# on each side of it; a number N, all of those when they are no more than N, otherwise
# the mark points and N more evenly spread over them (`make faults` runs 150). VORN_POWER_CUT_JOBS second boots run at once
# (default 1). VORN_POWER_KILLS (default 1) more cuts are made by killing QEMU inside the
# update instead, and checked the same way.

POWER_CUT_CHECK_POINTS = 6
OLD_SBAT_LEVEL = "sbat,1,2098010100\n"
NEW_SBAT_LEVEL = "sbat,1,2099010100\nvorn-test-keywarden,2\n"
OLD_SSP_VERSION = "0200000000000100"
NEW_SSP_VERSION = "0200000000000200"
OLD_SSP_SIGNERS = bytes(0x5a for _ in range(131))
_STAGE2_VAR = re.compile(STAGE2 + r": var (\S+): (?:attributes=0x([0-9a-fA-F]+) size=(\d+) data=([0-9a-fA-F]*)|([^\n]*))\n")
_GUID_WORDS = {"vorn": "var", "global": "gvar", SECUREBOOT_NAMESPACE_GUID: "svar"}
_GUID_TEXT = {VORN_GUID.lower(): "vorn", "8be4df61-93ca-11d2-aa0d-00e098032b8c": "global",
              SECUREBOOT_NAMESPACE_GUID: "svar-owner"}


def _traced_writes(trace):
    with open(trace) as f:
        return [(int(w.group(1), 16), int(w.group(2), 16)) for w in map(_FLASH_WRITE.match, f) if w]


def _store_listing(tool, path):
    """Every record of a variable file as vorn-varstore lists it: (name, guid, attrs,
    size, state, offset, live), or the failure text when it cannot read the file."""
    r = subprocess.run([tool, "list", path, "--all"], capture_output=True, text=True)
    if r.returncode != 0:
        return f"exit {r.returncode}: {r.stderr.strip()}"
    records = []
    for line in r.stdout.splitlines():
        m = re.match(r"(\S+)-([0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}) attrs=0x([0-9a-f]+) size=(\d+) "
                     r"state=(\S+) offset=0x([0-9a-f]+)( live)?", line)
        if m:
            records.append((m.group(1), m.group(2).lower(), int(m.group(3), 16), int(m.group(4)),
                            m.group(5), int(m.group(6), 16), bool(m.group(7))))
    return records


def _update_burst(writes, records, names):
    """The traced writes of the records of `names` (new copies and the state marks on the
    old ones): (first index, last index, indices of the state marks)."""
    spans = [(r[5], r[5] + RECORD_HEADER + 2 * len(r[0]) + 2 + r[3]) for r in records if r[0] in names]
    inside = [i for i, (o, _) in enumerate(writes) if any(a <= o < b for a, b in spans)]
    expect(inside, f"the traced boot wrote no record of {', '.join(sorted(names))}")
    states = {a + 2 for a, _ in spans}
    marks = [i for i in inside if writes[i][0] in states]
    return inside[0], inside[-1], marks


def _cut_points(first, last, marks, count):
    """The cuts (numbers of writes replayed) chosen by VORN_POWER_CUTS. A cut just after
    each state mark leaves a state of its own (old copy in transition, new header valid,
    new copy added beside the old one, old copy deleted); the writes between two marks
    (a header, a name and its data) leave the same reading at any of them."""
    around = range(max(0, first - 2), last + 4)
    after = sorted({first} | {i + 1 for i in marks} | {last + 1})
    if count == "all":
        return list(around)
    if count is None:
        if len(after) <= POWER_CUT_CHECK_POINTS:
            return after
        n = POWER_CUT_CHECK_POINTS
        return sorted({after[round(k * (len(after) - 1) / (n - 1))] for k in range(n)})
    bounds = sorted(set(marks) | {first, last + 1})
    at_marks = set(after) | set(marks) | {(a + b) // 2 for a, b in zip(bounds, bounds[1:])}
    if count == "marks":
        return sorted(at_marks)
    n = int(count)
    if len(around) <= n:
        return list(around)
    spread = {around[0] + round(k * (len(around) - 1) / max(1, n - 1)) for k in range(n)}
    return sorted(at_marks | spread)


def _firmware_variables(text):
    """What the second stage read through GetVariable: name -> (attrs, size, first 64
    bytes as lower-case hex), or the status text."""
    seen = {}
    for m in _STAGE2_VAR.finditer(text):
        seen[m.group(1)] = (int(m.group(2), 16), int(m.group(3)), m.group(4).lower()) if m.group(2) \
            else m.group(5).strip()
    return seen


def _disagreements(tool, path, asked, firmware):
    """Where vorn-varstore's reading of the store the second stage read differs from the
    firmware's: the non-volatile variables the second stage asked for."""
    vs = harness.Varstore(tool, path)
    listing = _store_listing(tool, path)
    if isinstance(listing, str):
        return [f"vorn-varstore cannot read the store: {listing}"]
    live = {(r[0], _GUID_TEXT.get(r[1], r[1])): r for r in listing if r[6]}
    wrong = []
    for guid, name in asked:
        key = (name, "svar-owner" if guid == SECUREBOOT_NAMESPACE_GUID else guid)
        fw = firmware.get(name)
        if fw is None:
            wrong.append(f"{name}: the second stage printed nothing")
            continue
        ours = live.get(key)
        if isinstance(fw, str) or not fw[0] & 1:
            # Not found, or a volatile variable the store does not hold.
            if ours is not None:
                wrong.append(f"{name}: the firmware reads {fw!r}, vorn-varstore finds a record")
            continue
        if ours is None:
            wrong.append(f"{name}: the firmware reads {fw}, vorn-varstore finds nothing")
            continue
        data = vs.get(name, guid=guid) or ""
        if (ours[2], ours[3], data[:128]) != fw:
            wrong.append(f"{name}: the firmware reads {fw}, vorn-varstore {(ours[2], ours[3], data[:128])}")
    return wrong


def _wait_boot_start(m, what):
    """The boot manager's start of our disk; waits while the firmware's console moves on
    (a reclaim of the store under TCG prints nothing for minutes: that case is skipped)."""
    seen = -1
    while True:
        start = harness.boot_start(m, BOOT_TIMEOUT)
        if start:
            return start
        expect(m.proc.poll() is None, f"{what}: QEMU ended before the boot manager started our disk", m)
        if len(m.text) == seen:
            raise SkipScenario(f"{what}: the firmware made no progress towards its boot manager "
                               f"in {BOOT_TIMEOUT} s (its own reclaim of the store)")
        seen = len(m.text)


class _TracePipeMachine(harness.Machine):
    """A machine whose flash-write trace (QEMU's log on its standard error) comes through
    a pipe of one page: once the reader stops, QEMU waits on its next trace line, so it
    can be killed a few writes after the one it was to be killed at."""

    def start(self):
        self.started_at = time.monotonic()
        # Unbuffered: the reader takes no more of the trace than the lines it reads.
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        fcntl.fcntl(self.proc.stderr.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def kill_after(self, n):
        """Reads the trace until `n` flash writes went by, then kills QEMU (SIGKILL);
        returns every write it traced, those still in the pipe included."""
        writes = []
        stalled = threading.Event()

        def take(line):
            w = _FLASH_WRITE.search(line.decode(errors="replace"))
            if w:
                writes.append((int(w.group(1), 16), int(w.group(2), 16)))

        def watch():
            # A boot that stops writing (it went another way than the traced one) is
            # ended rather than waited on for ever.
            seen = -1
            while self.proc.poll() is None:
                if len(writes) == seen:
                    stalled.set()
                    self.proc.kill()
                    return
                seen = len(writes)
                try:
                    self.proc.wait(BOOT_TIMEOUT)
                    return
                except subprocess.TimeoutExpired:
                    pass
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        for line in self.proc.stderr:
            take(line)
            if len(writes) >= n:
                break
        self.proc.kill()
        self.proc.wait()
        expect(not stalled.is_set(), f"QEMU to be killed after write {n} wrote nothing more after "
               f"write {len(writes)} for {BOOT_TIMEOUT} s", self)
        for line in self.proc.stderr:
            take(line)
        self.proc.stderr.close()
        return writes


class _CutUpdate:
    """One update swept by power cuts: how the store is prepared before it, the disks of
    the traced boot and of the second boots, and the checks of a cut store and of the
    second boot on it."""

    names = ()

    def prepare(self, vs):
        raise NotImplementedError

    def check_cut(self, vs, what):
        """The store as the cut `what` left it; returns what it holds of the update
        ("old", "new" or "torn")."""
        raise NotImplementedError

    def check_second_boot(self, text, vs, held, what):
        raise NotImplementedError


class _SbatLevelCut(_CutUpdate):
    """SbatLevel raised by "revocations.efi" (its .sbata and .sbatl revoke generation 1 of
    the test KeyWarden, which the second stage has vorn_lock verify). The second boot
    goes without the add-on: the level the cut left stored is the only one there is."""

    names = {"SbatLevel"}

    def __init__(self, run):
        self.run = run
        revocations = addon_image(run, "revocations", {".sbata": NEW_SBAT_LEVEL.encode() + b"\0",
                                                        ".sbatl": NEW_SBAT_LEVEL.encode() + b"\0"})
        self.files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                      "\\revoked.efi": signed_test_image(run, "keywarden")}
        self.traced_files = dict(self.files, **{"\\EFI\\BOOT\\revocations.efi": revocations})

    def prepare(self, vs):
        vs.set("SbatLevel", OLD_SBAT_LEVEL.encode().hex(), guid="vorn", attrs=3)

    def check_cut(self, vs, what):
        got = vs.get("SbatLevel", guid="vorn")
        held = {OLD_SBAT_LEVEL.encode().hex(): "old", NEW_SBAT_LEVEL.encode().hex(): "new"}.get(got)
        expect(held, f"{what}: the store holds SbatLevel {got}, neither the old level "
               "nor the new one")
        return held

    def check_second_boot(self, text, vs, held, what):
        level = NEW_SBAT_LEVEL if held == "new" else OLD_SBAT_LEVEL
        seen = _firmware_variables(text)
        fw = seen.get("SbatLevel")
        expect(fw == (3, len(level), level.encode().hex()),
               f"{what} left the {held} level; the second stage reads SbatLevel {fw}")
        # The runtime mirror is the level in force (volatile, boot and runtime access).
        rt = seen.get("SbatLevelRT")
        expect(rt == (6, len(level), level.encode().hex()),
               f"{what} left the {held} level; the second stage reads SbatLevelRT {rt}")
        verdict = "Security Policy Violation" if held == "new" else "Success"
        expect(STAGE2 + f": verify \\revoked.efi: {verdict}\n" in text,
               f"{what} left the {held} level; vorn_lock did not answer {verdict} "
               "for the image it revokes")
        expect(vs.get("SbatLevel", guid="vorn") == level.encode().hex(),
               f"{what}: the second boot changed the {held} SbatLevel")


class _SkuSiPolicyCut(_CutUpdate):
    """The SkuSiPolicy pair replaced by an add-on's .sspva and .sspsa (version 2.0.0.1 and
    other signers stored before). The second boot has the same disk: a torn pair left
    by the cut is repaired from the same add-on."""

    names = {"SkuSiPolicyVersion", "SkuSiPolicyUpdateSigners"}

    def __init__(self, run):
        self.run = run
        addon = addon_image(run, "revocations", {".sspva": bytes.fromhex(NEW_SSP_VERSION),
                                                  ".sspsa": TEST_SSP_SIGNERS})
        self.files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                      "\\EFI\\BOOT\\revocations.efi": addon}
        self.traced_files = self.files

    def prepare(self, vs):
        vs.set("SkuSiPolicyVersion", OLD_SSP_VERSION, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)
        vs.set_bytes("SkuSiPolicyUpdateSigners", OLD_SSP_SIGNERS, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)

    def _pair(self, vs):
        return (vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID),
                vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID))

    def check_cut(self, vs, what):
        pair = self._pair(vs)
        old = (OLD_SSP_VERSION, OLD_SSP_SIGNERS.hex())
        new = (NEW_SSP_VERSION, TEST_SSP_SIGNERS.hex())
        # Signers first, version last: a cut between them leaves the old version with the
        # new signers, which no boot keeps.
        torn = (OLD_SSP_VERSION, TEST_SSP_SIGNERS.hex())
        held = {old: "old", new: "new", torn: "torn"}.get(pair)
        expect(held, f"{what}: the store holds the SkuSiPolicy pair {pair}, neither "
               "the old pair, the new one, nor the new signers under the old version")
        return held

    def check_second_boot(self, text, vs, held, what):
        seen = _firmware_variables(text)
        want = {"SkuSiPolicyVersion": (3, 8, NEW_SSP_VERSION),
                "SkuSiPolicyUpdateSigners": (3, 131, TEST_SSP_SIGNERS[:64].hex())}
        for name, value in want.items():
            expect(seen.get(name) == value, f"{what} left the {held} pair; after the "
                   f"second boot the second stage reads {name} {seen.get(name)}")
        expect(self._pair(vs) == (NEW_SSP_VERSION, TEST_SSP_SIGNERS.hex()),
               f"{what} left the {held} pair; the store holds {self._pair(vs)} after "
               "the second boot")


def _power_cuts(run, update_class):
    """Traces a boot with the update, then boots the store each chosen cut left and checks
    it: the second boot reaches its verdict, the update's variables are whole and never
    weaker than before, and vorn-varstore reads every variable as the firmware does."""
    update = update_class(run)
    count = os.environ.get("VORN_POWER_CUTS") or None
    jobs = max(1, int(os.environ.get("VORN_POWER_CUT_JOBS", "1")))

    base = run.path("before.fd")
    shutil.copyfile(harness.FIRMWARE["vars_snakeoil"], base)
    update.prepare(harness.Varstore(run.tool, base))
    before = _store_listing(run.tool, base)
    expect(isinstance(before, list), f"vorn-varstore cannot read the prepared store: {before}")

    # Every variable of the three GUIDs in the store before and after the traced boot is
    # asked for by the second stage of each second boot.
    traced_dir = run.path("traced")
    os.makedirs(traced_dir)
    shutil.copyfile(base, os.path.join(traced_dir, "vars.fd"))
    traced_disk = os.path.join(traced_dir, "esp.img")
    boot_volume.make_fat_image(traced_disk, dict(update.traced_files, **{
        "\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image()}))
    trace = os.path.join(traced_dir, "flash-writes.txt")
    with harness.Machine(traced_dir, traced_disk, True,
                         extra_args=["-trace", f"enable=pflash_data_write,file={trace}"]) as m:
        start = _wait_boot_start(m, "the traced boot")
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed", CHAIN_TIMEOUT, start.end())
        expect(end and end.group(0).startswith(STAGE2), "the traced boot did not start the second stage", m)
        vorn_returned(m, start)
    writes = _traced_writes(trace)
    after = _store_listing(run.tool, os.path.join(traced_dir, "vars.fd"))
    expect(isinstance(after, list), f"vorn-varstore cannot read the traced boot's store: {after}")
    first, last, marks = _update_burst(writes, after, update.names)
    cuts = _cut_points(first, last, marks, count)

    asked = sorted({(_GUID_TEXT[r[1]] if _GUID_TEXT.get(r[1]) != "svar-owner" else SECUREBOOT_NAMESPACE_GUID, r[0])
                    for r in before + after if r[1] in _GUID_TEXT} | {("vorn", "SbatLevelRT")})
    script = " ".join(f"{_GUID_WORDS[g]}={n}" for g, n in asked)
    if isinstance(update, _SbatLevelCut):
        script = "\\revoked.efi " + script
    second_disk = run.path("second.img")
    boot_volume.make_fat_image(second_disk, dict(update.files, **{
        "\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image(),
        "\\vorn-stage2.txt": text_file(run, "vorn-stage2.txt", script + "\n")}))
    print(f"{len(writes)} flash writes traced; the update's burst is writes {first} to {last} "
          f"({len(marks)} state marks); cutting at {len(cuts)} points: {cuts}", flush=True)

    with open(base, "rb") as f:
        empty = f.read()

    def second_boot(cut, workdir=None, what=None):
        """Boots the store cut at write `cut` (replayed, or left in `workdir` by a QEMU
        killed there) and checks it and the boot; returns what the cut left."""
        what = what or f"cut at write {cut}"
        if workdir is None:
            workdir = run.path(f"cut-{cut}")
            os.makedirs(workdir)
            image = bytearray(empty)
            for o, v in writes[:cut]:
                image[o] = v
            with open(os.path.join(workdir, "vars.fd"), "wb") as f:
                f.write(image)
        vars_path = os.path.join(workdir, "vars.fd")
        listing = _store_listing(run.tool, vars_path)
        expect(isinstance(listing, list), f"vorn-varstore cannot read the store {what}: {listing}")
        vs = harness.Varstore(run.tool, vars_path)
        held = update.check_cut(vs, what)
        # A disk of its own: QEMU locks the disk it writes to.
        disk = os.path.join(workdir, "esp.img")
        subprocess.run(["cp", "--sparse=always", second_disk, disk], check=True)
        m = harness.Machine(workdir, disk, True)
        with m:
            start = _wait_boot_start(m, what)
            end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed|" + re.escape(FATAL),
                             CHAIN_TIMEOUT, start.end())
            expect(end and end.group(0).startswith(STAGE2),
                   f"{what} ({held}): the second boot did not start the second stage", m)
            vorn_returned(m, start)
            text = m.text[start.end():]
        update.check_second_boot(text, vs, held, what)
        wrong = _disagreements(run.tool, vars_path, asked, _firmware_variables(text))
        expect(not wrong, f"{what}: vorn-varstore and the firmware disagree: " + "; ".join(wrong), m)
        shutil.rmtree(workdir, ignore_errors=True)
        return held

    def killed_at(n):
        """QEMU killed (SIGKILL) a few writes after the n-th of a boot like the traced one:
        the variable file it leaves must be the store before the boot with the writes it
        traced replayed (the last one perhaps not yet in the file); that store is booted
        again like a replayed cut."""
        workdir = run.path(f"kill-{n}")
        os.makedirs(workdir)
        shutil.copyfile(base, os.path.join(workdir, "vars.fd"))
        m = _TracePipeMachine(workdir, traced_disk, True, extra_args=["-trace", "enable=pflash_data_write"])
        m.start()
        done = m.kill_after(n)
        m.stop()
        with open(os.path.join(workdir, "vars.fd"), "rb") as f:
            left = f.read()
        replays = {}
        for k in (len(done), len(done) - 1):
            image = bytearray(empty)
            for o, v in done[:k]:
                image[o] = v
            replays[k] = bytes(image)
        k = next((k for k, image in replays.items() if image == left), None)
        expect(k is not None, f"QEMU killed after write {n}: the variable file is not the store with "
               f"the {len(done)} writes it traced replayed")
        same = "as" if done[:k] == writes[:k] else "unlike"
        return k, same, second_boot(k, workdir=workdir, what=f"QEMU killed at write {k}")

    results, skipped = {}, {}
    kills = int(os.environ.get("VORN_POWER_KILLS", "1"))
    for j in range(kills):
        # Spread over the burst; QEMU runs on for the few trace lines the pipe holds.
        n = first + (j + 1) * (last - first) // (kills + 1)
        k, same, held = killed_at(n)
        print(f"QEMU killed after write {n} stopped at write {k} (its writes {same} the traced "
              f"boot's): the second boot recovered ({held})", flush=True)
        results[f"kill {k}"] = held
    if jobs == 1:
        outcomes = []
        for cut in cuts:
            try:
                outcomes.append((cut, second_boot(cut), None))
            except SkipScenario as e:
                outcomes.append((cut, None, str(e)))
    else:
        import concurrent.futures

        def guarded(cut):
            try:
                return cut, second_boot(cut), None
            except SkipScenario as e:
                return cut, None, str(e)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            outcomes = list(pool.map(guarded, cuts))
    for cut, held, skip in outcomes:
        if skip:
            skipped[cut] = skip
            print(f"skipped: {skip}", flush=True)
        else:
            results[cut] = held
    summary = {k: sum(1 for v in results.values() if v == k) for k in ("old", "torn", "new")}
    print(f"{len(results)} of {len(cuts) + kills} second boots recovered ({len(skipped)} skipped): "
          + ", ".join(f"{v} {k}" for k, v in summary.items() if v), flush=True)
    expect(results, "every cut point was skipped")
    # The sweep has to have cut on both sides of the update.
    expect("old" in results.values() and "new" in results.values(),
           f"the cuts never left both the old and the new state: {results}")


def power_cuts_while_a_revocation_add_on_raises_sbat_level(run):
    """Power cut inside the update of SbatLevel by a revocation add-on: at every cut the
    store holds the old level or the new one, and the next boot (without the add-on)
    keeps that level in force (vorn_lock refuses the image it revokes exactly when the
    new one was stored) and reads its variables as vorn-varstore does."""
    _power_cuts(run, _SbatLevelCut)


def power_cuts_while_an_add_on_replaces_the_sku_si_policy_pair(run):
    """Power cut inside the replacement of the SkuSiPolicy pair by an add-on: at every
    cut the store holds the old pair, the new one, or the new signers under the old
    version; the next boot with the same add-on starts the second stage and leaves the
    new pair whole, and the firmware reads the store as vorn-varstore does."""
    _power_cuts(run, _SkuSiPolicyCut)


SCENARIOS = {
    "tool-verdicts-agree-with-the-boot": tool_verdicts_agree_with_the_boot,
    "pcrs-predicted-by-vorn-tool-match-the-tpm-after-six-changes":
        pcrs_predicted_by_vorn_tool_match_the_tpm_after_six_changes,
    "signed-image-starts-under-secure-boot-and-returns":
        signed_image_starts_under_secure_boot_and_returns,
    "image-starts-without-secure-boot-and-returns": image_starts_without_secure_boot_and_returns,
    "unsigned-image-is-refused-under-secure-boot": unsigned_image_is_refused_under_secure_boot,
    "verbose-start-up-shows-its-debug-lines": verbose_start_up_shows_its_debug_lines,
    "verbose-start-up-without-secure-boot": verbose_start_up_without_secure_boot,
    "debug-pause-waits-for-the-debugger": debug_pause_waits_for_the_debugger,
    "leftover-retain-protocol-variable-is-removed": leftover_retain_protocol_variable_is_removed,
    "boot-entry-starts-vorn-from-its-own-directory": boot_entry_starts_vorn_from_its_own_directory,
    "secure-boot-off-shows-the-not-enabled-notice-once":
        secure_boot_off_shows_the_not_enabled_notice_once,
    "secure-boot-self-check-passes-and-second-stage-finds-vorn-lock":
        secure_boot_self_check_passes_and_second_stage_finds_vorn_lock,
    "revoking-sbat-level-shuts-the-machine-down": revoking_sbat_level_shuts_the_machine_down,
    "signed-second-stage-verifies-payloads-through-vorn-lock":
        signed_second_stage_verifies_payloads_through_vorn_lock,
    "payloads-signed-with-each-key-type-a-db-may-hold-are-verified":
        payloads_signed_with_each_key_type_a_db_may_hold_are_verified,
    "unsigned-second-stage-starts-keywarden-then-is-tried-again":
        unsigned_second_stage_starts_keywarden_then_is_tried_again,
    "unsigned-second-stage-without-keywarden-returns-its-status":
        unsigned_second_stage_without_keywarden_returns_its_status,
    "second-stage-of-the-other-architecture-is-refused": second_stage_of_the_other_architecture_is_refused,
    "missing-second-stage-falls-back-to-the-default": missing_second_stage_falls_back_to_the_default,
    "removable-media-boot-starts-the-recovery-program":
        removable_media_boot_starts_the_recovery_program,
    "boot-entry-names-the-second-stage-and-its-options":
        boot_entry_names_the_second_stage_and_its_options,
    "second-stage-with-digest-in-dbx-is-refused": second_stage_with_digest_in_dbx_is_refused,
    "unsigned-second-stage-allowed-by-its-digest-in-db-starts":
        unsigned_second_stage_allowed_by_its_digest_in_db_starts,
    "unsigned-images-with-trailing-data-are-judged-by-the-firmware-digest-too":
        unsigned_images_with_trailing_data_are_judged_by_the_firmware_digest_too,
    "second-stage-with-revoked-sbat-is-refused": second_stage_with_revoked_sbat_is_refused,
    "payload-with-revoked-sbat-is-refused-through-vorn-lock":
        payload_with_revoked_sbat_is_refused_through_vorn_lock,
    "failed-exit-keeps-a-revoked-payload-refused": failed_exit_keeps_a_revoked_payload_refused,
    "without-secure-boot-unsigned-second-stage-starts":
        without_secure_boot_unsigned_second_stage_starts,
    "measured-boot-logs-the-second-stage-and-its-db-authority":
        measured_boot_logs_the_second_stage_and_its_db_authority,
    "refused-signature-in-verbose-mode-reports-the-crypto-librarys-errors":
        refused_signature_in_verbose_mode_reports_the_crypto_librarys_errors,
    "planted-runtime-key-list-does-not-make-its-key-trusted":
        planted_runtime_key_list_does_not_make_its_key_trusted,
    "key-in-mok-list-starts-the-second-stage-signed-with-it":
        key_in_mok_list_starts_the_second_stage_signed_with_it,
    "mok-list-with-runtime-access-is-deleted-and-not-trusted":
        mok_list_with_runtime_access_is_deleted_and_not_trusted,
    "mok-list-too-large-for-one-variable-is-split-over-continuation-mirrors":
        mok_list_too_large_for_one_variable_is_split_over_continuation_mirrors,
    "insecure-mode-from-mok-sb-state-starts-an-unsigned-second-stage":
        insecure_mode_from_mok_sb_state_starts_an_unsigned_second_stage,
    "ignoring-db-refuses-a-second-stage-signed-for-db":
        ignoring_db_refuses_a_second_stage_signed_for_db,
    "second-stage-whose-digest-is-in-mok-list-x-is-refused":
        second_stage_whose_digest_is_in_mok_list_x_is_refused,
    "nx-policy-refuses-a-second-stage-without-the-nx-flag":
        nx_policy_refuses_a_second_stage_without_the_nx_flag,
    "pending-key-change-request-starts-keywarden-before-the-second-stage":
        pending_key_change_request_starts_keywarden_before_the_second_stage,
    "planted-ignore-db-mirror-is-replaced-and-the-boot-goes-on":
        planted_ignore_db_mirror_is_replaced_and_the_boot_goes_on,
    "key-change-request-without-keywarden-is-reported-and-kept":
        key_change_request_without_keywarden_is_reported_and_kept,
    "without-key-state-the-table-holds-the-placeholder-lists":
        without_key_state_the_table_holds_the_placeholder_lists,
    "measured-boot-logs-the-key-state-with-the-mirrored-bytes":
        measured_boot_logs_the_key_state_with_the_mirrored_bytes,

    "pxe-boot-fetches-the-signed-second-stage-from-the-boot-files-directory":
        pxe_boot_fetches_the_signed_second_stage_from_the_boot_files_directory,
    "pxe-unsigned-second-stage-is-refused-and-keywarden-is-fetched-the-same-way":
        pxe_unsigned_second_stage_is_refused_and_keywarden_is_fetched_the_same_way,
    "pxe-missing-second-stage-returns-the-tftp-error": pxe_missing_second_stage_returns_the_tftp_error,
    "pxe-16-mib-second-stage-is-fetched-whole": pxe_16_mib_second_stage_is_fetched_whole,
    "pxe-without-secure-boot-fetches-no-add-on-from-the-server":
        pxe_without_secure_boot_fetches_no_add_on_from_the_server,
    "pxe-file-of-3-gib-is-refused-before-it-is-read": pxe_file_of_3_gib_is_refused_before_it_is_read,
    "http-boot-fetches-the-signed-second-stage-from-the-uri-directory":
        http_boot_fetches_the_signed_second_stage_from_the_uri_directory,
    "http-404-fails-with-the-status-code": http_404_fails_with_the_status_code,
    "http-body-without-content-length-fails": http_body_without_content_length_fails,
    "http-content-length-smaller-than-the-body-fails": http_content_length_smaller_than_the_body_fails,
    "http-body-cut-short-before-the-connection-closes-fails":
        http_body_cut_short_before_the_connection_closes_fails,
    "http-server-that-stops-answering-mid-body-does-not-hang-vorn":
        http_server_that_stops_answering_mid_body_does_not_hang_vorn,
    "http-16-mib-second-stage-is-fetched-whole": http_16_mib_second_stage_is_fetched_whole,
    "http-server-that-closes-after-every-error-serves-the-next-request":
        http_server_that_closes_after_every_error_serves_the_next_request,
    "http-server-that-closes-after-every-answer-serves-the-next-request":
        http_server_that_closes_after_every_answer_serves_the_next_request,
    "http-server-that-trickles-the-body-fails-within-the-bound":
        http_server_that_trickles_the_body_fails_within_the_bound,
    "http-16-mib-second-stage-over-a-1-mib-per-second-link-loads":
        http_16_mib_second_stage_over_a_1_mib_per_second_link_loads,

    "second-stage-signed-under-the-vendor-ca-starts": second_stage_signed_under_the_vendor_ca_starts,
    "second-stage-signed-by-an-unknown-key-is-refused-by-the-vendor-build":
        second_stage_signed_by_an_unknown_key_is_refused_by_the_vendor_build,
    "payload-started-through-load-image-runs-without-vorn-lock-and-exits-boot-services":
        payload_started_through_load_image_runs_without_vorn_lock_and_exits_boot_services,
    "retained-protocol-volatile-boot-service-01-is-found-by-the-payload": _retain_scenario("2:01", True),
    "retained-protocol-non-volatile-is-not-found-by-the-payload": _retain_scenario("3:01", False),
    "retained-protocol-value-0-is-not-found-by-the-payload": _retain_scenario("2:00", False),
    "retained-protocol-two-bytes-long-is-not-found-by-the-payload": _retain_scenario("2:0101", False),
    "second-stage-that-verified-a-payload-exits-boot-services":
        second_stage_that_verified_a_payload_exits_boot_services,
    "unverifying-second-stage-calling-exit-boot-services-halts-the-machine":
        unverifying_second_stage_calling_exit_boot_services_halts_the_machine,
    "stale-map-key-fails-and-the-retry-passes": stale_map_key_fails_and_the_retry_passes,
    "the-firmware-and-vorn-hash-an-image-with-four-data-directories-alike":
        the_firmware_and_vorn_hash_an_image_with_four_data_directories_alike,
    "second-stage-with-its-relocations-in-an-unreadable-section-named-rel0c-runs-relocated":
        second_stage_with_its_relocations_in_an_unreadable_section_named_rel0c_runs_relocated,
    "revocation-add-on-raises-sbat-level-and-revokes-a-second-stage-in-the-same-boot":
        revocation_add_on_raises_sbat_level_and_revokes_a_second_stage_in_the_same_boot,
    "certificate-add-on-trusts-its-key-and-leads-mok-list-rt":
        certificate_add_on_trusts_its_key_and_leads_mok_list_rt,
    "unsigned-add-on-contributes-nothing": unsigned_add_on_contributes_nothing,
    "ignoring-db-holds-for-a-certificate-add-on-signed-for-db":
        ignoring_db_holds_for_a_certificate_add_on_signed_for_db,
    "without-secure-boot-no-add-on-is-read": without_secure_boot_no_add_on_is_read,
    "ssp-policy-latest-writes-both-variables": ssp_policy_latest_writes_both_variables,
    "ssp-policy-latest-preserves-a-higher-version": ssp_policy_latest_preserves_a_higher_version,
    "ssp-half-pair-is-rewritten-whole": ssp_half_pair_is_rewritten_whole,
    "ssp-reset-is-refused-under-secure-boot": ssp_reset_is_refused_under_secure_boot,
    "timing-added-cost-of-vorn-over-the-firmware-for-three-stage-sizes":
        timing_added_cost_of_vorn_over_the_firmware_for_three_stage_sizes,
    "firmware-and-vorn-varstore-read-a-store-left-by-cut-writes-alike":
        firmware_and_vorn_varstore_read_a_store_left_by_cut_writes_alike,
    "vorn-varstore-reads-every-cut-of-the-firmwares-own-writes":
        vorn_varstore_reads_every_cut_of_the_firmwares_own_writes,
    "vorn-varstore-writes-db-as-the-firmware-does": vorn_varstore_writes_db_as_the_firmware_does,
    "firmware-reclaims-a-store-as-vorn-varstore-compacts-it":
        firmware_reclaims_a_store_as_vorn_varstore_compacts_it,
    "power-cuts-while-a-revocation-add-on-raises-sbat-level":
        power_cuts_while_a_revocation_add_on_raises_sbat_level,
    "power-cuts-while-an-add-on-replaces-the-sku-si-policy-pair":
        power_cuts_while_an_add_on_replaces_the_sku_si_policy_pair,
}

# The same scenarios on the AArch64 machine (virt, AAVMF): vornaa64.efi and the AArch64
# build's test images, with the architecture's file names (\\grubaa64.efi, ...).
AA64_SCENARIOS = [
    "unsigned-image-is-refused-under-secure-boot",
    "secure-boot-self-check-passes-and-second-stage-finds-vorn-lock",
    "signed-second-stage-verifies-payloads-through-vorn-lock",
    "unsigned-second-stage-without-keywarden-returns-its-status",
    "second-stage-of-the-other-architecture-is-refused",
    "key-in-mok-list-starts-the-second-stage-signed-with-it",
    "second-stage-with-revoked-sbat-is-refused",
    "measured-boot-logs-the-second-stage-and-its-db-authority",
]
ARCH_PREFIX = "aa64-"
SCENARIOS.update({ARCH_PREFIX + name: SCENARIOS[name] for name in AA64_SCENARIOS})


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

    arch = "aa64" if args.scenario.startswith(ARCH_PREFIX) else "x64"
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
        SCENARIOS[args.scenario](Run(os.path.abspath(args.build), workdir, arch))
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
