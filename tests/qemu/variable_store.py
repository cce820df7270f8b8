# SPDX-License-Identifier: BSD-2-Clause
"""vorn-varstore against the firmware's variable store: db written as the firmware
writes it, stores left by cut-off writes, and the firmware's reclaim.
"""

import os
import re
import shutil
import struct
import subprocess

import harness
from common import (CHAIN_TIMEOUT, DB_GUID, EFI_CERT_SHA256_GUID, FLASH_WRITE, RECORD_HEADER,
                    STAGE2, SkipScenario, X64, boot_started, chain_disk, check_returned, expect,
                    guid_bytes, second_stage_ran, sha256_hex, sha256_signature_list,
                    signed_test_image, signed_variable_write, test_image, wait_stage2_end)


def _signed_db_write(run, name, data, attrs, day, bare=True, md="sha256"):
    """An EFI_VARIABLE_AUTHENTICATION_2 file writing `data` to db with attributes
    `attrs`, time-stamped 2026-01-DAY, signed with the snakeoil key (OVMF's test store
    enrols it as KEK). `bare`: the SignedData alone, as UEFI defines the field; otherwise
    inside a ContentInfo, as `openssl smime` writes it."""
    return signed_variable_write(run, name, "db", DB_GUID, data, attrs, day, bare, md)


def signature_lists(data):
    """The entries of a block of signature lists: (type, owner, data) in order."""
    import uuid
    entries, at = [], 0
    while at < len(data):
        list_size, header_size, entry_size = struct.unpack_from("<III", data, at + 16)
        kind = str(uuid.UUID(bytes_le=data[at:at + 16])).upper()
        first = at + 28 + header_size
        for e in range(first, at + list_size, entry_size):
            entries.append((kind, str(uuid.UUID(bytes_le=data[e:e + 16])).upper(),
                            data[e + 16:e + entry_size].hex()))
        at += list_size
    return entries


def vorn_varstore_writes_db_as_the_firmware_does(run):
    """Signed writes to db through the firmware's SetVariable (the second stage's dbset
    word, under Secure Boot with OVMF's test keys), one after another in one boot, and the
    same .auth files given to vorn-varstore in the same order on a copy of the store as
    it was before the boot: each write is taken or refused alike, and db ends the same,
    byte for byte. The writes: appends and replacements, the SignedData bare or inside a
    ContentInfo, signed with SHA-256 or SHA-384, a replacement whose time stamp is not
    later than db's, and, last, an append whose lists repeat db's own certificate entry
    (same owner and data) and a digest db holds, repeat a digest inside one list, and
    carry a digest under another owner."""
    stage2 = signed_test_image(run, "stage2")
    m_probe = run.machine(run.removable_disk(run.signed_image()), secure_boot=True)
    db_before = bytes.fromhex(run.varstore(m_probe).get("db", guid=DB_GUID))
    before = run.path("before.fd")
    shutil.copyfile(m_probe.vars, before)

    d1, d2, d3, d4 = (sha256_hex(b"appended digest %d" % i) for i in range(4))
    entry = 16 + 32
    under_other = (guid_bytes(EFI_CERT_SHA256_GUID) + struct.pack("<III", 28 + entry, 0, entry)
                   + guid_bytes("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9") + bytes.fromhex(d1))
    # (file, attributes, time stamp day, bare SignedData, digest, data)
    writes = [
        ("append-in-content-info.auth", 0x67, 2, False, "sha256", sha256_signature_list([d4])),
        ("append-sha384.auth", 0x67, 2, True, "sha384", sha256_signature_list([d3])),
        ("replace-in-content-info.auth", 0x27, 5, False, "sha256", sha256_signature_list([d3])),
        ("replace-sha384.auth", 0x27, 5, True, "sha384", sha256_signature_list([d3])),
        ("replace.auth", 0x27, 6, True, "sha256", db_before + sha256_signature_list([d2])),
        ("replace-not-later.auth", 0x27, 6, True, "sha256", sha256_signature_list([d4])),
        ("append-after-replace.auth", 0x67, 1, True, "sha256", sha256_signature_list([d2, d3])),
        ("append.auth", 0x67, 2, True, "sha256",
         db_before + sha256_signature_list([d1, d2, d1]) + under_other),
    ]
    files, words = {"\\EFI\\BOOT\\grubx64.efi": stage2}, []
    for name, attrs, day, bare, md, data in writes:
        files["\\" + name] = _signed_db_write(run, name, data, attrs, day, bare, md)
        words.append(f"dbset={attrs:x}:\\{name}")
    disk = chain_disk(run, files, stage2_script="\n".join(words) + "\n")
    m = run.machine(disk, secure_boot=True)
    shutil.copyfile(before, m.vars)
    with m:
        start = boot_started(m)
        end = wait_stage2_end(m, start)
    text = m.text[start.end():end.end()]
    firmware_db = bytes.fromhex(run.varstore(m).get("db", guid=DB_GUID))

    rows, differ = [], []
    for name, attrs, day, bare, md, data in writes:
        took = re.search(re.escape(f"{STAGE2}: db write 0x{attrs:x} from \\{name}: ") + r"([^\n]*)\n",
                         text)
        expect(took, f"the second stage did not write {name}", m)
        firmware_took = took.group(1) == "Success"
        # vorn-varstore's --attrs are the variable's own: the time-based bit comes with --auth.
        r = subprocess.run([run.tool, "set", before, "db", "--guid", DB_GUID, "--auth", "--attrs",
                            hex(attrs & ~0x20), "--file", run.path(name)], capture_output=True,
                           text=True)
        tool_took = r.returncode == 0
        rows.append(f"{name}: firmware {took.group(1)}, vorn-varstore "
                    + ("stored" if tool_took else f"exit {r.returncode}: {r.stderr.strip()}"))
        if firmware_took != tool_took:
            differ.append(name)
    print("\n".join(rows))
    expect(not differ, "vorn-varstore and the firmware disagree on " + ", ".join(differ)
           + ":\n" + "\n".join(rows))
    tool_db = bytes.fromhex(harness.Varstore(run.tool, before).get("db", guid=DB_GUID))
    print(f"db: {len(signature_lists(firmware_db))} entries in the firmware's store, "
          f"{len(signature_lists(tool_db))} in vorn-varstore's")
    expect(firmware_db == tool_db,
           "vorn-varstore's db differs from the firmware's:\n  firmware: "
           + "\n            ".join(f"{k} {o} {d[:16]}" for k, o, d in signature_lists(firmware_db))
           + "\n  vorn-varstore: " + "\n            ".join(f"{k} {o} {d[:16]}"
                                                          for k, o, d in signature_lists(tool_db)))
