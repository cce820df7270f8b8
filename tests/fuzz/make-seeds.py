#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Makes the seed corpora and the fixed data of the fuzz targets from the project's own
test images and signing fixtures (tests/images, tests/fixtures): nothing from outside.

usage: make-seeds.py OUTDIR FIXTURES_DIR SBAT_CSV IMAGE...

OUTDIR/data:
  signature.bin          the first attribute certificate entry of hello.sbsign.efi
  image.sha256/.sha1     that image's Authenticode digests (bytes, from osslsigncode)
  authenticode-base.efi  hello.sbsign.efi cut where its certificate table begins
  db.esl                 an X.509 signature list holding the intermediate CA
OUTDIR/seeds/TARGET: one file per seed input, for each target of targets.cmake.
"""
import os
import shutil
import struct
import sys

MAX_IMAGE_SEED = 256 * 1024

X509 = bytes.fromhex("a159c0a5e494a74a87b5ab155c2bf072")
SHA256 = bytes.fromhex("2616c4c14c509240aca941f936934328")
SHA1 = bytes.fromhex("12a56c8210cfc94ab187be01496631bd")
UNKNOWN = bytes.fromhex("00112233445566778899aabbccddeeff")
OWNER = bytes.fromhex("605dab50e046004e9ee6a4a8cc0c9c04")
BDS = bytes.fromhex("4eac0881119f594d850ee21a522c59b2")


def esl(sig_type, entries, header=b"", size=None):
    """An EFI_SIGNATURE_LIST of equally sized entries (owner GUID + data)."""
    sig_size = size if size is not None else (16 + len(entries[0]) if entries else 16)
    body = b"".join(OWNER + e for e in entries)
    total = 28 + len(header) + len(body)
    return sig_type + struct.pack("<III", total, len(header), sig_size) + header + body


def u16(text, terminate=True):
    return text.encode("utf-16-le") + (b"\0\0" if terminate else b"")


def file_node(path):
    name = u16(path)
    return bytes([4, 4]) + struct.pack("<H", 4 + len(name)) + name


END = bytes([0x7F, 0xFF, 4, 0])


def load_option(description, paths, optional=b"", attributes=1):
    return struct.pack("<IH", attributes, len(paths)) + u16(description) + paths + optional


def pe_security_directory(pe):
    lfanew = struct.unpack_from("<I", pe, 0x3C)[0]
    at = lfanew + 24 + 112 + 8 * 4
    return at, struct.unpack_from("<II", pe, at)


def cert_table(pe):
    _, (offset, size) = pe_security_directory(pe)
    return pe[offset:offset + size] if size else b""


def main():
    out, fixtures, sbat_csv = sys.argv[1], sys.argv[2], sys.argv[3]
    images = sys.argv[4:]
    tmp = out + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    seeds = {}

    def seed(target, name, content):
        seeds.setdefault(target, {})[name] = content

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    fimages = os.path.join(fixtures, "images")
    signed = {n[:-4]: read(os.path.join(fimages, n)) for n in sorted(os.listdir(fimages)) if n.endswith(".efi")}
    hello = signed["hello.sbsign"]
    digest256 = bytes.fromhex(read(os.path.join(fixtures, "digests", "hello.sbsign.sha256")).decode().strip())
    digest1 = bytes.fromhex(read(os.path.join(fixtures, "digests", "hello.sbsign.sha1")).decode().strip())
    certs = {n: read(os.path.join(fixtures, "certs", n + ".der")) for n in ("root", "intermediate", "signer", "eku-module")}

    # ---- Fixed data ------------------------------------------------------------------
    table = cert_table(hello)
    first_len = struct.unpack_from("<I", table, 0)[0]
    files = {
        "signature.bin": table[:first_len],
        "image.sha256": digest256,
        "image.sha1": digest1,
        "db.esl": esl(X509, [certs["intermediate"]]),
    }
    at, (offset, size) = pe_security_directory(hello)
    if offset + size != len(hello):
        sys.exit("make-seeds.py: hello.sbsign.efi does not end with its certificate table")
    base = bytearray(hello[:offset])
    struct.pack_into("<I", base, at + 4, 0)
    files["authenticode-base.efi"] = bytes(base)
    for name, content in files.items():
        with open(os.path.join(data, name), "wb") as f:
            f.write(content)

    # ---- PE header, digest, SBAT lookup; loading and relocation ---------------------
    for path in sorted(set(images) | {os.path.join(fimages, n + ".efi") for n in signed}):
        content = read(path)
        if len(content) <= MAX_IMAGE_SEED:
            name = os.path.basename(path)
            seed("pe_header", name, content)
            seed("pe_load", name, content)

    # ---- Signature tables of the signed images (a gap byte, then the table) ---------
    for name, content in signed.items():
        t = cert_table(content)
        if t:
            seed("authenticode", name, b"\0" + t)
    seed("authenticode", "junk-entry-first", b"\0" + struct.pack("<IHH", 16, 0x200, 0xEF1) + b"\0" * 8 + table)
    seed("authenticode", "empty", b"\0")

    # ---- Signature lists in each role --------------------------------------------------
    blocks = {
        "sha256": esl(SHA256, [digest256]),
        "sha1": esl(SHA1, [digest1]),
        "sha256-several": esl(SHA256, [bytes(32), bytes([1] * 32), digest256]),
        "x509-intermediate": esl(X509, [certs["intermediate"]]),
        "x509-signer": esl(X509, [certs["signer"]]),
        "x509-module": esl(X509, [certs["eku-module"]]),
        "mixed": esl(X509, [certs["root"]]) + esl(SHA1, [bytes(20)]) + esl(SHA256, [digest256]),
        # A 32-byte list of a type nobody asks for, too short for its own header size.
        "unknown-then-sha256": UNKNOWN + struct.pack("<III", 32, 8, 0) + bytes(4) + esl(SHA256, [digest256]),
        "header-then-sha256": esl(SHA256, [bytes(32)], header=bytes(16)) + esl(SHA256, [digest256]),
        "empty": b"",
    }
    for role in range(5):
        for name, block in blocks.items():
            seed("siglist", "%d-%s" % (role, name), bytes([role]) + block)

    # ---- The vendor certificate table -----------------------------------------------
    def vendor(cert, dbx):
        return struct.pack("<IIII", len(cert), len(dbx), 16, 16 + len(cert)) + cert + dbx

    seed("vendor_table", "cert-and-dbx", vendor(certs["intermediate"], esl(SHA256, [digest256])))
    seed("vendor_table", "cert-only", vendor(certs["signer"], b""))
    seed("vendor_table", "dbx-only", vendor(b"", blocks["mixed"]))
    seed("vendor_table", "empty", vendor(b"", b""))

    # ---- SBAT texts: level NUL section ----------------------------------------------
    levels = {
        "original": b"sbat,1,2021030218\n",
        "previous": b"sbat,1,2023012900\nvorn,2\ngrub,3\ngrub.debian,4\n",
        "latest": b"sbat,1,2024010900\nvorn,4\ngrub,3\ngrub.debian,4\n",
        "two-fields": b"sbat,1\nvorn,5\n",
        "crlf": b"sbat,1,2024010900\r\nvorn-test,1\r\n",
    }
    sections = {
        "vorn": read(sbat_csv),
        "test": b"sbat,1,SBAT Version,sbat,1,https://example.org/SBAT.md\n"
                b"vorn-test,1,vorn test,vorn-test,1,https://example.org/vorn\n",
        "empty": b"",
    }
    for ln, level in levels.items():
        for sn, section in sections.items():
            seed("sbat", "%s-%s" % (ln, sn), level + b"\0" + section)

    # ---- Load options ---------------------------------------------------------------
    paths = file_node("\\EFI\\distro\\vornx64.efi") + END
    seed("load_options", "shell-line", u16("vornx64.efi grubx64.efi -v"))
    seed("load_options", "second-only", u16("second.efi"))
    seed("load_options", "absolute", u16("\\EFI\\distro\\second.efi opt"))
    seed("load_options", "load-option", load_option("vorn", paths, u16("second.efi --flag")))
    seed("load_options", "load-option-no-data", load_option("vorn", paths))
    seed("load_options", "load-option-bds", load_option("vorn", paths, u16("grubx64.efi")) + BDS)
    seed("load_options", "unterminated", u16("grubx64.efi", terminate=False))
    seed("load_options", "slashes", u16("\\\\EFI\\\\distro\\\\second.efi"))

    # ---- Machine-owner key state: a setting byte, then (name, attributes, length, data)
    MOK_NAMES = ["MokList", "MokListX", "MokSBState", "MokDBState", "SbatLevel",
                 "MokListTrusted", "MokPolicy", "MokListRT", "MokListRT1", "MokListRT2",
                 "MokListXRT", "MokListXRT1", "MokSBStateRT", "MokIgnoreDB", "SbatLevelRT",
                 "MokListTrustedRT", "MokPolicyRT", "MokNew", "MokListTrustedNew"]

    def mokvar(name, data, attrs=3):
        return bytes([MOK_NAMES.index(name), attrs]) + struct.pack("<H", len(data)) + data

    many = esl(SHA256, [bytes([i % 256]) * 32 for i in range(300)])
    seed("mok_import", "nothing", bytes([0]))
    seed("mok_import", "lists-and-states",
         bytes([2]) + mokvar("MokList", blocks["mixed"]) + mokvar("MokListX", esl(SHA256, [digest256]))
         + mokvar("MokSBState", b"\x01") + mokvar("MokDBState", b"\x01")
         + mokvar("SbatLevel", levels["previous"]) + mokvar("MokPolicy", b"\x01"))
    seed("mok_import", "split-at-1024", bytes([0]) + mokvar("MokList", many))
    seed("mok_import", "split-old-firmware", bytes([4]) + mokvar("MokList", many))
    seed("mok_import", "unsupported-query", bytes([9]) + mokvar("MokList", many))
    seed("mok_import", "planted-mirrors",
         bytes([1]) + mokvar("MokListRT", esl(SHA256, [digest256]), 7)
         + mokvar("MokListRT1", esl(SHA256, [digest256]), 7) + mokvar("MokSBStateRT", b"\x01", 7)
         + mokvar("MokList", esl(X509, [certs["root"]])))
    # The owner's lists (setting bits 4 and 5) beside mirrors the running system made
    # time-authenticated (attribute bit 3 of a record), which vorn can neither delete
    # nor write over.
    seed("mok_import", "undeletable-mirrors",
         bytes([0x30]) + mokvar("MokListRT", esl(SHA256, [digest256]), 0xF)
         + mokvar("MokListRT1", esl(SHA256, [digest256]), 0xF)
         + mokvar("MokListXRT", esl(SHA256, [bytes(32)]), 0xF))
    seed("mok_import", "bad-attributes",
         bytes([2]) + mokvar("MokList", esl(SHA256, [digest256]), 7) + mokvar("MokSBState", b"", 3)
         + mokvar("MokListTrusted", b"\x00", 4) + mokvar("MokPolicy", b"\x01\x01", 1))
    seed("mok_import", "request", bytes([2]) + mokvar("MokNew", b"\x00" * 8)
         + mokvar("MokListTrustedNew", b"\x01"))
    seed("mok_import", "malformed-lists",
         bytes([0]) + mokvar("MokList", blocks["unknown-then-sha256"] + many[:200])
         + mokvar("MokListX", struct.pack("<III", 0, 0, 0) * 3))

    # ---- Network boot: a selector byte, then the parser's input ------------------------
    bootfile = b"efi/boot/vornx64.efi".ljust(128, b"\0")
    seed("netboot", "ipv4-dir", bytes([0]) + bootfile + b"grubx64.efi")
    seed("netboot", "ipv4-root", bytes([0]) + b"vornx64.efi".ljust(128, b"\0") + b"/grubx64.efi")
    seed("netboot", "ipv4-long", bytes([0]) + b"a/" * 64 + b"grubx64.efi")
    url = b"tftp://[2001:db8::1]/efi/boot/vornx64.efi"
    opt = lambda code, data: struct.pack(">HH", code, len(data)) + data
    seed("netboot", "ipv6-url", bytes([1]) + opt(1, b"\x00" * 14) + opt(59, url))
    seed("netboot", "ipv6-no-bracket", bytes([1]) + opt(59, b"tftp://[" + b"1" * 40))
    seed("netboot", "ipv6-overrun", bytes([1]) + opt(59, url)[:-6] + b"\xff\xff")
    seed("netboot", "texts", bytes([2]) + b"  1234abc\0http://10.0.2.100:8080/boot/vornx64.efi")
    seed("netboot", "texts-https", bytes([2]) + b"https://host/\0\\grubx64.efi")
    # Device-path nodes as the target takes them: type, subtype, body length, body.
    mac = bytes([3, 11, 33]) + bytes([0x52, 0x54, 0, 0x12, 0x34, 0x56]).ljust(32, b"\0") + b"\x01"
    ipv4 = bytes([3, 12, 23]) + bytes(23)
    uri = b"http://10.0.2.100/boot/vornx64.efi"
    urinode = bytes([3, 24, len(uri)]) + uri
    seed("netboot", "path-http", bytes([3]) + mac + ipv4 + urinode)
    seed("netboot", "path-uri-first", bytes([3]) + urinode + ipv4)
    seed("netboot", "path-uri-not-last", bytes([3]) + mac + ipv4 + urinode + ipv4)
    body = b"MZ" + bytes(600)
    seed("netboot", "http-ok", bytes([4, 0, 0x40]) + b"Content-Length: %d\n\n" % len(body) + body)
    seed("netboot", "http-404", bytes([4, 1, 0x10]) + b"Content-Length: 9\n\nnot found")
    seed("netboot", "http-no-length", bytes([4, 0, 0x10]) + b"Server: x\n\n" + body)
    seed("netboot", "http-short-length", bytes([4, 0, 0x20]) + b"Content-Length: 100\n\n" + body)
    seed("netboot", "http-long-length", bytes([4, 0, 0x20]) + b"Content-Length: 100000\n\n" + body)
    # One byte a piece, each 15 s apart on the virtual clock (bits 3-5 of 0x28 pick it).
    seed("netboot", "http-trickle", bytes([4, 0, 0x01]) + b"Content-Length: 100000\n\n" + bytes([0x28]) * 40)

    # Event logs (TCG crypto-agile): the log header event with SHA-1 and SHA-256, then a
    # firmware's action, a separator, an image event with a file path and an EV_IPL text.
    def event_log(algs, events):
        header_event = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algs))
        header_event += b"".join(struct.pack("<HH", a, n) for a, n in algs) + b"\0"
        log = struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(header_event)) + header_event
        for pcr, kind, data in events:
            log += struct.pack("<III", pcr, kind, len(algs))
            log += b"".join(struct.pack("<H", a) + bytes([pcr]) * n for a, n in algs)
            log += struct.pack("<I", len(data)) + data
        return log
    path = file_node("\\EFI\\BOOT\\BOOTX64.EFI") + END
    events = [(4, 0x80000007, b"Calling EFI Application from Boot Option"), (4, 4, bytes(4)),
              (4, 0x80000003, struct.pack("<QQQQ", 0x1000, 4096, 0, len(path)) + path),
              (14, 0xD, b"MokList\0"),
              (7, 0x800000E0, BDS + struct.pack("<QQ", 2, 1) + u16("db", False) + b"\1")]
    seed("eventlog", "sha1-sha256", event_log([(4, 20), (11, 32)], events))
    seed("eventlog", "sha384-unknown", event_log([(12, 48), (0x27, 16)], events[:2]))
    seed("eventlog", "header-only", event_log([(11, 32)], []))

    for target, inputs in seeds.items():
        d = os.path.join(tmp, "seeds", target)
        os.makedirs(d)
        for name, content in inputs.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(content)
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
