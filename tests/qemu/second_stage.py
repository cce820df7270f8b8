# SPDX-License-Identifier: BSD-2-Clause
"""Which second stage vorn starts and how: the default and the names a boot entry
gives, the recovery program of removable media, KeyWarden for an unsigned second stage,
the other architecture's image, Secure Boot off, an image whose relocations sit in an
unusual section, a refusal's error box that nobody answers, and an image with a section
outside SizeOfImage.
"""

import os
import re
import struct
import subprocess

import boot_volume
import harness
from common import (BOX_SECURITY_VIOLATION, CHAIN_TIMEOUT, Run, SECURITY_VIOLATION, STAGE2,
                    SkipScenario, X64, X64_AND_AA64, boot_started, chain_disk, check_returned,
                    confirm_error_box, expect, signed_test_image, started_and_returned,
                    test_image, vorn_returned, wait_stage2_end)


def ucs2_hex(text):
    return text.encode("utf-16-le").hex()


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
    all_files.update({run.on_arch(dest): src for dest, src in files.items()})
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
             re.escape(run.on_arch(STAGE2 + ": file path=\\EFI\\vorn\\grubx64.efi\n"))]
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



# ---- Error boxes nobody answers, sections outside the image ---------------------------------

# The count an error box shows until it closes by itself (the build's VORN_BOX_TIMEOUT,
# 30 s by default), read from the build's settings.
def box_timeout(run):
    with open(os.path.join(run.build, "CMakeCache.txt")) as f:
        m = re.search(r"^VORN_BOX_TIMEOUT:STRING=(\d+)$", f.read(), re.M)
    return int(m.group(1)) if m else 30


def wait_for_box_to_close_by_itself(m, title, status_text, after, seconds):
    """Waits for the error box (title, status spelled out) to count down from `seconds`
    to its last second without a key pressed; returns the match of its last count."""
    box = m.wait_for(r"ERROR[\s\S]{0,8000}?" + re.escape(title) + r": \(0x[0-9A-Fa-f]+\) "
                     + re.escape(status_text), CHAIN_TIMEOUT, after)
    expect(box, f"no \"{title}\" error box with {status_text}", m)
    first = m.wait_for(rf"Continuing in {seconds} seconds", CHAIN_TIMEOUT, box.end())
    expect(first, f"the \"{title}\" box shows no countdown from {seconds} seconds", m)
    last = m.wait_for(r"Continuing in 1 second ", seconds + CHAIN_TIMEOUT, first.end())
    expect(last, f"the \"{title}\" box did not count down to its last second", m)
    return last


def refused_second_stage_box_counts_down_and_the_boot_goes_on(run):
    """An unsigned second stage under Secure Boot, no KeyWarden, and nobody at the
    console: the "Verification failed" box counts down ("Continuing in N seconds") and
    closes by itself, and the boot goes on to "start_image() returned Not Found" and back
    to the firmware, which can try its next boot option; no key is pressed."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")})
    seconds = box_timeout(run)
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        last = wait_for_box_to_close_by_itself(m, "Verification failed", BOX_SECURITY_VIOLATION,
                                               start.end(), seconds)
        shown = m.wait_for(r"start_image\(\) returned Not Found\n", CHAIN_TIMEOUT, last.end())
        expect(shown, "the boot did not go on after the box closed by itself", m)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(STAGE2 not in text, "the unsigned second stage ran", m)
    expect(text.count("Continuing in 1 second ") == 1, "the box counted down more than once", m)
    print(f"the box counted down from {seconds} seconds and the firmware got {status}")


def with_section_outside_the_image(run, image, out_name, virtual_address, virtual_size,
                                   raw_size, characteristics=0x42000040):
    """A copy of an unsigned image with one more section header (".outside"): placed at
    `virtual_address` for `virtual_size` bytes, its file data the first `raw_size` bytes
    of the first section's (SizeOfRawData; the bytes are hashed once more for it),
    discardable initialised data by default. virtual_address None: past SizeOfImage."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional_size = struct.unpack_from("<HH", data, pe + 6)[0], \
        struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    size_of_image, size_of_headers = struct.unpack_from("<II", data, optional + 56)
    table = optional + optional_size
    at = table + 40 * count
    expect(at + 40 <= size_of_headers and not any(data[at:at + 40]),
           f"{image}: no room for another section header")
    first_raw = struct.unpack_from("<I", data, table + 20)[0]
    if virtual_address is None:
        virtual_address = size_of_image + 0x10000
    data[at:at + 40] = (b".outside" + struct.pack("<IIIIIIHHI", virtual_size, virtual_address,
                                                 raw_size, first_raw, 0, 0, 0, 0,
                                                 characteristics))
    struct.pack_into("<H", data, pe + 6, count + 1)
    copy = run.path(out_name)
    with open(copy, "wb") as f:
        f.write(data)
    return copy


# Sections that lie outside SizeOfImage: (file stem, VirtualAddress or None for past
# SizeOfImage, VirtualSize, SizeOfRawData, Characteristics, whether the firmware's
# LoadImage refuses it, whether vorn boots a second stage made so here). The firmware
# skips a section without file data; vorn refuses that one too, as it refuses an
# unreadable one (unit tests show both), so only the firmware is asked about them here.
OUTSIDE_SECTIONS = [
    ("discardable-past", None, 0x200, 0x200, 0x42000040, True, True),
    ("discardable-wrapping", 0xFFFFF000, 0x2000, 0x200, 0x42000040, True, True),
    ("discardable-past-no-data", None, 0x200, 0, 0x42000040, False, False),
    ("unreadable-past", None, 0x200, 0x200, 0x00000040, True, False),
    ("unreadable-discardable-past", None, 0x200, 0x200, 0x02000040, True, False),
]


