# SPDX-License-Identifier: BSD-2-Clause
"""The host tool against the boot: vorn-tool verify's verdicts and vorn-tool predict's
PCR values agree with what the machine does and measures.
"""

import json
import os
import re
import shutil
import subprocess
import time

import boot_volume
import harness
from common import (BOX_SECURITY_VIOLATION, CHAIN_TIMEOUT, DB_GUID, FATAL, KEY_STATE_ATTRS,
                    RETURN_TIMEOUT, SECURE_BOOT_POLICY_ATTRS, STAGE2, SkipScenario, X64,
                    addon_image, authenticode_sha256, boot_started, confirm_error_box, expect,
                    machine_owner_key, needs_tpm_tools, pesign_sha256, sha256_hex,
                    sha256_signature_list, signed_test_image, test_image, text_file,
                    tpm2_events, vendor_file, vorn_returned,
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


def _predicted_boot(run, workdir, vorn, files, label):
    """Boots the machine of `workdir` (its store kept from boot to boot) with vorn and
    `files` ({name: path}, in vorn's directory \\EFI\\BOOT): returns the event log the
    second stage wrote and the PCRs it read, {bank: {pcr: hex}}."""
    disk = os.path.join(workdir, f"esp-{label}.img")
    all_files = {"\\EFI\\BOOT\\BOOTX64.EFI": vorn,
                 "\\vorn-stage2.txt": text_file(run, "predict-stage2.txt", _PREDICT_SCRIPT)}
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
    return log, pcrs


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


SCENARIOS = {
    "tool-verdicts-agree-with-the-boot": (tool_verdicts_agree_with_the_boot, X64),
    "pcrs-predicted-by-vorn-tool-match-the-tpm-after-six-changes":
        (pcrs_predicted_by_vorn_tool_match_the_tpm_after_six_changes, X64),
}