CUT_VALUES = {"VornCutOld": "01", "VornCutNew": "02", "VornCutGone": None, "VornCutAfter": "04"}


def _record_offsets(vs):
    """Name -> offsets of its records, in store order, from `vorn-varstore list --all`."""
    offsets = {}
    for line in vs.run("list", "--all").stdout.splitlines():
        m = re.match(r"([^-]*)-[0-9A-F-]+ .* offset=0x([0-9a-f]+)", line)
        if m:
            offsets.setdefault(m.group(1), []).append(int(m.group(2), 16))
    return offsets


def _prepare_cut_store(vs):
    """Leaves in the store what power cuts inside the firmware's writes leave (its order:
    the old copy marked in transition, the new header with its state unset, the state
    "header valid", the name and data, the state "added", the old copy marked deleted):
    VornCutOld updated but cut off before its new copy was added (reads 01), VornCutNew
    cut off before its old copy was marked deleted (reads 02), VornCutGone deleted, a
    header cut off before it was marked valid, and VornCutAfter written after it."""
    for name, first, second in (("VornCutOld", "01", "02"), ("VornCutNew", "01", "02")):
        vs.set(name, first, guid="vorn", attrs=3)
        vs.set(name, second, guid="vorn", attrs=3)
    vs.set("VornCutGone", "03", guid="vorn", attrs=3)
    vs.run("delete", "VornCutGone", "--guid", "vorn")
    vs.set("VornCutTorn", "03" * 16, guid="vorn", attrs=3)
    offsets = _record_offsets(vs)
    with open(vs.path, "r+b") as f:
        def state(offset, value):
            f.seek(offset + 2)
            f.write(bytes([value]))
        old, new = offsets["VornCutOld"]
        state(old, 0x3e)
        state(new, 0x7f)
        old, new = offsets["VornCutNew"]
        state(old, 0x3e)
        # The torn header: state unset, its name and data never written.
        torn = offsets["VornCutTorn"][0]
        state(torn, 0xff)
        f.seek(torn + RECORD_HEADER)
        f.write(b"\xff" * (2 * len("VornCutTorn") + 2 + 16))
    vs.set("VornCutAfter", "04", guid="vorn", attrs=3)
    return torn


