# SPDX-License-Identifier: BSD-2-Clause
"""The distributor's build: the built-in vendor CA and what it trusts.
"""

import harness
from common import (RETURN_TIMEOUT, STAGE2, X64, boot_started, chain_disk, check_returned,
                    expect, expect_refused, second_stage_ran, signed_vendor_image,
                    stage2_signed_by, vendor_disk)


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


SCENARIOS = {
    "refused-signature-in-verbose-mode-reports-the-crypto-librarys-errors":
        (refused_signature_in_verbose_mode_reports_the_crypto_librarys_errors, X64),
    "second-stage-signed-under-the-vendor-ca-starts":
        (second_stage_signed_under_the_vendor_ca_starts, X64),
    "second-stage-signed-by-an-unknown-key-is-refused-by-the-vendor-build":
        (second_stage_signed_by_an_unknown_key_is_refused_by_the_vendor_build, X64),
}
