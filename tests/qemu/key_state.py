# SPDX-License-Identifier: BSD-2-Clause
"""Machine-owner key state: its import, the runtime mirrors and the MoK configuration
table, the key lists' effect on the second stage, and KeyWarden's pending requests.
"""

import hashlib
import re
import struct
import subprocess

import boot_volume
import harness
from common import (BOX_SECURITY_VIOLATION, CHAIN_TIMEOUT, EFI_CERT_SHA256_GUID,
                    KEY_STATE_ATTRS, SECURITY_VIOLATION, STAGE2, TIME_AUTHENTICATED_ATTRS, X64,
                    X64_AND_AA64, authenticode_sha256, boot_started, chain_disk, check_returned,
                    confirm_error_box, expect, expect_mirror, expect_refused,
                    expect_unwritten_mirror_warning, guid_bytes, key_state_disk,
                    machine_owner_key, plant_in_a_boot, planted_time_authenticated,
                    second_stage_ran, sha256_hex,
                    sha256_signature_list, signed_test_image, stage2_mirrors, stage2_signed_by,
                    started_and_returned, test_image, text_file, vorn_returned, wait_stage2_end,
                    without_nx_compat_dll_characteristics, without_trailing_data,
                    x509_signature_list)
from harness import VORN_GUID


TEST_GUID = "9B5C4D1E-7A2F-4C36-8E41-3F6A0D2B7C58"  # variables of the test programs
EFI_RUNTIME_SERVICES_DATA = 6  # memory type of the MoK configuration table
MOK_TABLE_HEADER = 264


def placeholder_list():
    """The list vorn mirrors for an empty key list: one all-zero SHA-256 entry owned by
    vorn's GUID, 76 bytes."""
    return (guid_bytes(EFI_CERT_SHA256_GUID) + struct.pack("<III", 76, 0, 48)
            + guid_bytes(VORN_GUID) + bytes(32))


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


def _boot_after_planting(run, disk, plants):
    """Two boots of one machine: in the first the second stage plants `plants` as the
    running system would; the second boot is vorn's with what the first left in the
    store. Returns the second machine, its console from vorn's start, and the second
    stage's "mirrors" of that boot."""
    plant_in_a_boot(run, disk, plants)
    m = run.machine(disk, secure_boot=True)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect(status == "Success", f"the firmware got {status}", m)
    return m, text, stage2_mirrors(m, text)


def undeletable_planted_mok_list_rt_leaves_the_owners_key_trusted(run):
    """The running system plants "MokListRT" time-authenticated with a key of its own
    (attributes 0x27), which vorn can neither delete nor write over: at the next boot
    vorn says so, names the mirror in a warning, and still starts the second stage signed
    only by the key in the owner's "MokList"; the plant stays what the running system
    reads under that name."""
    key, cert, der = machine_owner_key(run)
    plant = placeholder_list()
    files, words = planted_time_authenticated(run, [("MokListRT", plant)])
    files["\\EFI\\BOOT\\grubx64.efi"] = stage2_signed_by(run, key, cert)
    disk = chain_disk(run, files, stage2_script=" ".join(words) + " mirrors\n")
    # The machine's variable store, before the first boot.
    run.varstore(run.machine(disk, secure_boot=True)).set_bytes(
        "MokList", x509_signature_list(der), guid="vorn", attrs=KEY_STATE_ATTRS)
    m, text, mirrors = _boot_after_planting(run, disk, ["MokListRT"])
    expect(re.search(r"Could not create MokListRT: [^\n]+\n", text),
           "vorn did not report the mirror it could not write", m)
    expect_unwritten_mirror_warning(m, text, "MokListRT")
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage signed by the owner's "
           "key did not start", m)
    got = mirrors.get("MokListRT")
    expect(got == (TIME_AUTHENTICATED_ATTRS, len(plant), sha256_hex(plant)),
           f"MokListRT is {got}, not the planted variable", m)


def undeletable_planted_mok_list_x_refuses_nothing(run):
    """The running system plants "MokListX" time-authenticated with a key of its own
    (attributes 0x27, so with the runtime bit), listing the db certificate that signed the
    second stage: at the next boot vorn reports it, cannot erase it, and starts the
    db-signed second stage all the same, since nothing of that variable is in force."""
    snakeoil = subprocess.run(["openssl", "x509", "-in", harness.SNAKEOIL_CERT, "-outform",
                               "DER"], check=True, capture_output=True).stdout
    files, words = planted_time_authenticated(run, [("MokListX", x509_signature_list(snakeoil))])
    files["\\EFI\\BOOT\\grubx64.efi"] = signed_test_image(run, "stage2")
    disk = chain_disk(run, files, stage2_script=" ".join(words) + " mirrors\n")
    m, text, mirrors = _boot_after_planting(run, disk, ["MokListX"])
    steps = [r"Variable MokListX has incorrect attribute:\n",
             r"  0x00000027 should not have 0x00000004 set\.\n",
             r"Deleting bad variable MokListX\n", r"Failed to erase MokListX\n"]
    at = 0
    for step in steps:
        found = re.compile(step).search(text, at)
        expect(found, f"missing (in this order): /{step.strip()}/", m)
        at = found.end()
    expect(STAGE2 + ": vorn_lock found\n" in text, "the db-signed second stage did not start", m)
    expect_mirror(m, mirrors, "MokListXRT", placeholder_list())


SCENARIOS = {
    "planted-runtime-key-list-does-not-make-its-key-trusted":
        (planted_runtime_key_list_does_not_make_its_key_trusted, X64_AND_AA64),
    "key-in-mok-list-starts-the-second-stage-signed-with-it":
        (key_in_mok_list_starts_the_second_stage_signed_with_it, X64_AND_AA64),
    "mok-list-with-runtime-access-is-deleted-and-not-trusted":
        (mok_list_with_runtime_access_is_deleted_and_not_trusted, X64_AND_AA64),
    "mok-list-too-large-for-one-variable-is-split-over-continuation-mirrors":
        (mok_list_too_large_for_one_variable_is_split_over_continuation_mirrors, X64),
    "insecure-mode-from-mok-sb-state-starts-an-unsigned-second-stage":
        (insecure_mode_from_mok_sb_state_starts_an_unsigned_second_stage, X64),
    "ignoring-db-refuses-a-second-stage-signed-for-db":
        (ignoring_db_refuses_a_second_stage_signed_for_db, X64),
    "second-stage-whose-digest-is-in-mok-list-x-is-refused":
        (second_stage_whose_digest_is_in_mok_list_x_is_refused, X64_AND_AA64),
    "nx-policy-refuses-a-second-stage-without-the-nx-flag":
        (nx_policy_refuses_a_second_stage_without_the_nx_flag, X64),
    "pending-key-change-request-starts-keywarden-before-the-second-stage":
        (pending_key_change_request_starts_keywarden_before_the_second_stage, X64),
    "planted-ignore-db-mirror-is-replaced-and-the-boot-goes-on":
        (planted_ignore_db_mirror_is_replaced_and_the_boot_goes_on, X64),
    "key-change-request-without-keywarden-is-reported-and-kept":
        (key_change_request_without_keywarden_is_reported_and_kept, X64),
    "without-key-state-the-table-holds-the-placeholder-lists":
        (without_key_state_the_table_holds_the_placeholder_lists, X64),
    "undeletable-planted-mok-list-rt-leaves-the-owners-key-trusted":
        (undeletable_planted_mok_list_rt_leaves_the_owners_key_trusted, X64),
    "undeletable-planted-mok-list-x-refuses-nothing":
        (undeletable_planted_mok_list_x_refuses_nothing, X64),
}
