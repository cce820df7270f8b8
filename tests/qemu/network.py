# SPDX-License-Identifier: BSD-2-Clause
"""Network boot: vorn fetched by PXE/TFTP or HTTP, the second stage fetched the same
way, and servers that fail, misbehave or are slow.
"""

import os
import re
import shutil
import sys

import harness
import http_server
from common import (BOX_SECURITY_VIOLATION, CHAIN_TIMEOUT, RETURN_TIMEOUT, SECURITY_VIOLATION,
                    STAGE2, X64, X64_AND_AA64, addon_image, check_returned, confirm_error_box, expect,
                    signed_test_image, test_image, vorn_returned, x509_signature_list)


NET_MAC = "52:54:00:12:34:56"
NET_PCI_DEVICE = 2     # the interface's slot, so that a boot entry can name it
NET_TIMEOUT = 90       # power-on through DHCP and the firmware's download of vorn
HTTP_HOST = "10.0.2.100:8080"  # inside QEMU's user network, forwarded to our server
# The file names below are the x86-64 ones; a run on another architecture names them as
# it does (Run.on_arch).
HTTP_VORN_URI = f"http://{HTTP_HOST}/boot/vornx64.efi"
PXE_BOOT_FILE = "efi/boot/vornx64.efi"


def _network_machine(run, netdev, secure_boot=True):
    """A machine whose only bootable device is its network interface (the disk is
    blank), with OVMF's own network stack (romfile= keeps QEMU's option ROM out) on
    QEMU's user network, restricted to QEMU's own DHCP, TFTP and forwarded ports."""
    disk = run.path("blank.img")
    with open(disk, "wb") as f:
        f.truncate(1024 * 1024)
    return run.machine(disk, secure_boot=secure_boot, extra_args=[
        "-netdev", netdev,
        "-device", f"virtio-net-pci,netdev=n0,romfile=,mac={NET_MAC},addr=0x{NET_PCI_DEVICE:x}"])


def _pxe_machine(run, files, secure_boot=True):
    """PXE from QEMU's TFTP server: the signed vorn as the boot file, `files` ({path
    below the TFTP root: source}) beside it. The boot file's name is kept as
    m.boot_file."""
    root = run.path("tftp")
    boot_file = run.on_arch(PXE_BOOT_FILE)
    for dest, src in {boot_file: run.signed_image(), **files}.items():
        dest = run.on_arch(dest)
        os.makedirs(os.path.dirname(os.path.join(root, dest)), exist_ok=True)
        shutil.copyfile(src, os.path.join(root, dest))
    m = _network_machine(run, f"user,id=n0,restrict=on,tftp={root},bootfile={boot_file}",
                         secure_boot=secure_boot)
    m.boot_file = boot_file
    return m


def _pxe_started(m):
    """Waits for the firmware to fetch vorn by PXE and start it; returns the start match.
    The rate of the firmware's own download is kept as m.net_rate (bytes a second), the
    measure of what this machine's TFTP does now."""
    boot_file = m.boot_file
    nbp = m.wait_for(r">>Start PXE over IPv4\.[\s\S]*?NBP filename is " + re.escape(boot_file) + r"\n",
                     NET_TIMEOUT)
    expect(nbp, f"the firmware did not PXE-boot {boot_file}", m)
    size = m.wait_for(r"NBP filesize is (\d+) Bytes", NET_TIMEOUT, nbp.end())
    t0 = m.elapsed()
    done = size and m.wait_for(r"NBP file downloaded successfully", NET_TIMEOUT, size.end())
    expect(done, f"the firmware did not download {boot_file}", m)
    m.net_rate = int(size.group(1)) / max(m.elapsed() - t0, 0.1)
    start = harness.boot_start(m, NET_TIMEOUT, nbp.end())
    expect(start and "PXEv4" in start.group(2), "the firmware did not start the PXE boot option", m)
    return start


