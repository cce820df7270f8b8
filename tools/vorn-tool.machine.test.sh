#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool verify on a whole machine: an OVMF variable store (written with vorn-varstore
# over OVMF's own enrolled store) or an efivarfs directory, run through vorn's start-up
# (the built-in SbatLevel, the key-state import with MokPolicy, MokDBState, MokSBState,
# the Secure Boot state), in each of the contexts vorn checks images in. The images are
# the project's test image with .sbat sections added by objcopy and its NX flag cleared,
# signed by sbsign with OVMF's enrolled key or a certificate made here.
# usage: vorn-tool.machine.test.sh VORN_TOOL VORN_VARSTORE TEST_IMAGE_EFI OVMF_VARS_ENROLLED KEY CERT BUILD_DIR
# (BUILD_DIR holds vornx64.efi, the vendor build vornx64-vendor.efi and tests/vendor/.)
set -euo pipefail
tool=$1
varstore=$2
image=$3
enrolled=$4
snakeoil_key=$5
snakeoil_cert=$6
build=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }
q() { "$@" >/dev/null 2>&1 || fail "$*"; }
owner=4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f
vorn_guid=605dab50-e046-4300-abb6-3dd810dd8b23

q openssl pkey -in "$snakeoil_key" -passin pass:snakeoil -out "$work/db.key"
cp "$snakeoil_cert" "$work/db.pem"
# The owner's own key, enrolled in MokList only.
q openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=vorn-tool owner" \
    -keyout "$work/owner.key" -out "$work/owner.pem"
q openssl x509 -in "$work/owner.pem" -outform DER -out "$work/owner.der"
q sbsiglist --owner "$owner" --type x509 --output "$work/owner.esl" "$work/owner.der"

# add_sbat NAME CSV-TEXT [INPUT]: the image with a .sbat section holding the text.
add_sbat() {
    printf '%b' "$2" >"$work/$1.csv"
    q objcopy --add-section .sbat="$work/$1.csv" --set-section-flags .sbat=contents,alloc,load,readonly,data \
        --change-section-vma .sbat=0x100000 "${3:-$image}" "$work/$1.unsigned.efi"
}
sign() { # NAME KEY-PREFIX: NAME.unsigned.efi signed into NAME-KEY.efi
    q sbsign --key "$work/$2.key" --cert "$work/$2.pem" --output "$work/$1-$2.efi" "$work/$1.unsigned.efi"
}
sbat_ok='sbat,1,SBAT Version,sbat,1,https://example.org/sbat\nhello,1,Vorn tests,hello,1,https://example.org\n'
add_sbat plain "$sbat_ok"
sign plain db
sign plain owner
# Generation 2 of "grub": below what the built-in level requires.
add_sbat grub2 'sbat,1,SBAT Version,sbat,1,https://example.org/sbat\ngrub,2,Vorn tests,grub,2.06,https://example.org\n'
sign grub2 db
# The same image without the NX-compatible flag (DllCharacteristics 0).
python3 - "$image" "$work/nonx.efi" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
assert data[pe:pe + 4] == b"PE\0\0"
struct.pack_into("<H", data, pe + 24 + 70, 0)
open(sys.argv[2], "wb").write(data)
PY
add_sbat nonx "$sbat_ok" "$work/nonx.efi"
sign nonx db
# No .sbat at all: a kernel as a second stage checks it.
cp "$image" "$work/kernel.unsigned.efi"
sign kernel db

