# SPDX-License-Identifier: BSD-2-Clause
"""Trust add-ons: a revocation add-on raising SbatLevel, a certificate add-on and the
key it trusts, unsigned add-ons, db being ignored, and Secure Boot off.
"""

import re

import harness
from common import (BOX_SECURITY_VIOLATION, CHAIN_TIMEOUT, KEY_STATE_ATTRS, STAGE2, X64,
                    X64_AND_AA64, addon_image, boot_started, chain_disk, check_returned, confirm_error_box,
                    expect, expect_refused, second_stage_ran, signed_test_image,
                    stage2_signed_by, test_image, x509_signature_list)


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


SCENARIOS = {
    "revocation-add-on-raises-sbat-level-and-revokes-a-second-stage-in-the-same-boot":
        (revocation_add_on_raises_sbat_level_and_revokes_a_second_stage_in_the_same_boot, X64_AND_AA64),
    "certificate-add-on-trusts-its-key-and-leads-mok-list-rt":
        (certificate_add_on_trusts_its_key_and_leads_mok_list_rt, X64_AND_AA64),
    "unsigned-add-on-contributes-nothing": (unsigned_add_on_contributes_nothing, X64_AND_AA64),
    "ignoring-db-holds-for-a-certificate-add-on-signed-for-db":
        (ignoring_db_holds_for_a_certificate_add_on_signed_for_db, X64),
    "without-secure-boot-no-add-on-is-read": (without_secure_boot_no_add_on_is_read, X64),
}
