# SPDX-License-Identifier: BSD-2-Clause
"""The distributor's build: the built-in vendor CA and what it trusts.
"""

import harness
from common import (STAGE2, X64_AND_AA64, boot_started, chain_disk, check_returned, expect,
                    expect_refused, second_stage_ran, signed_vendor_image, stage2_signed_by,
                    vendor_disk)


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


SCENARIOS = {
    "second-stage-signed-under-the-vendor-ca-starts":
        (second_stage_signed_under_the_vendor_ca_starts, X64_AND_AA64),
    "second-stage-signed-by-an-unknown-key-is-refused-by-the-vendor-build":
        (second_stage_signed_by_an_unknown_key_is_refused_by_the_vendor_build, X64_AND_AA64),
}