def pxe_boot_fetches_the_signed_second_stage_from_the_boot_files_directory(run):
    """Secure Boot on, vorn PXE-booted as efi/boot/vornx64.efi: vorn fetches the signed
    second stage by TFTP as efi/boot/grubx64.efi (not the decoy at the TFTP root), it
    starts, finds vorn_lock and its status reaches the firmware."""
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": signed_test_image(run, "stage2"),
                           "grubx64.efi": signed_test_image(run, "keywarden")})
    with m:
        start = _pxe_started(m)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(run.on_arch("Fetching Netboot Image efi/boot/grubx64.efi\n") in text,
           "vorn did not fetch the second stage from the boot file's directory", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the fetched second stage did not run", m)
    expect("vorn-test-keywarden" not in text, "the decoy at the TFTP root was started", m)
    expect(STAGE2 + ": returning Success\n" in text and status == "Success",
           f"the firmware got {status}", m)


def pxe_unsigned_second_stage_is_refused_and_keywarden_is_fetched_the_same_way(run):
    """The unsigned second stage fetched by TFTP is refused ("Verification failed");
    KeyWarden is fetched from the same directory and started; the second stage is fetched
    and refused once more, and its status is returned."""
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": test_image(run, "stage2"),
                           "efi/boot/kwx64.efi": signed_test_image(run, "keywarden")})
    with m:
        start = _pxe_started(m)
        box = confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, start.end())
        kw = m.wait_for(re.escape(run.on_arch("Fetching Netboot Image efi/boot/kwx64.efi\n"))
                        + r"[\s\S]*?"
                        r"vorn-test-keywarden: returning Success\n", CHAIN_TIMEOUT, box.end())
        expect(kw, "KeyWarden was not fetched by TFTP and started after the refusal", m)
        confirm_error_box(m, "Verification failed", BOX_SECURITY_VIOLATION, kw.end())
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(text.count(run.on_arch("Fetching Netboot Image efi/boot/grubx64.efi\n")) == 2,
           "the second stage was not fetched twice", m)
    expect(f"start_image() returned {SECURITY_VIOLATION}\n" in text, "the final status was not shown", m)
    expect(STAGE2 not in text, "the unsigned second stage ran", m)
    expect(status == "Security Violation", f"the firmware got {status}", m)


def pxe_missing_second_stage_returns_the_tftp_error(run):
    """No second stage on the TFTP server: vorn reports the failed fetch and returns
    the firmware's TFTP error. The fallback to the default second stage is for a
    missing file or a bad name only (Not Found, Invalid Parameter), and a TFTP server
    says neither."""
    m = _pxe_machine(run, {})
    with m:
        start = _pxe_started(m)
        outcome = vorn_returned(m, start)
        text, status = check_returned(m, start, outcome)
    expect(re.search(re.escape(run.on_arch("Fetching Netboot Image efi/boot/grubx64.efi\n"))
                     + r"Unable to fetch TFTP image: TFTP Error\n"
                     r"start_image\(\) returned TFTP Error\n", text),
           "vorn did not report the failed fetch", m)
    expect("falling back" not in text, "a TFTP error was taken for a missing file", m)
    expect(status == "TFTP Error", f"the firmware got {status}", m)


def pxe_without_secure_boot_fetches_no_add_on_from_the_server(run):
    """Secure Boot off, PXE boot, an unsigned "revocations.efi" with a .db list beside
    the second stage on the TFTP server: outside secure mode nothing would verify it,
    so vorn does not fetch it (as it reads no add-on from a disk); the unsigned second
    stage is fetched and runs."""
    key, cert, der = harness.make_signing_key(run.workdir, "addon", "/CN=vorn test add-on key/")
    addon = addon_image(run, "revocations", {".db": x509_signature_list(der)}, sign=False)
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": test_image(run, "stage2"),
                           "efi/boot/revocations.efi": addon}, secure_boot=False)
    run.varstore(m).set("VORN_VERBOSE", "01", guid="vorn", attrs=3)
    with m:
        start = _pxe_started(m)
        # The not-enabled notice waits 5 seconds; a key cuts it short.
        m.wait_for(r"Secure boot not enabled", CHAIN_TIMEOUT, start.end())
        m.send("\r")
        end = m.wait_for(STAGE2 + r": returning [^\n]*\n", CHAIN_TIMEOUT + 10, start.end())
        expect(end, "the second stage did not run", m)
        text = m.text[start.end():end.end()]
    expect("Failed to find fs on local drive (netboot?)" in text, "the network branch of the add-ons did not run", m)
    expect("revocations.efi" not in text, "the add-on was fetched from the server", m)
    expect(run.on_arch("Fetching Netboot Image efi/boot/grubx64.efi\n") in text,
           "the second stage was not fetched", m)


