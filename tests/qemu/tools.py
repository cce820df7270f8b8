# SPDX-License-Identifier: BSD-2-Clause
"""The host tool against the boot: vorn-tool verify's verdicts and vorn-tool predict's
PCR values agree with what the machine does and measures.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import time

import boot_volume
import harness
from common import (BOX_SECURITY_VIOLATION, CHAIN_TIMEOUT, DB_GUID, FATAL, KEY_STATE_ATTRS,
                    RETURN_TIMEOUT, SECURE_BOOT_POLICY_ATTRS, STAGE2, TIME_AUTHENTICATED_ATTRS,
                    SkipScenario, X64, X64_AND_AA64, addon_image, authenticode_sha256,
                    boot_started, chain_disk, check_returned, confirm_error_box, expect,
                    expect_planted, machine_owner_key, needs_tpm_tools, pesign_sha256,
                    planted_time_authenticated, second_stage_ran, sha256_hex,
                    sha256_signature_list, signed_test_image, stage2_signed_by, test_image,
                    text_file, tpm2_events, vendor_file, vorn_returned,
                    without_nx_compat_dll_characteristics, without_trailing_data,
                    x509_signature_list)


# ---- vorn-tool predict against the TPM ---------------------------------------------------
# The machine boots, its second stage writes the firmware's event log to the volume and
# reads PCRs 4, 7 and 14 from the TPM (swtpm). The owner then changes the machine, and
# vorn-tool predict, given the changed store and boot volume and the log of that boot,
# predicts the PCRs of the next boot; the next boot reads them. VORN_PREDICT_STEPS=each
# boots once per change (ctest -L sweep), otherwise all changes go into one boot.

_PCR_LINE = re.compile(STAGE2 + r": pcr (\w+) (\d+): ([0-9A-Fa-f]+)\n")
_PREDICT_SCRIPT = "tcglog=\\tcg2.log pcrs\n"


def _different_stage2(run, key, cert):
    """Another build of the test second stage (a section of its own added), signed by
    `key`: its Authenticode digest differs from the first one's."""
    blob = text_file(run, "stage2-build.txt", "second stage, another build\n")
    out = run.path("stage2-another.unsigned.efi")
    subprocess.run(["objcopy", "--add-section", ".vornb=" + blob, "--set-section-flags",
                    ".vornb=contents,alloc,load,readonly,data", "--change-section-vma",
                    ".vornb=0x200000", test_image(run, "stage2"), out], check=True,
                   capture_output=True)
    return harness.sign_image(out, run.path("stage2-another.efi"), run.workdir, key, cert)


def _predicted_boot(run, workdir, vorn, files, label, efivars=None, first=""):
    """Boots the machine of `workdir` (its store kept from boot to boot) with vorn and
    `files` ({name: path}, in vorn's directory \\EFI\\BOOT): returns the event log the
    second stage wrote and the PCRs it read, {bank: {pcr: hex}}. With `efivars` (a
    directory), the second stage also writes the variables a running system's efivarfs
    would show, and they are laid out there as efivarfs files. `first` holds words the
    second stage works through before (a file to have vorn_lock verify)."""
    disk = os.path.join(workdir, f"esp-{label}.img")
    script = first + ("efivars=\\efivars.bin " if efivars else "") + _PREDICT_SCRIPT
    all_files = {"\\EFI\\BOOT\\BOOTX64.EFI": vorn,
                 "\\vorn-stage2.txt": text_file(run, f"predict-stage2-{label}.txt", script)}
    all_files.update({"\\EFI\\BOOT\\" + name: path for name, path in files.items()})
    boot_volume.make_fat_image(disk, all_files)
    m = harness.Machine(workdir, disk, secure_boot=True, tpm=True)
    with m:
        start = boot_started(m)
        done = m.wait_for(STAGE2 + r": pcrs: done\n", CHAIN_TIMEOUT + RETURN_TIMEOUT, start.end())
        expect(done, f"{label}: the second stage did not read the PCRs", m)
        written = re.search(STAGE2 + r": tcg2 event log: (\d+) bytes to \\tcg2\.log: Success\n",
                            m.text[start.end():])
        expect(written, f"{label}: the second stage did not write the event log", m)
        harness.boot_outcome(m, start, RETURN_TIMEOUT)
        text = m.text[start.end():]
    pcrs = {}
    for bank, pcr, value in _PCR_LINE.findall(text):
        pcrs.setdefault(bank, {})[pcr] = value.lower()
    expect(pcrs and all(len(v) == 3 for v in pcrs.values()),
           f"{label}: the second stage read no PCRs 4, 7 and 14: {pcrs}", m)
    log = os.path.join(workdir, f"tcg2-{label}.log")
    expect(boot_volume.read_file(disk, "\\tcg2.log", log), f"{label}: no \\tcg2.log on the volume")
    expect(os.path.getsize(log) == int(written.group(1)), f"{label}: the log file has the wrong size")
    if efivars:
        expect(re.search(STAGE2 + r": efivars: \d+ variables to \\efivars\.bin: Success\n", text),
               f"{label}: the second stage did not write the variables", m)
        records = os.path.join(workdir, f"efivars-{label}.bin")
        expect(boot_volume.read_file(disk, "\\efivars.bin", records), f"{label}: no \\efivars.bin on the volume")
        _efivarfs_from_records(records, efivars)
    return log, pcrs


