#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool predict on machines built here: an OVMF store written with vorn-varstore
# over OVMF's own enrolled store, vorn and a second stage signed by osslsigncode in
# SHA-256 with nested SHA-384 and SHA-1 signatures (so that osslsigncode names their
# Authenticode digest in three algorithms), and a firmware event log made here in the
# TCG crypto-agile format with SHA-1, SHA-256 and SHA-384 banks. Checked against
# independent tools: tpm2_eventlog replays the log predict writes to the PCR values
# predict prints, and the image events carry the digests osslsigncode calculates.
# Damaged logs and machines whose boot cannot be predicted are refused.
# usage: vorn-tool.predict.test.sh VORN_TOOL VORN_VARSTORE STAGE2_EFI OVMF_VARS_ENROLLED KEY CERT BUILD_DIR
set -euo pipefail
tool=$1
varstore=$2
stage2=$3
enrolled=$4
snakeoil_key=$5
snakeoil_cert=$6
build=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
q() { "$@" >/dev/null 2>&1 || fail "$*"; }
command -v tpm2_eventlog >/dev/null || { echo "SKIP: needs tpm2_eventlog"; exit 77; }
owner=4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f

q openssl pkey -in "$snakeoil_key" -passin pass:snakeoil -out "$work/db.key"
# sign IN OUT: signed for db in SHA-256, then SHA-384 and SHA-1 nested; prints the
# Authenticode digests osslsigncode calculates: "sha256 sha384 sha1".
sign() {
    q osslsigncode sign -certs "$snakeoil_cert" -key "$work/db.key" -h sha256 -in "$1" -out "$2.1"
    q osslsigncode sign -certs "$snakeoil_cert" -key "$work/db.key" -h sha384 -nest -in "$2.1" -out "$2.2"
    q osslsigncode sign -certs "$snakeoil_cert" -key "$work/db.key" -h sha1 -nest -in "$2.2" -out "$2"
    local d sha256="" sha384="" sha1=""
    for d in $(osslsigncode verify -in "$2" 2>/dev/null | sed -n 's/^Calculated message digest *: *//p' |
        tr -d ' ' | tr 'A-F' 'a-f' || true); do
        case ${#d} in 64) sha256=$d ;; 96) sha384=$d ;; 40) sha1=$d ;; esac
    done
    echo "$sha256 $sha384 $sha1"
}
read -r vorn_sha256 vorn_sha384 vorn_sha1 <<<"$(sign "$build/vornx64.efi" "$work/vorn.efi")"
[[ ${#vorn_sha384} == 96 && ${#vorn_sha1} == 40 ]] || fail "osslsigncode gave no digests of vorn"
mkdir "$work/esp"
read -r stage2_sha256 stage2_sha384 stage2_sha1 <<<"$(sign "$stage2" "$work/esp/grubx64.efi")"
[[ ${#stage2_sha384} == 96 ]] || fail "osslsigncode gave no digests of the second stage"
rm -f "$work"/esp/*.efi.[12]

cp "$enrolled" "$work/vars.fd"

# A firmware's log: the log header event, its own events (PCR 7 variables, the boot
# option's action, separators, the authority for vorn and vorn's image event with its
# device path), then events of vorn's from a boot before (PCR 14, PCR 7, PCR 4) and one
# of the kernel's, all of which predict replaces. make_log OUT [ALGORITHMS] [DROP].
make_log() {
    python3 - "$@" <<'PY'
import hashlib, struct, sys
out = sys.argv[1]
algs = (sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else "sha1,sha256,sha384").split(",")
drop = sys.argv[3] if len(sys.argv) > 3 else ""
ids = {"sha1": (0x4, 20), "sha256": (0xB, 32), "sha384": (0xC, 48), "sm3_256": (0x12, 32)}
header_event = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algs))
header_event += b"".join(struct.pack("<HH", *ids[a]) for a in algs) + b"\0"
log = struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(header_event)) + header_event

def digest(alg, data):
    if alg == "sm3_256":
        return hashlib.sha256(b"sm3 " + data).digest()
    return hashlib.new(alg, data).digest()

def event(pcr, kind, data, hashed=None):
    global log
    rec = struct.pack("<III", pcr, kind, len(algs))
    for a in algs:
        rec += struct.pack("<H", ids[a][0]) + digest(a, data if hashed is None else hashed)
    log += rec + struct.pack("<I", len(data)) + data

def var(name, guid, value):
    n = name.encode("utf-16-le")
    return guid + struct.pack("<QQ", len(name), len(value)) + n + value

def path(file):
    text = (file + "\0").encode("utf-16-le")
    return (bytes([2, 1, 12, 0]) + struct.pack("<II", 0x0A0341D0, 0)
            + bytes([4, 4]) + struct.pack("<H", 4 + len(text)) + text + bytes([0x7F, 0xFF, 4, 0]))

global_guid = bytes.fromhex("61dfe48bca93d211aa0d00e098032b8c")
db_guid = bytes.fromhex("cbb219d73a3d9645a3bcdad00e67656f")
event(0, 3, b"StartupLocality\0\0")
event(7, 0x80000001, var("SecureBoot", global_guid, b"\1"))
event(7, 0x80000001, var("db", db_guid, b"firmware's db"))
if drop != "calling":
    event(4, 0x80000007, b"Calling EFI Application from Boot Option")
for pcr in range(8):
    event(pcr, 4, bytes(4))
event(7, 0x800000E0, var("db", db_guid, b"the entry that allowed vorn"))
p = path("\\EFI\\BOOT\\BOOTX64.EFI")
if drop != "image":
    event(4, 0x80000003, struct.pack("<QQQQ", 0x7000000, 900000, 0, len(p)) + p, b"old vorn")
event(14, 0xD, b"MokList\0", b"old list")
event(7, 0x800000E0, var("SbatLevel", bytes(16), b"old level"))
event(4, 0x80000003, struct.pack("<QQQQ", 0x8000000, 5000, 0, 0), b"old second stage")
event(9, 0xD, b"kernel command line\0")
open(out, "wb").write(log)
PY
}
make_log "$work/fw.log"

# pcrs_of_log LOG: tpm2_eventlog's own replay, "bank pcr value" for PCRs 4, 7 and 14.
pcrs_of_log() {
    tpm2_eventlog "$1" | python3 -c '
import sys, yaml
doc = yaml.safe_load(sys.stdin)
# YAML reads "0x..." as a number; it is printed back at the digest'"'"'s full width, so
# that a value with leading zeros keeps them.
width = {"sha1": 40, "sha256": 64, "sha384": 96, "sha512": 128}
for bank, values in sorted((doc.get("pcrs") or {}).items()):
    for pcr in (4, 7, 14):
        if pcr in values:
            v = values[pcr]
            text = "%x" % v if isinstance(v, int) else str(v).lower().removeprefix("0x")
            print(bank, pcr, text.rjust(width.get(bank, len(text)), "0"))
'
}
# pcrs_of_json JSON: predict's values, "bank pcr value".
pcrs_of_json() {
    python3 -c '
import json, sys
for bank, values in sorted(json.load(open(sys.argv[1]))["pcrs"].items()):
    for pcr in ("4", "7", "14"):
        print(bank, pcr, values[pcr])' "$1"
}
predict() { "$tool" predict --vars "$work/vars.fd" --loader "$work/vorn.efi" --esp "$work/esp" "$@"; }

# ---- The prediction against tpm2_eventlog and osslsigncode -------------------------------
predict --eventlog "$work/fw.log" --write-log "$work/predicted.log" --json >"$work/p.json" ||
    fail "predict failed on the machine: $(cat "$work/p.json")"
python3 - "$work/p.json" <<'PY' || fail "predict's JSON: $(cat "$work/p.json")"
import json, sys
p = json.load(open(sys.argv[1]))
assert p["predicted"] is True
assert sorted(p["pcrs"]) == ["sha1", "sha256", "sha384"], p["pcrs"].keys()
assert p["second_stage"] == "\\\\grubx64.efi", p["second_stage"]
assert p["loader"]["path"] == "\\EFI\\BOOT\\BOOTX64.EFI", p["loader"]
assert p["eventlog"]["replaced_events"] == 4, p["eventlog"]
kinds = [(e["pcr"], e["type"]) for e in p["events"]]
assert (14, "EV_IPL") in kinds and (7, "EV_EFI_VARIABLE_AUTHORITY") in kinds, kinds
assert kinds[-1] == (4, "EV_EFI_BOOT_SERVICES_APPLICATION"), kinds
PY
[[ $(pcrs_of_log "$work/predicted.log") == "$(pcrs_of_json "$work/p.json")" ]] ||
    fail "tpm2_eventlog replays the written log to other PCR values than predict printed:
$(pcrs_of_log "$work/predicted.log")
predict:
$(pcrs_of_json "$work/p.json")"

# The firmware's events before its event for vorn are kept byte for byte; vorn's event
# and the second stage's carry the digests osslsigncode calculates.
python3 - "$work/fw.log" "$work/predicted.log" <<'PY' || fail "the written log does not keep the firmware's part"
import sys
fw, out = (open(p, "rb").read() for p in sys.argv[1:])
cut = fw.find(b"\\\0E\0F\0I\0")  # inside vorn's image event's device path
assert cut > 0
start = fw.rfind((4).to_bytes(4, "little") + (0x80000003).to_bytes(4, "little"), 0, cut)
assert out[:start] == fw[:start]
PY
images=$(tpm2_eventlog "$work/predicted.log" | python3 -c '
import sys, yaml
for e in yaml.safe_load(sys.stdin)["events"]:
    if e["PCRIndex"] == 4 and e["EventType"] == "EV_EFI_BOOT_SERVICES_APPLICATION":
        d = {x["AlgorithmId"]: str(x["Digest"]).lower() for x in e["Digests"]}
        print(d["sha256"], d["sha384"], d["sha1"])')
expected=$(printf '%s %s %s\n%s %s %s' "$vorn_sha256" "$vorn_sha384" "$vorn_sha1" \
    "$stage2_sha256" "$stage2_sha384" "$stage2_sha1")
[[ $images == "$expected" ]] || fail "the image events' digests are not osslsigncode's:
$images
osslsigncode:
$expected"

text=$(predict --eventlog "$work/fw.log")
grep -q '^  PCR 14 EV_IPL: "MokList"$' <<<"$text" || fail "no MokList event in the text: $text"
grep -q '^  sha384  PCR 7  [0-9a-f]\{96\}$' <<<"$text" || fail "no sha384 PCR 7 value in: $text"
grep -q 'replaced by the prediction' <<<"$text" || fail "the replaced events are not noted: $text"

# Without a log, vorn's events alone, in SHA-1 and SHA-256.
text=$(predict)
grep -q "^      sha256  $stage2_sha256\$" <<<"$text" || fail "no second-stage digest without a log: $text"
if grep -q 'PCR values' <<<"$text"; then fail "PCR values without a log: $text"; fi

# ---- What each change of the machine changes -----------------------------------------------
# changed NAME [predict arguments]: the PCRs whose predicted SHA-256 value differs from the
# plain machine's, e.g. "4 14".
predict --eventlog "$work/fw.log" --json >"$work/base.json"
changed() {
    local out="$work/$1.json"
    shift
    "$tool" predict --eventlog "$work/fw.log" --json "$@" >"$out" || fail "predict $*: $(cat "$out")"
    python3 -c '
import json, sys
a, b = (json.load(open(p))["pcrs"]["sha256"] for p in sys.argv[1:])
print(" ".join(p for p in ("4", "7", "14") if a[p] != b[p]))' "$work/base.json" "$out"
}
q openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=vorn-tool owner" \
    -keyout "$work/owner.key" -out "$work/owner.pem"
q openssl x509 -in "$work/owner.pem" -outform DER -out "$work/owner.der"
cp "$work/vars.fd" "$work/mok.fd"
q sbsiglist --owner "$owner" --type x509 --output "$work/owner.esl" "$work/owner.der"
q "$varstore" set "$work/mok.fd" MokList --guid vorn --attrs 3 --hex "$(od -An -tx1 -v "$work/owner.esl" | tr -d ' \n')"
cp "$work/vars.fd" "$work/insecure.fd"
q "$varstore" set "$work/insecure.fd" MokSBState --guid vorn --attrs 3 --hex 01
# A "MokListXRT" the running system made time-authenticated (attributes 0x27), which vorn
# can neither delete nor write over: vorn logs the unwritten mirror in PCR 14, over the
# bytes the store holds under its name.
cp "$work/vars.fd" "$work/planted.fd"
q "$varstore" set "$work/planted.fd" MokListXRT --guid vorn --attrs 39 --hex 5a5a
text=$(predict --vars "$work/planted.fd" --json) || fail "predict on the planted mirror: $text"
python3 - "$text" <<'PY' || fail "no event for the unwritten mirror: $text"
import hashlib, json, sys
events = json.loads(sys.argv[1])["events"]
[e] = [e for e in events if e["type"] == "EV_IPL" and "could not be written" in e["event"]]
assert e["pcr"] == 14 and e["event"] == '"MokListXRT could not be written"', e
assert e["digests"]["sha256"] == hashlib.sha256(bytes([0x5a, 0x5a])).hexdigest(), e
PY
# Another build of the second stage: a section of its own added.
mkdir "$work/esp2"
echo "another build" >"$work/build.txt"
q objcopy --add-section .vornb="$work/build.txt" --set-section-flags .vornb=contents,alloc,load,readonly,data \
    --change-section-vma .vornb=0x200000 "$stage2" "$work/stage2b.efi"
sign "$work/stage2b.efi" "$work/esp2/grubx64.efi" >/dev/null
rm -f "$work"/esp2/*.efi.[12]
sign "$build/vornx64-vendor.efi" "$work/vendor.efi" >/dev/null
plain="--vars $work/vars.fd --esp $work/esp"
cases=(
    "14|mok|--vars $work/mok.fd --esp $work/esp --loader $work/vorn.efi"
    "7 14|insecure|--vars $work/insecure.fd --esp $work/esp --loader $work/vorn.efi"
    "14|planted|--vars $work/planted.fd --esp $work/esp --loader $work/vorn.efi"
    "4|stage2|--vars $work/vars.fd --esp $work/esp2 --loader $work/vorn.efi"
    "4|vendor|$plain --loader $work/vendor.efi"
)
for c in "${cases[@]}"; do
    IFS='|' read -r want name args <<<"$c"
    # shellcheck disable=SC2086
    got=$(changed "$name" $args)
    [[ $got == "$want" ]] || fail "$name: predict changes PCRs '$got', not '$want'"
done

# ---- Logs that are not TCG logs or cannot be separated: exit 3 ---------------------------
head -c 40 /dev/urandom >"$work/random.log"
head -c 900 "$work/fw.log" >"$work/cut.log"
make_log "$work/no-calling.log" "" calling
make_log "$work/no-image.log" "" image
python3 - "$work/fw.log" "$work/count.log" <<'PY'
import sys
log = bytearray(open(sys.argv[1], "rb").read())
header_event = 32  # the log header event, after the first record's head
log[header_event + 24:header_event + 28] = (0xFFFFFFFF).to_bytes(4, "little")  # numberOfAlgorithms
open(sys.argv[2], "wb").write(log)
PY
bad=(
    "random.log|not"
    "cut.log|truncated log"
    "count.log|4294967295 algorithms"
    "no-calling.log|cannot be separated from vorn's"
    "no-image.log|cannot be separated from vorn's"
)
for c in "${bad[@]}"; do
    IFS='|' read -r file want <<<"$c"
    set +e
    err=$(predict --eventlog "$work/$file" 2>&1 >/dev/null)
    rc=$?
    set -e
    [[ $rc == 3 ]] || fail "$file: exit $rc, not 3 ($err)"
    grep -q -- "$want" <<<"$err" || fail "$file: '$err' does not say '$want'"
done

# A bank this tool cannot hash is named, and its values are left out.
make_log "$work/sm3.log" sha256,sm3_256
out=$(predict --eventlog "$work/sm3.log" --json)
python3 -c '
import json, sys
p = json.loads(sys.argv[1])
assert list(p["pcrs"]) == ["sha256"], p["pcrs"]
assert any("not predicted in sm3_256" in n for n in p["notes"]), p["notes"]' "$out" ||
    fail "the sm3_256 bank: $out"

# ---- Boots that cannot be predicted: exit 1, and no values -----------------------------------
cp "$work/vars.fd" "$work/request.fd"
q "$varstore" set "$work/request.fd" MokNew --guid vorn --attrs 3 --hex 00
set +e
out=$("$tool" predict --vars "$work/request.fd" --esp "$work/esp" --eventlog "$work/fw.log")
rc=$?
set -e
[[ $rc == 1 && $out == "no prediction: a key-change request is pending"* ]] ||
    fail "pending request: exit $rc: $out"
mkdir "$work/unsigned"
cp "$stage2" "$work/unsigned/grubx64.efi"
set +e
out=$("$tool" predict --vars "$work/vars.fd" --esp "$work/unsigned" --json)
rc=$?
set -e
[[ $rc == 1 ]] && grep -q '"predicted": false' <<<"$out" && grep -q 'refuses the second stage' <<<"$out" ||
    fail "unsigned second stage: exit $rc: $out"
set +e
"$tool" predict --write-log "$work/x.log" >/dev/null 2>&1
rc=$?
set -e
[[ $rc == 2 ]] || fail "--write-log without --eventlog: exit $rc, not 2"
echo "PASS: vorn-tool predict"