def pxe_file_of_3_gib_is_refused_before_it_is_read(run):
    """The TFTP server holds a 3 GiB second stage (a sparse file): vorn asks its size,
    refuses it at once without reading a byte of it (reading it would keep the firmware
    busy for hours), and returns the refusal to the firmware."""
    huge = run.path("huge.efi")
    with open(huge, "wb") as f:
        f.truncate(3 << 30)
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": huge})
    with m:
        start = _pxe_started(m)
        outcome, took = _timed_return(m, start)
        text, status = check_returned(m, start, outcome)
    expect(re.search(re.escape(run.on_arch("Fetching Netboot Image efi/boot/grubx64.efi\n"))
                     + r"Unable to fetch TFTP image: Bad Buffer Size\n"
                     r"start_image\(\) returned Bad Buffer Size\n", text),
           "vorn did not refuse the file on its size", m)
    expect(status == "Bad Buffer Size", f"the firmware got {status}", m)
    print(f"vorn refused the 3 GiB file after {took:.1f} s")


LARGE_STAGE2_BYTES = 16 << 20


def _large_second_stage_runs(m, start, after, protocol):
    """The 16 MiB second stage, fetched by `protocol`, starts and runs to its end. The
    wait is scaled by what the firmware's own download of vorn showed this machine's
    network to do now (m.net_rate, when it was measured): four times the time the
    fetch should take at that rate, and at least 120 s. The time it took to start is
    printed for information."""
    limit = 120
    rate = getattr(m, "net_rate", None)
    if rate:
        limit = max(limit, 4 * LARGE_STAGE2_BYTES / rate)
    t0 = m.elapsed()
    ran = m.wait_for(STAGE2 + r": options=", limit, after)
    took = m.elapsed() - t0
    expect(ran, "the 16 MiB second stage did not start", m)
    outcome = vorn_returned(m, start)
    text, _ = check_returned(m, start, outcome)
    expect(STAGE2 + ": returning Success\n" in text, "the second stage did not run to its end", m)
    print(f"16 MiB second stage by {protocol}: fetched, verified and started in {took:.1f} s"
          + (f" (the firmware fetched vorn at {rate / 1024:.0f} KiB/s, limit {limit:.0f} s)" if rate else ""))


def pxe_16_mib_second_stage_is_fetched_whole(run):
    """A signed 16 MiB second stage, four times the first TFTP buffer: the fetch doubles
    the buffer until the file fits, and the whole file verifies and starts. The time
    the fetch took is printed for information."""
    m = _pxe_machine(run, {"efi/boot/grubx64.efi": signed_test_image(run, "stage2-large")})
    with m:
        start = _pxe_started(m)
        fetching = m.wait_for(re.escape(run.on_arch("Fetching Netboot Image efi/boot/grubx64.efi\n")),
                              CHAIN_TIMEOUT, start.end())
        expect(fetching, "vorn did not fetch the second stage", m)
        _large_second_stage_runs(m, start, fetching.end(), "TFTP")


def _http_server(files, **kw):
    """The scenarios' HTTP server, living long enough for waits scaled by the load."""
    return http_server.Server(files, lifetime=150 * harness.time_scale(), **kw)


HTTP_RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_relay.py")


def _http_machine(run, server):
    """HTTP boot: a Boot0100 entry first in BootOrder naming the interface and vorn's
    URI, which QEMU forwards to our server on 127.0.0.1: every connection the guest
    opens gets its own relay (guestfwd's cmd:), and so its own connection at the server;
    a forward to a TCP address would carry all of them on one stream, and a server that
    closed it would cut off every later connection."""
    m = _network_machine(
        run, f"user,id=n0,restrict=on,guestfwd=tcp:{HTTP_HOST}-cmd:{sys.executable} {HTTP_RELAY} "
        f"{server.port} {server.lifetime}")
    m.vorn_uri = run.on_arch(HTTP_VORN_URI)
    run.varstore(m).run("boot-entry", "--number", "0100", "--description", "vorn over HTTP",
                        "--pci", f"{NET_PCI_DEVICE:x}", "--mac", NET_MAC, "--ipv4", "dhcp",
                        "--uri", m.vorn_uri)
    return m