# store NAME [vorn-varstore set arguments]...: OVMF's enrolled store with variables set;
# each argument group is "NAME ATTRS HEX".
store() {
    local out="$work/$1.fd"
    shift
    cp "$enrolled" "$out"
    while (($#)); do
        q "$varstore" set "$out" "$1" --guid vorn --attrs "$2" --hex "$3"
        shift 3
    done
}
store plain
store nx MokPolicy 3 01
store nx-rt MokPolicy 7 01
store insecure MokSBState 3 01
store insecure-rt MokSBState 7 01
store ignoredb MokDBState 3 01
store ignoredb-mok MokDBState 3 01
q "$varstore" set "$work/ignoredb-mok.fd" MokList --guid vorn --attrs 3 --file "$work/owner.esl"
store mok
q "$varstore" set "$work/mok.fd" MokList --guid vorn --attrs 3 --file "$work/owner.esl"
# A stored level newer than the built-in one that revokes hello generation 1.
store hello-revoked SbatLevel 3 "$(printf 'sbat,1,2099010100\nhello,2\n' | xxd -p | tr -d '\n')"
# Setup mode: no PK.
cp "$enrolled" "$work/setup.fd"
q "$varstore" delete "$work/setup.fd" PK

printf 'sbat,1,2099010100\nhello,1\n' >"$work/passing"
q openssl x509 -in "$work/db.pem" -outform DER -out "$work/db.der"
q sbsiglist --owner "$owner" --type x509 --output "$work/db-cert.esl" \
    "$work/db.der"

# expect RC FIRST-LINE REASON ARGUMENTS...: exit status and first line of standard output
# ('%' for spaces), and the reason code --json gives for the same run.
expect() {
    local want_rc=$1 want=$2 reason=$3
    shift 3
    set +e
    "$tool" verify "$@" >"$work/out" 2>"$work/err"
    local rc=$?
    "$tool" verify --json "$@" >"$work/json" 2>"$work/err"
    local json_rc=$?
    set -e
    [[ $rc == "$want_rc" && $json_rc == "$want_rc" ]] ||
        fail "verify $* exited $rc (--json: $json_rc), not $want_rc: $(cat "$work/out" "$work/err")"
    [[ $(head -n1 "$work/out") == "${want//%/ }" ]] || fail "verify $* printed: $(cat "$work/out")"
    local got
    got=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["reason"])' "$work/json") ||
        fail "verify --json $*: $(cat "$work/json")"
    [[ $got == "$reason" ]] || fail "verify $*: reason $got, not $reason: $(cat "$work/out")"
}
while read -r rc verdict reason args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    expect "$rc" "$verdict" "$reason" ${args//@/$work/}
    ok
done <<'TABLE'
0 Success allowed-by-certificate @plain-db.efi --vars @plain.fd
1 Security%Policy%Violation untrusted-signature @plain-owner.efi --vars @plain.fd
1 Security%Policy%Violation no-signature @plain.unsigned.efi --vars @plain.fd
0 Success allowed-by-certificate @plain-owner.efi --vars @mok.fd
1 Security%Policy%Violation sbat-revoked @grub2-db.efi --vars @plain.fd
1 Security%Policy%Violation sbat-revoked @grub2-db.efi --vars @plain.fd --as protocol
1 Security%Policy%Violation sbat-revoked @plain-db.efi --vars @hello-revoked.fd
0 Success allowed-by-certificate @plain-db.efi --vars @hello-revoked.fd --sbat-level @passing
1 Unsupported nx-required @nonx-db.efi --vars @nx.fd
0 Success allowed-by-certificate @nonx-db.efi --vars @nx-rt.fd
0 Success allowed-by-certificate @plain-db.efi --vars @nx.fd
1 Unsupported nx-required @nonx-db.efi --vars @nx.fd --as keywarden
1 Unsupported nx-required @nonx-db.efi --vars @nx.fd --as add-on
1 Unsupported nx-required @nonx-db.efi --vars @nx.fd --as protocol
0 Success insecure-mode @plain.unsigned.efi --vars @insecure.fd
1 Security%Policy%Violation no-signature @plain.unsigned.efi --vars @insecure-rt.fd
1 Security%Policy%Violation untrusted-signature @plain-db.efi --vars @ignoredb.fd
0 Success allowed-by-certificate @plain-owner.efi --vars @ignoredb-mok.fd
0 Success not-verified @plain.unsigned.efi --vars @setup.fd
1 Security%Policy%Violation sbat-missing @kernel-db.efi --vars @plain.fd
0 Success allowed-by-certificate @kernel-db.efi --vars @plain.fd --as protocol
1 Security%Policy%Violation sbat-missing @kernel-db.efi --vars @plain.fd --as add-on
0 Success allowed-by-certificate @plain-db.efi --vars @plain.fd --as add-on
1 Security%Policy%Violation denied-by-certificate @plain-db.efi --vars @plain.fd --dbx @db-cert.esl
0 Success allowed-by-certificate @plain-owner.efi --vars @plain.fd --mok @owner.esl
TABLE

# --json names the context and where the machine came from.
q "$tool" verify --json "$work/plain-db.efi" --vars "$work/plain.fd" --as add-on
"$tool" verify --json "$work/plain-db.efi" --vars "$work/plain.fd" --as add-on >"$work/out"
python3 - "$work/out" "$work/plain.fd" <<'PY' || fail "json: $(cat "$work/out")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["context"] == "add-on", d
assert d["machine"] == {"source": "store", "path": sys.argv[2], "secure_mode": True}, d
assert d["allowed_by"]["list"] == "db", d
PY
ok

# A key list start-up deletes as malformed (MokList with the runtime attribute, 7): the
# refusal names it, since the owner's key in it is not in force.
cp "$enrolled" "$work/mok-rt.fd"
q "$varstore" set "$work/mok-rt.fd" MokList --guid vorn --attrs 7 --file "$work/owner.esl"
set +e
"$tool" verify --json "$work/plain-owner.efi" --vars "$work/mok-rt.fd" >"$work/out"
set -e
python3 - "$work/out" <<'PY' || fail "json: $(cat "$work/out")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["reason"] == "untrusted-signature", d
assert 'deleted "MokList" as malformed' in d["reason_text"], d["reason_text"]
PY
ok

# The reason names the SBAT component and both generations; a file name that is not
# UTF-8 leaves the JSON valid UTF-8, its bytes written out.
cp "$work/grub2-db.efi" "$work/"$'\xff\xfe'"grub.efi"
set +e
"$tool" verify --json "$work/"$'\xff\xfe'"grub.efi" --vars "$work/plain.fd" >"$work/out"
set -e
python3 - "$work/out" "$work" <<'PY' || fail "json: $(cat "$work/out")"
import json, sys
raw = open(sys.argv[1], "rb").read()
d = json.loads(raw.decode("utf-8"))  # strict: invalid UTF-8 raises
assert d["file"] == sys.argv[2] + "/\\xFF\\xFEgrub.efi", d["file"]
assert d["reason"] == "sbat-revoked", d
assert d["sbat"] == "refused", d
assert d["sbat_refusal"] == {"component": "grub", "generation": 2, "required": 3}, d
assert d["allowed_by"]["list"] == "db", d
assert d["reason_text"] == ("Refused by SBAT: component grub, generation 2, is revoked; "
                            "the SbatLevel in force requires generation 3"), d
PY
ok

# A vendor build's own data (--loader): its CA vouches for an image signed under it; the
# tool's own build has no vendor certificate. The loader may be signed.
vendor_dir="$build/tests/vendor"
q sbsign --key "$vendor_dir/vendor-signer.key" --cert "$vendor_dir/vendor-signer.pem" \
    --output "$work/plain-vendor.efi" "$work/plain.unsigned.efi"
q sbsign --key "$work/db.key" --cert "$work/db.pem" --output "$work/vorn-vendor-signed.efi" \
    "$build/vornx64-vendor.efi"
expect 1 "Security Policy Violation" untrusted-signature "$work/plain-vendor.efi" --vars "$work/plain.fd"
ok
# The vendor CA's subject as openssl prints it in RFC 2253 form.
vendor_subject=$(openssl x509 -in "$vendor_dir/vendor-ca.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
for loader in "$build/vornx64-vendor.efi" "$work/vorn-vendor-signed.efi"; do
    expect 0 Success allowed-by-certificate "$work/plain-vendor.efi" --vars "$work/plain.fd" --loader "$loader"
    python3 - "$work/json" "$loader" "$vendor_subject" <<'PY' || fail "json: $(cat "$work/json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["loader"] == {"source": sys.argv[2]}, d
assert d["allowed_by"]["list"] == "vendor certificate", d
assert d["allowed_by"]["subject"] == sys.argv[3], d
PY
    ok
done
# The built-in levels come from the loader given: a copy of vornx64.efi whose levels ask
# for grub generation 1 lets the grub,2 image through; its own build's refuse it.
python3 - "$build/vornx64.efi" "$work/vorn-grub1.efi" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
assert data.count(b"\ngrub,3\n") == 2, data.count(b"\ngrub,3\n")
open(sys.argv[2], "wb").write(data.replace(b"\ngrub,3\n", b"\ngrub,1\n"))
PY
expect 1 "Security Policy Violation" sbat-revoked "$work/grub2-db.efi" --vars "$work/plain.fd" --loader "$build/vornx64.efi"
ok
expect 0 Success allowed-by-certificate "$work/grub2-db.efi" --vars "$work/plain.fd" --loader "$work/vorn-grub1.efi"
ok
# A loader whose own .sbat (vorn,4) its built-in level revokes (vorn,9): start-up stops
# the machine, and nothing is judged.
python3 - "$build/vornx64.efi" "$work/vorn-self-revoked.efi" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
assert data.count(b"\nvorn,2\n") == 1 and data.count(b"\nvorn,4\n") == 1
open(sys.argv[2], "wb").write(data.replace(b"\nvorn,2\n", b"\nvorn,9\n"))
PY
set +e
"$tool" verify "$work/plain-db.efi" --vars "$work/plain.fd" --loader "$work/vorn-self-revoked.efi" >"$work/out" 2>"$work/err"
rc=$?
set -e
[[ $rc == 1 && $(cat "$work/out") == "vorn stops the machine at start-up: SBAT self-check failed: Security Policy Violation" ]] ||
    fail "a self-revoked loader: exit $rc, $(cat "$work/out" "$work/err")"
set +e
"$tool" verify --json "$work/plain-db.efi" --vars "$work/plain.fd" --loader "$work/vorn-self-revoked.efi" >"$work/out"
set -e
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["reason"] == "start-up-stops-machine" and d["exit_status"] == 1, d' \
    "$work/out" || fail "--json on a stopped start-up: $(cat "$work/out")"
ok
"$tool" levels "$work/vorn-grub1.efi" >"$work/out" || fail "levels exited $?"
[[ $(grep -c '^grub,1$' "$work/out") == 2 && $(head -n1 "$work/out") == "# automatic (written by default)" ]] ||
    fail "levels printed: $(cat "$work/out")"
ok
# The tool's own levels are the ones its build links into vornx64.efi.
[[ $("$tool" levels) == $("$tool" levels "$build/vornx64.efi") ]] || fail "own levels differ from vornx64.efi's"
ok
# A file that is no vorn image is refused as a loader, named, without a verdict.
expect_exit_early() { # RC TEXT ARGUMENTS...
    set +e
    "$tool" "${@:3}" >"$work/out" 2>"$work/err"
    local rc=$?
    set -e
    [[ $rc == "$1" ]] || fail "$* exited $rc: $(cat "$work/out" "$work/err")"
    grep -qF -- "$2" "$work/err" || fail "$* said: $(cat "$work/err")"
    [[ ! -s $work/out ]] || fail "$* printed: $(cat "$work/out")"
}
expect_exit_early 3 "plain.unsigned.efi: not a vorn image: it has no .vendor_cert section" \
    verify "$work/plain-db.efi" --loader "$work/plain.unsigned.efi"
ok
head -c 1000 /dev/zero >"$work/zero.efi"
expect_exit_early 3 "zero.efi: not a vorn image: the loader's header check refuses it" levels "$work/zero.efi"
ok

# header: DllCharacteristics and what the owner's NX rule makes of them.
"$tool" header "$work/nonx-db.efi" >"$work/out"
grep -qx 'DllCharacteristics  0x0000' "$work/out" || fail "header: $(cat "$work/out")"
grep -q 'MokPolicy NX       refused when' "$work/out" || fail "header: $(cat "$work/out")"
"$tool" header "$work/plain-db.efi" >"$work/out"
grep -qx 'DllCharacteristics  0x0100 (NX_COMPAT)' "$work/out" || fail "header: $(cat "$work/out")"
grep -q 'MokPolicy NX       allowed when' "$work/out" || fail "header: $(cat "$work/out")"
ok

# A revocation add-on beside vorn (--addon) raises the level in the same start-up: its
# .sbata/.sbatl revoke hello generation 1. Unsigned, it is not taken.
printf 'sbat,1,2099010100\nhello,2\n\0' >"$work/raised.level"
q objcopy --add-section .sbata="$work/raised.level" --set-section-flags .sbata=contents,alloc,load,readonly,data \
    --change-section-vma .sbata=0x200000 --add-section .sbatl="$work/raised.level" \
    --set-section-flags .sbatl=contents,alloc,load,readonly,data --change-section-vma .sbatl=0x210000 \
    "$work/plain.unsigned.efi" "$work/revocations.unsigned.efi"
mkdir -p "$work/addon-signed" "$work/addon-unsigned"
q sbsign --key "$work/db.key" --cert "$work/db.pem" --output "$work/addon-signed/revocations.efi" \
    "$work/revocations.unsigned.efi"
cp "$work/revocations.unsigned.efi" "$work/addon-unsigned/revocations.efi"
expect 1 "Security Policy Violation" sbat-revoked "$work/plain-db.efi" --vars "$work/plain.fd" \
    --addon "$work/addon-signed/revocations.efi"
ok
expect 0 Success allowed-by-certificate "$work/plain-db.efi" --vars "$work/plain.fd" \
    --addon "$work/addon-unsigned/revocations.efi"
ok
# Under another name vorn does not read it.
cp "$work/addon-signed/revocations.efi" "$work/other-name.efi"
expect 0 Success allowed-by-certificate "$work/plain-db.efi" --vars "$work/plain.fd" --addon "$work/other-name.efi"
ok

# The same add-ons made by make-addon: a revocations.efi of the level texts, and a
# vorn_certificate.efi whose .db list (made by sbsiglist) vouches for an image signed by
# a key no other list holds. Signed by sbsign, vorn takes them; the files pass
# osslsigncode's and sbverify's own checks.
printf 'sbat,1,SBAT Version,sbat,1,https://example.org/vorn/SBAT.md\nvorn.addons,1,Example,addons,1,https://example.org\n' \
    >"$work/addon.sbat"
printf 'sbat,1,2099010100\nhello,2\n' >"$work/raised.text"
mkdir -p "$work/made/rev" "$work/made/cert"
q "$tool" make-addon --sbat "$work/addon.sbat" --sbat-automatic "$work/raised.text" --sbat-latest "$work/raised.text" \
    -o "$work/made/revocations.unsigned.efi"
q sbsign --key "$work/db.key" --cert "$work/db.pem" --output "$work/made/rev/revocations.efi" \
    "$work/made/revocations.unsigned.efi"
q sbverify --cert "$work/db.pem" "$work/made/rev/revocations.efi"
q osslsigncode verify -CAfile "$work/db.pem" -in "$work/made/rev/revocations.efi"
expect 1 "Security Policy Violation" sbat-revoked "$work/plain-db.efi" --vars "$work/plain.fd" \
    --addon "$work/made/rev/revocations.efi"
ok
q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/addon-owner.key" -out "$work/addon-owner.pem" \
    -subj /CN=addon-owner -days 30
q openssl x509 -in "$work/addon-owner.pem" -outform DER -out "$work/addon-owner.der"
q sbsiglist --owner "$owner" --type x509 --output "$work/addon-owner.esl" "$work/addon-owner.der"
q sbsign --key "$work/addon-owner.key" --cert "$work/addon-owner.pem" --output "$work/plain-addon-owner.efi" \
    "$work/plain.unsigned.efi"
"$tool" make-addon --sbat "$work/addon.sbat" --db "$work/addon-owner.esl" --output - \
    >"$work/made/certificate.unsigned.efi"
q sbsign --key "$work/db.key" --cert "$work/db.pem" --output "$work/made/cert/vorn_certificate.efi" \
    "$work/made/certificate.unsigned.efi"
expect 1 "Security Policy Violation" untrusted-signature "$work/plain-addon-owner.efi" --vars "$work/plain.fd"
expect 0 Success allowed-by-certificate "$work/plain-addon-owner.efi" --vars "$work/plain.fd" \
    --addon "$work/made/cert/vorn_certificate.efi"
ok
# What make-addon refuses: usage (2) and inputs vorn would not take (3).
cat "$work/addon-owner.esl" "$work/addon-owner.esl" >"$work/two-lists.esl"
printf 'not,an,sbat\n' >"$work/bad.sbat"
while IFS='|' read -r rc args; do
    set +e
    # shellcheck disable=SC2086 # the arguments are words of the table
    "$tool" make-addon ${args//@/$work/} >/dev/null 2>"$work/err"
    got=$?
    set -e
    [[ $got == "$rc" ]] || fail "make-addon $args exited $got, not $rc: $(cat "$work/err")"
    [[ ! -e $work/none.efi ]] || fail "make-addon $args wrote its output"
    ok
done <<'TABLE'
2|--db @addon-owner.esl -o @none.efi
2|--sbat @addon.sbat -o @none.efi
2|--sbat @addon.sbat --sbat-automatic @raised.text -o @none.efi
2|--sbat @addon.sbat --db @addon-owner.esl
3|--sbat @addon.sbat --db @two-lists.esl -o @none.efi
3|--sbat @addon.sbat --db @raised.text -o @none.efi
3|--sbat @bad.sbat --db @addon-owner.esl -o @none.efi
3|--sbat @missing.sbat --db @addon-owner.esl -o @none.efi
TABLE

# A live machine's efivarfs: the runtime mirrors stand for the boot-time variables, a
# split MokListRT is joined, and SecureBoot and SetupMode are read as they are.
efivar() { # DIR NAME-GUID ATTRS-HEX-LE DATA-FILE-OR-HEX
    if [[ -f $4 ]]; then
        { printf '%b' "$3"; cat "$4"; } >"$1/$2"
    else
        { printf '%b' "$3"; printf '%s' "$4" | xxd -r -p; } >"$1/$2"
    fi
}
live="$work/efivars"
mkdir "$live"
global=8be4df61-93ca-11d2-aa0d-00e098032b8c
security=d719b2cb-3d3a-4596-a3bc-dad00e67656f
efivar "$live" "SecureBoot-$global" '\x06\x00\x00\x00' 01
efivar "$live" "SetupMode-$global" '\x06\x00\x00\x00' 00
"$varstore" get "$enrolled" db --out "$work/db.esl" >/dev/null
efivar "$live" "db-$security" '\x27\x00\x00\x00' "$work/db.esl"
# The placeholder list vorn mirrors for an empty key list: no "MokListX".
placeholder=2616c4c14c509240aca941f9369343284c000000000000003000000050ab5d6046e00043abb63dd810dd8b23
placeholder+=$(printf '0%.0s' {1..64})
efivar "$live" "MokListXRT-$vorn_guid" '\x06\x00\x00\x00' "$placeholder"
# MokListRT: an empty first piece, the owner's list in the second.
efivar "$live" "MokListRT-$vorn_guid" '\x06\x00\x00\x00' ""
efivar "$live" "MokListRT1-$vorn_guid" '\x06\x00\x00\x00' "$work/owner.esl"
expect 0 Success allowed-by-certificate "$work/plain-owner.efi" --efivars "$live"
ok
expect 0 Success allowed-by-certificate "$work/plain-db.efi" --efivars "$live"
ok
efivar "$live" "MokIgnoreDB-$vorn_guid" '\x06\x00\x00\x00' 01
expect 1 "Security Policy Violation" untrusted-signature "$work/plain-db.efi" --efivars "$live"
ok
expect 0 Success allowed-by-certificate "$work/plain-owner.efi" --efivars "$live"
ok
efivar "$live" "MokPolicyRT-$vorn_guid" '\x06\x00\x00\x00' 01
expect 1 Unsupported nx-required "$work/nonx-db.efi" --efivars "$live"
ok
rm "$live/MokListRT1-$vorn_guid"
expect 1 "Security Policy Violation" untrusted-signature "$work/plain-owner.efi" --efivars "$live"
ok

# A file whose name is no variable's (no GUID, no UTF-8, an overlong or surrogate
# sequence, a character outside UCS-2, an empty name) is left out with a warning: the
# rest of the directory still decides (db allows the image). A name with a line feed is
# a variable's like any other.
odd="$work/odd-efivars"
while IFS='|' read -r name skipped; do
    rm -rf "$odd"
    cp -r "$live" "$odd"
    rm "$odd/MokIgnoreDB-$vorn_guid" "$odd/MokPolicyRT-$vorn_guid"
    name=$(printf '%b' "$name")
    printf '\x07\x00\x00\x00\x01' >"$odd/$name"
    expect 0 Success allowed-by-certificate "$work/plain-db.efi" --efivars "$odd"
    if [[ $skipped == yes ]]; then
        grep -q "^vorn-tool verify: warning: skipped .*odd-efivars/.*: no readable efivarfs variable" "$work/err" ||
            fail "verify did not warn of $name: $(cat "$work/err")"
    else
        [[ ! -s $work/err ]] || fail "verify warned of $name: $(cat "$work/err")"
    fi
    ok
done <<TABLE
db|yes
\xff\xfeOdd-$security|yes
\xc0\xafOdd-$security|yes
\xed\xa0\x80Odd-$security|yes
\xf0\x9f\x98\x80-$security|yes
Odd-zzzzzzzz-3d3a-4596-a3bc-dad00e67656f|yes
-$security|yes
Odd\nName-$security|no
Odd-$security|no
TABLE

# Machines that cannot be read as the firmware reads them: exit 3, the file named.
head -c 4096 /dev/urandom >"$work/junk.fd"
bad="$work/bad-efivars"
mkdir "$bad"
printf 'x' >"$bad/db-$security"
expect_exit() { # RC TEXT ARGUMENTS...
    local want_rc=$1 want=$2
    shift 2
    set +e
    "$tool" verify "$@" >"$work/out" 2>"$work/err"
    local rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "verify $* exited $rc, not $want_rc: $(cat "$work/out" "$work/err")"
    grep -qF -- "$want" "$work/err" || fail "verify $* said: $(cat "$work/err"), not $want"
    [[ ! -s $work/out ]] || fail "verify $* gave a verdict: $(cat "$work/out")"
}
expect_exit 3 "junk.fd: not an OVMF variable store" "$work/plain-db.efi" --vars "$work/junk.fd"
ok
expect_exit 3 "missing.fd: No such file or directory" "$work/plain-db.efi" --vars "$work/missing.fd"
ok
expect_exit 3 "shorter than the 4 bytes of attributes" "$work/plain-db.efi" --efivars "$bad"
ok
expect_exit 3 "missing-dir: No such file or directory" "$work/plain-db.efi" --efivars "$work/missing-dir"
ok
expect_exit 2 "give one" "$work/plain-db.efi" --vars "$work/plain.fd" --efivars "$live"
ok
expect_exit 2 "--as takes second-stage, protocol, add-on or keywarden" "$work/plain-db.efi" --as kernel
ok

# status on a copy of a running machine's efivarfs: Secure Boot, setup mode, the owner's
# switch, MokListRT split in two pieces (joined), MokListXRT, SbatLevelRT, a pending
# request; a file of a non-UTF-8 name and one that is no efivarfs name are skipped with a
# warning, not fatal. The certificate's subject is openssl's, in RFC 2253 form.
st="$work/status-efivars"
mkdir "$st"
vg=605dab50-e046-4300-abb6-3dd810dd8b23
gg=8be4df61-93ca-11d2-aa0d-00e098032b8c
efivar "$st" "SecureBoot-$gg" '\x06\x00\x00\x00' 01
efivar "$st" "SetupMode-$gg" '\x06\x00\x00\x00' 00
efivar "$st" "MokSBStateRT-$vg" '\x06\x00\x00\x00' 01
half=$(( $(stat -c %s "$work/owner.esl") / 2 ))
head -c "$half" "$work/owner.esl" >"$work/owner.1"
tail -c +$((half + 1)) "$work/owner.esl" >"$work/owner.2"
efivar "$st" "MokListRT-$vg" '\x06\x00\x00\x00' "$work/owner.1"
efivar "$st" "MokListRT1-$vg" '\x06\x00\x00\x00' "$work/owner.2"
head -c 32 /dev/urandom >"$work/denied.bin"
q sbsiglist --owner "$owner" --type sha256 --output "$work/denied.esl" "$work/denied.bin"
efivar "$st" "MokListXRT-$vg" '\x06\x00\x00\x00' "$work/denied.esl"
efivar "$st" "SbatLevelRT-$vg" '\x06\x00\x00\x00' "$(printf 'sbat,1,2099010100\nvorn,2\n' | xxd -p | tr -d '\n')"
efivar "$st" "MokNew-$vg" '\x07\x00\x00\x00' 00
efivar "$st" $'\xff\xfeOdd-'"$vg" '\x07\x00\x00\x00' 00
efivar "$st" "not-a-variable" '\x07\x00\x00\x00' 00
"$tool" status --efivars "$st" --json >"$work/out" 2>"$work/err"
subject=$(openssl x509 -in "$work/owner.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
python3 - "$work/out" "$subject" "$(xxd -p -c 100 "$work/denied.bin")" <<'PY' || fail "status json: $(cat "$work/out")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["secure_boot"] is True and d["setup_mode"] is False, d
assert d["owner_turned_verification_off"] is True, d
assert [e["subject"] for e in d["MokListRT"]] == [sys.argv[2]], d["MokListRT"]
assert [e["digest"].lower() for e in d["MokListXRT"]] == [sys.argv[3]], d["MokListXRT"]
assert d["SbatLevelRT"] == "sbat,1,2099010100\nvorn,2\n", d["SbatLevelRT"]
assert d["pending_requests"] == ["MokNew"], d
assert sorted(d["skipped"]) == ["\\xFF\\xFEOdd-605dab50-e046-4300-abb6-3dd810dd8b23", "not-a-variable"], d["skipped"]
PY
grep -q 'skipped .*not-a-variable' "$work/err" || fail "status did not warn of the skipped file: $(cat "$work/err")"
"$tool" status --efivars "$st" >"$work/out" 2>/dev/null
grep -q "^vorn verifies: no: the owner turned verification off" "$work/out" || fail "status: $(cat "$work/out")"
grep -qF "  x509 $subject" "$work/out" || fail "status lists no owner certificate: $(cat "$work/out")"
set +e
"$tool" status --efivars "$work/missing-dir" >/dev/null 2>"$work/err"
rc=$?
set -e
[[ $rc == 3 ]] && grep -q "No such file or directory" "$work/err" || fail "status of a missing directory: $rc $(cat "$work/err")"
ok

# status's "Booted by" line, from VornVersion: vorn's own (attributes 6, its one line)
# gives version, commit and .sbat generation, a later field left unread. None, one of
# other attributes (vorn replaces any other it can, so that one is not vorn's) and one
# not in vorn's form are "unknown" with the reason, the last two with a warning.
bv="$work/booted-by"
commit=0123456789abcdef0123456789abcdef01234567
long=$(printf 'x%.0s' {1..600})
while IFS='|' read -r attrs data line warn; do
    rm -rf "$bv"
    cp -r "$st" "$bv"
    [[ $attrs == none ]] || { printf '%b' "$attrs"; printf '%b' "$data"; } >"$bv/VornVersion-$vg"
    "$tool" status --efivars "$bv" >"$work/out" 2>"$work/err"
    grep -qxF "Booted by: $line" "$work/out" || fail "status with VornVersion $attrs '$data': $(cat "$work/out")"
    if [[ $warn == yes ]]; then
        grep -q "^vorn-tool status: warning: VornVersion " "$work/err" || fail "no warning for '$data': $(cat "$work/err")"
    else
        ! grep -q "warning: VornVersion" "$work/err" || fail "a warning for '$data': $(cat "$work/err")"
    fi
    "$tool" status --efivars "$bv" --json >"$work/json" 2>/dev/null
    python3 - "$work/json" "$line" <<'PY' || fail "status --json with VornVersion '$data': $(cat "$work/json")"
import json, re, sys
d, line = json.load(open(sys.argv[1])), sys.argv[2]
m = re.fullmatch(r"vorn (\S+), commit (\S+), \.sbat generation (\d+)", line)
if m:
    assert d["booted_by"] == {"version": m[1], "commit": m[2], "sbat_generation": int(m[3])}, d
    assert d["booted_by_problem"] is None, d
else:
    assert d["booted_by"] is None and "unknown (" + d["booted_by_problem"] + ")" == line, d
PY
    ok
done <<TABLE
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=7\n|vorn 1.2.3, commit $commit, .sbat generation 7|no
\x06\x00\x00\x00|vorn 1.2.3~rc1+deb12 $commit sbat=12 built=later\n|vorn 1.2.3~rc1+deb12, commit $commit, .sbat generation 12|no
none||unknown (no VornVersion: not booted by vorn, or by a vorn older than this tool)|no
\x07\x00\x00\x00|vorn 1.2.3 $commit sbat=7\n|unknown (VornVersion has attributes 0x7, not 0x6: not written by vorn, which replaces any other it can)|yes
\x27\x00\x00\x00|vorn 1.2.3 $commit sbat=7\n|unknown (VornVersion has attributes 0x27, not 0x6: not written by vorn, which replaces any other it can)|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=7|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|hello\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00||unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=0\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=9999999999\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 XYZ sbat=7\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn  1.2.3 $commit sbat=7\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=7\x00\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3\n$commit sbat=7\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=7 $long\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
\x06\x00\x00\x00|vorn 1.2.3 $commit sbat=7\xc3\xa9\n|unknown (VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION))|yes
TABLE

# status --vars: an OVMF variable file (the machine switched off) holds no volatile
# variable, so which vorn booted is unknown; Secure Boot is what the firmware derives
# from the stored keys, and the owner's list is the stored MokList itself.
"$tool" status --vars "$work/mok.fd" >"$work/out" 2>"$work/err" || fail "status --vars: $(cat "$work/err")"
for want in "Secure Boot: on" "Setup mode: no" "vorn verifies: yes (no MokSBState)" \
    "Booted by: unknown (a variable store holds no volatile variables; ask the running machine)" \
    "MokList:" "  x509 $subject" "MokListX: none" "SbatLevel: none"; do
    grep -qxF -- "$want" "$work/out" || fail "status --vars lacks '$want': $(cat "$work/out")"
done
# A store's MokList is one variable: a "MokList1" beside it is no piece of it.
cp "$work/mok.fd" "$work/mok-and-1.fd"
q "$varstore" set "$work/mok-and-1.fd" MokList1 --guid vorn --attrs 3 --file "$work/denied.esl"
"$tool" status --vars "$work/mok-and-1.fd" --json >"$work/json" || fail "status --vars --json with MokList1"
python3 - "$work/json" "$subject" <<'PY' || fail "status --vars joined MokList1: $(cat "$work/json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert [e.get("subject") for e in d["MokList"]] == [sys.argv[2]], d["MokList"]
PY
"$tool" status --vars "$work/insecure.fd" --json >"$work/json" || fail "status --vars --json"
python3 - "$work/json" "$work/insecure.fd" <<'PY' || fail "status --vars --json: $(cat "$work/json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["vars"] == sys.argv[2] and "efivars" not in d, d
assert d["secure_boot"] is True and d["setup_mode"] is False and d["owner_turned_verification_off"] is True, d
assert d["booted_by"] is None and d["MokList"] is None and d["MokListX"] is None, d
PY
"$tool" status --vars "$work/setup.fd" >"$work/out" || fail "status --vars on the setup-mode store"
grep -qxF "Secure Boot: off" "$work/out" && grep -qxF "Setup mode: yes (no platform key)" "$work/out" ||
    fail "status --vars on a store without PK: $(cat "$work/out")"
set +e
"$tool" status --vars "$work/junk.fd" >/dev/null 2>"$work/err"
rc=$?
"$tool" status --vars "$work/mok.fd" --efivars "$st" >/dev/null 2>"$work/err2"
rc2=$?
set -e
[[ $rc == 3 ]] && grep -q "junk.fd: not an OVMF variable store" "$work/err" || fail "status --vars junk: $rc $(cat "$work/err")"
[[ $rc2 == 2 ]] && grep -q "give one" "$work/err2" || fail "status --vars --efivars: $rc2 $(cat "$work/err2")"
ok

# -V is --version.
[[ $("$tool" -V) == $("$tool" --version) ]] || fail "vorn-tool -V: $("$tool" -V)"
ok

echo "$passed passed, 0 failed"
