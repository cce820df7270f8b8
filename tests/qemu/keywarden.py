# SPDX-License-Identifier: BSD-2-Clause
"""KeyWarden, the real one built from the tree, signed like vorn: a key-change request
written by vorn-tool into the machine's store, confirmed (or not) by keys typed on the
serial console, and what the next boot makes of the key state it wrote.
"""

import os
import re
import shutil
import subprocess

import boot_volume
import harness
import power_cuts
from common import (CHAIN_TIMEOUT, KEY_STATE_ATTRS, STAGE2, X64, X64_AND_AA64, SkipScenario,
                    authenticode_sha256, boot_started, check_returned, confirm_error_box,
                    expect, key_state_disk, machine_owner_key, second_stage_ran,
                    signed_test_image, stage2_signed_by, vorn_returned)

PASSWORD = "owner's secret"
KW_TIMEOUT = 60  # KeyWarden started to its first question; PBKDF2 under TCG included
REQUEST_NAMES = ("MokNew", "MokDel", "MokSB", "MokDB", "MokPW", "MokListTrustedNew",
                 "MokXNew", "MokXDel", "MokAuth", "MokXAuth")


def keywarden(run):
    """kwx64.efi (kwaa64.efi) of this build, signed with the snakeoil key in db."""
    path = os.path.join(run.build, f"kw{run.arch}.efi")
    if not os.path.exists(path):
        raise SkipScenario(f"missing {path}; build KeyWarden")
    return harness.sign_image(path, run.path(f"kw{run.arch}-signed.efi"), run.workdir)


def tool(run, *args):
    """vorn-tool request on the machine's variable file, the password from a file."""
    pw = run.path("password")
    with open(pw, "w") as f:
        f.write(PASSWORD + "\n")
    return subprocess.run([os.path.join(run.build, "vorn-tool"), "request", *args, "--password-file", pw,
                           "--iterations", "10000"], check=True, capture_output=True, text=True)


def with_request(run, second_stage, *request):
    """A disk with vorn, the second stage and KeyWarden, and a machine whose store holds
    what `vorn-tool request REQUEST...` wrote: (disk, machine, its store)."""
    disk = key_state_disk(run, second_stage, keywarden=keywarden(run))
    m = run.machine(disk, secure_boot=True)
    if request:
        tool(run, *request, "--vars", m.vars)
    return disk, m, run.varstore(m)


def request_left(vs):
    return [n for n in REQUEST_NAMES if vs.get(n, guid="vorn") is not None]


def result(run, m):
    r = subprocess.run([os.path.join(run.build, "vorn-tool"), "request", "result", "--vars", m.vars],
                       capture_output=True, text=True)
    return r.stdout.strip()


def review(m, after):
    """KeyWarden's countdown: a key cuts it short; returns the match of its message."""
    box = m.wait_for(r"A key change is pending: press a key to review it", KW_TIMEOUT, after)
    expect(box, "KeyWarden did not offer the pending request", m)
    m.send(" ")
    return box


def confirm(m, after, passwords):
    """Answers yes, then types each password in turn."""
    q = m.wait_for(r"Make these changes\? \[y/N\]", KW_TIMEOUT, after)
    expect(q, "KeyWarden did not ask to confirm", m)
    m.send("y")
    at = q.end()
    for pw in passwords:
        p = m.wait_for(r"Password of the request: ", KW_TIMEOUT, at)
        expect(p, "KeyWarden did not ask for the password", m)
        m.send(pw + "\r")
        at = p.end()
    return at


def screen_shot(run, m, name):
    """The graphical console saved as NAME.png (copied to VORN_SCREENDUMP_DIR when that is
    set, for a person to look at); fails when the picture is blank. Returns the path."""
    import struct
    import zlib
    png = m.screendump(run.path(name + ".png"))
    with open(png, "rb") as f:
        data = f.read()
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", f"{png} is not a PNG", m)
    width, height = struct.unpack(">II", data[16:24])
    at, idat = 8, b""
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + size]
        at += 12 + size
    pixels = zlib.decompress(idat)
    expect(width >= 640 and height >= 400 and len(set(pixels[1:])) > 2,
           f"{png}: a blank or tiny screen ({width}x{height})", m)
    out = os.environ.get("VORN_SCREENDUMP_DIR")
    if out:
        os.makedirs(out, exist_ok=True)
        shutil.copy(png, os.path.join(out, f"{run.arch}-{name}.png"))
    return png