def firmware_and_vorn_varstore_read_a_store_left_by_cut_writes_alike(run):
    """A store with an update cut off on each side of its new copy's "added" mark, a
    deleted variable and a torn header with a variable written after it: the firmware
    (through the second stage's GetVariable) and vorn-varstore read the same values, the
    firmware's own next writes go after the last record and vorn-varstore reads them, and
    both count the same free space."""
    names = list(CUT_VALUES)
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")},
                      stage2_script=" ".join("var=" + n for n in names) + " qvi\n", vorn=run.image)
    m = run.machine(disk, secure_boot=False)
    vs = run.varstore(m)
    torn = _prepare_cut_store(vs)
    expect(_record_offsets(vs)["VornCutAfter"] == [torn + RECORD_HEADER],
           "vorn-varstore did not write after the torn header")
    for name, want in CUT_VALUES.items():
        expect(vs.get(name, guid="vorn") == want,
               f"vorn-varstore reads {name} as {vs.get(name, guid='vorn')}, not {want}")
    with m:
        start, outcome = second_stage_ran(m)
        text, status = check_returned(m, start, outcome)
        firmware = dict(re.findall(STAGE2 + r": var (\w+): ([^\n]*)\n", text))
        qvi = re.search(STAGE2 + r": qvi 0x7: max_storage=0x([0-9a-f]+) remaining=0x([0-9a-f]+)", text,
                        re.IGNORECASE)
    for name, want in CUT_VALUES.items():
        seen = firmware.get(name, "")
        if want is None:
            expect(seen == "Not Found", f"the firmware reads {name} as {seen!r}", m)
        else:
            expect(seen.startswith("attributes=0x3 size=%d data=%s" % (len(want) // 2, want)),
                   f"the firmware reads {name} as {seen!r}, not {want}", m)
    # The store as the firmware left it: its records after ours, the same values.
    r = vs.run("list", "--all", check=False)
    expect(r.returncode == 0, "vorn-varstore cannot read the store the firmware wrote: " + r.stderr)
    expect(any(o > torn + RECORD_HEADER for offs in _record_offsets(vs).values() for o in offs),
           "the firmware wrote no record after ours")
    for name, want in CUT_VALUES.items():
        expect(vs.get(name, guid="vorn") == want, f"after the boot vorn-varstore reads {name} wrongly")
    # The firmware writes nothing more after the second stage asked, so the store it left
    # is the one it counted.
    free = re.search(r"^free: (\d+) bytes", r.stdout, re.MULTILINE)
    expect(qvi, "the second stage printed no QueryVariableInfo answer", m)
    expect(free and int(free.group(1)) == int(qvi.group(2), 16),
           f"vorn-varstore counts {free and free.group(1)} bytes free, the firmware "
           f"{int(qvi.group(2), 16)}", m)
    expect(status == "Success", f"the firmware got {status}", m)


def firmware_reclaims_a_store_as_vorn_varstore_compacts_it(run):
    """A store the firmware must reclaim when it starts (the space after its last record
    is not erased: a start id cut off after its first byte), holding deleted records, a
    torn header, an update cut off before its new copy was added and one cut off before
    its old copy was deleted: the firmware's reclaim leaves the bytes `vorn-varstore
    compact` makes of the same store, but for the states of records it updates later in
    the same boot, and reads the same values. Under TCG the firmware's reclaim takes
    minutes, so this runs only with VORN_FIRMWARE_RECLAIM=1."""
    if os.environ.get("VORN_FIRMWARE_RECLAIM") != "1":
        raise SkipScenario("the firmware's reclaim under TCG takes minutes; "
                           "set VORN_FIRMWARE_RECLAIM=1 to run it")
    names = list(CUT_VALUES)
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")},
                      stage2_script=" ".join("var=" + n for n in names) + "\n", vorn=run.image)
    m = run.machine(disk, secure_boot=False)
    vs = run.varstore(m)
    _prepare_cut_store(vs)
    free = re.search(r"^free: \d+ bytes \((\d+) after the last record\)",
                     vs.run("list", "--all").stdout, re.MULTILINE)
    with open(m.vars, "r+b") as f:
        store_end = 0x48 + struct.unpack("<I", f.read()[0x48 + 16:0x48 + 20])[0]
        f.seek(store_end - int(free.group(1)))
        f.write(b"\xaa")
    ours_path = run.path("compacted.fd")
    shutil.copyfile(m.vars, ours_path)
    subprocess.run([run.tool, "compact", ours_path], check=True, capture_output=True)
    ours_free = re.search(r"^free: (\d+) bytes",
                          harness.Varstore(run.tool, ours_path).run("list", "--all").stdout,
                          re.MULTILINE)
    ours_end = store_end - int(ours_free.group(1))
    with m:
        start = harness.boot_start(m, 600)
        expect(start, "the firmware did not reach its boot manager after its reclaim", m)
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n", CHAIN_TIMEOUT, start.end())
        expect(end, "the second stage did not run to its end", m)
        firmware = dict(re.findall(STAGE2 + r": var (\w+): ([^\n]*)\n", m.text))
    for name, want in CUT_VALUES.items():
        seen = firmware.get(name, "")
        expect(seen == "Not Found" if want is None else
               seen.startswith("attributes=0x3 size=%d data=%s" % (len(want) // 2, want)),
               f"after its reclaim the firmware reads {name} as {seen!r}, not {want}", m)
    with open(m.vars, "rb") as f:
        theirs = f.read()
    with open(ours_path, "rb") as f:
        ours = f.read()
    states = {int(x[3], 16) + 2 for x in _live_records(run.tool, ours_path)}
    differ = [i for i in range(ours_end) if theirs[i] != ours[i]
              and not (i in states and theirs[i] & ours[i] == theirs[i])]
    expect(not differ, "the firmware's reclaim differs from vorn-varstore compact at "
           + ", ".join(f"{i:#x} ({theirs[i]:#04x}, not {ours[i]:#04x})" for i in differ[:8]), m)
    for name, want in CUT_VALUES.items():
        expect(vs.get(name, guid="vorn") == want, f"after the reclaim vorn-varstore reads {name} wrongly")


def _live_records(tool, path):
    """The live records of a variable file as vorn-varstore reads it: (name-GUID, attrs,
    size, offset) for each, or the failure when it cannot read the file."""
    r = subprocess.run([tool, "list", path, "--all"], capture_output=True, text=True)
    if r.returncode != 0:
        return r.stderr.strip()
    live = set()
    for line in r.stdout.splitlines():
        m = re.match(r"(\S+) attrs=(\S+) size=(\d+) state=\S+ offset=(0x[0-9a-f]+) live", line)
        if m:
            live.add(m.groups())
    return live


def vorn_varstore_reads_every_cut_of_the_firmwares_own_writes(run):
    """The flash writes of a whole boot (the firmware's own variables and vorn's), traced,
    then replayed onto the empty store and cut off at points inside and around each
    record: at every cut vorn-varstore reads the store, and what it reads changes only
    where the firmware marks a record added or deleted, the points at which the
    firmware's own reading changes. A write at each cut goes after the last record and
    keeps every variable."""
    disk = chain_disk(run, {"\\EFI\\BOOT\\grubx64.efi": test_image(run, "stage2")},
                      stage2_script="qvi\n", vorn=run.image)
    trace = run.path("flash-writes.txt")
    m = run.machine(disk, secure_boot=False,
                    extra_args=["-trace", f"enable=pflash_data_write,file={trace}"])
    with open(m.vars, "rb") as f:
        empty = f.read()
    with m:
        start, outcome = second_stage_ran(m)
        check_returned(m, start, outcome)
    writes = []
    with open(trace) as f:
        for line in f:
            w = FLASH_WRITE.match(line)
            if w:
                writes.append((int(w.group(1), 16), int(w.group(2), 16)))
    expect(len(writes) > 1000, f"only {len(writes)} flash writes were traced")

    # Record starts are where a start id is written; state bytes two bytes after them.
    starts = {o for i, (o, v) in enumerate(writes[:-1]) if v == 0xaa and writes[i + 1] == (o + 1, 0x55)}
    marks = [i for i, (o, v) in enumerate(writes) if o - 2 in starts]
    # Cuts: inside each header (after its start id's first byte, its state, half of it),
    # and just before and after every state mark, the name and data between them.
    cuts = {0, len(writes)}
    for i, (o, v) in enumerate(writes):
        if o in starts:
            cuts.update({i + 1, i + 3, i + 30})
    for i in marks:
        cuts.update({i, i + 1, (i + 1 + min([j for j in marks if j > i] or [i + 1])) // 2})
    cuts = sorted(c for c in cuts if c <= len(writes))

    image = bytearray(empty)
    applied = 0
    reading = None
    for cut in cuts:
        for o, v in writes[applied:cut]:
            image[o] = v
        changed_by = writes[applied:cut]
        applied = cut
        path = run.path("cut.fd")
        with open(path, "wb") as f:
            f.write(image)
        now = _live_records(run.tool, path)
        expect(isinstance(now, set), f"vorn-varstore cannot read the store cut at write {cut}: {now}")
        if reading is not None and now != reading:
            # Only an "added" mark (0x3f) or a deletion of an added record changes what the
            # firmware reads.
            expect(any(o - 2 in starts and v in (0x3f, 0x3d) for o, v in changed_by),
                   f"at write {cut} vorn-varstore's reading changed without a record being "
                   f"added or deleted: {sorted(now ^ reading)}")
        reading = now
        # A write at this cut: after the last record (or into the reclaimed store), every
        # variable kept.
        r = subprocess.run([run.tool, "set", path, "VornCutProbe", "--guid", "vorn", "--attrs", "3",
                            "--hex", "05"], capture_output=True, text=True)
        expect(r.returncode == 0, f"vorn-varstore set at write {cut}: {r.stderr.strip()}")
        after = _live_records(run.tool, path)
        expect(isinstance(after, set), f"vorn-varstore cannot read its own write at {cut}: {after}")
        kept = {x[:3] for x in after if not x[0].startswith("VornCutProbe-")}
        expect(kept == {x[:3] for x in reading},
               f"a write at write {cut} changed other variables: {sorted(kept ^ {x[:3] for x in reading})}")
    expect(reading == _live_records(run.tool, m.vars),
           "the replayed writes do not make the store the firmware left")
    print(f"{len(cuts)} cuts of {len(writes)} flash writes ({len(marks)} state marks) read")

    # The firmware itself, started on three of the cut stores, writes its first new
    # record where vorn-varstore writes one: after a header cut off before it was marked
    # valid (the header alone is stepped over), after a record cut off in its name and
    # data, and after an update cut off once its old copy was marked in transition.
    header_at = [i for i, (o, v) in enumerate(writes) if o in starts]
    transition = [i for i in marks if writes[i][1] == 0x3e]
    expect(len(header_at) > 10 and transition, "too few records in the traced boot")
    # The eleventh record's header is written byte by byte, then marked valid.
    valid = header_at[10] + RECORD_HEADER
    expect(valid in marks and marks.index(valid) + 1 < len(marks),
           "the traced boot does not mark a header valid right after writing it")
    added = marks[marks.index(valid) + 1]
    second = [("torn header", header_at[10] + 30),
              ("half-written record", (valid + added) // 2),
              ("old copy in transition", transition[0] + 1)]
    for what, cut in second:
        image = bytearray(empty)
        for o, v in writes[:cut]:
            image[o] = v
        workdir = run.path("cut-%d" % cut)
        os.makedirs(workdir)
        vars_path = os.path.join(workdir, "vars.fd")
        with open(vars_path, "wb") as f:
            f.write(image)
        probe = os.path.join(workdir, "probe.fd")
        shutil.copyfile(vars_path, probe)
        subprocess.run([run.tool, "set", probe, "VornCutProbe", "--guid", "vorn", "--attrs", "3",
                        "--hex", "05"], check=True, capture_output=True)
        ours = [int(x[3], 16) for x in _live_records(run.tool, probe) if x[0].startswith("VornCutProbe-")]
        trace2 = os.path.join(workdir, "flash-writes.txt")
        m2 = harness.Machine(workdir, disk, False,
                             extra_args=["-trace", f"enable=pflash_data_write,file={trace2}"])
        with m2:
            boot_started(m2)
        with open(trace2) as f:
            later = [(int(w.group(1), 16), int(w.group(2), 16)) for w in map(FLASH_WRITE.match, f) if w]
        first = next((o for i, (o, v) in enumerate(later[:-1]) if v == 0xaa and later[i + 1] == (o + 1, 0x55)),
                     None)
        expect(first is not None, f"{what}: the firmware wrote no record on the next boot", m2)
        expect(ours == [first], f"{what} (cut at write {cut}): vorn-varstore writes at "
               f"{[hex(x) for x in ours]}, the firmware at {hex(first)}", m2)
        r = subprocess.run([run.tool, "list", vars_path, "--all"], capture_output=True, text=True)
        expect(r.returncode == 0, f"{what}: vorn-varstore cannot read the store the firmware "
               f"wrote after the cut: {r.stderr.strip()}")
        expect(re.search(r" offset=0x%x( |$)" % first, r.stdout, re.MULTILINE),
               f"{what}: vorn-varstore does not see the record the firmware wrote at {hex(first)}")


SCENARIOS = {
    "firmware-and-vorn-varstore-read-a-store-left-by-cut-writes-alike":
        (firmware_and_vorn_varstore_read_a_store_left_by_cut_writes_alike, X64),
    "vorn-varstore-reads-every-cut-of-the-firmwares-own-writes":
        (vorn_varstore_reads_every_cut_of_the_firmwares_own_writes, X64),
    "vorn-varstore-writes-db-as-the-firmware-does":
        (vorn_varstore_writes_db_as_the_firmware_does, X64),
    "firmware-reclaims-a-store-as-vorn-varstore-compacts-it":
        (firmware_reclaims_a_store_as_vorn_varstore_compacts_it, X64),
}
