# SPDX-License-Identifier: BSD-2-Clause
"""The boot-service hooks: a payload started through LoadImage, the retained protocol,
and ExitBootServices with and without a verifying second stage.
"""

import re

from common import (CHAIN_TIMEOUT, STAGE2, X64, X64_AND_AA64, boot_started, expect, signed_test_image,
                    vendor_disk)


SERIAL_PAYLOAD_SUCCESS = "vorn test payload: ExitBootServices: Success"
SERIAL_STAGE2_SUCCESS = STAGE2 + ": ExitBootServices: Success"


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


SCENARIOS = {
    "payload-started-through-load-image-runs-without-vorn-lock-and-exits-boot-services":
        (payload_started_through_load_image_runs_without_vorn_lock_and_exits_boot_services, X64_AND_AA64),
    "retained-protocol-volatile-boot-service-01-is-found-by-the-payload":
        (_retain_scenario("2:01", True), X64_AND_AA64),
    "retained-protocol-non-volatile-is-not-found-by-the-payload":
        (_retain_scenario("3:01", False), X64),
    "retained-protocol-value-0-is-not-found-by-the-payload": (_retain_scenario("2:00", False), X64),
    "retained-protocol-two-bytes-long-is-not-found-by-the-payload":
        (_retain_scenario("2:0101", False), X64),
    "second-stage-that-verified-a-payload-exits-boot-services":
        (second_stage_that_verified_a_payload_exits_boot_services, X64_AND_AA64),
    "unverifying-second-stage-calling-exit-boot-services-halts-the-machine":
        (unverifying_second_stage_calling_exit_boot_services_halts_the_machine, X64_AND_AA64),
    "stale-map-key-fails-and-the-retry-passes":
        (stale_map_key_fails_and_the_retry_passes, X64_AND_AA64),
}