def section_outside_the_image_is_refused_by_vorn_and_the_firmware(run):
    """Signed images with a section placed outside SizeOfImage (discardable, wholly past
    it or with an end that wraps 32 bits back into the image; unreadable), signed with
    the snakeoil key in db: the firmware's own LoadImage, asked by a good second stage,
    refuses payloads made so and loads the unchanged payload; vorn verifies a second
    stage with such a discardable section but refuses to load it ("Section N has invalid
    base address", "start_image() returned Unsupported")."""
    stage2 = test_image(run, "stage2")
    payload = test_image(run, "payload")
    signed = {}
    for stem, va, vsize, raw, flags, _, boot_vorn in OUTSIDE_SECTIONS:
        for name, image in (("stage2", stage2), ("payload", payload)):
            if name == "stage2" and not boot_vorn:
                continue
            unsigned = with_section_outside_the_image(run, image, f"{name}-{stem}.efi", va, vsize, raw,
                                                      flags)
            signed[(name, stem)] = harness.sign_image(unsigned, unsigned[:-4] + "-signed.efi",
                                                      run.workdir)
            # sbverify, not vorn, says the signature holds.
            r = subprocess.run(["sbverify", "--cert", harness.SNAKEOIL_CERT, signed[(name, stem)]],
                               capture_output=True, text=True)
            expect(r.returncode == 0, f"sbverify refuses {name}-{stem}: {r.stdout}{r.stderr}")

    # The firmware's verdict on each payload, and on the unchanged one.
    files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
             "\\payload.efi": signed_test_image(run, "payload")}
    words = ["load=\\payload.efi"]
    for stem, *_ in OUTSIDE_SECTIONS:
        files[f"\\payload-{stem}.efi"] = signed[("payload", stem)]
        words.append(f"load=\\payload-{stem}.efi")
    disk = chain_disk(run, files, stage2_script=" ".join(words) + "\n")
    with run.machine(disk, secure_boot=True) as m:
        start = boot_started(m)
        wait_stage2_end(m, start)
        text = m.text[start.end():]
    expect(f"{STAGE2}: LoadImage \\payload.efi: Success\n" in text,
           "the firmware did not load the unchanged payload", m)
    for stem, _, _, _, _, refused, _ in OUTSIDE_SECTIONS:
        got = re.search(STAGE2 + rf": LoadImage \\payload-{stem}\.efi: ([^\n]*)\n", text)
        expect(got, f"no LoadImage verdict on payload-{stem}", m)
        expect((got.group(1) != "Success") == refused,
               f"the firmware's LoadImage of payload-{stem}: {got.group(1)}", m)
        print(f"the firmware's LoadImage of payload-{stem}: {got.group(1)}")

    # vorn's verdict on the second stage made the same way.
    for stem, *_, boot_vorn in OUTSIDE_SECTIONS:
        if not boot_vorn:
            continue
        disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": signed[("stage2", stem)]})
        with run.machine(disk, secure_boot=True) as m:
            start = boot_started(m)
            refusal = m.wait_for(r"Section \d+ has invalid base address\n", CHAIN_TIMEOUT, start.end())
            expect(refusal, f"vorn did not refuse stage2-{stem}", m)
            text, status = boot_ends_with_start_image_status(m, start, refusal, "Unsupported")
        expect(STAGE2 + ":" not in text, f"stage2-{stem} ran", m)
        expect("Verification failed" not in text, f"vorn refused stage2-{stem} by its signature", m)
        print(f"vorn refused stage2-{stem}: {refusal.group(0).strip()}")


SCENARIOS = {
    "refused-second-stage-box-counts-down-and-the-boot-goes-on":
        (refused_second_stage_box_counts_down_and_the_boot_goes_on, X64_AND_AA64),
    "section-outside-the-image-is-refused-by-vorn-and-the-firmware":
        (section_outside_the_image_is_refused_by_vorn_and_the_firmware, X64),
    "unsigned-second-stage-starts-keywarden-then-is-tried-again":
        (unsigned_second_stage_starts_keywarden_then_is_tried_again, X64_AND_AA64),
    "unsigned-second-stage-without-keywarden-returns-its-status":
        (unsigned_second_stage_without_keywarden_returns_its_status, X64_AND_AA64),
    "second-stage-of-the-other-architecture-is-refused":
        (second_stage_of_the_other_architecture_is_refused, X64_AND_AA64),
    "missing-second-stage-falls-back-to-the-default":
        (missing_second_stage_falls_back_to_the_default, X64_AND_AA64),
    "removable-media-boot-starts-the-recovery-program":
        (removable_media_boot_starts_the_recovery_program, X64),
    "boot-entry-names-the-second-stage-and-its-options":
        (boot_entry_names_the_second_stage_and_its_options, X64),
    "without-secure-boot-unsigned-second-stage-starts":
        (without_secure_boot_unsigned_second_stage_starts, X64),
    "second-stage-with-its-relocations-in-an-unreadable-section-named-rel0c-runs-relocated":
        (second_stage_with_its_relocations_in_an_unreadable_section_named_rel0c_runs_relocated, X64),
}
