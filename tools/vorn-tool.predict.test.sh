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
mkdir "$work/keys"
for v in PK KEK db dbx; do
    "$varstore" get "$work/vars.fd" "$v" --out "$work/keys/$v.esl" >/dev/null
done
export FW_KEYS=$work/keys

# A firmware's log: the log header event, its own events (PCR 7 variables, the boot
# option's action, separators, the authority for vorn and vorn's image event with its
# device path), then events of vorn's from a boot before (PCR 14, PCR 7, PCR 4) and one
# of the kernel's, all of which predict replaces. make_log OUT [ALGORITHMS] [DROP].
make_log() {
    python3 - "$@" <<'PY'
import hashlib, os, struct, sys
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
# The machine's key variables as the firmware measures them, and db's one entry as the
# authority.
keys = {n: open(os.path.join(os.environ["FW_KEYS"], n + ".esl"), "rb").read() for n in ("PK", "KEK", "db", "dbx")}
header_size, entry_size = struct.unpack_from("<II", keys["db"], 20)
entry = keys["db"][28 + header_size:28 + header_size + entry_size]
event(7, 0x80000001, var("SecureBoot", global_guid, b"\1"))
event(7, 0x80000001, var("PK", global_guid, keys["PK"]))
event(7, 0x80000001, var("KEK", global_guid, keys["KEK"]))
event(7, 0x80000001, var("db", db_guid, keys["db"]))
event(7, 0x80000001, var("dbx", db_guid, keys["dbx"]))
if drop != "calling":
    event(4, 0x80000007, b"Calling EFI Application from Boot Option")
for pcr in range(8):
    event(pcr, 4, bytes(4))
# A boot option tried before vorn that returned (having run a program of its own).
if drop == "attempt-image":
    event(4, 0x80000003, struct.pack("<QQQQ", 0x6000000, 4000, 0, 0), b"a program that returned")
if drop in ("attempt", "attempt-image", "returning-last"):
    event(4, 0x80000007, b"Returning from EFI Application from Boot Option")
if drop in ("attempt", "attempt-image"):
    event(4, 0x80000007, b"Calling EFI Application from Boot Option")
if drop != "authority":
    event(7, 0x800000E0, var("db", db_guid, entry))
if drop == "unknown":
    event(7, 0x80000008, b"a firmware blob")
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
# predict ARGUMENTS...: on the test machine; a --vars, --loader or --esp in ARGUMENTS
# stands instead of the test machine's (the tool takes each once).
predict() {
    local given=" $* " machine=()
    [[ $given == *" --vars "* ]] || machine+=(--vars "$work/vars.fd")
    [[ $given == *" --loader "* ]] || machine+=(--loader "$work/vorn.efi")
    [[ $given == *" --esp "* ]] || machine+=(--esp "$work/esp")
    "$tool" predict "${machine[@]}" "$@"
}
# refused_with RC TEXT ARGUMENTS...: vorn-tool predict ARGUMENTS exits RC and says TEXT.
refused_with() {
    local want_rc=$1 want=$2 out rc
    shift 2
    set +e
    out=$("$tool" predict "$@" 2>&1)
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "predict $*: exit $rc, not $want_rc ($out)"
    grep -qF -- "$want" <<<"$out" || fail "predict $*: '$out' does not say '$want'"
}

# ---- The prediction against tpm2_eventlog and osslsigncode -------------------------------
predict --eventlog "$work/fw.log" --write-log "$work/predicted.log" --json >"$work/p.json" ||
    fail "predict failed on the machine: $(cat "$work/p.json")"
python3 - "$work/p.json" <<'PY' || fail "predict's JSON: $(cat "$work/p.json")"
import json, sys
p = json.load(open(sys.argv[1]))
assert p["predicted"] is True
assert sorted(p["pcrs"]) == ["sha1", "sha256", "sha384"], p["pcrs"].keys()
assert p["second_stage"] == "\\EFI\\BOOT\\grubx64.efi", p["second_stage"]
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

# ---- The values for a sealing policy, against a software TPM --------------------------------
# The written log's events replayed into swtpm by tpm2_pcrextend; tpm2_policypcr's policy
# over the TPM's own PCRs equals its policy over the values file predict wrote, for each
# selection (banks in the order given, each bank's PCRs ascending).
have_tpm=
command -v swtpm >/dev/null && command -v tpm2_policypcr >/dev/null && have_tpm=1
swtpm_pids=()
trap 'kill "${swtpm_pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
# start_tpm NAME: a fresh swtpm on a socket in the work directory, for the tpm2 tools;
# it ends with the test or after two minutes.
start_tpm() {
    mkdir "$work/$1"
    timeout 120 swtpm socket --tpm2 --tpmstate dir="$work/$1" --server type=unixio,path="$work/$1/sock" \
        --ctrl type=unixio,path="$work/$1/sock.ctrl" --flags not-need-init,startup-clear \
        >"$work/$1/log" 2>&1 &
    swtpm_pids+=($!)
    export TPM2TOOLS_TCTI="swtpm:path=$work/$1/sock"
    for _ in $(seq 100); do [[ -S $work/$1/sock ]] && break; sleep 0.1; done
}
# extend_from LOG: tpm2_pcrextend with each PCR 4, 7 and 14 event of LOG, SHA-1 and SHA-256.
extend_from() {
    tpm2_eventlog "$1" | python3 -c '
import sys, yaml
for e in yaml.safe_load(sys.stdin)["events"]:
    if e["PCRIndex"] in (4, 7, 14) and e["EventType"] != "EV_NO_ACTION":
        d = {x["AlgorithmId"]: "%x" % x["Digest"] if isinstance(x["Digest"], int) else str(x["Digest"])
             for x in e["Digests"]}
        width = {"sha1": 40, "sha256": 64}
        print("%d:%s" % (e["PCRIndex"], ",".join("%s=%s" % (a, d[a].rjust(width[a], "0")) for a in ("sha1", "sha256"))))
' >"$work/extends"
    while read -r extend; do
        q tpm2_pcrextend "$extend"
    done <"$work/extends"
}
policy() { # SELECTION OUT [-f VALUES]: a trial session's PCR policy digest
    q tpm2_startauthsession -S "$work/session.ctx"
    q tpm2_policypcr -S "$work/session.ctx" -l "$1" -L "$2" "${@:3}"
    q tpm2_flushcontext "$work/session.ctx"
}
if [[ $have_tpm ]]; then
    start_tpm tpm
    extend_from "$work/predicted.log"
    for selection in "sha256|4,7,14" "sha1,sha256|7,14" "sha256|14"; do
        IFS='|' read -r bank pcrs <<<"$selection"
        predict --eventlog "$work/fw.log" --bank "$bank" --pcrs "$pcrs" --pcr-values "$work/values.bin" --json \
            >"$work/values.json" || fail "predict --pcr-values: $(cat "$work/values.json")"
        list=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["eventlog"]["selection"])' \
            "$work/values.json")
        [[ $list == "$(sed "s/,sha/:$pcrs+sha/; s/\$/:$pcrs/" <<<"$bank")" ]] || fail "selection $list for $bank $pcrs"
        policy "$list" "$work/live.policy"
        policy "$list" "$work/file.policy" -f "$work/values.bin"
        cmp -s "$work/live.policy" "$work/file.policy" ||
            fail "$list: the policy over predict's values is not the policy over the TPM's PCRs"
    done
    # A PCR or bank predict does not give is refused.
    set +e
    "$tool" predict --pcrs 4,8 >/dev/null 2>&1
    rc_pcr=$?
    predict --eventlog "$work/fw.log" --bank sha512 >/dev/null 2>&1
    rc_bank=$?
    "$tool" predict --pcr-values "$work/x.bin" >/dev/null 2>&1
    rc_values=$?
    set -e
    [[ $rc_pcr == 2 && $rc_bank == 1 && $rc_values == 2 ]] ||
        fail "--pcrs 4,8: exit $rc_pcr, --bank sha512: exit $rc_bank, --pcr-values without a log: exit $rc_values"