def reset_by_keywarden(m, after):
    done = m.wait_for(r"KeyWarden: the key change was made; resetting the machine", KW_TIMEOUT, after)
    expect(done, "KeyWarden did not make the change", m)
    # QEMU runs with -no-reboot: the reset ends it, the variable file written.
    expect(m.wait_exit(CHAIN_TIMEOUT) is not None, "the machine did not reset", m)
    return done


def key_enrolled_through_keywarden_starts_the_second_stage_signed_with_it(run):
    """vorn-tool request import writes "MokNew" and "MokAuth" for the owner's certificate.
    At the boot vorn starts KeyWarden, which shows the certificate (its subject and
    SHA-256 fingerprint as openssl x509 reads them); the password is typed, KeyWarden
    writes "MokList" (non-volatile, boot-service access only), deletes the request and
    resets. The next boot starts the second stage signed only with the owner's key, and
    vorn-tool request result reads "applied"."""
    key, cert, der = machine_owner_key(run)
    disk, m, vs = with_request(run, stage2_signed_by(run, key, cert), "import", cert)
    # The AArch64 machine (virt) has no graphical console: its screen is the serial one.
    screen = run.arch == "x64"
    if screen:
        m.with_screen()
    expect(request_left(vs) == ["MokNew", "MokAuth"], f"vorn-tool wrote {request_left(vs)}")
    with m:
        start = boot_started(m)
        box = review(m, start.end())
        # The review as the screen shows it (VORN_SCREENDUMP_DIR keeps it).
        expect(m.wait_for(r"Make these changes\? \[y/N\]", KW_TIMEOUT, box.end()), "no review", m)
        if screen:
            screen_shot(run, m, "keywarden-review")
        at = confirm(m, box.end(), [PASSWORD])
        done = reset_by_keywarden(m, at)
        shown = m.text[box.end():done.start()]
    subject = subprocess.run(["openssl", "x509", "-noout", "-nameopt", "compat", "-subject", "-in", cert],
                             check=True, capture_output=True, text=True).stdout.strip()[len("subject="):]
    fingerprint = subprocess.run(["openssl", "x509", "-noout", "-sha256", "-fingerprint", "-in", cert],
                                 check=True, capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    expect("Subject: " + subject in shown, f"KeyWarden did not show the subject {subject}", m)
    expect(fingerprint in shown.replace("\n", "").replace(" ", ""),
           f"KeyWarden did not show the fingerprint {fingerprint}", m)
    expect(PASSWORD not in m.text, "the password was echoed", m)
    expect(request_left(vs) == [], f"the request is still there: {request_left(vs)}")
    listed = vs.run("list").stdout
    expect(re.search(r"^MokList-605DAB50-E046-4300-ABB6-3DD810DD8B23 attrs=0x3 ", listed, re.M),
           "MokList was not written with attributes 3:\n" + listed)
    stored = bytes.fromhex(vs.get("MokList", guid="vorn"))
    expect(stored.endswith(der), "MokList does not hold the owner's certificate")
    expect(result(run, m) == "applied", f"vorn-tool request result: {result(run, m)}")

    m2 = run.machine(disk, secure_boot=True)
    with m2:
        start, outcome = second_stage_ran(m2)
        text, status = check_returned(m2, start, outcome)
    expect("KeyWarden" not in text, "KeyWarden ran again", m2)
    expect(status == "Success", f"the firmware got {status}", m2)


def wrong_password_three_times_changes_nothing_and_the_boot_goes_on(run):
    """Three wrong passwords: KeyWarden says so, deletes the request, and vorn starts the
    second stage signed for db; "MokList" was not written, result reads wrong-password."""
    _, cert, _ = machine_owner_key(run)
    _, m, vs = with_request(run, signed_test_image(run, "stage2"), "import", cert)
    with m:
        start = boot_started(m)
        box = review(m, start.end())
        at = confirm(m, box.end(), ["guess1", "guess2", PASSWORD[:-1]])
        refused = m.wait_for(r"Wrong password \(3 of 3\)[\s\S]*the key change was not made: Wrong password",
                             KW_TIMEOUT, at)
        expect(refused, "KeyWarden did not refuse after three wrong passwords", m)
        start2, outcome = second_stage_ran(m)
    expect(vs.get("MokList", guid="vorn") is None, "MokList was written")
    expect(request_left(vs) == [], f"the request is still there: {request_left(vs)}")
    expect(result(run, m) == "wrong-password: Wrong password", f"result: {result(run, m)}")


def countdown_without_a_key_leaves_the_key_state_unchanged(run):
    """Nobody at the console: KeyWarden's countdown runs out, the request is deleted, the
    boot goes on; result reads timeout."""
    _, m, vs = with_request(run, signed_test_image(run, "stage2"), "sb-state", "off")
    with m:
        start = boot_started(m)
        expect(m.wait_for(r"A key change is pending", KW_TIMEOUT, start.end()), "no countdown", m)
        second_stage_ran(m)
    expect(vs.get("MokSBState", guid="vorn") is None, "MokSBState was written")
    expect(request_left(vs) == [], f"the request is still there: {request_left(vs)}")
    expect(result(run, m) == "timeout: No key was pressed", f"result: {result(run, m)}")


def request_altered_after_it_was_made_is_refused(run):
    """The running system changes "MokSB" after the request was made: the right password
    no longer confirms it, and nothing is switched."""
    _, m, vs = with_request(run, signed_test_image(run, "stage2"), "sb-state", "on")
    vs.set("MokSB", "01", guid="vorn", attrs=7)
    with m:
        start = boot_started(m)
        box = review(m, start.end())
        confirm(m, box.end(), [PASSWORD] * 3)
        second_stage_ran(m)
    expect(vs.get("MokSBState", guid="vorn") is None, "MokSBState was written")
    expect(result(run, m) == "wrong-password: Wrong password", f"result: {result(run, m)}")


def digest_revoked_through_mok_x_new_refuses_the_second_stage(run):
    """vorn-tool request revoke --hash of the second stage signed for db: once confirmed,
    "MokListX" holds its digest (osslsigncode's) and the next boot refuses it."""
    stage2 = signed_test_image(run, "stage2")
    disk, m, vs = with_request(run, stage2, "revoke", "--hash", stage2)
    with m:
        start = boot_started(m)
        box = review(m, start.end())
        reset_by_keywarden(m, confirm(m, box.end(), [PASSWORD]))
    stored = vs.get("MokListX", guid="vorn")
    expect(stored and stored.endswith(authenticode_sha256(run, stage2)),
           "MokListX does not hold osslsigncode's digest of the second stage")
    # Refused: vorn shows it and starts KeyWarden, whose offer nobody takes.
    m2 = run.machine(disk, secure_boot=True)
    with m2:
        start = boot_started(m2)
        box = confirm_error_box(m2, "Verification failed", "Security Violation", start.end())
        expect(m2.wait_for(r"start_image\(\) returned Aborted\n", KW_TIMEOUT, box.end()),
               "the boot did not end after KeyWarden's countdown", m2)
        text, _ = check_returned(m2, start, vorn_returned(m2, start))
    expect(STAGE2 not in text, "the revoked second stage ran", m2)


def mok_sb_switches_verification_off_with_the_password(run):
    """vorn-tool request sb-state off, confirmed: "MokSBState" = 01 and the next boot
    starts an unsigned second stage after "Booting in insecure mode"."""
    from common import test_image
    disk, m, vs = with_request(run, test_image(run, "stage2"), "sb-state", "off")
    with m:
        start = boot_started(m)
        box = review(m, start.end())
        at = confirm(m, box.end(), [PASSWORD])
        expect("Switch image verification OFF" in m.text[box.end():], "the switch was not shown", m)
        reset_by_keywarden(m, at)
    expect(vs.get("MokSBState", guid="vorn") == "01", "MokSBState is not 01")
    m2 = run.machine(disk, secure_boot=True)
    with m2:
        start, outcome = second_stage_ran(m2)
        text, _ = check_returned(m2, start, outcome)
    expect("Booting in insecure mode" in text, "no insecure-mode notice", m2)


def refused_second_stage_is_enrolled_by_its_digest(run):
    """No request: the second stage signed only by the owner's (unenrolled) key is
    refused, vorn starts KeyWarden, which lists the files beside it; the second stage is
    chosen, its digest enrolled, the machine reset, and the next boot starts it."""
    key, cert, _ = machine_owner_key(run)
    stage2 = stage2_signed_by(run, key, cert)
    disk, m, vs = with_request(run, stage2)
    with m:
        start = boot_started(m)
        box = confirm_error_box(m, "Verification failed", "Security Violation", start.end())
        offer = m.wait_for(r"The second stage was refused: press a key", KW_TIMEOUT, box.end())
        expect(offer, "KeyWarden did not offer to enrol a key", m)
        m.send(" ")
        listing = m.wait_for(r"Number, or Escape to skip: ", KW_TIMEOUT, offer.end())
        expect(listing, "KeyWarden listed no files", m)
        choice = re.search(r"(\d+)  " + run.on_arch("grubx64.efi") + r" \(image digest\)",
                           m.text[offer.end():listing.end()], re.I)
        expect(choice, "the second stage is not in KeyWarden's list", m)
        m.send(choice.group(1) + "\r")
        q = m.wait_for(r"Enrol it\? \[y/N\]", KW_TIMEOUT, listing.end())
        expect(q, "KeyWarden did not ask to confirm", m)
        m.send("y")
        expect(m.wait_for(r"KeyWarden: enrolled; resetting the machine", KW_TIMEOUT, q.end()),
               "KeyWarden did not enrol the digest", m)
        expect(m.wait_exit(CHAIN_TIMEOUT) is not None, "the machine did not reset", m)
    stored = vs.get("MokList", guid="vorn")
    expect(stored and stored.endswith(authenticode_sha256(run, stage2)),
           "MokList does not hold osslsigncode's digest of the second stage")
    m2 = run.machine(disk, secure_boot=True)
    with m2:
        second_stage_ran(m2)


def power_cut_during_keywardens_write_leaves_the_old_or_the_new_list(run):
    """A boot in which KeyWarden adds a certificate to a "MokList" that holds one digest
    is traced (every flash write); the store a power cut at each chosen write of
    KeyWarden's "MokList" update leaves (the writes before it replayed) holds the old
    list or the new one, never none and never part. A store cut before the update also
    still holds the request, which the next boot offers again; one of those is booted
    to show it."""
    key, cert, der = machine_owner_key(run)
    stage2 = signed_test_image(run, "stage2")
    old = bytes.fromhex(sha256_list_hex(authenticode_sha256(run, stage2)))
    base = run.path("before.fd")
    shutil.copyfile(harness.FIRMWARE["vars_snakeoil"], base)
    vs = harness.Varstore(run.tool, base)
    vs.set_bytes("MokList", old, guid="vorn", attrs=KEY_STATE_ATTRS)
    tool(run, "import", cert, "--vars", base)

    traced = run.path("traced")
    os.makedirs(traced)
    shutil.copyfile(base, os.path.join(traced, "vars.fd"))
    disk = key_state_disk(run, stage2, keywarden=keywarden(run))
    trace = os.path.join(traced, "flash-writes.txt")
    with harness.Machine(traced, disk, True, extra_args=power_cuts._flash_trace_args(trace)) as m:
        start = boot_started(m)
        box = review(m, start.end())
        reset_by_keywarden(m, confirm(m, box.end(), [PASSWORD]))
    flash = power_cuts._traced_writes(trace)
    after = power_cuts._store_listing(run.tool, os.path.join(traced, "vars.fd"))
    expect(isinstance(after, list), f"vorn-varstore cannot read the traced store: {after}")
    new = bytes.fromhex(harness.Varstore(run.tool, os.path.join(traced, "vars.fd")).get("MokList", guid="vorn"))
    expect(new.startswith(old) and new.endswith(der) and len(new) > len(old),
           "the traced boot did not append the certificate to MokList")
    with open(base, "rb") as f:
        empty = f.read()
    first, last, marks, blank = power_cuts._update_burst(empty, flash, after, {"MokList"})
    cuts = power_cuts._cut_points(first, last, marks, os.environ.get("VORN_POWER_CUTS") or None, blank)
    print(f"{len(flash.writes)} flash writes traced; MokList's update is writes {first} to {last} "
          f"({len(marks)} state marks); cutting at {cuts}", flush=True)
    held = {}
    for cut in cuts:
        path = run.path(f"cut-{cut}.fd")
        with open(path, "wb") as f:
            f.write(power_cuts._replayed(empty, flash.writes[:cut]))
        listing = power_cuts._store_listing(run.tool, path)
        expect(isinstance(listing, list), f"cut at write {cut}: vorn-varstore cannot read the store: {listing}")
        got = harness.Varstore(run.tool, path).get("MokList", guid="vorn")
        state = {old.hex(): "old", new.hex(): "new"}.get(got)
        expect(state, f"cut at write {cut}: MokList is {got and got[:80]}..., neither the old list nor the new")
        held[cut] = state
    expect("old" in held.values() and "new" in held.values(), f"the cuts left only {held}")
    # A store cut before the new list: the request is still there and offered again.
    cut = max(c for c, h in held.items() if h == "old")
    again = run.path("again")
    os.makedirs(again)
    shutil.copyfile(run.path(f"cut-{cut}.fd"), os.path.join(again, "vars.fd"))
    again_disk = os.path.join(again, "esp.img")
    boot_volume.make_fat_image(again_disk, {"\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image(),
                                            "\\EFI\\BOOT\\grubx64.efi": stage2,
                                            "\\EFI\\BOOT\\kwx64.efi": keywarden(run)})
    with harness.Machine(again, again_disk, True) as m2:
        start = boot_started(m2)
        expect(m2.wait_for(r"A key change is pending", KW_TIMEOUT, start.end()),
               f"cut at write {cut}: the next boot did not offer the request again", m2)


def sha256_list_hex(digest):
    from common import sha256_signature_list
    return sha256_signature_list([digest]).hex()


SCENARIOS = {
    "key-enrolled-through-keywarden-starts-the-second-stage-signed-with-it":
        (key_enrolled_through_keywarden_starts_the_second_stage_signed_with_it, X64_AND_AA64),
    "wrong-password-three-times-changes-nothing-and-the-boot-goes-on":
        (wrong_password_three_times_changes_nothing_and_the_boot_goes_on, X64),
    "countdown-without-a-key-leaves-the-key-state-unchanged":
        (countdown_without_a_key_leaves_the_key_state_unchanged, X64),
    "request-altered-after-it-was-made-is-refused":
        (request_altered_after_it_was_made_is_refused, X64),
    "digest-revoked-through-mok-x-new-refuses-the-second-stage":
        (digest_revoked_through_mok_x_new_refuses_the_second_stage, X64),
    "mok-sb-switches-verification-off-with-the-password":
        (mok_sb_switches_verification_off_with_the_password, X64),
    "refused-second-stage-is-enrolled-by-its-digest":
        (refused_second_stage_is_enrolled_by_its_digest, X64),
    "power-cut-during-keywardens-write-leaves-the-old-or-the-new-list":
        (power_cut_during_keywardens_write_leaves_the_old_or_the_new_list, X64),
}