def _http_files(run, stage2, how=http_server.OK):
    with open(run.signed_image(), "rb") as f:
        files = {run.on_arch("/boot/vornx64.efi"): (f.read(), http_server.OK)}
    if stage2:
        with open(stage2, "rb") as f:
            files[run.on_arch("/boot/grubx64.efi")] = (f.read(), how)
    return files


def _http_started(m):
    """Waits for the firmware to download vorn by HTTP from our boot entry and start it.
    The rate of the firmware's own download is kept as m.net_rate (bytes a second)."""
    size = m.wait_for(r">>Start HTTP Boot over IPv4[\s\S]*?URI: " + re.escape(m.vorn_uri)
                      + r"\n\s*File Size: (\d+) Bytes", NET_TIMEOUT)
    t0 = m.elapsed()
    got = size and m.wait_for(r"Downloading\.\.\.100%", NET_TIMEOUT, size.end())
    expect(got, "the firmware did not download vorn over HTTP", m)
    m.net_rate = int(size.group(1)) / max(m.elapsed() - t0, 0.1)
    start = harness.boot_start(m, NET_TIMEOUT, got.end())
    expect(start and start.group(1) == "Boot0100", "the firmware did not start Boot0100", m)
    expect(f"/MAC({NET_MAC.replace(':', '')},0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"
           f"/Uri({m.vorn_uri})" in start.group(3), "the started path is not the entry's", m)
    return start


