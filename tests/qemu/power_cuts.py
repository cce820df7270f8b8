# SPDX-License-Identifier: BSD-2-Clause
"""Power cuts inside vorn's own updates of the trust state (SbatLevel, the SkuSiPolicy
pair): every cut leaves a store the next boot reads whole.
"""

import fcntl
import os
import re
import shutil
import subprocess
import threading
import time

import boot_volume
import harness
from common import (BOOT_TIMEOUT, CHAIN_TIMEOUT, FATAL, RECORD_HEADER,
                    SECUREBOOT_NAMESPACE_GUID, STAGE2, SkipScenario, TEST_SSP_SIGNERS, X64,
                    X64_AND_AA64, addon_image, expect, signed_test_image, text_file, vorn_returned)
from harness import VORN_GUID


# A boot with an update is traced once; the store a power cut at write N leaves is the
# store before the boot with the first N traced writes replayed onto it (QEMU writes the
# variable file as each write reaches the flash). Each cut store is then booted again.
# A write is what reaches the flash at once: OVMF programs byte by byte; AAVMF programs
# buffers of up to 128 bytes, which QEMU commits whole when the firmware confirms them,
# and for some of the writes of an update erases its whole variable block and programs
# it again. A cut between such an erase and the end of the block's rewrite leaves no
# variable store at all, whatever was being updated; no cut is made there (the sweep
# says how many points it passed over).
#
# VORN_POWER_CUTS chooses the cut points of each update: unset, a few of the points where
# the firmware marks a record (what `make check` runs); "marks", just before and just
# after every such mark and halfway between two; "all", every write of the burst and two
# on each side of it; a number N, all of those when they are no more than N, otherwise
# the mark points and N more evenly spread over them (`make faults` runs 150).
# VORN_POWER_CUT_JOBS second boots run at once (default 1). VORN_POWER_KILLS (default 1)
# more cuts are made by killing QEMU inside the update instead, and checked the same way.

POWER_CUT_CHECK_POINTS = 6
OLD_SBAT_LEVEL = "sbat,1,2098010100\n"
NEW_SBAT_LEVEL = "sbat,1,2099010100\nvorn-test-keywarden,2\n"
OLD_SSP_VERSION = "0200000000000100"
NEW_SSP_VERSION = "0200000000000200"
OLD_SSP_SIGNERS = bytes(0x5a for _ in range(131))
_STAGE2_VAR = re.compile(STAGE2 + r": var (\S+): (?:attributes=0x([0-9a-fA-F]+) size=(\d+) data=([0-9a-fA-F]*)|([^\n]*))\n")
_GUID_WORDS = {"vorn": "var", "global": "gvar", SECUREBOOT_NAMESPACE_GUID: "svar"}
_GUID_TEXT = {VORN_GUID.lower(): "vorn", "8be4df61-93ca-11d2-aa0d-00e098032b8c": "global",
              SECUREBOOT_NAMESPACE_GUID: "svar-owner"}


# The trace events of the variable flash (flash1 on both machines) that change it, and
# the options that have QEMU trace them (to `path`, or to its standard error).
_FLASH_EVENT = re.compile(
    r"pflash_(data_write|data_write_block|write_block_flush|write_block_abort|write_block_erase) "
    r"\S+\.flash1: (?:data offset:0x([0-9a-f]+) size:(\d+) value:0x([0-9a-f]+)"
    r"|block erase offset:0x([0-9a-f]+) bytes:0x([0-9a-f]+))?")


def _flash_trace_args(path=None):
    # Each -trace option names the file: one without would send the trace elsewhere.
    target = f",file={path}" if path else ""
    return ["-trace", f"enable=pflash_data_write*{target}",
            "-trace", f"enable=pflash_write_block_*{target}"]


