# SPDX-License-Identifier: BSD-2-Clause
"""What vorn trusts: signatures and digests in db and dbx, SBAT revocation, and the
same judgement offered to the second stage through vorn_lock, checked against the
firmware's own image verification and the signing tools' digests.
"""

import os
import re
import struct
import subprocess

import harness
from common import (DB_GUID, RETURN_TIMEOUT, SECURE_BOOT_POLICY_ATTRS, SECURITY_VIOLATION, STAGE2,
                    X64, X64_AND_AA64, authenticode_sha256, boot_started, chain_disk,
                    check_returned, expect, expect_refused, pesign_sha256, second_stage_ran,
                    sha256_signature_list, signed_test_image, stage2_lines, stage2_signed_by,
                    started_and_returned, test_image, without_trailing_data,
                    x509_signature_list)


def add_to_security_database(vs, name, digests):
    """Appends SHA-256 entries to db or dbx by writing the variable file directly: the
    firmware checks authenticated writes, but reads whatever the store holds."""
    current = vs.get(name, guid=DB_GUID) or ""
    vs.set(name, current + sha256_signature_list(digests).hex(), guid=DB_GUID,
           attrs=SECURE_BOOT_POLICY_ATTRS)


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
    expect("hash \\payload-signed.efi: sections=" in text
           and f"sha256={digest}\n" in text.lower(),
           f"vorn_lock's hash is not osslsigncode's {digest}", m)
    expect(status == "Aborted", f"the firmware got {status}, not the second stage's Aborted", m)
    print("second stage returned Aborted through vorn to the firmware")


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


def _machine_revoking_the_payload(run, payloads, script):
    """A machine booting the signed second stage with the signed test payloads named
    (each as \\NAME.efi) and `script`, its SbatLevel preset to revoke the payload's SBAT
    component; returns the machine and the level."""
    files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2")}
    files.update({f"\\{name}.efi": signed_test_image(run, name) for name in payloads})
    m = run.machine(chain_disk(run, files, stage2_script=script), secure_boot=True)
    level = "sbat,1,2099010100\nvorn-test-payload,2\n"
    run.varstore(m).set("SbatLevel", level.encode().hex(), guid="vorn", attrs=3)
    return m, level


def payload_with_revoked_sbat_is_refused_through_vorn_lock(run):
    """SbatLevel preset to revoke the payload's SBAT component: the signed second stage
    runs, vorn_lock allows the signed payload without SBAT data and refuses the signed
    payload whose .sbat is revoked."""
    m, level = _machine_revoking_the_payload(run, ["payload", "payload-revoked"],
                                             "\\payload.efi \\payload-revoked.efi var=SbatLevel\n")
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
    m, _ = _machine_revoking_the_payload(run, ["payload-revoked"],
                                         "\\payload-revoked.efi exit-null \\payload-revoked.efi\n")
    with m:
        start, outcome = started_and_returned(m)
        text, _ = check_returned(m, start, outcome)
    lines = [l for l in stage2_lines(m, start.end())
             if "verify \\payload-revoked.efi" in l or "Exit(NULL)" in l]
    expect(lines == [STAGE2 + ": verify \\payload-revoked.efi: Security Policy Violation\n",
                     STAGE2 + ": Exit(NULL): Invalid Parameter\n",
                     STAGE2 + ": verify \\payload-revoked.efi: Security Policy Violation\n"],
           "the revoked payload was not refused before and after the failed Exit: %r" % lines, m)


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


SCENARIOS = {
    "signed-second-stage-verifies-payloads-through-vorn-lock":
        (signed_second_stage_verifies_payloads_through_vorn_lock, X64_AND_AA64),
    "payloads-signed-with-each-key-type-a-db-may-hold-are-verified":
        (payloads_signed_with_each_key_type_a_db_may_hold_are_verified, X64),
    "second-stage-with-digest-in-dbx-is-refused": (second_stage_with_digest_in_dbx_is_refused, X64_AND_AA64),
    "unsigned-second-stage-allowed-by-its-digest-in-db-starts":
        (unsigned_second_stage_allowed_by_its_digest_in_db_starts, X64),
    "unsigned-images-with-trailing-data-are-judged-by-the-firmware-digest-too":
        (unsigned_images_with_trailing_data_are_judged_by_the_firmware_digest_too, X64),
    "second-stage-with-revoked-sbat-is-refused":
        (second_stage_with_revoked_sbat_is_refused, X64_AND_AA64),
    "payload-with-revoked-sbat-is-refused-through-vorn-lock":
        (payload_with_revoked_sbat_is_refused_through_vorn_lock, X64_AND_AA64),
    "failed-exit-keeps-a-revoked-payload-refused":
        (failed_exit_keeps_a_revoked_payload_refused, X64),
    "the-firmware-and-vorn-hash-an-image-with-four-data-directories-alike":
        (the_firmware_and_vorn_hash_an_image_with_four_data_directories_alike, X64),
    "refused-signature-in-verbose-mode-reports-the-crypto-librarys-errors":
        (refused_signature_in_verbose_mode_reports_the_crypto_librarys_errors, X64),
}