def _efivarfs_from_records(records, directory):
    """The second stage's variable records as efivarfs files: NAME-GUID, holding the four
    bytes of attributes and the data."""
    import struct
    import uuid
    data = open(records, "rb").read()
    os.makedirs(directory)
    at = 0
    while at < len(data):
        (name_size,) = struct.unpack_from("<I", data, at)
        name = data[at + 4:at + 4 + name_size].decode("utf-16-le").rstrip("\0")
        guid = uuid.UUID(bytes_le=data[at + 4 + name_size:at + 20 + name_size])
        attrs, size = struct.unpack_from("<II", data, at + 20 + name_size)
        value = data[at + 28 + name_size:at + 28 + name_size + size]
        with open(os.path.join(directory, f"{name}-{guid}"), "wb") as f:
            f.write(struct.pack("<I", attrs) + value)
        at += 28 + name_size + size


def _predict(run, vars_copy, vorn, esp, log, extra=(), write_log=None):
    tool = os.path.join(run.build, "vorn-tool")
    args = [tool, "predict", "--vars", vars_copy, "--loader", vorn, "--esp", esp, "--eventlog", log,
            "--json", *extra]
    if write_log:
        args += ["--write-log", write_log]
    r = subprocess.run(args, capture_output=True, text=True)
    expect(r.returncode == 0, f"{' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return json.loads(r.stdout)


def _events_without_image_locations(run, log):
    """tpm2_eventlog's events of a log, where an image lay in memory left out (it differs
    from boot to boot)."""
    events = tpm2_events(run, log)
    for e in events:
        ev = e.get("Event")
        if e.get("EventType") == "EV_EFI_BOOT_SERVICES_APPLICATION" and isinstance(ev, dict):
            ev.pop("ImageLocationInMemory", None)
    return events


def pcrs_predicted_by_vorn_tool_match_the_tpm_after_six_changes(run):
    """Boot 1 reads its PCRs and event log; then the owner enrols a certificate in
    "MokList", adds a digest to "MokListX", puts a revocation add-on beside vorn, updates
    vorn (a vendor build), installs another second stage signed with the enrolled key and
    sets "MokSBState". vorn-tool predict, from the changed store and files and the last
    boot's log, gives PCRs 4, 7 and 14 in every bank of the log, and the next boot reads
    exactly those; tpm2_eventlog reads the log predict writes as the next boot's own log."""
    needs_tpm_tools()
    vendor_image = os.path.join(run.build, "vornx64-vendor.efi")
    if not os.path.exists(vendor_image):
        raise SkipScenario(f"missing {vendor_image}; build the vendor test image")
    owner_key, owner_cert, owner_der = machine_owner_key(run)
    raised = "sbat,1,2099010100\nhello,2\n"
    changes = [
        ("a certificate enrolled in MokList", "var", ("MokList", x509_signature_list(owner_der))),
        ("a digest added to MokListX", "var",
         ("MokListX", sha256_signature_list([sha256_hex(b"vorn test denied image")]))),
        ("a revocation add-on beside vorn", "file",
         ("revocations.efi", addon_image(run, "revocations", {".sbata": raised.encode() + b"\0",
                                                              ".sbatl": raised.encode() + b"\0"}))),
        ("a new vorn build", "vorn", harness.sign_image(vendor_image, run.path("vorn-new.efi"), run.workdir)),
        ("another second stage", "file", ("grubx64.efi", _different_stage2(run, owner_key, owner_cert))),
        ("MokSBState set", "var", ("MokSBState", b"\x01")),
    ]
    each = os.environ.get("VORN_PREDICT_STEPS") == "each"
    steps = [[c] for c in changes] if each else [changes]

    workdir = run.path("predict-machine")
    os.makedirs(workdir)
    vorn = run.signed_image()
    files = {"grubx64.efi": signed_test_image(run, "stage2")}
    started = time.monotonic()
    log, pcrs = _predicted_boot(run, workdir, vorn, files, "boot-1")
    vs = harness.Varstore(run.tool, os.path.join(workdir, "vars.fd"))
    banks = sorted(pcrs)
    before = pcrs
    compared = []
    for n, step in enumerate(steps, start=2):
        what = ", ".join(c[0] for c in step)
        for _, kind, value in step:
            if kind == "var":
                vs.set_bytes(value[0], value[1], guid="vorn", attrs=KEY_STATE_ATTRS)
            elif kind == "file":
                files[value[0]] = value[1]
            else:
                vorn = value
        esp = os.path.join(workdir, f"esp-dir-{n}")
        os.makedirs(esp)
        for name, path in files.items():
            shutil.copyfile(path, os.path.join(esp, name))
        vars_copy = os.path.join(workdir, f"vars-before-boot-{n}.fd")
        shutil.copyfile(vs.path, vars_copy)
        written = os.path.join(workdir, f"predicted-{n}.log")
        predicted = _predict(run, vars_copy, vorn, esp, log, write_log=written)
        expect(sorted(predicted["pcrs"]) == banks,
               f"boot {n}: predict gives banks {sorted(predicted['pcrs'])}, the TPM has {banks}")
        log, pcrs = _predicted_boot(run, workdir, vorn, files, f"boot-{n}")
        wrong = [f"{bank} PCR {pcr}: predicted {predicted['pcrs'][bank][pcr]}, read {value}"
                 for bank in banks for pcr, value in sorted(pcrs[bank].items())
                 if predicted["pcrs"][bank][pcr] != value]
        expect(not wrong, f"boot {n} after {what}: the PCRs differ from the prediction:\n"
               + "\n".join(wrong) + "\n" + json.dumps(predicted["events"], indent=1)[:6000])
        real = _events_without_image_locations(run, log)
        mine = _events_without_image_locations(run, written)
        first = next((i for i, (a, b) in enumerate(zip(real, mine)) if a != b), None)
        expect(first is None and len(real) == len(mine),
               f"boot {n}: tpm2_eventlog reads the predicted log otherwise than the real one "
               f"(first difference at event {first}: {real[first] if first is not None and first < len(real) else None} "
               f"!= {mine[first] if first is not None and first < len(mine) else None}; "
               f"{len(real)} and {len(mine)} events)")
        changed = [pcr for pcr in ("4", "7", "14") if pcrs["sha256"][pcr] != before["sha256"][pcr]]
        expect(changed, f"boot {n}: {what} changed none of PCRs 4, 7 and 14: the prediction shows nothing")
        before = pcrs
        compared.append(f"boot {n} ({what}): PCRs 4, 7, 14 in {', '.join(banks)} as predicted "
                        f"(PCR {', '.join(changed)} changed), {len(predicted['events'])} vorn events")
    for line in compared:
        print(line)
    print(f"{len(steps) + 1} boots in {time.monotonic() - started:.0f} s")


# ---- vorn-tool verify against the boot -------------------------------------------------
# Each machine of the table boots once: vorn on its disk starts the second stage or
# refuses it, and the second stage, when it runs, has vorn_lock verify the payloads
# beside it. Before the boot, vorn-tool verify judges the same files on a copy of the
# same store with --loader on the same vorn image: as the second stage, and through the
# protocol for the payloads. Any disagreement fails the scenario.

def _with_sbat(run, image, name, csv):
    """A copy of `image` with a .sbat section holding `csv`, added by objcopy."""
    text = text_file(run, name + ".csv", csv)
    out = run.path(name + ".efi")
    subprocess.run(["objcopy", "--add-section", ".sbat=" + text, "--set-section-flags",
                    ".sbat=contents,alloc,load,readonly,data", "--change-section-vma",
                    ".sbat=0x100000", image, out], check=True, capture_output=True)
    return out


def _tool_verdict(run, vars_copy, vorn, image, context, extra=()):
    """vorn-tool verify's first line (the status text) and its reason code."""
    tool = os.path.join(run.build, "vorn-tool")
    args = [tool, "verify", image, "--vars", vars_copy, "--loader", vorn, "--as", context, *extra]
    plain = subprocess.run(args, capture_output=True, text=True)
    expect(plain.returncode in (0, 1), f"{' '.join(args)} exited {plain.returncode}: "
           + plain.stdout + plain.stderr)
    out = subprocess.run(args + ["--json"], capture_output=True, text=True)
    import json
    reason = json.loads(out.stdout)["reason"]
    return plain.stdout.splitlines()[0], reason


def tool_verdicts_agree_with_the_boot(run):
    """The agreement table: machines (stores) x images x contexts, each judged by vorn at
    boot on OVMF and by vorn-tool verify --vars --loader on the same store and image."""
    owner_key, owner_cert, owner_der = harness.make_signing_key(run.workdir, "agree-owner",
                                                                "/CN=vorn agree owner/")
    banned_key, banned_cert, banned_der = harness.make_signing_key(run.workdir, "agree-banned",
                                                                   "/CN=vorn agree banned/")
    unknown_key, unknown_cert, _ = harness.make_signing_key(run.workdir, "agree-unknown",
                                                            "/CN=vorn agree unknown/")
    stage2 = test_image(run, "stage2")
    payload = test_image(run, "payload")

    def signed(src, name, key=None, cert=None):
        return harness.sign_image(src, run.path(name + ".efi"), run.workdir, key, cert)

    stage2_db = signed(stage2, "a-stage2-db")
    stage2_owner = signed(stage2, "a-stage2-owner", owner_key, owner_cert)
    stage2_no_nx = signed(without_nx_compat_dll_characteristics(run, stage2), "a-stage2-no-nx")
    stage2_unsigned = without_trailing_data(run, stage2)
    stage2_tail = test_image(run, "stage2")  # unsigned, with its symbol table after the sections
    kernel = signed(payload, "a-kernel")  # no .sbat: a kernel the second stage checks
    grub2 = signed(_with_sbat(run, payload, "a-grub2-unsigned",
                              "sbat,1,SBAT Version,sbat,1,-\ngrub,2,Test,grub,2.06,-\n"), "a-grub2")
    by_owner = signed(payload, "a-payload-owner", owner_key, owner_cert)
    by_banned = signed(payload, "a-payload-banned", banned_key, banned_cert)
    by_unknown = signed(payload, "a-payload-unknown", unknown_key, unknown_cert)
    in_dbx = signed(test_image(run, "payload-denied"), "a-payload-denied")
    no_nx_payload = signed(without_nx_compat_dll_characteristics(run, payload), "a-payload-no-nx")
    unsigned_payload = without_trailing_data(run, test_image(run, "payload-digest"))
    vorn_default = run.signed_image()
    vendor_image = os.path.join(run.build, "vornx64-vendor.efi")
    if not os.path.exists(vendor_image):
        raise SkipScenario(f"missing {vendor_image}; build the vendor test image")
    vorn_vendor = harness.sign_image(vendor_image, run.path("a-vorn-vendor.efi"), run.workdir)
    stage2_vendor = signed(stage2, "a-stage2-vendor", vendor_file(run, "vendor-signer.key"),
                           vendor_file(run, "vendor-signer.pem"))

    hello1 = signed(_with_sbat(run, payload, "a-hello1-unsigned",
                               "sbat,1,SBAT Version,sbat,1,-\nhello,1,Test,hello,1,-\n"), "a-hello1")
    hello2 = signed(_with_sbat(run, payload, "a-hello2-unsigned",
                               "sbat,1,SBAT Version,sbat,1,-\nhello,2,Test,hello,2,-\n"), "a-hello2")
    raised = "sbat,1,2099010100\nhello,2\n"
    revocations = addon_image(run, "revocations", {".sbata": raised.encode() + b"\0",
                                                    ".sbatl": raised.encode() + b"\0"})

    mok = [("MokList", x509_signature_list(owner_der), KEY_STATE_ATTRS)]
    # (what the machine is, vorn image, second stage, its variables, payloads checked
    # through vorn_lock). Variables: (name, bytes, attributes) under vorn's GUID, or
    # ("db"/"dbx", [SHA-256 digests] or DER) for the security database.
    machines = [
        ("db trusts the signer", vorn_default, stage2_db, [],
         [kernel, grub2, by_unknown, unsigned_payload]),
        ("dbx and MokListX", vorn_default, stage2_db,
         mok + [("MokListX", x509_signature_list(banned_der), KEY_STATE_ATTRS),
                ("dbx", [authenticode_sha256(run, in_dbx)], None)],
         [by_owner, by_banned, in_dbx]),
        ("dbx by certificate", vorn_default, stage2_db, [("dbx", owner_der, None)] + mok, [by_owner]),
        ("MokPolicy NX", vorn_default, stage2_db,
         [("MokPolicy", b"\x01", KEY_STATE_ATTRS)], [no_nx_payload, kernel]),
        ("MokPolicy NX, second stage without the flag", vorn_default, stage2_no_nx,
         [("MokPolicy", b"\x01", KEY_STATE_ATTRS)], []),
        ("MokSBState insecure mode", vorn_default, stage2_unsigned,
         [("MokSBState", b"\x01", KEY_STATE_ATTRS)], [by_unknown]),
        ("MokDBState ignores db", vorn_default, stage2_db, [("MokDBState", b"\x01", KEY_STATE_ATTRS)], []),
        ("MokDBState, the owner's key", vorn_default, stage2_owner,
         [("MokDBState", b"\x01", KEY_STATE_ATTRS)] + mok, [kernel, by_owner]),
        ("vendor build", vorn_vendor, stage2_vendor, [], [by_unknown, kernel]),
        ("unsigned second stage, firmware digest in db", vorn_default, stage2_tail,
         [("db", [pesign_sha256(stage2_tail)], None)], []),
        ("unsigned second stage", vorn_default, stage2_unsigned, [], []),
        ("revocation add-on raises the level", vorn_default, stage2_db, [], [hello1, hello2],
         [revocations]),
    ]
    machines = [entry if len(entry) == 6 else entry + ([],) for entry in machines]
    disagreements, cases = [], 0
    for index, (what, vorn, second, variables, payloads, addons) in enumerate(machines):
        workdir = run.path(f"agree-{index}")
        os.makedirs(workdir, exist_ok=True)
        files = {"\\EFI\\BOOT\\grubx64.efi": second}
        for k, p in enumerate(payloads):
            files[f"\\p{k}.efi"] = p
        script = " ".join(f"\\p{k}.efi" for k in range(len(payloads))) + " return=21\n"
        all_files = {"\\EFI\\BOOT\\BOOTX64.EFI": vorn, "\\vorn-stage2.txt":
                     text_file(run, f"agree-{index}.txt", script)}
        all_files.update(files)
        for addon in addons:
            all_files["\\EFI\\BOOT\\" + os.path.basename(addon)] = addon
        disk = os.path.join(workdir, "esp.img")
        boot_volume.make_fat_image(disk, all_files)
        m = harness.Machine(workdir, disk, secure_boot=True)
        vs = harness.Varstore(run.tool, m.vars)
        for name, data, attrs in variables:
            if name in ("db", "dbx"):
                current = bytes.fromhex(vs.get(name, guid=DB_GUID) or "")
                extra = x509_signature_list(data) if isinstance(data, bytes) else sha256_signature_list(data)
                vs.set_bytes(name, current + extra, guid=DB_GUID, attrs=SECURE_BOOT_POLICY_ATTRS)
            else:
                vs.set_bytes(name, data, guid="vorn", attrs=attrs)
        vars_copy = os.path.join(workdir, "vars-before-boot.fd")
        shutil.copyfile(m.vars, vars_copy)
        extra = [arg for addon in addons for arg in ("--addon", addon)]
        tool = {"second stage": _tool_verdict(run, vars_copy, vorn, second, "second-stage", extra)}
        for k, p in enumerate(payloads):
            tool[f"\\p{k}.efi"] = _tool_verdict(run, vars_copy, vorn, p, "protocol", extra)

        with m:
            start = boot_started(m)
            end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed|"
                             r"BdsDxe: (?:loading|failed to (?:load|start)) [^\n]*\n",
                             CHAIN_TIMEOUT + RETURN_TIMEOUT, start.end())
            expect(end, f"{what}: the boot came to no end", m)
            if end.group(0) == "Verification failed":
                confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
            outcome = vorn_returned(m, start)
            text = m.text[start.end():outcome.start()]
        expect(FATAL not in text, f"{what}: start-up stopped the machine", m)
        boot = {"second stage": "Success" if STAGE2 + ": vorn_lock found" in text else "refused"}
        for k in range(len(payloads)):
            found = re.search(STAGE2 + r": verify \\p%d\.efi: ([^\n]*)\n" % k, text)
            boot[f"\\p{k}.efi"] = found.group(1) if found else "not checked"
        for case, (line, reason) in tool.items():
            cases += 1
            got = boot[case]
            agree = (line == got) if case != "second stage" else ((line == "Success") == (got == "Success"))
            print(f"{what}, {case}: boot {got}, vorn-tool {line} ({reason})")
            if not agree:
                disagreements.append(f"{what}, {case}: boot {got!r}, vorn-tool {line!r} ({reason})")
    expect(cases >= 16, f"the table has {cases} cases, fewer than 16")
    expect(not disagreements, "vorn-tool and the boot disagree:\n" + "\n".join(disagreements))


