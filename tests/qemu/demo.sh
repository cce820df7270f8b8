#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Boots the signed vornx64.efi in QEMU on OVMF with Secure Boot on and debug output
# switched on (VORN_VERBOSE), and streams the cleaned console to the terminal; with
# ARCH=aa64, vornaa64.efi on AAVMF (QEMU's virt machine). When the test images are
# built, the chain runs: vorn verifies and starts the signed test second stage
# (\EFI\BOOT\grubx64.efi, grubaa64.efi), which has vorn_lock verify a signed and an
# unsigned payload. Ends by itself: once vorn has handed control back to the firmware, or at the
# time limit.
#
# usage: tests/qemu/demo.sh BUILD_DIR [SOURCE=\EFI\BOOT\FILE.EFI ...]
#   Extra SOURCE=DEST pairs are placed on the boot volume beside vorn (signed first if
#   they are EFI images and end in .efi; pass them already signed otherwise).
#   DEMO_TIME_LIMIT (seconds, default 90) bounds the whole run.
#   ARCH (x64, the default, or aa64) picks the image and the machine.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: $0 BUILD_DIR [SOURCE=DEST ...]}"
shift
build="$(cd "$build" && pwd)"
limit="${DEMO_TIME_LIMIT:-90}"
arch="${ARCH:-x64}"
case "$arch" in
x64 | aa64) ;;
*) echo "demo: ARCH must be x64 or aa64, not '$arch'" >&2; exit 2 ;;
esac

for f in "$build/vorn$arch.efi" "$build/vorn-varstore"; do
	[ -e "$f" ] || { echo "demo: $f is missing; build first" >&2; exit 1; }
done

# The rest of the demo is Python: say which package brings it (make demo installs it).
command -v python3 >/dev/null || { echo "demo: python3 is missing (Debian package python3)" >&2; exit 1; }

work="$(mktemp -d /tmp/vorn-demo-XXXXXX)"
trap 'rm -rf "$work"' EXIT

python3 - "$here" "$build" "$work" "$limit" "$arch" "$@" <<'EOF'
import os, re, sys, time
here, build, work, limit, arch = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
extra = sys.argv[6:]
sys.path.insert(0, here)
import boot_volume, harness
harness.use_build(build)

def say(text):
    sys.stdout.write(f"\n=== demo: {text}\n")
    sys.stdout.flush()

missing = harness.have_tools(arch)
if missing:
    say("missing " + ", ".join(missing))
    sys.exit(1)
files = {f"\\EFI\\BOOT\\BOOT{arch.upper()}.EFI":
         harness.sign_image(os.path.join(build, f"vorn{arch}.efi"),
                            os.path.join(work, f"vorn{arch}-signed.efi"), work)}
# KeyWarden beside vorn, signed the same way: it starts for a pending key-change request
# (vorn-tool request) or a refused second stage.
keywarden = os.path.join(build, f"kw{arch}.efi")
if os.path.exists(keywarden):
    files[f"\\EFI\\BOOT\\kw{arch}.efi"] = harness.sign_image(keywarden, os.path.join(work, f"kw{arch}-signed.efi"), work)
images = os.path.join(build, *([] if arch == "x64" else ["aa64"]), "tests", "images")
chain = os.path.exists(os.path.join(images, "stage2.efi"))
if chain:
    for dest, name in ((f"\\EFI\\BOOT\\grub{arch}.efi", "stage2"), ("\\payload-signed.efi", "payload")):
        files[dest] = harness.sign_image(os.path.join(images, name + ".efi"),
                                         os.path.join(work, name + "-signed.efi"), work)
    script = os.path.join(work, "vorn-stage2.txt")
    with open(script, "w") as f:
        f.write("\\payload-signed.efi \\payload-unsigned.efi\n")
    files["\\vorn-stage2.txt"] = script
