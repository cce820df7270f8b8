#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-varstore's command line on a copy of Debian's OVMF variable file: help and exit
# statuses, the GUIDs of the platform's key databases, .auth files, appending writes,
# compacting a store and reclaiming a full one. Signature lists are made by sbsiglist,
# the .auth header by hand.
# usage: vorn-varstore.test.sh VORN_VARSTORE OVMF_VARS
#   OVMF_VARS   the distribution's empty OVMF variable file (OVMF_VARS_4M.fd)
set -euo pipefail
tool=$1
ovmf_vars=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }

vars="$work/vars.fd"
cp "$ovmf_vars" "$vars"
owner=4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f
head -c 32 /dev/urandom >"$work/one.bin"
head -c 32 /dev/urandom >"$work/two.bin"
for n in one two; do
    sbsiglist --owner "$owner" --type sha256 --output "$work/$n.esl" "$work/$n.bin"
done

# expect RC STDERR-TEXT ARGUMENTS... (an empty STDERR-TEXT: nothing on standard error)
expect() {
    want_rc=$1 want=$2
    shift 2
    set +e
    "$tool" "$@" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "$* exited $rc, not $want_rc: $(cat "$work/out" "$work/err")"
    if [[ -z $want ]]; then
        [[ ! -s $work/err ]] || fail "$* said: $(cat "$work/err")"
    else
        grep -qF -- "$want" "$work/err" || fail "$* said: $(cat "$work/err"), not: $want"
    fi
}
mkdir "$work/dir"
# A volume header whose checksum is wrong: OVMF would start such a store afresh.
cp "$vars" "$work/badsum.fd"
printf '\x01' | dd of="$work/badsum.fd" bs=1 seek=50 conv=notrunc status=none
head -c 4096 /dev/urandom >"$work/junk.fd"
truncate -s 3G "$work/huge.fd"
while IFS='|' read -r rc text args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    expect "$rc" "$text" ${args//@/$work/}
    ok
done <<'TABLE'
3|Is a directory|list @dir
3|vorn-varstore: |list @junk.fd
3|vorn-varstore: |compact @junk.fd
3|checksum is wrong|get @badsum.fd PK
2|usage: vorn-varstore|compact @vars.fd @junk.fd
3|File too large|list @huge.fd
3|File too large|set @vars.fd X --file @huge.fd
3|No such file or directory|set @vars.fd db --file @missing.esl
1|not found|get @vars.fd NoSuchVariable
2|unknown option '--frobnicate'|list @vars.fd --frobnicate
2|give exactly one of|set @vars.fd X --hex 00 --string y
2|usage: vorn-varstore|frobnicate @vars.fd
2|--hex given more than once|set @vars.fd X --hex 0102 --hex 03
2|--guid given more than once|get @vars.fd X --guid global --guid=vorn
2|--auth given more than once|set @vars.fd X --auth --auth --file @one.esl
2|--all given more than once|list @vars.fd --all --all
2|--number given more than once|boot-entry @vars.fd --number 0001 --number 0002 --description x --mac 525400123456 --pci 3
2|bad GUID|get @vars.fd X --guid 1234
2|variable name must be|get @vars.fd Ǆ𝄞
2|--string must be UCS-2|set @vars.fd X --string 𝄞
2|--number takes four|boot-entry @vars.fd --number 1 --description x --mac 525400123456 --pci 3
2|bad attributes|boot-entry @vars.fd --number 0001 --description x --mac 525400123456 --pci 3 --attrs x
2|bad hex data|boot-entry @vars.fd --number 0001 --description x --mac 525400123456 --pci 3 --data-hex 0
2|--mac takes six bytes|boot-entry @vars.fd --number 0001 --description x --mac 5254001234 --pci 3
2|--pci takes a device|boot-entry @vars.fd --number 0001 --description x --mac 525400123456 --pci 20
2|--ipv4 takes dhcp|boot-entry @vars.fd --number 0001 --description x --mac 525400123456 --pci 3 --ipv4 1.2.3.4
2|bad partition number|boot-entry @vars.fd --number 0001 --description x --disk @junk.fd --partition 0 --path \\a.efi
3|No such file or directory|boot-entry @vars.fd --number 0001 --description x --disk @missing.img --partition 1 --path \\a.efi
3|no GPT header|boot-entry @vars.fd --number 0001 --description x --disk @junk.fd --partition 1 --path \\a.efi
3|Is a directory|boot-entry @vars.fd --number 0001 --description x --disk @dir --partition 1 --path \\a.efi
TABLE
# A name in an overlong UTF-8 form ("MokList" with its 'L' as C1 8C) is refused, as an
# efivarfs file name of that form is: each character has one UTF-8 spelling.
expect 2 "variable name must be" set "$work/vars.fd" "$(printf 'Mok\xc1\x8cist')" --string x
ok
for args in "--help" "-h" "help" "set --help" "list @vars.fd -h" "boot-entry --help"; do
    # shellcheck disable=SC2086
    "$tool" ${args//@/$work/} >"$work/out" 2>"$work/err" || fail "vorn-varstore $args exited $?"
    grep -q '^usage: vorn-varstore' "$work/out" && grep -q '3 an input file' "$work/out" ||
        fail "vorn-varstore $args printed: $(cat "$work/out")"
    ok
done
"$tool" --version | grep -q '^vorn-varstore [0-9]' || fail "no version"
ok

security=D719B2CB-3D3A-4596-A3BC-DAD00E67656F
global=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
# db and dbx go under the image-security database GUID, KEK and PK under the global one,
# in either option form.
"$tool" set "$vars" db --file "$work/one.esl"
"$tool" set --file="$work/two.esl" "$vars" dbx
"$tool" set "$vars" KEK --file "$work/one.esl"
"$tool" list "$vars" >"$work/list"
grep -qi "^db-$security attrs=0x7 size=76" "$work/list" || fail "db: $(cat "$work/list")"
grep -qi "^dbx-$security " "$work/list" || fail "dbx: $(cat "$work/list")"
grep -qi "^KEK-$global " "$work/list" || fail "KEK: $(cat "$work/list")"
[[ $("$tool" get "$vars" db --guid=security) == $(xxd -p -c 1000 "$work/one.esl") ]] || fail "db data"
ok

# The append attribute adds to the end of the variable; 0x40 itself is not kept.
"$tool" set "$vars" db --attrs 0x47 --file "$work/two.esl"
[[ $("$tool" get "$vars" db) == $(cat "$work/one.esl" "$work/two.esl" | xxd -p -c 1000) ]] || fail "append: $("$tool" get "$vars" db)"
grep -qi "^db-$security attrs=0x7 size=152" <("$tool" list "$vars") || fail "append attributes: $("$tool" list "$vars")"
expect 1 "cannot append with attributes" set "$vars" db --attrs 0x43 --file "$work/two.esl"
# Appending what db already holds changes nothing; of lists held and new, only the new
# ones are added (as the firmware filters an append to a signature list).
head -c 32 /dev/urandom >"$work/three.bin"
sbsiglist --owner "$owner" --type sha256 --output "$work/three.esl" "$work/three.bin"
"$tool" set "$vars" db --attrs 0x47 --file "$work/one.esl"
[[ $("$tool" get "$vars" db) == $(cat "$work/one.esl" "$work/two.esl" | xxd -p -c 1000) ]] || fail "append of a held entry: $("$tool" get "$vars" db)"
cat "$work/two.esl" "$work/three.esl" >"$work/two-three.esl"
"$tool" set "$vars" db --attrs 0x47 --file "$work/two-three.esl"
[[ $("$tool" get "$vars" db) == $(cat "$work/one.esl" "$work/two.esl" "$work/three.esl" | xxd -p -c 1000) ]] || fail "append of a held and a new list: $("$tool" get "$vars" db)"
# The same digest under another owner is another entry.
sbsiglist --owner 11111111-2222-3333-4444-555555555555 --type sha256 --output "$work/one-other.esl" "$work/one.bin"
"$tool" set "$vars" KEK --attrs 0x47 --file "$work/one-other.esl"
[[ $("$tool" get "$vars" KEK) == $(cat "$work/one.esl" "$work/one-other.esl" | xxd -p -c 1000) ]] || fail "append of another owner: $("$tool" get "$vars" KEK)"
# What is not a signature list is not appended to a key database.
expect 3 "the appended data: signature list at offset 0" set "$vars" db --attrs 0x47 --hex 0102
"$tool" set "$vars" db --attrs 0x7 --file "$work/one.esl"
"$tool" set "$vars" db --attrs 0x47 --file "$work/two.esl"
"$tool" set "$vars" NewVar --attrs 0x47 --hex 0102
[[ $("$tool" get "$vars" NewVar) == 0102 ]] || fail "append to a missing variable"
ok

# An .auth file: EFI_TIME, WIN_CERTIFICATE_UEFI_GUID (dwLength 24 + 4 bytes of
# "signature", revision 0x0200, type 0x0EF1, PKCS#7 GUID), then the signature list.
{ printf '\xe8\x07\x0c\x14\x0d\x0e\x0f\x00\x00\x00\x00\x00\x00\x00\x00\x00'
  printf '\x1c\x00\x00\x00\x00\x02\xf1\x0e'
  printf '\x9d\xd2\xaf\x4a\xdf\x68\xee\x49\x8a\xa9\x34\x7d\x37\x56\x65\xa7'
  printf 'sig!'; cat "$work/two.esl"; } >"$work/two.auth"
expect 3 "is an authenticated variable (.auth) file" set "$vars" db --file "$work/two.auth"
expect 3 "is not an authenticated variable (.auth) file" set "$vars" db --auth --file "$work/two.esl"
"$tool" set "$vars" dbx --auth --attrs 0x7 --file "$work/two.auth"
grep -qi "^dbx-$security attrs=0x27 size=76" <("$tool" list "$vars") || fail "auth: $("$tool" list "$vars")"
[[ $("$tool" get "$vars" dbx) == $(xxd -p -c 1000 "$work/two.esl") ]] || fail "auth data: $("$tool" get "$vars" dbx)"
# The header's time stamp (2024-12-20 13:14:15) is kept in the record.
grep -qi "^dbx-$security attrs=0x27 .* live time=2024-12-20T13:14:15" <("$tool" list "$vars" --all) ||
    fail "auth time stamp: $("$tool" list "$vars" --all | grep -i ^dbx)"
ok

# A name that lives under other GUIDs only: "not found" names them.
other=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
"$tool" set "$vars" SecureBootEnable --guid "$other" --attrs 3 --hex 01
"$tool" set "$vars" SecureBootEnable --guid vorn --attrs 3 --hex 01
expect 1 "SecureBootEnable-$global: not found; SecureBootEnable exists under ${other^^}, ${vorn_guid:=605DAB50-E046-4300-ABB6-3DD810DD8B23} (give --guid)" get "$vars" SecureBootEnable
expect 1 "SecureBootEnable exists under ${other^^}, $vorn_guid (give --guid)" delete "$vars" SecureBootEnable
[[ $("$tool" get "$vars" SecureBootEnable --guid "$other") == 01 ]] || fail "SecureBootEnable under its GUID"
"$tool" delete "$vars" SecureBootEnable --guid vorn
expect 1 "variable not found; SecureBootEnable exists under ${other^^} (give --guid)" delete "$vars" SecureBootEnable --guid vorn
expect 1 "NoSuchVariable-$global: not found" get "$vars" NoSuchVariable
grep -q "exists under" "$work/err" && fail "a hint for a name that exists nowhere: $(cat "$work/err")"
ok

# list --json: one object per live variable, the same as the text list, names escaped;
# read back by Python's JSON parser.
odd='An "odd" name\ with spaces é'
"$tool" set "$vars" "$odd" --guid vorn --attrs 3 --hex 010203
"$tool" list "$vars" --json >"$work/list.json"
"$tool" list "$vars" >"$work/list.txt"
python3 - "$work/list.json" "$work/list.txt" "$odd" <<'PY' || fail "list --json: $(cat "$work/list.json")"
import json, sys
entries = json.load(open(sys.argv[1], encoding="utf-8"))
text = open(sys.argv[2], encoding="utf-8").read().splitlines()
assert isinstance(entries, list) and len(entries) == len(text), (len(entries), len(text))
for e, line in zip(entries, text):
    assert sorted(e) == ["attributes", "guid", "name", "size"], e
    assert line == "%s-%s attrs=0x%x size=%d" % (e["name"], e["guid"], e["attributes"], e["size"]), (e, line)
odd = [e for e in entries if e["name"] == sys.argv[3]]
assert odd == [{"name": sys.argv[3], "guid": "605DAB50-E046-4300-ABB6-3DD810DD8B23", "attributes": 3, "size": 3}], odd
PY
"$tool" list "$vars" --json --all >"$work/all.json"
python3 - "$work/all.json" <<'PY' || fail "list --json --all: $(cat "$work/all.json")"
import json, sys
entries = json.load(open(sys.argv[1], encoding="utf-8"))
assert any(e["state"] == "deleted" and not e["live"] for e in entries), entries
dbx = [e for e in entries if e["name"] == "dbx" and e["live"]]
assert len(dbx) == 1 and dbx[0]["time"] == "2024-12-20T13:14:15" and dbx[0]["attributes"] == 0x27, dbx
assert all(isinstance(e["offset"], int) for e in entries)
PY
"$tool" delete "$vars" "$odd" --guid vorn
ok

# get --decode: each list and entry of a signature list, in text and JSON, against the
# openssl command line's reading of the certificate and sbsiglist's of the digest.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/kek.key" -out "$work/kek.der" -outform DER \
    -days 30 -set_serial 0x0123456789abcdef -subj "/O=Vorn Test/CN=Decode KEK" 2>/dev/null
sbsiglist --owner "$owner" --type x509 --output "$work/kek.esl" "$work/kek.der"
cat "$work/kek.esl" "$work/three.esl" >"$work/mixed.esl"
"$tool" set "$vars" DecodeMe --guid vorn --attrs 3 --file "$work/mixed.esl"
subject=$(openssl x509 -inform DER -in "$work/kek.der" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
serial=$(openssl x509 -inform DER -in "$work/kek.der" -noout -serial | sed 's/^serial=//')
fingerprint=$(openssl x509 -inform DER -in "$work/kek.der" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g')
digest=$(xxd -p -c 100 "$work/three.bin")
"$tool" get "$vars" DecodeMe --guid vorn --decode >"$work/decoded"
cat >"$work/decoded.want" <<WANT
list 0: x509 (A5C059A1-94E4-4AA7-87B5-AB155C2BF072), 1 entry of $(($(stat -c %s "$work/kek.der") + 16)) bytes
  owner=${owner^^}
    subject: $subject
    issuer: $subject
    serial: $serial
    sha256: $fingerprint
list 1: sha256 (C1C41626-504C-4092-ACA9-41F936934328), 1 entry of 48 bytes
  owner=${owner^^} sha256=$digest
WANT
diff "$work/decoded.want" "$work/decoded" || fail "get --decode"
"$tool" get "$vars" DecodeMe --guid vorn --decode --json >"$work/decoded.json"
python3 - "$work/decoded.json" "$subject" "$serial" "$fingerprint" "$digest" "${owner^^}" <<'PY' || fail "get --decode --json: $(cat "$work/decoded.json")"
import json, sys
lists = json.load(open(sys.argv[1]))
subject, serial, fingerprint, digest, owner = sys.argv[2:]
assert [l["type"] for l in lists] == ["x509", "sha256"], lists
assert lists[1]["offset"] == lists[0]["signature_size"] + 28 and lists[1]["signature_size"] == 48, lists
cert, = lists[0]["entries"]
assert cert == {"owner": owner, "subject": subject, "issuer": subject, "serial": serial, "sha256": fingerprint}, cert
assert lists[1]["entries"] == [{"owner": owner, "digest": digest}], lists[1]
PY
expect 3 "NewVar is not a signature list: signature list at offset 0" get "$vars" NewVar --decode
# Under --json the usage error is JSON too, on standard output, with the same status.
set +e
"$tool" get "$vars" db --json >"$work/out" 2>"$work/err"
rc=$?
set -e
[[ $rc == 2 && ! -s $work/err ]] || fail "get --json without --decode: exit $rc: $(cat "$work/out" "$work/err")"
python3 -c 'import json,sys; e = json.load(open(sys.argv[1]))["error"]; assert e["code"] == "usage" and "get --json goes with --decode" in e["message"], e' "$work/out" ||
    fail "get --json without --decode printed: $(cat "$work/out")"
expect 2 "goes without --out" get "$vars" db --decode --out "$work/x"
"$tool" delete "$vars" DecodeMe --guid vorn
ok

# Authenticated writes once a PK is enrolled, checked as the firmware checks them: .auth
# files signed by the openssl command line over name, GUID, attributes, time stamp and
# data (EFI_VARIABLE_AUTHENTICATION_2).
sb="$work/sb.fd"
cp "$ovmf_vars" "$sb"
for k in pk kek other; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$k.key" -out "$work/$k.crt" -days 30 \
        -subj "/CN=Vorn test $k" 2>/dev/null
    openssl x509 -in "$work/$k.crt" -outform DER -out "$work/$k.cer"
    sbsiglist --owner "$owner" --type x509 --output "$work/$k.esl" "$work/$k.cer"
done
global_bytes='\x61\xdf\xe4\x8b\xca\x93\xd2\x11\xaa\x0d\x00\xe0\x98\x03\x2b\x8c'
security_bytes='\xcb\xb2\x19\xd7\x3a\x3d\x96\x45\xa3\xbc\xda\xd0\x0e\x67\x65\x6f'
# make_auth OUT NAME GUID-BYTES ATTRS-BYTES DAY DATA KEY [FORM [DIGEST]]: signed at
# 2025-01-DAY 00:00:00 with DIGEST (default sha256). The SignedData alone, as UEFI
# defines the field and the firmware takes it; FORM "wrapped" leaves it inside the
# ContentInfo that openssl smime writes, which the firmware refuses.
make_auth() {
    local out=$1 name=$2 guid=$3 attrs=$4 day=$5 data=$6 key=$7 form=${8:-bare} md=${9:-sha256}
    printf "\xe9\x07\x01\\x$(printf %02x "$day")\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00" >"$out.time"
    { printf %s "$name" | iconv -f ascii -t UTF-16LE; printf "$guid"; printf "$attrs"; cat "$out.time" "$data"; } >"$out.signed"
    openssl smime -sign -binary -noattr -md "$md" -in "$out.signed" -signer "$work/$key.crt" -inkey "$work/$key.key" \
        -outform DER -out "$out.p7"
    if [[ $form == bare ]]; then
        python3 - "$out.p7" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
def skip_header(at):  # offset of a DER element's contents
    n = d[at + 1]
    return at + 2 + (n & 0x7f if n & 0x80 else 0)
at = skip_header(0)          # ContentInfo SEQUENCE
at += 2 + d[at + 1]          # the signedData OID
open(sys.argv[1], "wb").write(d[skip_header(at):])
PY
    fi
    local len=$(($(stat -c %s "$out.p7") + 24))
    { cat "$out.time"; printf "\\x$(printf %02x $((len & 255)))\\x$(printf %02x $((len >> 8)))\x00\x00\x00\x02\xf1\x0e"
      printf '\x9d\xd2\xaf\x4a\xdf\x68\xee\x49\x8a\xa9\x34\x7d\x37\x56\x65\xa7'; cat "$out.p7" "$data"; } >"$out"
}
a27='\x27\x00\x00\x00' a67='\x67\x00\x00\x00'
make_auth "$work/PK.auth" PK "$global_bytes" "$a27" 1 "$work/pk.esl" pk
make_auth "$work/KEK-by-other.auth" KEK "$global_bytes" "$a27" 2 "$work/kek.esl" other
make_auth "$work/KEK.auth" KEK "$global_bytes" "$a27" 2 "$work/kek.esl" pk
make_auth "$work/db-by-pk.auth" db "$security_bytes" "$a27" 3 "$work/one.esl" pk
make_auth "$work/db.auth" db "$security_bytes" "$a27" 3 "$work/one.esl" kek
make_auth "$work/db-append.auth" db "$security_bytes" "$a67" 1 "$work/two.esl" kek
make_auth "$work/db-wrapped.auth" db "$security_bytes" "$a27" 3 "$work/one.esl" kek wrapped
make_auth "$work/db-sha384.auth" db "$security_bytes" "$a27" 3 "$work/one.esl" kek bare sha384
make_auth "$work/dbx-as-27.auth" dbx "$security_bytes" "$a27" 4 "$work/two.esl" kek
make_auth "$work/Other.auth" Other "$global_bytes" "$a27" 4 "$work/two.esl" pk
# Enrolling PK in setup mode: taken unchecked, as the firmware takes it.
expect 0 "no PK is enrolled (setup mode)" set "$sb" PK --auth --file "$work/PK.auth"
expect 1 "the signature does not verify against the store's PK; --no-verify stores it unchecked" \
    set "$sb" KEK --auth --file "$work/KEK-by-other.auth"
"$tool" get "$sb" KEK >/dev/null 2>&1 && fail "a KEK that does not verify was stored"
expect 0 "" set "$sb" KEK --auth --file "$work/KEK.auth"
[[ $("$tool" get "$sb" KEK) == $(xxd -p -c 10000 "$work/kek.esl") ]] || fail "KEK after a verified write"
expect 1 "does not verify against the store's KEK" set "$sb" db --auth --file "$work/db-by-pk.auth"
# The firmware takes only the SignedData itself, and only SHA-256 (seen in QEMU).
expect 1 "the signature is a PKCS#7 ContentInfo; the firmware takes only the SignedData inside it" \
    set "$sb" db --auth --file "$work/db-wrapped.auth"
expect 1 "the signature's digest algorithm is not SHA-256" set "$sb" db --auth --file "$work/db-sha384.auth"
expect 0 "" set "$sb" db --auth --file "$work/db.auth"
# The same write again: its time stamp is not later than the variable's.
expect 1 "the time stamp is not later than the variable's" set "$sb" db --auth --file "$work/db.auth"
# An append is not held to the time stamp.
expect 0 "" set "$sb" db --auth --attrs 0x47 --file "$work/db-append.auth"
[[ $("$tool" get "$sb" db) == $(cat "$work/one.esl" "$work/two.esl" | xxd -p -c 10000) ]] || fail "db after an append"
# The attributes are signed: a write signed for 0x27 does not verify as an append.
expect 1 "does not verify against the store's KEK" set "$sb" dbx --auth --attrs 0x47 --file "$work/dbx-as-27.auth"
expect 0 "" set "$sb" dbx --auth --file "$work/dbx-as-27.auth"
expect 1 "only writes to PK, KEK, db, dbx, dbt and dbr are checked" set "$sb" Other --auth --file "$work/Other.auth"
# A time stamp with a nanosecond field set is refused.
cp "$work/db.auth" "$work/db-ns.auth"
printf '\x01' | dd of="$work/db-ns.auth" bs=1 seek=8 conv=notrunc status=none
expect 1 "nanosecond" set "$sb" db --auth --file "$work/db-ns.auth"
# --no-verify stores what does not verify.
expect 0 "" set "$sb" KEK --auth --no-verify --file "$work/KEK-by-other.auth"
[[ $("$tool" get "$sb" KEK) == $(xxd -p -c 10000 "$work/kek.esl") ]] || fail "KEK stored with --no-verify"
expect 2 "--no-verify goes with --auth" set "$sb" KEK --no-verify --file "$work/kek.esl"
ok

# compact drops the deleted records (db's and dbx's earlier copies) and keeps every
# variable and the free space the firmware counts.
"$tool" list "$vars" >"$work/live.before"
grep -q "state=deleted" <("$tool" list "$vars" --all) || fail "no deleted record to compact"
free_before=$("$tool" list "$vars" --all | sed -n 's/^free: \([0-9]*\) bytes.*/\1/p')
"$tool" compact "$vars"
"$tool" list "$vars" --all >"$work/all.after"
grep -q "state=deleted" "$work/all.after" && fail "compact kept a deleted record: $(cat "$work/all.after")"
grep -qx "free: $free_before bytes ($free_before after the last record)" "$work/all.after" ||
    fail "free space after compact: $(tail -1 "$work/all.after"), not $free_before"
"$tool" list "$vars" | sort | diff - <(sort "$work/live.before") >/dev/null || fail "compact changed the variables"
[[ $("$tool" get "$vars" db) == $(cat "$work/one.esl" "$work/two.esl" | xxd -p -c 1000) ]] || fail "db after compact"
ok

# Delete, then set on a store too small for both copies: the write reclaims the deleted
# record's room, as the firmware does; what fits in no reclaim is refused.
head -c 150000 /dev/urandom >"$work/big.bin"
"$tool" set "$vars" Big --guid vorn --attrs 3 --file "$work/big.bin"
"$tool" delete "$vars" Big --guid vorn
"$tool" set "$vars" Big --guid vorn --attrs 3 --file "$work/big.bin"
"$tool" get "$vars" Big --guid vorn --out "$work/big.out"
cmp -s "$work/big.bin" "$work/big.out" || fail "Big after a reclaim"
expect 1 "variable store full" set "$vars" Big2 --guid vorn --attrs 3 --file "$work/big.bin"
ok

# A record marked added over a header never completely written (its data size erased)
# is read differently by the firmware than by anyone else: refused as malformed.
cp "$vars" "$work/damaged.fd"
offset=$("$tool" list "$work/damaged.fd" --all | sed -n 's/^NewVar-.* offset=0x\([0-9a-f]*\).*/\1/p')
[[ -n $offset ]] || fail "no NewVar record"
printf '\xff\xff\xff\xff' | dd of="$work/damaged.fd" bs=1 seek=$((0x$offset + 40)) conv=notrunc status=none
expect 3 "never completely written" list "$work/damaged.fd"
expect 3 "never completely written" set "$work/damaged.fd" X --hex 00
ok

# Writes land where they are aimed and replace only what they were asked to: a store
# behind a link is written at the link's end (the link stays), keeping its mode and
# owner; an --out that is no regular file (a pipe here; the standard-output device in
# use) is written through, "-" is standard output; a store that is no regular file is
# refused. Nothing is left beside the targets.
mkdir "$work/w"
cp "$vars" "$work/w/real.fd"
ln -s real.fd "$work/w/link.fd"
ln -s link.fd "$work/w/link2.fd"
mkfifo "$work/w/pipe"
ln -s pipe "$work/w/pipe-link"
ln -s missing.fd "$work/w/dangling.fd"
chmod 0600 "$work/w/real.fd"
# As root the store belongs to another user, as a machine owner's store may.
if [[ $(id -u) == 0 ]]; then chown 65534:65534 "$work/w/real.fd"; fi
want_owner=$(stat -c %u:%g "$work/w/real.fd")
"$tool" set "$vars" Out --guid vorn --attrs 3 --hex 0a0b0c
# how  target  (set: a write through the store path; out: get --out to the target)
while read -r how target; do
    case $how in
    set)
        "$tool" set "$work/w/$target" Through --guid vorn --attrs 3 --hex "$(printf '%s' "$target" | xxd -p)"
        [[ $("$tool" get "$work/w/real.fd" Through --guid vorn) == $(printf '%s' "$target" | xxd -p) ]] ||
            fail "set through $target did not reach the store behind it"
        ;;
    out)
        if [[ -p $work/w/$target ]]; then
            cat "$work/w/$target" >"$work/w/from-pipe" &
            "$tool" get "$vars" Out --guid vorn --out "$work/w/$target"
            wait $!
            [[ $(xxd -p "$work/w/from-pipe") == 0a0b0c ]] || fail "--out $target: $(xxd -p "$work/w/from-pipe")"
        else
            "$tool" get "$vars" Out --guid vorn --out "$work/w/$target"
            [[ $(xxd -p "$work/w/$target") == 0a0b0c ]] || fail "--out $target"
        fi
        ;;
    esac
    [[ -L $work/w/link.fd && -L $work/w/link2.fd && -L $work/w/pipe-link ]] || fail "$how $target replaced a link"
    [[ -p $work/w/pipe ]] || fail "$how $target replaced the pipe"
    [[ $(stat -c %a "$work/w/real.fd") == 600 ]] || fail "$how $target: the store's mode is $(stat -c %a "$work/w/real.fd")"
    [[ $(stat -c %u:%g "$work/w/real.fd") == "$want_owner" ]] ||
        fail "$how $target: the store's owner is $(stat -c %u:%g "$work/w/real.fd"), not $want_owner"
    ok
done <<'TABLE'
set real.fd
set link.fd
set link2.fd
out pipe
out pipe-link
out new.bin
TABLE
[[ $("$tool" get "$vars" Out --guid vorn --out - | xxd -p) == 0a0b0c ]] || fail "--out - is not standard output"
ok
# A regular --out keeps its mode; one behind a link is written at the link's end.
printf 'old' >"$work/w/kept.bin"
chmod 0640 "$work/w/kept.bin"
ln -s kept.bin "$work/w/kept-link"
"$tool" get "$vars" Out --guid vorn --out "$work/w/kept-link"
[[ -L $work/w/kept-link && $(xxd -p "$work/w/kept.bin") == 0a0b0c && $(stat -c %a "$work/w/kept.bin") == 640 ]] ||
    fail "--out through a link: $(ls -l "$work/w")"
ok
while IFS='|' read -r rc text args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    expect "$rc" "$text" ${args//@/$work/w/}
    ok
done <<'TABLE'
3|is not a regular file|set @pipe-link X --guid vorn --hex 00
3|is not a regular file|list @pipe
1|is a directory|get @real.fd Through --guid vorn --out @
1|does not exist|get @real.fd Through --guid vorn --out @dangling.fd
TABLE
leftover=$(find "$work/w" -name '*.fd.*' -o -name '*.bin.*' -o -name '*.tmp')
[[ -z $leftover ]] || fail "files left beside the targets: $leftover"
ok

# Two added copies of one variable (no firmware write leaves them; a damaged or planted
# store): every command reads the first, as the firmware does; list warns, and compact
# keeps only that copy.
cp "$vars" "$work/dup.fd"
"$tool" set "$work/dup.fd" Dup --guid vorn --attrs 3 --hex 01
first=$("$tool" list "$work/dup.fd" --all | sed -n 's/^Dup-.* offset=0x\([0-9a-f]*\) live.*/\1/p')
"$tool" set "$work/dup.fd" Dup --guid vorn --attrs 3 --hex 02
printf '\x3f' | dd of="$work/dup.fd" bs=1 seek=$((0x$first + 2)) conv=notrunc status=none
[[ $("$tool" list "$work/dup.fd" --all | grep -c '^Dup-.*state=added') == 2 ]] || fail "no two added copies"
expect 0 "has a second added copy" list "$work/dup.fd"
[[ $("$tool" get "$work/dup.fd" Dup --guid vorn) == 01 ]] || fail "the first added copy is not the one read"
expect 0 "compact dropped the later copy" compact "$work/dup.fd"
expect 0 "" list "$work/dup.fd"
[[ $("$tool" list "$work/dup.fd" --all | grep -c '^Dup-') == 1 ]] || fail "compact kept both copies: $("$tool" list "$work/dup.fd" --all)"
[[ $("$tool" get "$work/dup.fd" Dup --guid vorn) == 01 ]] || fail "compact kept the copy the firmware does not read"
ok

# vorn's key-state names are stored as boot-service variables by default (3), other
# names as the firmware's (7); asking for runtime access on one of them is warned of.
cp "$vars" "$work/keys.fd"
# name  guid  attributes given (- none)  stored  warned (yes/no)
while read -r name guid given want warned; do
    args=(set "$work/keys.fd" "$name" --guid "$guid" --hex 01)
    [[ $given == - ]] || args+=(--attrs "$given")
    "$tool" "${args[@]}" 2>"$work/err"
    case $guid in vorn) g=605DAB50-E046-4300-ABB6-3DD810DD8B23 ;; global) g=8BE4DF61-93CA-11D2-AA0D-00E098032B8C ;; esac
    got=$("$tool" list "$work/keys.fd" | sed -n "s/^$name-$g attrs=\(0x[0-9a-f]*\) .*/\1/p")
    [[ $got == "$want" ]] || fail "set $name ($guid, --attrs $given): stored $got, not $want"
    if grep -q "deletes $name stored with runtime access" "$work/err"; then w=yes; else w=no; fi
    [[ $w == "$warned" ]] || fail "set $name ($guid, --attrs $given): warned $w: $(cat "$work/err")"
    ok
done <<'TABLE'
MokList vorn - 0x3 no
MokSBState vorn - 0x3 no
SbatLevel vorn - 0x3 no
MokPolicy vorn 7 0x7 yes
MokListX vorn 3 0x3 no
MokListRT vorn - 0x7 no
MokList global - 0x7 no
TABLE

# The neighbours' spellings: -V for --version, -o and --output for --out.
[[ $("$tool" -V | head -n 1) == $("$tool" --version | head -n 1) && $("$tool" -V | head -n 1) == vorn-varstore\ * ]] ||
    fail "-V: $("$tool" -V)"
ok
"$tool" set "$vars" Spelled --guid vorn --attrs 3 --hex 0102
for spelling in "-o @o1" "--output @o2" "--output=@o3" "--out @o4"; do
    # shellcheck disable=SC2086 # the spelling is two words or one
    "$tool" get "$vars" Spelled --guid vorn ${spelling//@/$work/}
    f=${spelling##*@}
    [[ $(xxd -p "$work/$f") == 0102 ]] || fail "get $spelling"
    ok
done

# Names in list's one-line form stay on one line: a control character (a line feed) is
# written as \xNN; a lone UTF-16 surrogate is written as U+FFFD in both forms.
cp "$vars" "$work/names.fd"
"$tool" set "$work/names.fd" "$(printf 'Two\nLines')" --guid vorn --attrs 3 --hex 01
"$tool" set "$work/names.fd" Zq --guid vorn --attrs 3 --hex 01
at=$("$tool" list "$work/names.fd" --all | sed -n 's/^Zq-.* offset=0x\([0-9a-f]*\) live.*/\1/p')
# The authenticated store's record header is 60 bytes; the name's second unit becomes 0xD800.
printf '\x00\xd8' | dd of="$work/names.fd" bs=1 seek=$((0x$at + 62)) conv=notrunc status=none
"$tool" list "$work/names.fd" >"$work/out"
grep -qx 'Two\\x0ALines-605DAB50-E046-4300-ABB6-3DD810DD8B23 attrs=0x3 size=1' "$work/out" || fail "a line feed in a name: $(cat "$work/out")"
grep -qx $'Z\xef\xbf\xbd-605DAB50-E046-4300-ABB6-3DD810DD8B23 attrs=0x3 size=1' "$work/out" || fail "a lone surrogate: $(cat "$work/out")"
"$tool" list "$work/names.fd" --json >"$work/out"
python3 - "$work/out" <<'PY' || fail "list --json names: $(cat "$work/out")"
import json, sys
names = [v["name"] for v in json.load(open(sys.argv[1]))]
assert "Two\nLines" in names and "Z\ufffd" in names, names
PY
ok

echo "$passed passed, 0 failed"