def http_boot_fetches_the_signed_second_stage_from_the_uri_directory(run):
    """vorn HTTP-booted from http://10.0.2.100:8080/boot/vornx64.efi fetches the signed
    second stage with one GET of /boot//grubx64.efi (its directory, our name) with the
    Host, Accept and User-Agent headers, and starts it."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2"))) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome = vorn_returned(m, start)
            text, status = check_returned(m, start, outcome)
        requests = list(server.requests)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the fetched second stage did not run", m)
    gets = [r for r in requests if r[1].endswith(run.on_arch("grubx64.efi"))]
    expect(len(gets) == 1 and gets[0][0] == "GET"
           and gets[0][1] == run.on_arch("/boot//grubx64.efi"),
           f"vorn's requests: {gets}", m)
    headers = gets[0][2]
    expect(headers.get("host") == HTTP_HOST and headers.get("accept") == "*/*"
           and headers.get("user-agent") == "UefiHttpBoot/1.0", f"vorn's headers: {headers}", m)
    expect(status == "Success", f"the firmware got {status}", m)


def _http_server_that_closes(run, close_after):
    """The server closes the connection (after "Connection: close") after every error
    answer, or after every answer; "revocations.efi" is not on it. vorn's request for
    the add-on gets its 404 and the connection is gone; the second stage's request goes
    out on a fresh connection and the second stage starts."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2")),
                            close_after=close_after) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome = vorn_returned(m, start)
            text, status = check_returned(m, start, outcome)
        requests = list(zip(server.requests, server.connection_of))
    ours = [(r[1], c) for r, c in requests if not r[1].endswith(run.on_arch("vornx64.efi"))]
    expect([p for p, _ in ours] == ["/boot/revocations.efi", run.on_arch("/boot//grubx64.efi")],
           f"vorn's requests: {ours}", m)
    expect(ours[0][1] != ours[1][1], f"both requests came on one connection: {ours}", m)
    expect("HTTP Status Code: 404\n" in text, "the add-on's 404 was not seen", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not run", m)
    expect(status == "Success", f"the firmware got {status}", m)


def http_server_that_closes_after_every_error_serves_the_next_request(run):
    _http_server_that_closes(run, "error")


def http_server_that_closes_after_every_answer_serves_the_next_request(run):
    _http_server_that_closes(run, "every")


def _timed_return(m, start):
    """Waits for vorn to return to the firmware; returns the outcome match and the
    seconds that took."""
    t0 = m.elapsed()
    outcome = harness.boot_outcome(m, start, RETURN_TIMEOUT)
    took = m.elapsed() - t0
    expect(outcome, "vorn did not return to the firmware", m)
    return outcome, took


def _expect_in_order(m, text, lines):
    """Each regular expression of `lines` matches in `text`, in this order; returns the
    last match."""
    at = 0
    for line in lines:
        found = re.compile(line).search(text, at)
        expect(found, f"missing (in this order) /{line.strip()}/", m)
        at = found.end()
    return found


def _http_misbehaving_server(run, how, lines, final):
    """The server answers the second stage's GET with scripted misbehaviour: vorn fails
    with the given lines (regular expressions, in order) and returns `final`; nothing
    that arrived is started, and the wait is bounded."""
    stage2 = None if how == http_server.NOT_FOUND else signed_test_image(run, "stage2")
    with _http_server(_http_files(run, stage2, how)) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    unable = run.on_arch(r"Unable to fetch HTTP image \\grubx64.efi: ") + final + "\n"
    _expect_in_order(m, text, lines + [r"Failed to fetch image: [^\n]*\n", re.escape(unable),
                                       r"start_image\(\) returned " + re.escape(final) + r"\n"])
    expect(STAGE2 not in text, "a second stage from a misbehaving server ran", m)
    expect(status == final or final.startswith(status), f"the firmware got {status}", m)
    print(f"vorn gave up after {took:.1f} s with {final}")


def http_404_fails_with_the_status_code(run):
    _http_misbehaving_server(run, http_server.NOT_FOUND, [r"HTTP Status Code: 404\n"], "TFTP Error")


def http_body_without_content_length_fails(run):
    _http_misbehaving_server(run, http_server.NO_LENGTH, [r"Failed to get Content-Length\n"],
                             "Protocol Error")


def http_content_length_smaller_than_the_body_fails(run):
    """The server announces 4 KiB less than it sends. OVMF hands over only what was
    announced, and vorn asks for no more than that (offered more room, OVMF's Response
    never completes), so the body is the file cut short: its header is refused, the
    default second stage is fetched instead on a fresh connection, cut short the same
    way and refused too. Nothing is started, and the boot ends within its limit."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2"),
                                        http_server.SHORT_LENGTH)) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, [r"Failed to load image: Invalid Parameter\n",
                               r"start_image\(\) returned Invalid Parameter, falling back to default loader\n",
                               r"Failed to load image: Invalid Parameter\n",
                               r"start_image\(\) returned Invalid Parameter\n"])
    expect(STAGE2 not in text, "a second stage cut short ran", m)
    expect(status == "Invalid Parameter", f"the firmware got {status}", m)
    print(f"vorn gave up after {took:.1f} s")


# EFI_CONNECTION_FIN: the server closed the connection. gnu-efi's %r has no text for it
# and shows its number, and so does the firmware's boot manager.
CONNECTION_FIN = "00000068"


def http_body_cut_short_before_the_connection_closes_fails(run):
    _http_misbehaving_server(run, http_server.CUT, [r"HTTP response: [^\n]*\n"], CONNECTION_FIN)


def http_server_that_stops_answering_mid_body_does_not_hang_vorn(run):
    _http_misbehaving_server(run, http_server.STALL, [r"HTTP response: Time out\n"], "Time out")


def http_server_that_trickles_the_body_fails_within_the_bound(run):
    """The server sends the first 4 KiB of the second stage at once and then a byte
    every 5 seconds: each byte comes well within the wait for the next, but the body
    falls behind the minimum average rate, so vorn gives up after its grace period
    instead of fetching until the watchdog resets the machine."""
    _http_misbehaving_server(run, http_server.TRICKLE, [r"HTTP body too slow: [^\n]*\n",
                                                        r"HTTP response: Time out\n"], "Time out")


def http_16_mib_second_stage_over_a_1_mib_per_second_link_loads(run):
    """An honest slow link: the server sends the signed 16 MiB second stage at 1 MiB/s,
    far above the minimum average rate; it is fetched whole and starts."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2-large"),
                                        http_server.PACED)) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            _large_second_stage_runs(m, start, start.end(), "HTTP at 1 MiB/s")
        served = dict(server.served)
    expect(served.get(run.on_arch("/boot/grubx64.efi"), 0) >= 15, f"the body was not paced: {served}")


def http_16_mib_second_stage_is_fetched_whole(run):
    """A signed 16 MiB second stage over HTTP: read whole into the buffer its
    Content-Length sized, verified and started. The time is printed for information."""
    with _http_server(_http_files(run, signed_test_image(run, "stage2-large"))) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            _large_second_stage_runs(m, start, start.end(), "HTTP")



# Every fetch ends within its bound; answers without a body are taken at once.

ADDON_SIZE_MAX = 1024 * 1024
SLOW_CLAIM = 25165824  # 24 MiB: at 40 KiB/s, ten minutes