else
    echo "note: no swtpm or tpm2_policypcr: the PCR-values file is not checked"
fi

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
# A dbx update: a digest appended to the store's dbx (the firmware measures dbx whole).
"$varstore" get "$work/vars.fd" dbx --out "$work/dbx.esl" >/dev/null
printf 'a revoked image' | sha256sum | cut -c1-64 | xxd -r -p >"$work/revoked.sha256"
q sbsiglist --owner "$owner" --type sha256 --output "$work/revoked.esl" "$work/revoked.sha256"
cat "$work/dbx.esl" "$work/revoked.esl" >"$work/dbx-new.esl"
cp "$work/vars.fd" "$work/dbx.fd"
q "$varstore" set "$work/dbx.fd" dbx --attrs 0x27 --file "$work/dbx-new.esl"
# A db change that changes vorn's authority: vorn signed by the owner's key, whose
# certificate is put in db in front of the firmware's.
q osslsigncode sign -certs "$work/owner.pem" -key "$work/owner.key" -h sha256 -in "$build/vornx64.efi" \
    -out "$work/vorn-owner.efi"
"$varstore" get "$work/vars.fd" db --out "$work/db.esl" >/dev/null
cat "$work/owner.esl" "$work/db.esl" >"$work/db-owner.esl"
cp "$work/vars.fd" "$work/db-owner.fd"
q "$varstore" set "$work/db-owner.fd" db --attrs 0x27 --file "$work/db-owner.esl"
cases=(
    "7|dbx|--vars $work/dbx.fd --esp $work/esp --loader $work/vorn.efi"
    "7|dbx-option|$plain --loader $work/vorn.efi --dbx $work/dbx-new.esl"
    "7|db-only|--vars $work/db-owner.fd --esp $work/esp --loader $work/vorn.efi"
    "7|db-authority|--vars $work/db-owner.fd --esp $work/esp --loader $work/vorn-owner.efi"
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

# The authority event for vorn names the owner's db entry, as tpm2_eventlog reads it.
"$tool" predict --vars "$work/db-owner.fd" --esp "$work/esp" --loader "$work/vorn-owner.efi" \
    --eventlog "$work/fw.log" --write-log "$work/db-owner.log" >/dev/null || fail "predict on db-owner.fd"
owner_entry=$(python3 -c '
import struct, sys
esl = open(sys.argv[1], "rb").read()
header, size = struct.unpack_from("<II", esl, 20)
print(esl[28 + header:28 + header + size].hex())' "$work/owner.esl")
authority=$(tpm2_eventlog "$work/db-owner.log" | python3 -c '
import sys, yaml
for e in yaml.safe_load(sys.stdin)["events"]:
    if e["PCRIndex"] == 7 and e["EventType"] == "EV_EFI_VARIABLE_AUTHORITY":
        print(e["Event"]["UnicodeName"], str(e["Event"]["VariableData"]).lower())
        break')
[[ $authority == "db $owner_entry" ]] || fail "the firmware's authority for vorn is not the owner's db entry: $authority"

# ---- From an efivarfs copy, as a running system sees the machine ---------------------------
# The copy of a machine vorn booted: the firmware's variables with their attributes, and
# vorn's runtime mirrors in place of the key state (placeholder lists for empty key
# lists, "MokListTrustedRT" = 01 while "MokListTrusted" is unset). Each predicts what the
# store it mirrors predicts.
global=8be4df61-93ca-11d2-aa0d-00e098032b8c
security=d719b2cb-3d3a-4596-a3bc-dad00e67656f
vorn_guid=605dab50-e046-4300-abb6-3dd810dd8b23
placeholder=2616c4c14c509240aca941f9369343284c000000000000003000000050ab5d6046e00043abb63dd810dd8b23
placeholder+=$(printf '0%.0s' {1..64})
efivar() { # DIR NAME-GUID ATTRS-HEX DATA-HEX-OR-FILE
    if [[ -f $4 ]]; then
        { printf '%s' "$3" | xxd -r -p; cat "$4"; } >"$1/$2"
    else
        printf '%s%s' "$3" "$4" | xxd -r -p >"$1/$2"
    fi
}
efivars() { # DIR [NAME-GUID ATTRS DATA]...: the plain machine's copy, then changes
    local dir=$1
    shift
    rm -rf "$dir"
    mkdir "$dir"
    efivar "$dir" "SecureBoot-$global" 06000000 01
    efivar "$dir" "SetupMode-$global" 06000000 00
    efivar "$dir" "PK-$global" 27000000 "$work/keys/PK.esl"
    efivar "$dir" "KEK-$global" 27000000 "$work/keys/KEK.esl"
    efivar "$dir" "db-$security" 27000000 "$work/keys/db.esl"
    efivar "$dir" "dbx-$security" 27000000 "$work/keys/dbx.esl"
    efivar "$dir" "MokListRT-$vorn_guid" 06000000 "$placeholder"
    efivar "$dir" "MokListXRT-$vorn_guid" 06000000 "$placeholder"
    efivar "$dir" "MokListTrustedRT-$vorn_guid" 06000000 01
    while (($#)); do
        if [[ $2 == - ]]; then rm "$dir/$1"; else efivar "$dir" "$1" "$2" "$3"; fi
        shift 3
    done
}
cp "$work/vars.fd" "$work/trusted.fd"
q "$varstore" set "$work/trusted.fd" MokListTrusted --guid vorn --attrs 3 --hex 01
efivars "$work/ev-plain"
efivars "$work/ev-mok" "MokListRT-$vorn_guid" 06000000 "$work/owner.esl"
efivars "$work/ev-insecure" "MokSBStateRT-$vorn_guid" 06000000 01
efivars "$work/ev-trusted" "MokListTrustedRT-$vorn_guid" - -
efivars "$work/ev-dbx" "dbx-$security" 27000000 "$work/dbx-new.esl"
same=(
    "ev-plain|vars.fd" "ev-mok|mok.fd" "ev-insecure|insecure.fd" "ev-trusted|trusted.fd" "ev-dbx|dbx.fd"
)
for c in "${same[@]}"; do
    IFS='|' read -r dir store <<<"$c"
    "$tool" predict --efivars "$work/$dir" --esp "$work/esp" --loader "$work/vorn.efi" --eventlog "$work/fw.log" \
        --json >"$work/$dir.json" || fail "predict --efivars $dir: $(cat "$work/$dir.json")"
    predict --vars "$work/$store" --eventlog "$work/fw.log" --json >"$work/$dir-store.json"
    python3 - "$work/$dir.json" "$work/$dir-store.json" <<'PY' ||
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:])
assert a["pcrs"] == b["pcrs"], (a["pcrs"], b["pcrs"])
assert [e["data"] for e in a["events"]] == [e["data"] for e in b["events"]]
PY
        fail "$dir predicts otherwise than $store: $(cat "$work/$dir.json")"
done
# The README's re-seal as written, on the plain machine's efivarfs copy with the owner's
# certificate to be enrolled: the key sealed to the prediction unseals once the TPM
# holds the PCRs of that boot (the predicted log replayed into a fresh TPM).
if [[ $have_tpm ]]; then
    start_tpm tpm-reseal
    (
        cd "$work"
        cp -r ev-plain v
        cp fw.log boot.log
        cp owner.esl new.esl
        printf 'disk key' >disk.key
        q "$tool" predict --efivars v --mok new.esl --loader vorn.efi --esp esp --eventlog boot.log \
            --bank sha256 --pcrs 7,14 --pcr-values next.pcrs
        q tpm2_startauthsession -S s.ctx
        q tpm2_policypcr -S s.ctx -l sha256:7,14 -f next.pcrs -L next.policy
        q tpm2_flushcontext s.ctx
        # Each command as the README gives it; the transient objects a resource manager
        # (the kernel's /dev/tpmrm0) would flush are flushed after it.
        rm_q() { q "$@"; q tpm2_flushcontext -t; }
        rm_q tpm2_createprimary -C o -c primary.ctx
        rm_q tpm2_create -C primary.ctx -L next.policy -i disk.key -u next.pub -r next.priv
        rm_q tpm2_load -C primary.ctx -u next.pub -r next.priv -c next.ctx
        if tpm2_unseal -c next.ctx -p pcr:sha256:7,14 >/dev/null 2>&1; then
            fail "the re-sealed key unseals before the TPM holds the predicted PCRs"
        fi
        q "$tool" predict --efivars v --mok new.esl --loader vorn.efi --esp esp --eventlog boot.log \
            --write-log next-boot.log
        extend_from next-boot.log
        [[ $(tpm2_unseal -c next.ctx -p pcr:sha256:7,14) == "disk key" ]] || fail "the re-sealed key does not unseal"
    )
fi
grep -q '"MokListTrusted\\" is taken as set' "$work/ev-trusted.json" ||
    fail "the assumption about MokListTrusted is not listed: $(cat "$work/ev-trusted.json")"
# A copy that lacks what every machine vorn booted has, or whose mirrors vorn cannot
# have written, is refused; so is a split key list, whose measured bytes are lost.
mkdir "$work/ev-empty"
efivars "$work/ev-no-sb" "SecureBoot-$global" - -
efivars "$work/ev-no-x" "MokListXRT-$vorn_guid" - -
efivars "$work/ev-trusted-02" "MokListTrustedRT-$vorn_guid" 06000000 02
efivars "$work/ev-split" "MokListRT1-$vorn_guid" 06000000 "$work/owner.esl"
bad_copies=(
    "ev-empty|3|no \"MokListRT\": vorn writes it at every boot"
    "ev-no-sb|3|no \"SecureBoot\" variable"
    "ev-no-x|3|no \"MokListXRT\""
    "ev-trusted-02|3|\"MokListTrustedRT\" holds 1 bytes other than the single byte 01"
    "ev-split|1|\"MokListRT\" is split over 2 variables"
)
for c in "${bad_copies[@]}"; do
    IFS='|' read -r dir want_rc want <<<"$c"
    refused_with "$want_rc" "$want" --efivars "$work/$dir" --esp "$work/esp" --eventlog "$work/fw.log"
done

# ---- The boot entry the firmware starts next -----------------------------------------------
# load_option ATTRS FILE OPTIONS: an EFI_LOAD_OPTION as hex, its device path one file node.
load_option() {
    python3 - "$@" <<'PY'
import struct, sys
attrs, file, options = int(sys.argv[1], 0), sys.argv[2], sys.argv[3]
node = (file + "\0").encode("utf-16-le")
path = bytes([4, 4]) + struct.pack("<H", 4 + len(node)) + node + bytes([0x7F, 0xFF, 4, 0])
data = (options + "\0").encode("utf-16-le") if options else b""
print((struct.pack("<IH", attrs, len(path)) + "vorn entry\0".encode("utf-16-le") + path + data).hex())
PY
}
mkdir "$work/esp3"
cp "$work/esp/grubx64.efi" "$work/esp3/grubx64.efi"
cp "$work/esp2/grubx64.efi" "$work/esp3/other.efi"
entry() { # STORE BOOTNEXT-HEX BOOTORDER-HEX [NUMBER ATTRS FILE OPTIONS]...
    local store=$1 next=$2 order=$3
    shift 3
    cp "$work/vars.fd" "$store"
    [[ -z $next ]] || q "$varstore" set "$store" BootNext --hex "$next"
    [[ -z $order ]] || q "$varstore" set "$store" BootOrder --hex "$order"
    while (($#)); do
        q "$varstore" set "$store" "Boot$1" --hex "$(load_option "$2" "$3" "$4")"
        shift 4
    done
}
entry "$work/next.fd" 0100 "" 0001 1 '\EFI\BOOT\BOOTX64.EFI' "other.efi some options"
entry "$work/order.fd" "" 02000100 0002 0 '\EFI\BOOT\BOOTX64.EFI' "" 0001 1 '\EFI\BOOT\BOOTX64.EFI' "other.efi"
entry "$work/app.fd" "" 03000100 0003 0x101 '\EFI\BOOT\BOOTX64.EFI' "" 0001 1 '\EFI\BOOT\BOOTX64.EFI' "other.efi"
# BootNext names an entry that is not there, and BootOrder's first leads elsewhere: the
# firmware goes on to the entry vorn was started from.
entry "$work/passed.fd" 0900 04000100 0004 1 '\EFI\other\loader.efi' "" 0001 1 '\EFI\BOOT\BOOTX64.EFI' "other.efi"
for store in next order app passed; do
    "$tool" predict --vars "$work/$store.fd" --esp "$work/esp3" --loader "$work/vorn.efi" \
        --eventlog "$work/fw.log" --json >"$work/$store.json" || fail "predict on $store.fd: $(cat "$work/$store.json")"
    python3 - "$work/$store.json" "$work/stage2.json" "$work/base.json" "$store" <<'PY' ||
import json, sys
p, other, base = (json.load(open(f)) for f in sys.argv[1:4])
assert p["second_stage"] == "\\EFI\\BOOT\\other.efi", p["second_stage"]
assert p["boot_entry"]["name"] == "Boot0001", p["boot_entry"]
assert p["boot_entry"]["chosen_by"] == ("BootNext" if sys.argv[4] == "next" else "BootOrder"), p["boot_entry"]
if sys.argv[4] == "passed":
    passed = [n for n in p["notes"] if n.startswith("the firmware is taken to pass over")]
    assert len(passed) == 2 and "Boot0009 (BootNext), which does not exist" in passed[0], passed
    assert "Boot0004 (BootOrder" in passed[1] and "does not lead to where the logged boot started vorn" in passed[1], passed
# The same second stage as grubx64.efi of esp2: the same PCR 4 (unless the firmware
# tries another entry first, which adds its actions); not the plain one's.
if sys.argv[4] == "passed":
    assert {b: {k: v for k, v in x.items() if k != "4"} for b, x in p["pcrs"].items()} == \
        {b: {k: v for k, v in x.items() if k != "4"} for b, x in other["pcrs"].items()}, (p["pcrs"], other["pcrs"])
    assert any("each boot option taken to fail" in n for n in p["notes"]), p["notes"]
else:
    assert p["pcrs"] == other["pcrs"], (p["pcrs"], other["pcrs"])
assert p["pcrs"]["sha256"]["4"] != base["pcrs"]["sha256"]["4"]
PY
        fail "$store.fd: the boot entry's second stage is not modelled: $(cat "$work/$store.json")"
done
text=$("$tool" predict --vars "$work/next.fd" --esp "$work/esp3" --loader "$work/vorn.efi")
grep -q '^boot entry Boot0001 (BootNext): "vorn entry", 46 bytes of load options$' <<<"$text" ||
    fail "the text does not name the boot entry: $text"
grep -q 'starting \\EFI\\BOOT\\other.efi):$' <<<"$text" || fail "the text does not name other.efi: $text"
# A logged boot on which one boot option returned before vorn: with BootNext naming
# vorn's entry, that attempt is taken off, and the values are those of a log without it;
# an attempt that measured a program of its own cannot be taken off.
make_log "$work/attempt.log" "" attempt
make_log "$work/attempt-image.log" "" attempt-image
for l in fw attempt; do
    "$tool" predict --vars "$work/next.fd" --esp "$work/esp3" --loader "$work/vorn.efi" --eventlog "$work/$l.log" \
        --json >"$work/next-$l.json" || fail "predict on next.fd with $l.log: $(cat "$work/next-$l.json")"
done
python3 - "$work/next-fw.json" "$work/next-attempt.json" <<'PY' || fail "the failed attempt is not taken off: $(cat "$work/next-attempt.json")"
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:])
assert a["pcrs"] == b["pcrs"], (a["pcrs"], b["pcrs"])
assert any("started 1 boot options that returned before vorn" in n for n in b["notes"]), b["notes"]
PY
refused_with 1 "a boot option the firmware started before vorn on the logged boot measured events of its own" \
    --vars "$work/next.fd" --esp "$work/esp3" --loader "$work/vorn.efi" --eventlog "$work/attempt-image.log"
make_log "$work/returning-last.log" "" returning-last
refused_with 1 "is not between two \"Calling\" actions" \
    --vars "$work/next.fd" --esp "$work/esp3" --loader "$work/vorn.efi" --eventlog "$work/returning-last.log"
entry "$work/elsewhere.fd" 0500 "" 0005 1 '\EFI\other\loader.efi' ""
entry "$work/missing.fd" 0900 ""
cp "$work/vars.fd" "$work/broken.fd"
q "$varstore" set "$work/broken.fd" BootNext --hex 0100
q "$varstore" set "$work/broken.fd" Boot0001 --hex 0100000010004100
refused_entries=(
    "elsewhere|no boot entry of \"BootNext\" or \"BootOrder\" leads to the device the logged boot started vorn from"
    "missing|no boot entry of \"BootNext\" or \"BootOrder\" leads to the device"
    "broken|Boot0001: its description has no terminating zero"
)
for c in "${refused_entries[@]}"; do
    IFS='|' read -r store want <<<"$c"
    refused_with 1 "$want" --vars "$work/$store.fd" --esp "$work/esp3" --eventlog "$work/fw.log"
done

# Firmware events and machines whose PCR 7 cannot be rebuilt: exit 1, the reason given.
make_log "$work/unknown.log" "" unknown
make_log "$work/no-authority.log" "" authority
cp "$work/vars.fd" "$work/db-gone.fd"
q "$varstore" set "$work/db-gone.fd" db --attrs 0x27 --file "$work/owner.esl"
printf '%s' "$vorn_sha256" | xxd -r -p >"$work/vorn.sha256"
q sbsiglist --owner "$owner" --type sha256 --output "$work/vorn-denied.esl" "$work/vorn.sha256"
cp "$work/vars.fd" "$work/vorn-denied.fd"
q "$varstore" set "$work/vorn-denied.fd" dbx --attrs 0x27 --file "$work/vorn-denied.esl"
refused=(
    "unknown.log|$plain --loader $work/vorn.efi|EV_EFI_PLATFORM_FIRMWARE_BLOB) is not one this tool can rebuild"
    "no-authority.log|$plain|the log holds no authority for vorn"
    "fw.log|--vars $work/db-gone.fd --esp $work/esp --loader $work/vorn.efi|no certificate in \"db\" verifies"
    "fw.log|--vars $work/db-gone.fd --esp $work/esp|entry that vouched for vorn on the logged boot is gone"
    "fw.log|--vars $work/vorn-denied.fd --esp $work/esp --loader $work/vorn.efi|its digest is in \"dbx\""
)
for c in "${refused[@]}"; do
    IFS='|' read -r file args want <<<"$c"
    # shellcheck disable=SC2086
    refused_with 1 "$want" $args --eventlog "$work/$file"
done

# ---- The kernel the second stage has vorn_lock check ----------------------------------------
# vorn measures it in PCR 4 as it checks it, and in PCR 7 the entry that allowed it when
# that one was not measured before: the owner's certificate in MokList is new; the db
# entry that allowed the second stage is not.
q osslsigncode sign -certs "$work/owner.pem" -key "$work/owner.key" -h sha256 -in "$stage2" \
    -out "$work/kernel-owner.efi"
kernel_sha256=$(osslsigncode verify -in "$work/kernel-owner.efi" 2>/dev/null |
    sed -n 's/^Calculated message digest *: *//p' | tr -d ' ' | tr 'A-F' 'a-f' || true)
[[ ${#kernel_sha256} == 64 ]] || fail "osslsigncode gave no digest of the kernel: $kernel_sha256"
sign "$stage2" "$work/kernel-db.efi" >/dev/null
predict --vars "$work/mok.fd" --eventlog "$work/fw.log" --json >"$work/mok-plain.json"
kernels=(
    "4 7|mok-plain|kernel-owner.efi|--vars $work/mok.fd"
    "4|base|kernel-db.efi|--vars $work/vars.fd"
)
for c in "${kernels[@]}"; do
    IFS='|' read -r want base kernel machine <<<"$c"
    # shellcheck disable=SC2086
    predict $machine --eventlog "$work/fw.log" --kernel "$work/$kernel" --json >"$work/k.json" ||
        fail "predict --kernel $kernel: $(cat "$work/k.json")"
    python3 - "$work/$base.json" "$work/k.json" "$want" "$kernel_sha256" "$kernel" <<'PY' ||
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:3])
changed = " ".join(p for p in ("4", "7", "14") if a["pcrs"]["sha256"][p] != b["pcrs"]["sha256"][p])
assert changed == sys.argv[3], changed
n = b["kernel"]["events"]
added = b["events"][-n:]
kinds = [(e["pcr"], e["type"]) for e in added]
assert kinds[0] == (4, "EV_EFI_BOOT_SERVICES_APPLICATION"), added
if sys.argv[5] == "kernel-owner.efi":
    assert added[0]["digests"]["sha256"] == sys.argv[4], added
    assert kinds[1:] == [(7, "EV_EFI_VARIABLE_AUTHORITY")], added
    assert '"MokListRT"' in added[1]["event"], added[1]
else:
    assert n == 1, added
assert any("had vorn_lock check the kernel" in note for note in b["notes"]), b["notes"]
PY
        fail "--kernel $kernel: $(cat "$work/k.json")"
done
refused_with 1 "no prediction: vorn refuses the kernel $stage2 through vorn_lock (Security Policy Violation)" \
    --vars "$work/vars.fd" --loader "$work/vorn.efi" --esp "$work/esp" --eventlog "$work/fw.log" --kernel "$stage2"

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

# A TPM 1.2 log (SHA-1 records from end to end) is not a log this tool models: exit 1.
python3 - "$work/tpm12.log" <<'PY'
import hashlib, struct, sys
log = b""
for pcr, kind, data in ((0, 8, b"CRTM version"), (7, 0x80000001, b"SecureBoot"), (4, 0x80000007, b"Calling")):
    log += struct.pack("<II", pcr, kind) + hashlib.sha1(data).digest() + struct.pack("<I", len(data)) + data
open(sys.argv[1], "wb").write(log)
PY
refused_with 1 "is a TPM 1.2 log (SHA-1 records only)" --vars "$work/vars.fd" --esp "$work/esp" --eventlog "$work/tpm12.log"

# A bank this tool cannot hash is named, and its values are left out.
make_log "$work/sm3.log" sha256,sm3_256
out=$(predict --eventlog "$work/sm3.log" --json)
python3 -c '
import json, sys
p = json.loads(sys.argv[1])
assert list(p["pcrs"]) == ["sha256"], p["pcrs"]
assert any("not predicted in sm3_256" in n for n in p["notes"]), p["notes"]' "$out" ||
    fail "the sm3_256 bank: $out"

# ---- A pending key-change request, predicted as confirmed (--apply-pending) ---------------
# The request vorn-tool request writes enrols the owner's certificate; confirmed, it is
# the machine of mok.fd whose "MokList" holds the request's list: the same PCR 14.
printf 'a request password\n' >"$work/request-pw"
cp "$work/vars.fd" "$work/pending.fd"
q "$tool" request import "$work/owner.pem" --vars "$work/pending.fd" --password-file "$work/request-pw" \
    --iterations 10000
"$varstore" get "$work/pending.fd" MokNew --guid vorn --out "$work/request.esl" >/dev/null ||
    fail "the request wrote no MokNew"
cp "$work/vars.fd" "$work/confirmed.fd"
q "$varstore" set "$work/confirmed.fd" MokList --guid vorn --attrs 3 --file "$work/request.esl"
applied=$(changed applied --vars "$work/pending.fd" --esp "$work/esp" --loader "$work/vorn.efi" --apply-pending)
[[ $applied == 14 ]] || fail "--apply-pending changes PCRs '$applied', not '14'"
confirmed=$(changed confirmed --vars "$work/confirmed.fd" --esp "$work/esp" --loader "$work/vorn.efi")
[[ $confirmed == 14 ]] || fail "the confirmed request's machine changes PCRs '$confirmed', not '14'"
python3 - "$work/applied.json" "$work/confirmed.json" <<'PY' ||
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:])
assert a["pcrs"] == b["pcrs"], (a["pcrs"], b["pcrs"])
assert any("taken to be confirmed" in n for n in a["notes"]), a["notes"]
PY
    fail "--apply-pending does not predict the confirmed request's machine"
# A request KeyWarden refuses, or none, is not predicted.
cp "$work/vars.fd" "$work/malformed.fd"
q "$varstore" set "$work/malformed.fd" MokNew --guid vorn --attrs 7 --hex 00
for c in "no key-change request is pending|vars" "KeyWarden refuses the pending request|malformed"; do
    IFS='|' read -r text store <<<"$c"
    set +e
    out=$("$tool" predict --vars "$work/$store.fd" --esp "$work/esp" --eventlog "$work/fw.log" --apply-pending)
    rc=$?
    set -e
    [[ $rc == 1 && $out == "no prediction: --apply-pending: $text"* ]] || fail "--apply-pending on $store: exit $rc: $out"
done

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