def _compare_prediction(run, label, predicted, written, log, pcrs):
    """The boot's PCRs in every bank are the predicted ones, and tpm2_eventlog reads the
    predicted log as the boot's own; returns the boot's events."""
    banks = sorted(pcrs)
    expect(sorted(predicted["pcrs"]) == banks,
           f"{label}: predict gives banks {sorted(predicted['pcrs'])}, the TPM has {banks}")
    wrong = [f"{bank} PCR {pcr}: predicted {predicted['pcrs'][bank][pcr]}, read {value}"
             for bank in banks for pcr, value in sorted(pcrs[bank].items())
             if predicted["pcrs"][bank][pcr] != value]
    expect(not wrong, f"{label}: the PCRs differ from the prediction:\n" + "\n".join(wrong) + "\n"
           + "\n".join(predicted["notes"]))
    real = _events_without_image_locations(run, log)
    mine = _events_without_image_locations(run, written)
    first = next((i for i, (a, b) in enumerate(zip(real, mine)) if a != b), None)
    expect(first is None and len(real) == len(mine),
           f"{label}: tpm2_eventlog reads the predicted log otherwise than the real one (first difference "
           f"at event {first}; {len(real)} and {len(mine)} events)")
    return real


def _predict_args(run, *args):
    r = subprocess.run([os.path.join(run.build, "vorn-tool"), "predict", *args], capture_output=True, text=True)
    expect(r.returncode == 0, f"vorn-tool predict {' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return json.loads(r.stdout)


def pcrs_predicted_from_an_efivarfs_copy_match_after_db_and_dbx_updates(run):
    """Boot 1 writes the variables a running system's efivarfs shows (vorn's runtime
    mirrors in place of the key state), its event log and its PCRs. The owner then appends
    a digest to dbx, puts a certificate of their own in front of db's and re-signs vorn
    with it, so that the firmware's authority for vorn changes. vorn-tool predict, from
    that efivarfs copy with the new db and dbx given as lists, gives PCRs 4, 7 and 14 in
    every bank; the second boot reads exactly those, and tpm2_eventlog reads the predicted
    log as the second boot's own. Then the owner enrols another certificate in MokList
    and the second stage has vorn_lock check a kernel signed with it before the PCRs are
    read: predict --kernel, from boot 2's copy, gives what boot 3 reads then. Last,
    BootNext names an entry whose optional data name another second stage: predict
    models that one, and boot 4 reads what it predicts."""
    needs_tpm_tools()
    owner_key, owner_cert, owner_der = machine_owner_key(run)
    workdir = run.path("predict-efivars")
    os.makedirs(workdir)
    files = {"grubx64.efi": signed_test_image(run, "stage2")}
    copy = os.path.join(workdir, "efivars")
    log, before = _predicted_boot(run, workdir, run.signed_image(), files, "boot-1", efivars=copy)
    for name in ("SecureBoot", "db", "dbx", "MokListRT", "MokListXRT", "MokListTrustedRT"):
        expect(any(f.startswith(name + "-") for f in os.listdir(copy)),
               f"the efivarfs copy has no {name}: {sorted(os.listdir(copy))}")

    vs = harness.Varstore(run.tool, os.path.join(workdir, "vars.fd"))
    db = bytes.fromhex(vs.get("db", guid="security"))
    dbx = bytes.fromhex(vs.get("dbx", guid="security"))
    new_db = x509_signature_list(owner_der) + db
    new_dbx = dbx + sha256_signature_list([sha256_hex(b"a revoked image")])
    vs.set_bytes("db", new_db, guid="security", attrs=SECURE_BOOT_POLICY_ATTRS)
    vs.set_bytes("dbx", new_dbx, guid="security", attrs=SECURE_BOOT_POLICY_ATTRS)
    lists = {}
    for name, data in (("db", new_db), ("dbx", new_dbx)):
        lists[name] = os.path.join(workdir, f"new-{name}.esl")
        with open(lists[name], "wb") as f:
            f.write(data)
    vorn = harness.sign_image(run.image, run.path("vorn-owner.efi"), run.workdir, owner_key, owner_cert)
    esp = os.path.join(workdir, "esp-dir")
    os.makedirs(esp)
    for name, path in files.items():
        shutil.copyfile(path, os.path.join(esp, name))

    written = os.path.join(workdir, "predicted-2.log")
    predicted = _predict_args(run, "--efivars", copy, "--db", lists["db"], "--dbx", lists["dbx"],
                              "--loader", vorn, "--esp", esp, "--eventlog", log, "--json", "--write-log", written)
    copy2 = os.path.join(workdir, "efivars-2")
    log2, after = _predicted_boot(run, workdir, vorn, files, "boot-2", efivars=copy2)
    banks = sorted(after)
    real = _compare_prediction(run, "boot 2", predicted, written, log2, after)
    authority = [e for e in real if e.get("EventType") == "EV_EFI_VARIABLE_AUTHORITY"][0]
    expect(str(authority["Event"]["VariableData"]).lower().endswith(owner_der.hex()),
           f"the firmware's first authority is not the owner's certificate: {authority}")
    changed = [pcr for pcr in ("4", "7", "14") if after["sha256"][pcr] != before["sha256"][pcr]]
    expect(changed == ["7"], f"the db and dbx updates changed PCRs {changed}, not PCR 7 alone")
    print(f"boot 2 after a dbx append and a db change that gives vorn another authority: PCRs 4, 7, 14 "
          f"in {', '.join(banks)} as predicted from boot 1's efivarfs copy "
          f"({len(os.listdir(copy))} variables)")

    # Boot 3: a kernel signed by a certificate vorn has not measured before, checked
    # through vorn_lock by the second stage before it reads the PCRs.
    kernel_key, kernel_cert, kernel_der = harness.make_signing_key(run.workdir, "kernel",
                                                                   "/CN=vorn test kernel signer/")
    mok_list = x509_signature_list(kernel_der)
    vs.set_bytes("MokList", mok_list, guid="vorn", attrs=KEY_STATE_ATTRS)
    mok_file = os.path.join(workdir, "new-moklist.esl")
    with open(mok_file, "wb") as f:
        f.write(mok_list)
    kernel = harness.sign_image(test_image(run, "payload"), run.path("kernel.efi"), run.workdir,
                                kernel_key, kernel_cert)
    files3 = dict(files, **{"kernel.efi": kernel})
    written = os.path.join(workdir, "predicted-3.log")
    predicted = _predict_args(run, "--efivars", copy2, "--mok", mok_file, "--loader", vorn, "--esp", esp,
                              "--kernel", kernel, "--eventlog", log2, "--json", "--write-log", written)
    log3, third = _predicted_boot(run, workdir, vorn, files3, "boot-3", first="\\EFI\\BOOT\\kernel.efi ")
    events = _compare_prediction(run, "boot 3", predicted, written, log3, third)
    kernel_authority = [e for e in events if e.get("EventType") == "EV_EFI_VARIABLE_AUTHORITY"
                        and e["Event"].get("UnicodeName") == "MokListRT"]
    expect(kernel_authority and str(kernel_authority[-1]["Event"]["VariableData"]).lower().endswith(kernel_der.hex()),
           f"boot 3: no MokListRT authority for the kernel's signer: {kernel_authority}")
    expect(predicted["kernel"]["events"] == 2, f"boot 3: the kernel's check gave {predicted['kernel']} events")
    print(f"boot 3 after the kernel's signer was enrolled in MokList, the kernel checked through vorn_lock: "
          f"PCRs 4, 7, 14 in {', '.join(banks)} as predicted by --kernel from boot 2's efivarfs copy")

    # Boot 4: BootNext names an entry for the disk vorn starts from (the device path of the
    # entry predict found for boot 3) whose optional data name another second stage beside
    # vorn; predict takes that entry from the store.
    import struct
    used = predicted["boot_entry"]["name"]
    first = bytes.fromhex(vs.get(used))
    (path_length,) = struct.unpack_from("<H", first, 4)
    description_end = 6
    while first[description_end:description_end + 2] != b"\0\0":
        description_end += 2
    device_path = first[description_end + 2:description_end + 2 + path_length]
    entry = (struct.pack("<IH", 1, len(device_path)) + "vorn, other second stage\0".encode("utf-16-le")
             + device_path + "other.efi\0".encode("utf-16-le"))
    vs.set_bytes("Boot0100", entry)
    vs.set("BootNext", "0001")
    files4 = dict(files, **{"other.efi": _different_stage2(run, None, None)})
    esp4 = os.path.join(workdir, "esp-dir-4")
    os.makedirs(esp4)
    for name, path in files4.items():
        shutil.copyfile(path, os.path.join(esp4, name))
    store = os.path.join(workdir, "vars-before-boot-4.fd")
    shutil.copyfile(vs.path, store)
    written = os.path.join(workdir, "predicted-4.log")
    predicted = _predict_args(run, "--vars", store, "--loader", vorn, "--esp", esp4, "--eventlog", log3, "--json",
                              "--write-log", written)
    expect(predicted["boot_entry"]["name"] == "Boot0100" and predicted["boot_entry"]["chosen_by"] == "BootNext",
           f"boot 4: predict took the boot entry {predicted.get('boot_entry')}")
    expect(predicted["second_stage"] == "\\EFI\\BOOT\\other.efi",
           f"boot 4: predict models the second stage {predicted['second_stage']}")
    log4, fourth = _predicted_boot(run, workdir, vorn, files4, "boot-4")
    _compare_prediction(run, "boot 4", predicted, written, log4, fourth)
    expect(fourth["sha256"]["4"] != third["sha256"]["4"], "boot 4: the other second stage did not change PCR 4")
    print(f"boot 4 from BootNext's entry naming \\EFI\\BOOT\\other.efi: PCRs 4, 7, 14 in {', '.join(banks)} "
          f"as predicted")


# ---- vorn-tool status against the booted machine -------------------------------------
# The second stage writes the variables a running system's efivarfs shows; vorn-tool
# status reads them laid out as efivarfs files, and the OVMF variable file after the boot.

_VERSION_DUMP = "efivars=\\efivars.bin\n"


def _booted_vorn(run):
    """Which vorn the image is, read from its sections by the architecture's objcopy, not by
    vorn-tool: (version, commit) of its .data.ident text and the generation of vorn's line
    in its .sbat section."""
    sections = {}
    for name in (".data.ident", ".sbat"):
        out = run.path(f"section{name}.bin")
        subprocess.run([harness.ARCHES[run.arch]["objcopy"], "-O", "binary", f"--only-section={name}",
                        run.image, out], check=True, capture_output=True)
        sections[name] = open(out, "rb").read().rstrip(b"\0").decode("ascii")
    ident = sections[".data.ident"]
    version = re.search(r"^\$Version: (\S+) \$$", ident, re.M)
    commit = re.search(r"^\$Commit: ([0-9a-f]{40}) \$$", ident, re.M)
    line = re.search(r"^vorn,(\d+),", sections[".sbat"], re.M)
    expect(version and commit and line, f"the image's sections are not vorn's: {sections}")
    return version.group(1), commit.group(1), int(line.group(1))


def _status(run, *args):
    """vorn-tool status ARGS: its text, its --json object and its standard error."""
    tool = os.path.join(run.build, "vorn-tool")
    r = subprocess.run([tool, "status", *args], capture_output=True, text=True)
    expect(r.returncode == 0, f"vorn-tool status {' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    j = subprocess.run([tool, "status", *args, "--json"], capture_output=True, text=True)
    expect(j.returncode == 0, f"vorn-tool status {' '.join(args)} --json exited {j.returncode}:\n{j.stderr}")
    return r.stdout, json.loads(j.stdout), r.stderr


def _dumped_efivars(run, m, disk, text, label):
    """The variables the second stage dumped in this boot, as an efivarfs directory."""
    expect(re.search(STAGE2 + r": efivars: \d+ variables to \\efivars\.bin: Success\n", text),
           f"{label}: the second stage did not write the variables", m)
    records = run.path(f"efivars-{label}.bin")
    expect(boot_volume.read_file(disk, "\\efivars.bin", records), f"{label}: no \\efivars.bin on the volume")
    directory = run.path(f"efivars-{label}")
    _efivarfs_from_records(records, directory)
    return directory


def status_of_the_booted_machine_names_the_vorn_that_booted_it(run):
    """vorn boots with Secure Boot on a second stage signed by a key the owner enrolled in
    "MokList", over a non-volatile "VornVersion" planted in the store. The second stage
    dumps what a running system's efivarfs shows: "VornVersion" is vorn's own (volatile,
    attributes 6) and holds the version and commit of the image's .data.ident text and
    the generation of its .sbat line, as objcopy reads them. vorn-tool status on that
    copy says the same, Secure Boot on, not in setup mode, and "MokListRT" holding the
    owner's certificate; on the variable file after the boot it finds Secure Boot on, the
    owner's "MokList" as enrolled, and no "VornVersion" (vorn deleted the plant, and its
    own is volatile)."""
    version, commit, generation = _booted_vorn(run)
    key, cert, der = machine_owner_key(run)
    subject = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-subject", "-nameopt", "RFC2253"],
                             check=True, capture_output=True, text=True).stdout.strip()
    subject = subject.removeprefix("subject=")
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": stage2_signed_by(run, key, cert)},
                      stage2_script=_VERSION_DUMP)
    m = run.machine(disk, secure_boot=True)
    vs = run.varstore(m)
    vs.set_bytes("MokList", x509_signature_list(der), guid="vorn", attrs=KEY_STATE_ATTRS)
    vs.set_bytes("VornVersion", f"vorn 0.1 {'0' * 40} sbat=1\n".encode(), guid="vorn", attrs=7)
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
    expect(status == "Success", f"the firmware got {status}", m)
    efivars = _dumped_efivars(run, m, disk, text, "boot")

    line = f"vorn {version} {commit} sbat={generation}\n"
    path = os.path.join(efivars, f"VornVersion-{harness.VORN_GUID.lower()}")
    expect(os.path.exists(path), f"the running system sees no VornVersion: {sorted(os.listdir(efivars))}")
    raw = open(path, "rb").read()
    expect(raw == struct.pack("<I", 6) + line.encode(),
           f"VornVersion in the running system is {raw!r}, not attributes 6 and {line!r}")

    out, j, err = _status(run, "--efivars", efivars)
    for want in (f"Booted by: vorn {version}, commit {commit}, .sbat generation {generation}",
                 "Secure Boot: on", "Setup mode: no", "MokListRT:", f"  x509 {subject}"):
        expect(want in out.splitlines(), f"status --efivars lacks {want!r}:\n{out}{err}")
    expect(j["booted_by"] == {"version": version, "commit": commit, "sbat_generation": generation}
           and j["booted_by_problem"] is None, f"status --json: booted_by {j['booted_by']}")
    expect(j["secure_boot"] is True and j["setup_mode"] is False, f"status --json: {j}")
    expect([e.get("subject") for e in j["MokListRT"]] == [subject], f"status --json: MokListRT {j['MokListRT']}")
    expect("warning" not in err, f"status --efivars warned: {err}")

    out, j, err = _status(run, "--vars", m.vars)
    for want in ("Booted by: unknown (a variable store holds no volatile variables; ask the running machine)",
                 "Secure Boot: on", "Setup mode: no", "MokList:", f"  x509 {subject}"):
        expect(want in out.splitlines(), f"status --vars lacks {want!r}:\n{out}{err}")
    expect(j["booted_by"] is None and [e.get("subject") for e in j["MokList"]] == [subject],
           f"status --vars --json: {j}")
    expect("warning" not in err, f"status --vars warned (the plant is still in the store?): {err}")
    print(f"status on the booted machine: vorn {version}, commit {commit[:12]}, .sbat generation {generation}; "
          f"Secure Boot on; MokListRT and the stored MokList hold {subject}")