def http_add_on_and_second_stage_too_long_for_the_bound_are_refused_fast(run):
    """Secure Boot on, HTTP boot from a server that announces 24 MiB for both the
    add-on and the second stage and sends them at 40 KiB/s, just above the minimum rate:
    ten minutes each, twice the firmware's watchdog. The add-on is refused on its
    Content-Length at once (an add-on holds a few KiB; over 1 MiB is refused before it
    is read); the second stage once its first 10 s show that the rest cannot arrive
    within the fetch's 120 s. vorn returns Time out to the firmware well before the
    watchdog, which can then try its next boot option."""
    with open(signed_test_image(run, "stage2"), "rb") as f:
        stage2 = f.read()
    files = _http_files(run, None)
    padded = stage2 + bytes(SLOW_CLAIM - len(stage2))
    files["/boot/revocations.efi"] = (padded, http_server.SLOW)
    files["/boot/grubx64.efi"] = (padded, http_server.SLOW)
    with _http_server(files) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, [
        rf"HTTP body of {SLOW_CLAIM} bytes is more than the {ADDON_SIZE_MAX} allowed\n",
        rf"HTTP body cannot end in time: \d+ of {SLOW_CLAIM} bytes in \d+ s, the rest needs \d+ s more "
        r"at that rate, past the 120 s limit\n",
        r"HTTP response: Time out\n",
        r"Failed to fetch image: Time out\n",
        r"Unable to fetch HTTP image \\\\grubx64\.efi: Time out\n",
        r"start_image\(\) returned Time out\n"])
    expect(STAGE2 not in text, "the second stage ran", m)
    expect(status == "Time out", f"the firmware got {status}", m)
    expect(took < 90 * harness.time_scale(), f"vorn took {took:.1f} s to give up", m)
    print(f"vorn gave up after {took:.1f} s")


def pxe_file_of_4_gib_and_4_kib_is_cut_off_past_its_announced_size(run):
    """The TFTP server holds a second stage of 4 GiB + 4096 bytes (a sparse file). QEMU's
    server answers the size option in 32 bits, 4096, so the size check passes; the
    firmware's read would then receive all 4 GiB before it reports the buffer too
    small. vorn's callback ends the read at the first block past the 4096 bytes, and
    vorn returns Bad Buffer Size at once."""
    m = _pxe_machine(run, {})
    huge = os.path.join(run.path("tftp"), "efi/boot/grubx64.efi")
    with open(huge, "wb") as f:
        f.truncate((4 << 30) + 4096)
    with m:
        start = _pxe_started(m)
        outcome, took = _timed_return(m, start)
        text, status = check_returned(m, start, outcome)
    expect(re.search(r"Fetching Netboot Image efi/boot/grubx64\.efi\n"
                     r"TFTP read passed the announced 4096 bytes\n"
                     r"Unable to fetch TFTP image: Bad Buffer Size\n"
                     r"start_image\(\) returned Bad Buffer Size\n", text),
           "vorn did not cut the read off past the announced size", m)
    expect(status == "Bad Buffer Size", f"the firmware got {status}", m)
    print(f"vorn refused the 4 GiB + 4 KiB file after {took:.1f} s")


def http_empty_404_and_interim_answer_take_no_wait(run):
    """The server answers the add-on with an empty 404 ("Content-Length: 0") on a
    connection it keeps open, and the second stage with "100 Continue" before its 200:
    vorn takes the 404 at once (the firmware, offered room for a body, would wait for
    bytes that never come), passes over the interim answer and starts the second
    stage."""
    files = _http_files(run, signed_test_image(run, "stage2"), http_server.CONTINUE)
    files["/boot/revocations.efi"] = (b"", http_server.EMPTY_404)
    with _http_server(files) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    expect("HTTP Status Code: 404\n" in text, "the add-on's 404 was not seen", m)
    expect("Time out" not in text, "a wait ran out", m)
    expect(STAGE2 + ": vorn_lock found\n" in text, "the second stage did not run", m)
    expect(status == "Success", f"the firmware got {status}", m)
    expect(took < 20 * harness.time_scale(), f"the boot took {took:.1f} s: a 20 s wait was in it", m)
    print(f"vorn returned after {took:.1f} s")