for item in extra:
    src, _, dest = item.partition("=")
    if src.lower().endswith(".efi"):
        src = harness.sign_image(src, os.path.join(work, os.path.basename(src) + ".signed"), work)
    files[dest] = src
if chain:
    # Placed after signing: this one must stay unsigned.
    files["\\payload-unsigned.efi"] = os.path.join(images, "payload-digest.efi")
disk = os.path.join(work, "esp.img")
boot_volume.make_fat_image(disk, files)
say("boot volume: " + ", ".join(files) + "; image signed with the snakeoil key (sbverify: OK)")

console_log = os.path.join(build, "demo-console.log")
# Debug lines of a hex dump ("file:line:func() 00000010  40 ca fb 5d XX ...") are folded
# into one line per dump on the terminal; the whole console is kept in console_log.
dump_line = re.compile(r"^\S+:\d+:\S+\(\) [0-9A-Fa-f]{8}  ")


class Echo:
    def __init__(self):
        self.partial = ""
        self.dumped = 0

    def __call__(self, text):
        lines = (self.partial + text).split("\n")
        self.partial = lines.pop()
        out = []
        for line in lines:
            if dump_line.match(line):
                self.dumped += 1
                continue
            if self.dumped:
                out.append(f"    ({self.dumped} hex-dump lines; all of them in {console_log})")
                self.dumped = 0
            out.append(line)
        if out:
            sys.stdout.write("\n".join(out) + "\n")
            sys.stdout.flush()


m = harness.Machine(work, disk, secure_boot=True, arch=arch, echo=Echo())
harness.Varstore(os.path.join(build, "vorn-varstore"), m.vars).set(
    "VORN_VERBOSE", "01", guid="vorn", attrs=3)
say(("OVMF" if arch == "x64" else "AAVMF") +
    " with Secure Boot on (snakeoil PK/KEK/db), VORN_VERBOSE=1; booting under TCG")
status = 1
with m:
    start = harness.boot_start(m, limit)
    refused = m.wait_for(r"BdsDxe: failed to load [^\n]*" + re.escape(m.arch["disk_path"]) + r"[^\n]*\n", 0)
    if refused:
        m.mute()
        say("the firmware refused the image: " + refused.group(0).strip())
    elif not start:
        say("the firmware did not start our disk within the time limit")
    else:
        outcome = harness.boot_outcome(m, start, max(1, limit - m.elapsed()))
        m.mute()
        ran = "UEFI VORN" in m.text[start.end():outcome.start() if outcome else None]
        checked = "SBAT self-check succeeded" in m.text[start.end():]
        if not outcome:
            say("time limit reached before vorn returned")
        else:
            line = outcome.group(0)
            returned = "Success" if line.startswith("BdsDxe: loading") else \
                line.rsplit(": ", 1)[1].strip()
            if line.startswith("BdsDxe: failed to load"):
                say("the firmware refused the image: " + line.strip())
            else:
                say(f"the firmware accepted the signed image ({start.group(1)}), start-up "
                    f"{'ran' if ran else 'printed nothing'}"
                    f"{' (in secure mode: SBAT self-check)' if checked else ''}, and vorn "
                    f"returned {returned} to the firmware after {m.elapsed():.1f} s; "
                    "stopping QEMU")
                status = 0 if ran else 1
                if chain:
                    said = {p: re.search(r"vorn-test-stage2: verify \\" + p + r": ([^\n]*)\n",
                                         m.text[start.end():]) for p in
                            ("payload-signed.efi", "payload-unsigned.efi")}
                    if all(said.values()):
                        say("the signed second stage ran and vorn_lock answered: signed payload "
                            f"{said['payload-signed.efi'].group(1)}, unsigned payload "
                            f"{said['payload-unsigned.efi'].group(1)}")
                    else:
                        say("the second stage did not report its payload checks")
                        status = 1
with open(console_log, "w") as f:
    f.write(m.text)
say(f"the whole console: {console_log}")
sys.exit(status)
EOF