class _FlashWrites:
    """The writes of a flash trace, fed line by line, in the order they reached the flash:
    each a tuple of (offset, bytes) pieces (one programmed byte or word, a committed
    buffer of words, or an erased block, all 0xFF). `erases` holds the indices of the
    erases."""

    def __init__(self):
        self.writes, self.erases = [], []
        self._buffer = []

    def __len__(self):
        return len(self.writes)

    def feed(self, line):
        e = _FLASH_EVENT.search(line)
        if not e:
            return
        kind = e.group(1)
        if kind in ("data_write", "data_write_block"):
            piece = (int(e.group(2), 16), int(e.group(4), 16).to_bytes(int(e.group(3)), "little"))
            if kind == "data_write":
                self.writes.append((piece,))
            else:
                self._buffer.append(piece)
        elif kind == "write_block_flush":
            self.writes.append(tuple(self._buffer))
            self._buffer = []
        elif kind == "write_block_abort":
            self._buffer = []
        elif e.group(5):
            self.erases.append(len(self.writes))
            self.writes.append(((int(e.group(5), 16), b"\xff" * int(e.group(6), 16)),))


def _traced_writes(trace):
    flash = _FlashWrites()
    with open(trace) as f:
        for line in f:
            flash.feed(line)
    return flash


def _replayed(store, writes):
    """The store `store` (bytes) with `writes` applied in order."""
    image = bytearray(store)
    for write in writes:
        for offset, data in write:
            image[offset:offset + len(data)] = data
    return bytes(image)


def _rewrites(store, flash):
    """Where the firmware erased a block and programmed it again: the cut points (numbers
    of writes replayed) from just after each erase until the block holds every byte it
    held before it again, and {index of the write that ends a rewrite: index of its
    erase}. A cut at those points leaves a block erased in part or whole."""
    image = bytearray(store)
    blank, ends = set(), {}
    erases = set(flash.erases)
    pending, start = set(), None
    for i, write in enumerate(flash.writes):
        if i in erases:
            (offset, data), = write
            pending = {k for k in range(offset, offset + len(data)) if image[k] != 0xff}
            start = i
        elif start is not None:
            for offset, data in write:
                pending.difference_update(range(offset, offset + len(data)))
            if not pending:
                blank.update(range(start + 1, i + 1))
                ends[i] = start
                start = None
        for offset, data in write:
            image[offset:offset + len(data)] = data
    if start is not None:
        blank.update(range(start + 1, len(flash.writes) + 1))
    return blank, ends


def _store_listing(tool, path):
    """Every record of a variable file as vorn-varstore lists it: (name, guid, attrs,
    size, state, offset, live), or the failure text when it cannot read the file."""
    r = subprocess.run([tool, "list", path, "--all"], capture_output=True, text=True)
    if r.returncode != 0:
        return f"exit {r.returncode}: {r.stderr.strip()}"
    records = []
    for line in r.stdout.splitlines():
        m = re.match(r"(\S+)-([0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}) attrs=0x([0-9a-f]+) size=(\d+) "
                     r"state=(\S+) offset=0x([0-9a-f]+)( live)?", line)
        if m:
            records.append((m.group(1), m.group(2).lower(), int(m.group(3), 16), int(m.group(4)),
                            m.group(5), int(m.group(6), 16), bool(m.group(7))))
    return records


def _update_burst(store, flash, records, names):
    """The traced writes of the records of `names` (new copies and the state marks on the
    old ones): (first index, last index, indices of the state marks, the cut points inside
    the firmware's rewrites of an erased block). A programmed byte or word counts for the
    bytes it programs; a buffer for the bytes it changes, as the firmware programs the
    whole buffer around them; an erase and its rewrite as one write, the last of them, of
    the bytes they changed between them."""
    spans = [(r[5], r[5] + RECORD_HEADER + 2 * len(r[0]) + 2 + r[3]) for r in records if r[0] in names]
    states = {a + 2 for a, _ in spans}
    blank, ends = _rewrites(store, flash)
    image = bytearray(store)
    at_erase = {}
    inside, marks = [], []
    for i, write in enumerate(flash.writes):
        if i in flash.erases:
            at_erase[i] = bytes(image)
        before = bytes(image)
        for offset, data in write:
            image[offset:offset + len(data)] = data
        if i + 1 in blank:
            continue  # an erase, or a write of its rewrite before the last
        if i in ends:
            before = at_erase[ends[i]]
        if i in ends or len(write) > 1:
            offsets = {k for offset, data in write for k in range(offset, offset + len(data))} \
                if i not in ends else range(len(image))
            offsets = {k for k in offsets if before[k] != image[k]}
        else:
            (offset, data), = write
            offsets = set(range(offset, offset + len(data)))
        if any(a <= k < b for k in offsets for a, b in spans):
            inside.append(i)
            if offsets & states:
                marks.append(i)
    expect(inside, f"the traced boot wrote no record of {', '.join(sorted(names))}")
    return inside[0], inside[-1], marks, blank