def status_warns_of_a_version_variable_vorn_could_not_replace(run):
    """The running system plants "VornVersion" time-authenticated with a key of its own
    (attributes 0x27), which vorn can neither write over nor delete: the next boot goes on
    to the second stage all the same, and vorn-tool status, on that boot's efivarfs copy
    and on the variable file, says which vorn booted is unknown, with a warning that the
    attributes are not vorn's."""
    files, words = planted_time_authenticated(run, [("VornVersion", b"vorn 9.9 " + b"0" * 40 + b" sbat=99\n")])
    files["\\EFI\\BOOT\\grubx64.efi"] = signed_test_image(run, "stage2")
    disk = chain_disk(run, files, stage2_script=" ".join(words) + "\n")
    m = run.machine(disk, secure_boot=True)
    with m:
        start, outcome = second_stage_ran(m)
        expect_planted(m, start, ["VornVersion"])
        check_returned(m, start, outcome)
    # The second boot: the second stage only dumps the variables.
    boot_volume.make_fat_image(disk, {run.on_arch("\\EFI\\BOOT\\BOOTX64.EFI"): run.signed_image(),
                                      run.on_arch("\\EFI\\BOOT\\grubx64.efi"): files["\\EFI\\BOOT\\grubx64.efi"],
                                      "\\vorn-stage2.txt": text_file(run, "dump.txt", _VERSION_DUMP)})
    m2 = run.machine(disk, secure_boot=True)
    with m2:
        start, outcome = second_stage_ran(m2)
        text, status = check_returned(m2, start, outcome)
    expect(status == "Success", f"the firmware got {status}", m2)
    efivars = _dumped_efivars(run, m2, disk, text, "after-plant")
    why = (f"VornVersion has attributes 0x{TIME_AUTHENTICATED_ATTRS:x}, not 0x6: not written by vorn, "
           "which replaces any other it can")
    for args in (("--efivars", efivars), ("--vars", m2.vars)):
        out, j, err = _status(run, *args)
        expect(f"Booted by: unknown ({why})" in out.splitlines(), f"status {args[0]}:\n{out}{err}")
        expect(f"vorn-tool status: warning: {why}" in err.splitlines(), f"status {args[0]} did not warn: {err}")
        expect(j["booted_by"] is None and j["booted_by_problem"] == why, f"status {args[0]} --json: {j}")
    print("a time-authenticated VornVersion the running system planted: the boot went on, "
          "and status calls the booting vorn unknown with a warning")


SCENARIOS = {
    "status-of-the-booted-machine-names-the-vorn-that-booted-it":
        (status_of_the_booted_machine_names_the_vorn_that_booted_it, X64_AND_AA64),
    "status-warns-of-a-version-variable-vorn-could-not-replace":
        (status_warns_of_a_version_variable_vorn_could_not_replace, X64_AND_AA64),
    "tool-verdicts-agree-with-the-boot": (tool_verdicts_agree_with_the_boot, X64),
    "pcrs-predicted-by-vorn-tool-match-the-tpm-after-six-changes":
        (pcrs_predicted_by_vorn_tool_match_the_tpm_after_six_changes, X64),
    "pcrs-predicted-from-an-efivarfs-copy-match-after-db-and-dbx-updates":
        (pcrs_predicted_from_an_efivarfs_copy_match_after_db_and_dbx_updates, X64),
}