def http_redirect_is_reported_with_its_status_at_once(run):
    """The server answers the second stage with a redirect ("302 Found", empty body,
    the connection kept open): vorn reports the status at once, does not follow it,
    and returns the fetch's failure."""
    files = _http_files(run, signed_test_image(run, "stage2"), http_server.REDIRECT)
    with _http_server(files) as server:
        with _http_machine(run, server) as m:
            start = _http_started(m)
            outcome, took = _timed_return(m, start)
            text, status = check_returned(m, start, outcome)
    _expect_in_order(m, text, [r"HTTP Status Code: 302\n", r"Failed to fetch image: TFTP Error\n",
                               r"start_image\(\) returned TFTP Error\n"])
    expect("Time out" not in text, "the redirect ran into the wait limit", m)
    expect(STAGE2 not in text, "a second stage ran", m)
    expect(status == "TFTP Error", f"the firmware got {status}", m)
    expect(took < 20 * harness.time_scale(), f"vorn took {took:.1f} s", m)
    print(f"vorn returned after {took:.1f} s")

SCENARIOS = {
    "pxe-boot-fetches-the-signed-second-stage-from-the-boot-files-directory":
        (pxe_boot_fetches_the_signed_second_stage_from_the_boot_files_directory, X64_AND_AA64),
    "pxe-unsigned-second-stage-is-refused-and-keywarden-is-fetched-the-same-way":
        (pxe_unsigned_second_stage_is_refused_and_keywarden_is_fetched_the_same_way, X64_AND_AA64),
    "pxe-missing-second-stage-returns-the-tftp-error":
        (pxe_missing_second_stage_returns_the_tftp_error, X64_AND_AA64),
    "pxe-16-mib-second-stage-is-fetched-whole": (pxe_16_mib_second_stage_is_fetched_whole, X64_AND_AA64),
    "pxe-without-secure-boot-fetches-no-add-on-from-the-server":
        (pxe_without_secure_boot_fetches_no_add_on_from_the_server, X64),
    "pxe-file-of-3-gib-is-refused-before-it-is-read":
        (pxe_file_of_3_gib_is_refused_before_it_is_read, X64_AND_AA64),
    "http-boot-fetches-the-signed-second-stage-from-the-uri-directory":
        (http_boot_fetches_the_signed_second_stage_from_the_uri_directory, X64_AND_AA64),
    "http-404-fails-with-the-status-code": (http_404_fails_with_the_status_code, X64_AND_AA64),
    "http-body-without-content-length-fails": (http_body_without_content_length_fails, X64_AND_AA64),
    "http-content-length-smaller-than-the-body-fails":
        (http_content_length_smaller_than_the_body_fails, X64_AND_AA64),
    "http-body-cut-short-before-the-connection-closes-fails":
        (http_body_cut_short_before_the_connection_closes_fails, X64_AND_AA64),
    "http-server-that-stops-answering-mid-body-does-not-hang-vorn":
        (http_server_that_stops_answering_mid_body_does_not_hang_vorn, X64_AND_AA64),
    "http-16-mib-second-stage-is-fetched-whole": (http_16_mib_second_stage_is_fetched_whole, X64_AND_AA64),
    "http-server-that-closes-after-every-error-serves-the-next-request":
        (http_server_that_closes_after_every_error_serves_the_next_request, X64_AND_AA64),
    "http-server-that-closes-after-every-answer-serves-the-next-request":
        (http_server_that_closes_after_every_answer_serves_the_next_request, X64_AND_AA64),
    "http-server-that-trickles-the-body-fails-within-the-bound":
        (http_server_that_trickles_the_body_fails_within_the_bound, X64_AND_AA64),
    "http-16-mib-second-stage-over-a-1-mib-per-second-link-loads":
        (http_16_mib_second_stage_over_a_1_mib_per_second_link_loads, X64_AND_AA64),
    "http-add-on-and-second-stage-too-long-for-the-bound-are-refused-fast":
        (http_add_on_and_second_stage_too_long_for_the_bound_are_refused_fast, X64),
    "pxe-file-of-4-gib-and-4-kib-is-cut-off-past-its-announced-size":
        (pxe_file_of_4_gib_and_4_kib_is_cut_off_past_its_announced_size, X64),
    "http-empty-404-and-interim-answer-take-no-wait": (http_empty_404_and_interim_answer_take_no_wait, X64),
    "http-redirect-is-reported-with-its-status-at-once":
        (http_redirect_is_reported_with_its_status_at_once, X64),
}