def _cut_points(first, last, marks, count, blank=frozenset()):
    """The cuts (numbers of writes replayed) chosen by VORN_POWER_CUTS, none in `blank`. A
    cut just after each state mark leaves a state of its own (old copy in transition, new
    header valid, new copy added beside the old one, old copy deleted); the writes between
    two marks (a header, a name and its data) leave the same reading at any of them."""
    around = [c for c in range(max(0, first - 2), last + 4) if c not in blank]
    after = sorted(({first} | {i + 1 for i in marks} | {last + 1}) - set(blank))
    if count == "all":
        return list(around)
    if count is None:
        if len(after) <= POWER_CUT_CHECK_POINTS:
            return after
        n = POWER_CUT_CHECK_POINTS
        return sorted({after[round(k * (len(after) - 1) / (n - 1))] for k in range(n)})
    bounds = sorted(set(marks) | {first, last + 1})
    halfway = {(a + b) // 2 for a, b in zip(bounds, bounds[1:])}
    at_marks = (set(after) | set(marks) | halfway) - set(blank)
    if count == "marks":
        return sorted(at_marks)
    n = int(count)
    if len(around) <= n:
        return list(around)
    spread = {around[round(k * (len(around) - 1) / max(1, n - 1))] for k in range(n)}
    return sorted(at_marks | spread)


def _firmware_variables(text):
    """What the second stage read through GetVariable: name -> (attrs, size, first 64
    bytes as lower-case hex), or the status text."""
    seen = {}
    for m in _STAGE2_VAR.finditer(text):
        seen[m.group(1)] = (int(m.group(2), 16), int(m.group(3)), m.group(4).lower()) if m.group(2) \
            else m.group(5).strip()
    return seen


def _disagreements(tool, path, asked, firmware):
    """Where vorn-varstore's reading of the store the second stage read differs from the
    firmware's: the non-volatile variables the second stage asked for."""
    vs = harness.Varstore(tool, path)
    listing = _store_listing(tool, path)
    if isinstance(listing, str):
        return [f"vorn-varstore cannot read the store: {listing}"]
    live = {(r[0], _GUID_TEXT.get(r[1], r[1])): r for r in listing if r[6]}
    wrong = []
    for guid, name in asked:
        key = (name, "svar-owner" if guid == SECUREBOOT_NAMESPACE_GUID else guid)
        fw = firmware.get(name)
        if fw is None:
            wrong.append(f"{name}: the second stage printed nothing")
            continue
        ours = live.get(key)
        if isinstance(fw, str) or not fw[0] & 1:
            # Not found, or a volatile variable the store does not hold.
            if ours is not None:
                wrong.append(f"{name}: the firmware reads {fw!r}, vorn-varstore finds a record")
            continue
        if ours is None:
            wrong.append(f"{name}: the firmware reads {fw}, vorn-varstore finds nothing")
            continue
        data = vs.get(name, guid=guid) or ""
        if (ours[2], ours[3], data[:128]) != fw:
            wrong.append(f"{name}: the firmware reads {fw}, vorn-varstore {(ours[2], ours[3], data[:128])}")
    return wrong


def _wait_boot_start(m, what):
    """The boot manager's start of our disk; waits while the firmware's console moves on
    (a reclaim of the store under TCG prints nothing for minutes: that case is skipped)."""
    seen = -1
    while True:
        start = harness.boot_start(m, BOOT_TIMEOUT)
        if start:
            return start
        expect(m.proc.poll() is None, f"{what}: QEMU ended before the boot manager started our disk", m)
        if len(m.text) == seen:
            raise SkipScenario(f"{what}: the firmware made no progress towards its boot manager "
                               f"in {BOOT_TIMEOUT} s (its own reclaim of the store)")
        seen = len(m.text)


class _TracePipeMachine(harness.Machine):
    """A machine whose flash-write trace (QEMU's log on its standard error) comes through
    a pipe of one page: once the reader stops, QEMU waits on its next trace line, so it
    can be killed a few writes after the one it was to be killed at."""

    def start(self):
        self.started_at = time.monotonic()
        # Unbuffered: the reader takes no more of the trace than the lines it reads.
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        fcntl.fcntl(self.proc.stderr.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def kill_after(self, n):
        """Reads the trace until `n` flash writes went by, then kills QEMU (SIGKILL);
        returns every write it traced, those still in the pipe included."""
        flash = _FlashWrites()
        writes = flash.writes
        stalled = threading.Event()

        def take(line):
            flash.feed(line.decode(errors="replace"))

        def watch():
            # A boot that stops writing (it went another way than the traced one) is
            # ended rather than waited on for ever.
            seen = -1
            while self.proc.poll() is None:
                if len(writes) == seen:
                    stalled.set()
                    self.proc.kill()
                    return
                seen = len(writes)
                try:
                    self.proc.wait(BOOT_TIMEOUT * harness.time_scale())
                    return
                except subprocess.TimeoutExpired:
                    pass
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        for line in self.proc.stderr:
            take(line)
            if len(writes) >= n:
                break
        self.proc.kill()
        self.proc.wait()
        expect(not stalled.is_set(), f"QEMU to be killed after write {n} wrote nothing more after "
               f"write {len(writes)} for {BOOT_TIMEOUT} s", self)
        for line in self.proc.stderr:
            take(line)
        self.proc.stderr.close()
        return writes


class _CutUpdate:
    """One update swept by power cuts: how the store is prepared before it, the disks of
    the traced boot and of the second boots, and the checks of a cut store and of the
    second boot on it."""

    names = ()

    def prepare(self, vs):
        raise NotImplementedError

    def check_cut(self, vs, what):
        """The store as the cut `what` left it; returns what it holds of the update
        ("old", "new" or "torn")."""
        raise NotImplementedError

    def check_second_boot(self, text, vs, held, what):
        raise NotImplementedError


class _SbatLevelCut(_CutUpdate):
    """SbatLevel raised by "revocations.efi" (its .sbata and .sbatl revoke generation 1 of
    the test KeyWarden, which the second stage has vorn_lock verify). The second boot
    goes without the add-on: the level the cut left stored is the only one there is."""

    names = {"SbatLevel"}

    def __init__(self, run):
        self.run = run
        revocations = addon_image(run, "revocations", {".sbata": NEW_SBAT_LEVEL.encode() + b"\0",
                                                        ".sbatl": NEW_SBAT_LEVEL.encode() + b"\0"})
        self.files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                      "\\revoked.efi": signed_test_image(run, "keywarden")}
        self.traced_files = dict(self.files, **{"\\EFI\\BOOT\\revocations.efi": revocations})

    def prepare(self, vs):
        vs.set("SbatLevel", OLD_SBAT_LEVEL.encode().hex(), guid="vorn", attrs=3)

    def check_cut(self, vs, what):
        got = vs.get("SbatLevel", guid="vorn")
        held = {OLD_SBAT_LEVEL.encode().hex(): "old", NEW_SBAT_LEVEL.encode().hex(): "new"}.get(got)
        expect(held, f"{what}: the store holds SbatLevel {got}, neither the old level "
               "nor the new one")
        return held

    def check_second_boot(self, text, vs, held, what):
        level = NEW_SBAT_LEVEL if held == "new" else OLD_SBAT_LEVEL
        seen = _firmware_variables(text)
        fw = seen.get("SbatLevel")
        expect(fw == (3, len(level), level.encode().hex()),
               f"{what} left the {held} level; the second stage reads SbatLevel {fw}")
        # The runtime mirror is the level in force (volatile, boot and runtime access).
        rt = seen.get("SbatLevelRT")
        expect(rt == (6, len(level), level.encode().hex()),
               f"{what} left the {held} level; the second stage reads SbatLevelRT {rt}")
        verdict = "Security Policy Violation" if held == "new" else "Success"
        expect(STAGE2 + f": verify \\revoked.efi: {verdict}\n" in text,
               f"{what} left the {held} level; vorn_lock did not answer {verdict} "
               "for the image it revokes")
        expect(vs.get("SbatLevel", guid="vorn") == level.encode().hex(),
               f"{what}: the second boot changed the {held} SbatLevel")


class _SkuSiPolicyCut(_CutUpdate):
    """The SkuSiPolicy pair replaced by an add-on's .sspva and .sspsa (version 2.0.0.1 and
    other signers stored before). The second boot has the same disk: a torn pair left
    by the cut is repaired from the same add-on."""

    names = {"SkuSiPolicyVersion", "SkuSiPolicyUpdateSigners"}

    def __init__(self, run):
        self.run = run
        addon = addon_image(run, "revocations", {".sspva": bytes.fromhex(NEW_SSP_VERSION),
                                                  ".sspsa": TEST_SSP_SIGNERS})
        self.files = {"\\EFI\\BOOT\\grubx64.efi": signed_test_image(run, "stage2"),
                      "\\EFI\\BOOT\\revocations.efi": addon}
        self.traced_files = self.files

    def prepare(self, vs):
        vs.set("SkuSiPolicyVersion", OLD_SSP_VERSION, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)
        vs.set_bytes("SkuSiPolicyUpdateSigners", OLD_SSP_SIGNERS, guid=SECUREBOOT_NAMESPACE_GUID, attrs=3)

    def _pair(self, vs):
        return (vs.get("SkuSiPolicyVersion", guid=SECUREBOOT_NAMESPACE_GUID),
                vs.get("SkuSiPolicyUpdateSigners", guid=SECUREBOOT_NAMESPACE_GUID))

    def check_cut(self, vs, what):
        pair = self._pair(vs)
        old = (OLD_SSP_VERSION, OLD_SSP_SIGNERS.hex())
        new = (NEW_SSP_VERSION, TEST_SSP_SIGNERS.hex())
        # Signers first, version last: a cut between them leaves the old version with the
        # new signers, which no boot keeps.
        torn = (OLD_SSP_VERSION, TEST_SSP_SIGNERS.hex())
        held = {old: "old", new: "new", torn: "torn"}.get(pair)
        expect(held, f"{what}: the store holds the SkuSiPolicy pair {pair}, neither "
               "the old pair, the new one, nor the new signers under the old version")
        return held

    def check_second_boot(self, text, vs, held, what):
        seen = _firmware_variables(text)
        want = {"SkuSiPolicyVersion": (3, 8, NEW_SSP_VERSION),
                "SkuSiPolicyUpdateSigners": (3, 131, TEST_SSP_SIGNERS[:64].hex())}
        for name, value in want.items():
            expect(seen.get(name) == value, f"{what} left the {held} pair; after the "
                   f"second boot the second stage reads {name} {seen.get(name)}")
        expect(self._pair(vs) == (NEW_SSP_VERSION, TEST_SSP_SIGNERS.hex()),
               f"{what} left the {held} pair; the store holds {self._pair(vs)} after "
               "the second boot")


def _power_cuts(run, update_class):
    """Traces a boot with the update, then boots the store each chosen cut left and checks
    it: the second boot reaches its verdict, the update's variables are whole and never
    weaker than before, and vorn-varstore reads every variable as the firmware does."""
    update = update_class(run)
    count = os.environ.get("VORN_POWER_CUTS") or None
    jobs = max(1, int(os.environ.get("VORN_POWER_CUT_JOBS", "1")))

    base = run.path("before.fd")
    shutil.copyfile(harness.FIRMWARE[harness.ARCHES[run.arch]["vars_snakeoil"]], base)
    update.prepare(harness.Varstore(run.tool, base))
    before = _store_listing(run.tool, base)
    expect(isinstance(before, list), f"vorn-varstore cannot read the prepared store: {before}")

    # Every variable of the three GUIDs in the store before and after the traced boot is
    # asked for by the second stage of each second boot.
    traced_dir = run.path("traced")
    os.makedirs(traced_dir)
    shutil.copyfile(base, os.path.join(traced_dir, "vars.fd"))
    traced_disk = os.path.join(traced_dir, "esp.img")
    on_arch = (lambda files: {run.on_arch(dest): src for dest, src in files.items()})
    boot_volume.make_fat_image(traced_disk, on_arch(dict(update.traced_files, **{
        "\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image()})))
    trace = os.path.join(traced_dir, "flash-writes.txt")
    with harness.Machine(traced_dir, traced_disk, True, arch=run.arch,
                         extra_args=_flash_trace_args(trace)) as m:
        start = _wait_boot_start(m, "the traced boot")
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed", CHAIN_TIMEOUT, start.end())
        expect(end and end.group(0).startswith(STAGE2), "the traced boot did not start the second stage", m)
        vorn_returned(m, start)
    with open(base, "rb") as f:
        empty = f.read()
    flash = _traced_writes(trace)
    writes = flash.writes
    after = _store_listing(run.tool, os.path.join(traced_dir, "vars.fd"))
    expect(isinstance(after, list), f"vorn-varstore cannot read the traced boot's store: {after}")
    first, last, marks, blank = _update_burst(empty, flash, after, update.names)
    cuts = _cut_points(first, last, marks, count, blank)

    asked = sorted({(_GUID_TEXT[r[1]] if _GUID_TEXT.get(r[1]) != "svar-owner" else SECUREBOOT_NAMESPACE_GUID, r[0])
                    for r in before + after if r[1] in _GUID_TEXT} | {("vorn", "SbatLevelRT")})
    script = " ".join(f"{_GUID_WORDS[g]}={n}" for g, n in asked)
    if isinstance(update, _SbatLevelCut):
        script = "\\revoked.efi " + script
    second_disk = run.path("second.img")
    boot_volume.make_fat_image(second_disk, on_arch(dict(update.files, **{
        "\\EFI\\BOOT\\BOOTX64.EFI": run.signed_image(),
        "\\vorn-stage2.txt": text_file(run, "vorn-stage2.txt", script + "\n")})))
    passed = sum(1 for c in range(first, last + 2) if c in blank)
    print(f"{len(writes)} flash writes traced; the update's burst is writes {first} to {last} "
          f"({len(marks)} state marks); cutting at {len(cuts)} points: {cuts}"
          + (f"; {passed} points of the burst lie inside the firmware's rewrite of its erased "
             "block and are not cut" if passed else ""), flush=True)

    def second_boot(cut, workdir=None, what=None):
        """Boots the store cut at write `cut` (replayed, or left in `workdir` by a QEMU
        killed there) and checks it and the boot; returns what the cut left."""
        what = what or f"cut at write {cut}"
        if workdir is None:
            workdir = run.path(f"cut-{cut}")
            os.makedirs(workdir)
            with open(os.path.join(workdir, "vars.fd"), "wb") as f:
                f.write(_replayed(empty, writes[:cut]))
        vars_path = os.path.join(workdir, "vars.fd")
        listing = _store_listing(run.tool, vars_path)
        expect(isinstance(listing, list), f"vorn-varstore cannot read the store {what}: {listing}")
        vs = harness.Varstore(run.tool, vars_path)
        held = update.check_cut(vs, what)
        # A disk of its own: QEMU locks the disk it writes to.
        disk = os.path.join(workdir, "esp.img")
        subprocess.run(["cp", "--sparse=always", second_disk, disk], check=True)
        m = harness.Machine(workdir, disk, True, arch=run.arch)
        with m:
            start = _wait_boot_start(m, what)
            end = m.wait_for(STAGE2 + r": returning [^\n]*\n|Verification failed|" + re.escape(FATAL),
                             CHAIN_TIMEOUT, start.end())
            expect(end and end.group(0).startswith(STAGE2),
                   f"{what} ({held}): the second boot did not start the second stage", m)
            vorn_returned(m, start)
            text = m.text[start.end():]
        update.check_second_boot(text, vs, held, what)
        wrong = _disagreements(run.tool, vars_path, asked, _firmware_variables(text))
        expect(not wrong, f"{what}: vorn-varstore and the firmware disagree: " + "; ".join(wrong), m)
        shutil.rmtree(workdir, ignore_errors=True)
        return held

    def killed_at(n):
        """QEMU killed (SIGKILL) a few writes after the n-th of a boot like the traced one:
        the variable file it leaves must be the store before the boot with the writes it
        traced replayed (the last one perhaps not yet in the file); that store is booted
        again like a replayed cut."""
        workdir = run.path(f"kill-{n}")
        os.makedirs(workdir)
        shutil.copyfile(base, os.path.join(workdir, "vars.fd"))
        m = _TracePipeMachine(workdir, traced_disk, True, arch=run.arch,
                              extra_args=_flash_trace_args())
        m.start()
        done = m.kill_after(n)
        m.stop()
        with open(os.path.join(workdir, "vars.fd"), "rb") as f:
            left = f.read()
        replays = {k: _replayed(empty, done[:k]) for k in (len(done), len(done) - 1)}
        k = next((k for k, image in replays.items() if image == left), None)
        expect(k is not None, f"QEMU killed after write {n}: the variable file is not the store with "
               f"the {len(done)} writes it traced replayed")
        same = "as" if done[:k] == writes[:k] else "unlike"
        return k, same, second_boot(k, workdir=workdir, what=f"QEMU killed at write {k}")

    results, skipped = {}, {}
    kills = int(os.environ.get("VORN_POWER_KILLS", "1"))
    for j in range(kills):
        # Spread over the burst; QEMU runs on for the few trace lines the pipe holds, and
        # stops at write n or the one before: none of those inside a rewrite of the block.
        n = first + (j + 1) * (last - first) // (kills + 1)
        while any(c in blank for c in range(n - 1, n + 3)):
            n += 1
        k, same, held = killed_at(n)
        print(f"QEMU killed after write {n} stopped at write {k} (its writes {same} the traced "
              f"boot's): the second boot recovered ({held})", flush=True)
        results[f"kill {k}"] = held
    if jobs == 1:
        outcomes = []
        for cut in cuts:
            try:
                outcomes.append((cut, second_boot(cut), None))
            except SkipScenario as e:
                outcomes.append((cut, None, str(e)))
    else:
        import concurrent.futures

        def guarded(cut):
            try:
                return cut, second_boot(cut), None
            except SkipScenario as e:
                return cut, None, str(e)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            outcomes = list(pool.map(guarded, cuts))
    for cut, held, skip in outcomes:
        if skip:
            skipped[cut] = skip
            print(f"skipped: {skip}", flush=True)
        else:
            results[cut] = held
    summary = {k: sum(1 for v in results.values() if v == k) for k in ("old", "torn", "new")}
    print(f"{len(results)} of {len(cuts) + kills} second boots recovered ({len(skipped)} skipped): "
          + ", ".join(f"{v} {k}" for k, v in summary.items() if v), flush=True)
    expect(results, "every cut point was skipped")
    # The sweep has to have cut on both sides of the update.
    expect("old" in results.values() and "new" in results.values(),
           f"the cuts never left both the old and the new state: {results}")


def power_cuts_while_a_revocation_add_on_raises_sbat_level(run):
    """Power cut inside the update of SbatLevel by a revocation add-on: at every cut the
    store holds the old level or the new one, and the next boot (without the add-on)
    keeps that level in force (vorn_lock refuses the image it revokes exactly when the
    new one was stored) and reads its variables as vorn-varstore does."""
    _power_cuts(run, _SbatLevelCut)


def power_cuts_while_an_add_on_replaces_the_sku_si_policy_pair(run):
    """Power cut inside the replacement of the SkuSiPolicy pair by an add-on: at every
    cut the store holds the old pair, the new one, or the new signers under the old
    version; the next boot with the same add-on starts the second stage and leaves the
    new pair whole, and the firmware reads the store as vorn-varstore does."""
    _power_cuts(run, _SkuSiPolicyCut)


SCENARIOS = {
    "power-cuts-while-a-revocation-add-on-raises-sbat-level":
        (power_cuts_while_a_revocation_add_on_raises_sbat_level, X64_AND_AA64),
    "power-cuts-while-an-add-on-replaces-the-sku-si-policy-pair":
        (power_cuts_while_an_add_on_replaces_the_sku_si_policy_pair, X64),
}
