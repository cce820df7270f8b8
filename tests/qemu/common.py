# SPDX-License-Identifier: BSD-2-Clause
"""What the QEMU scenarios of every subject share: a scenario's Run (its working
directory, image and tools for one architecture), the console checks of a boot, the
test images and their signing, the signature lists and variables the scenarios plant,
and the key-state, vendor and add-on helpers used by more than one subject.
"""

import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile

import boot_volume
import harness


BOOT_TIMEOUT = 60   # power-on to our image, with margin for a loaded build machine
RETURN_TIMEOUT = 60  # our image started to the firmware taking over again
FATAL = "Something has gone seriously wrong"

# The architectures a scenario runs on, in its subject's table: vornx64.efi on OVMF, and
# vornaa64.efi on AAVMF (the run named aa64-NAME).
X64 = ("x64",)
X64_AND_AA64 = ("x64", "aa64")


class Failure(Exception):
    pass


class SkipScenario(Exception):
    pass


# The exit status of a scenario or benchmark that was skipped (CTest's SKIP_RETURN_CODE).
SKIP = 77


def run_in_workdir(body, what, prefix, keep=False):
    """Runs body(workdir) in a fresh working directory, removed afterwards unless `keep`:
    its exit status, SKIP for a SkipScenario, 1 for a failure, each said in a line that
    names `what`."""
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        return body(workdir)
    except SkipScenario as e:
        print(f"SKIP: {e}")
        return SKIP
    except (Failure, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", None)
        print(f"FAIL: {what}: {e}" + (f"\n{detail}" if detail else ""))
        return 1
    finally:
        if keep:
            print(f"working directory: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


class Run:
    """One scenario's working directory, image and tools, for one architecture: "x64"
    (vornx64.efi on OVMF) or "aa64" (vornaa64.efi and the test images of the AArch64
    build, build/aa64, on AAVMF). The vendor build and its CA come from the
    architecture's own build directory."""

    def __init__(self, build, workdir, arch="x64"):
        self.build, self.workdir, self.arch = build, workdir, arch
        self.image = os.path.join(build, f"vorn{arch}.efi")
        arch_build = os.path.join(build, *([] if arch == "x64" else ["aa64"]))
        self.images = os.path.join(arch_build, "tests", "images")
        self.vendor_image = os.path.join(arch_build, f"vorn{arch}-vendor.efi")
        self.vendor_dir = os.path.join(arch_build, "tests", "vendor")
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


def content_of_content_info(der):
    """The SignedData inside a DER ContentInfo (SEQUENCE { OID, [0] { SignedData } })."""
    def contents(at):
        n = der[at + 1]
        return at + 2 + (n & 0x7F if n & 0x80 else 0)
    at = contents(0)             # into the ContentInfo SEQUENCE
    at += 2 + der[at + 1]        # over the signedData OID
    return der[contents(at):]    # into [0]: the SignedData


def signed_variable_write(run, name, variable, guid, data, attrs, day, bare=True, md="sha256",
                           key=None, cert=None):
    """An EFI_VARIABLE_AUTHENTICATION_2 file (written to `name` in the run's directory)
    that writes `data` to `variable` under `guid` with attributes `attrs`, time-stamped
    2026-01-DAY and signed by the openssl command line over name, GUID, attributes, time
    stamp and data: with `key` and `cert`, by default the snakeoil key. `bare`: the
    SignedData alone, as UEFI defines the field; otherwise inside a ContentInfo."""
    if cert is None:
        cert = harness.SNAKEOIL_CERT
    if key is None:
        key = run.path("snakeoil-plain.key")
        if not os.path.exists(key):
            subprocess.run(["openssl", "pkey", "-in", harness.SNAKEOIL_KEY, "-passin",
                            "pass:" + harness.SNAKEOIL_PASSWORD, "-out", key], check=True,
                           capture_output=True)
    when = struct.pack("<HBBBBBBIhBB", 2026, 1, day, 0, 0, 0, 0, 0, 0, 0, 0)
    signed = (variable.encode("utf-16-le") + guid_bytes(guid) + struct.pack("<I", attrs) + when
              + data)
    with open(run.path(name + ".signed"), "wb") as f:
        f.write(signed)
    subprocess.run(["openssl", "smime", "-sign", "-binary", "-noattr", "-md", md, "-in",
                    run.path(name + ".signed"), "-signer", cert, "-inkey", key,
                    "-outform", "DER", "-out", run.path(name + ".p7")], check=True,
                   capture_output=True)
    with open(run.path(name + ".p7"), "rb") as f:
        p7 = f.read()
    if bare:
        p7 = content_of_content_info(p7)
    pkcs7_guid = guid_bytes("4AAFD29D-68DF-49EE-8AA9-347D375665A7")
    header = struct.pack("<IHH", 24 + len(p7), 0x0200, 0x0EF1) + pkcs7_guid
    path = run.path(name)
    with open(path, "wb") as f:
        f.write(when + header + p7 + data)
    return path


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


def stage2_lines(m, start=0):
    """The second stage's lines on the console from `start` on."""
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


def pesign_sha256(image):
    """The SHA-256 Authenticode digest pesign computes for an unsigned file: that of the
    firmware, over every byte after the last section too."""
    out = subprocess.run(["pesign", "-h", "-d", "sha256", "-i", image], capture_output=True,
                         text=True).stdout
    m = re.search(r"^hash: ([0-9a-f]{64})$", out, re.M)
    expect(m, f"pesign gave no digest for {image}: {out}")
    return m.group(1)


def tpm2_events(run, log):
    import yaml
    r = subprocess.run(["tpm2_eventlog", log], capture_output=True, text=True)
    expect(r.returncode == 0, "tpm2_eventlog could not parse the log:\n" + r.stderr[-2000:])
    return yaml.safe_load(r.stdout)["events"]


def needs_tpm_tools():
    for tool in ("swtpm", "tpm2_eventlog"):
        if shutil.which(tool) is None:
            raise SkipScenario("needs " + tool)


EFI_CERT_X509_GUID = "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"
TIME_AUTHENTICATED_ATTRS = 0x27  # NV, BS, RT and time-based authenticated write access


def planted_time_authenticated(run, plants):
    """What the running system (root) needs to plant each (name, data) under vorn's GUID
    so that nothing but its own key can change or delete it: a time-authenticated write
    (attributes 0x27) signed with a key of its own by the openssl command line, made
    through the firmware's SetVariable by the test second stage, after it deleted the
    variable of that name (a volatile mirror vorn wrote in this boot). Returns the files
    for the boot volume and the second stage's words."""
    key, cert, _ = harness.make_signing_key(run.workdir, "running-system",
                                            "/CN=the running system's own key/")
    files, words = {}, []
    for name, data in plants:
        file_name = f"plant-{name}.auth"
        files["\\" + file_name] = signed_variable_write(run, file_name, name, harness.VORN_GUID,
                                                        data, TIME_AUTHENTICATED_ATTRS, 1,
                                                        key=key, cert=cert)
        words += [f"vdel={name}", f"vset={name}:{TIME_AUTHENTICATED_ATTRS:x}:\\{file_name}"]
    return files, words


def expect_planted(m, start, names):
    """The second stage of the planting boot wrote each of `names` through the firmware."""
    for name in names:
        took = m.wait_for(re.escape(f"{STAGE2}: {name} write 0x{TIME_AUTHENTICATED_ATTRS:x} from ")
                          + r"[^\n]*: ([^\n]*)\n", CHAIN_TIMEOUT, start.end())
        expect(took and took.group(1) == "Success",
               f"the running system could not plant {name}: {took.group(1) if took else 'no write'}", m)


def plant_in_a_boot(run, disk, names):
    """A boot in which the second stage plants `names` (with the words of
    planted_time_authenticated); the machine's next boot meets what it left in the store."""
    m = run.machine(disk, secure_boot=True)
    with m:
        start, outcome = second_stage_ran(m)
        expect_planted(m, start, names)
        check_returned(m, start, outcome)


def expect_unwritten_mirror_warning(m, text, name):
    """vorn's warning for a mirror the firmware would not take, naming the mirror."""
    expect(re.search(re.escape(f"Warning: {name} could not be written: ") + r"[^\n]+\n"
                     r"The operating system will not read the key state vorn uses from it\n", text),
           f"no warning that {name} could not be written", m)


KEY_STATE_ATTRS = 3  # non-volatile, boot-service access: how KeyWarden stores the key state
RUNTIME_MIRROR_ATTRS = 0x6  # volatile, boot-service and runtime access


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def x509_signature_list(der):
    """An EFI_SIGNATURE_LIST holding one DER certificate (owner + certificate)."""
    entry = 16 + len(der)
    return (guid_bytes(EFI_CERT_X509_GUID) + struct.pack("<III", 28 + entry, 0, entry)
            + guid_bytes(OWNER_GUID) + der)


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
def with_zero_initialised_data_filled(run, image, elf, fill=0xA5):
    """A copy of the unsigned `image` whose file carries its zero-initialised data, the
    range [_bss, _ebss) of the ELF object `elf` that it was made from, as `fill` bytes:
    the section that ends with the range gets raw data up to its VirtualSize and the
    sections after it move down. Loaded by the firmware (which copies what the file
    holds), the image then starts with that range non-zero, as from a loader that does
    not zero-fill."""
    symbols = subprocess.run(["readelf", "-sW", elf], check=True, capture_output=True, text=True).stdout
    ends = {}
    for line in symbols.splitlines():
        f = line.split()
        if len(f) == 8 and f[7] in ("_bss", "_ebss"):
            ends[f[7]] = int(f[1], 16)
    expect(len(ends) == 2 and ends["_bss"] < ends["_ebss"], f"{elf} names no zero-initialised range")
    bss, ebss = ends["_bss"], ends["_ebss"]
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsec, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    file_alignment = struct.unpack_from("<I", data, opt + 36)[0]
    expect(struct.unpack_from("<II", data, opt + 112 + 8 * 4) == (0, 0), f"{image} is signed")
    headers = [opt + optional_size + 40 * i for i in range(nsec)]
    holder = [h for h in headers if 0 <= bss - struct.unpack_from("<I", data, h + 12)[0]
              < struct.unpack_from("<I", data, h + 8)[0]]
    expect(len(holder) == 1, f"_bss (0x{bss:x}) lies in no section of {image}")
    h = holder[0]
    virtual_size, va, raw_size, raw_at = struct.unpack_from("<IIII", data, h + 8)
    expect(va + virtual_size == ebss, f"the zero-initialised range does not end its section in {image}")
    expect(raw_size < virtual_size, f"{image} carries its zero-initialised data already")
    new_size = (virtual_size + file_alignment - 1) // file_alignment * file_alignment
    raw = bytes(data[raw_at:raw_at + bss - va]) + bytes([fill]) * (ebss - bss)
    raw += bytes(new_size - len(raw))
    end = raw_at + raw_size
    data[raw_at:end] = raw
    moved = new_size - raw_size
    for o in headers:
        at = struct.unpack_from("<I", data, o + 20)[0]
        if o != h and at >= end:
            struct.pack_into("<I", data, o + 20, at + moved)
    symbols_at = struct.unpack_from("<I", data, pe + 12)[0]
    if symbols_at >= end:
        struct.pack_into("<I", data, pe + 12, symbols_at + moved)
    struct.pack_into("<I", data, h + 16, new_size)
    copy = run.path(os.path.basename(image)[:-4] + "-filled.efi")
    with open(copy, "wb") as f:
        f.write(data)
    return copy


SECUREBOOT_NAMESPACE_GUID = "77fa9abd-0359-4d32-bd60-28f4e78f784b"
TEST_SSP_SIGNERS = bytes((7 * i + 3) % 256 for i in range(131))


# vornx64-vendor.efi (vornaa64-vendor.efi) is linked from the same objects as the default
# image, with a CA made by its build (tests/vendor/) in .vendor_cert and 131 test bytes
# as the SkuSiPolicy signers.
def vendor_file(run, name):
    path = os.path.join(run.vendor_dir, name)
    if not os.path.exists(path):
        raise SkipScenario(f"missing {path}; build the vendor test image")
    return path


def signed_vendor_image(run):
    """The vendor build, signed with the snakeoil key like the default one."""
    if not os.path.exists(run.vendor_image):
        raise SkipScenario(f"missing {run.vendor_image}; build the vendor test image")
    return harness.sign_image(run.vendor_image, run.path(f"vorn{run.arch}-vendor-signed.efi"),
                              run.workdir)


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


def addon_image(run, name, sections, sign=True):
    """A trust add-on: the SBAT-carrying test payload with `sections` ({name: bytes})
    added by objcopy after its last section, signed with the snakeoil key (in db)."""
    base = test_image(run, "payload-revoked")
    current = run.path(name + ".0.efi")
    shutil.copy(base, current)
    binutils = harness.ARCHES[run.arch]
    for i, (section, data) in enumerate(sections.items()):
        blob = run.path(f"{name}{section}.bin")
        with open(blob, "wb") as f:
            f.write(data)
        size = subprocess.run([binutils["objdump"], "-p", current], check=True,
                              capture_output=True, text=True).stdout
        image_size = re.search(r"^SizeOfImage\s+([0-9a-fA-F]+)", size, re.M).group(1)
        out = run.path(f"{name}.{i + 1}.efi")
        subprocess.run([binutils["objcopy"], "--add-section", f"{section}={blob}", "--set-section-flags",
                        f"{section}=contents,alloc,load,readonly,data", "--change-section-address",
                        f"{section}=0x{image_size}", current, out], check=True, capture_output=True)
        current = out
    if not sign:
        return current
    return harness.sign_image(current, run.path(name + ".efi"), run.workdir)



RECORD_HEADER = 60  # a record header of the authenticated store format


FLASH_WRITE = re.compile(r"pflash_data_write system\.flash1: data offset:0x([0-9a-f]+) size:1 "
                          r"value:0x([0-9a-f]+)")
