# SPDX-License-Identifier: BSD-2-Clause
"""Measured boot: the events vorn logs for the second stage, its db authority and
the machine-owner key state, read back with tpm2_eventlog from a software TPM.
"""

import os
import re
import struct
import subprocess

import boot_volume
import harness
from common import (CHAIN_TIMEOUT, KEY_STATE_ATTRS, RETURN_TIMEOUT, STAGE2,
                    TIME_AUTHENTICATED_ATTRS, X64, X64_AND_AA64, authenticode_sha256,
                    boot_started, chain_disk, expect, expect_mirror,
                    expect_unwritten_mirror_warning, guid_bytes, key_state_disk,
                    machine_owner_key, needs_tpm_tools, plant_in_a_boot,
                    planted_time_authenticated, sha256_hex, sha256_signature_list,
                    signed_test_image, stage2_mirrors, tpm2_events, x509_signature_list)
from harness import VORN_GUID


def _digest(event, alg):
    for d in event.get("Digests") or []:
        if d.get("AlgorithmId") == alg:
            return str(d.get("Digest")).lower()
    return None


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
    return tpm2_events(run, log)


def measured_boot_logs_the_second_stage_and_its_db_authority(run):
    """With a TPM (swtpm): the second stage writes the TCG2 event log to the boot volume;
    tpm2_eventlog finds vorn's PCR 4 EV_EFI_BOOT_SERVICES_APPLICATION event for the second
    stage (its Authenticode SHA-256 digest) and, between the firmware's event for vorn and
    that one, vorn's PCR 7 EV_EFI_VARIABLE_AUTHORITY event for the db entry (the snakeoil
    certificate) that allowed it."""
    needs_tpm_tools()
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


def measured_boot_logs_the_key_state_with_the_mirrored_bytes(run):
    """With a TPM (swtpm): vorn logs "MokList", "MokListX", "MokSBState", "MokListTrusted"
    and "MokPolicy" as EV_IPL events in PCR 14, each over the bytes it mirrored, and
    measures "MokSBState" and "SbatLevel" as PCR 7 variable events; tpm2_eventlog reads
    them from the log the second stage wrote."""
    needs_tpm_tools()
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


def _ipl_description(event):
    """The text of an EV_IPL event whose data is a text with its closing zero byte, as
    tpm2_eventlog shows it ("MokList\\0" in quotes); None for any other data."""
    ev = event.get("Event")
    text = str(ev.get("String", "")) if isinstance(ev, dict) else ""
    m = re.fullmatch(r'"(.*)\\0"', text.strip())
    if not m or event.get("EventSize") != len(m.group(1)) + 1:
        return None
    return m.group(1)


def undeletable_planted_mirror_is_warned_about_and_logged_in_pcr_14(run):
    """The running system plants "MokListXRT" time-authenticated with a key of its own
    (attributes 0x27), holding a valid list of its choosing, so that a kernel reading its
    revocations from that variable takes the plant instead of the owner's "MokListX". At
    the next boot (with a TPM, swtpm) vorn cannot write the mirror: it names it in a
    warning on the console and logs a PCR 14 EV_IPL event "MokListXRT could not be written"
    over the planted bytes, beside its "MokListX" event over the owner's revocations;
    tpm2_eventlog reads both from the log the second stage wrote."""
    needs_tpm_tools()
    revoked = sha256_signature_list([sha256_hex(b"vorn test image the owner revoked")])
    plant = sha256_signature_list([sha256_hex(b"the running system's own placeholder")])
    files, words = planted_time_authenticated(run, [("MokListXRT", plant)])
    files["\\EFI\\BOOT\\grubx64.efi"] = signed_test_image(run, "stage2")
    disk = chain_disk(run, files, stage2_script=" ".join(words) + " mirrors tcglog=\\tcg2.log\n")
    run.varstore(run.machine(disk, secure_boot=True)).set_bytes(
        "MokListX", revoked, guid="vorn", attrs=KEY_STATE_ATTRS)
    plant_in_a_boot(run, disk, ["MokListXRT"])

    m = run.machine(disk, secure_boot=True, tpm=True)
    events = _second_stage_event_log(run, m, disk)
    expect_unwritten_mirror_warning(m, m.text, "MokListXRT")
    got = stage2_mirrors(m, m.text).get("MokListXRT")
    expect(got == (TIME_AUTHENTICATED_ATTRS, len(plant), sha256_hex(plant)),
           f"MokListXRT is {got}, not the planted variable", m)
    ipl = {}
    for e in events:
        if e.get("PCRIndex") == 14 and e.get("EventType") == "EV_IPL":
            ipl.setdefault(_ipl_description(e), []).append(e)
    unwritten = ipl.get("MokListXRT could not be written", [])
    expect(len(unwritten) == 1, f"{len(unwritten)} PCR 14 events for the unwritten mirror, "
           f"not one; PCR 14 holds {sorted(str(k) for k in ipl)}")
    expect(_digest(unwritten[0], "sha256") == sha256_hex(plant),
           "the PCR 14 event of the unwritten mirror is not over the planted bytes")
    owner = ipl.get("MokListX", [])
    expect(len(owner) == 1 and _digest(owner[0], "sha256") == sha256_hex(revoked),
           "the PCR 14 event of MokListX is not over the owner's revocations")
    others = [k for k in ipl if k and k.endswith(" could not be written")
              and k != "MokListXRT could not be written"]
    expect(not others, f"PCR 14 events for mirrors that were written: {others}")


SCENARIOS = {
    "measured-boot-logs-the-second-stage-and-its-db-authority":
        (measured_boot_logs_the_second_stage_and_its_db_authority, X64_AND_AA64),
    "measured-boot-logs-the-key-state-with-the-mirrored-bytes":
        (measured_boot_logs_the_key_state_with_the_mirrored_bytes, X64),
    "undeletable-planted-mirror-is-warned-about-and-logged-in-pcr-14":
        (undeletable_planted_mirror_is_warned_about_and_logged_in_pcr_14, X64),
}
