#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool verify and sbat on a test image: certificates made here with openssl,
# signatures with sbsign, signature lists with sbsiglist, the image digest from
# osslsigncode and the .sbat section added with objcopy.
# usage: vorn-tool.trust.test.sh VORN_TOOL TEST_IMAGE_EFI
set -euo pipefail
tool=$1
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tools/vorn-tool.test-lib.sh
. "$(dirname "$0")/vorn-tool.test-lib.sh"
owner=4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f

# A CA and a code-signing certificate it issued, and an unrelated one.
cat >"$work/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, digitalSignature
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
CNF
q openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=vorn-tool test CA" \
    -extensions ca -config "$work/ext.cnf" -keyout "$work/ca.key" -out "$work/ca.pem"
q openssl req -new -newkey rsa:2048 -nodes -subj "/CN=vorn-tool test signer" -keyout "$work/signer.key" \
    -out "$work/signer.csr"
q openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 2 -days 3650 \
    -sha256 -extfile "$work/ext.cnf" -extensions signer -out "$work/signer.pem"
q openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=vorn-tool other" \
    -extensions ca -config "$work/ext.cnf" -keyout "$work/other.key" -out "$work/other.pem"
for c in ca signer other; do
    q openssl x509 -in "$work/$c.pem" -outform DER -out "$work/$c.der"
    q sbsiglist --owner "$owner" --type x509 --output "$work/$c.esl" "$work/$c.der"
done

# The image with a .sbat section, signed by the signer (the CA certificate goes along).
cat >"$work/sbat.csv" <<'CSV'
sbat,1,SBAT Version,sbat,1,https://example.org/sbat
hello,2,Vorn tests,hello,1,https://example.org/hello
CSV
q objcopy --add-section .sbat="$work/sbat.csv" --set-section-flags .sbat=contents,alloc,load,readonly,data \
    --change-section-vma .sbat=0x100000 "$image" "$work/sbat.efi"
q sbsign --key "$work/signer.key" --cert "$work/signer.pem" --addcert "$work/ca.pem" \
    --output "$work/signed.efi" "$work/sbat.efi"
q sbverify --cert "$work/ca.pem" "$work/signed.efi"

# Its SHA-256 Authenticode digest as osslsigncode calculates it, as a 32-byte file.
digest=$(osslsigncode verify -in "$work/signed.efi" 2>/dev/null |
    sed -n 's/^Calculated message digest *: *//p' | tr -d ' ' | tr 'A-F' 'a-f' | head -n1 || true)
[[ ${#digest} == 64 ]] || fail "osslsigncode gave no digest: $digest"
printf '%s' "$digest" | xxd -r -p >"$work/digest.bin"
q sbsiglist --owner "$owner" --type sha256 --output "$work/digest.esl" "$work/digest.bin"

# db allows by certificate.
expect_verdict 0 Success "$work/signed.efi" --db "$work/ca.esl"
ok
# The digest in dbx forbids the image although db allows it.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --dbx "$work/digest.esl"
grep -qxF "Refused: the image's SHA-256 digest is in dbx" "$work/out" || fail "no dbx reason: $(cat "$work/out")"
ok
# A 32-byte list of a type nobody asks for, whose SignatureHeaderSize (8) does not fit
# in it, is stepped over: the deny entries behind it still count.
printf '\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00\x20\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    >"$work/odd.esl"
[[ $(stat -c %s "$work/odd.esl") == 32 ]] || fail "odd list is not 32 bytes"
cat "$work/odd.esl" "$work/digest.esl" >"$work/odd-digest.esl"
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --dbx "$work/odd-digest.esl"
grep -qxF "Refused: the image's SHA-256 digest is in dbx" "$work/out" || fail "no dbx reason: $(cat "$work/out")"
grep -q 'odd-digest.esl (--dbx): signature list at offset 0 has inconsistent sizes; the loader steps over it' \
    "$work/err" || fail "no note on the odd list: $(cat "$work/err")"
ok
cat "$work/odd.esl" "$work/signer.esl" >"$work/odd-signer.esl"
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --mok "$work/ca.esl" --mokx "$work/odd-signer.esl"
grep -qxF 'Refused: a certificate of its signature (CN=vorn-tool test signer) is in MokListX' "$work/out" || fail "no MokListX reason: $(cat "$work/out")"
ok
# The same digest as the vendor deny list.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --vendor-dbx "$work/digest.esl"
grep -qxF "Refused: the image's SHA-256 digest is in vendor dbx" "$work/out" || fail "no vendor dbx reason: $(cat "$work/out")"
ok
# The signer's own certificate in MokListRT allows it; an unrelated one does not.
expect_verdict 0 Success "$work/signed.efi" --mok "$work/signer.esl"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --mok "$work/other.esl"
grep -qF 'Refused: no allow list, machine-owner key or vendor certificate vouches' "$work/out" || fail "no miss reason: $(cat "$work/out")"
ok
# The signer's certificate in MokListX forbids that signature.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --mok "$work/ca.esl" --mokx "$work/signer.esl"
grep -qxF 'Refused: a certificate of its signature (CN=vorn-tool test signer) is in MokListX' "$work/out" || fail "no MokListX reason: $(cat "$work/out")"
ok
# The built-in vendor certificate (DER) vouches for what chains to it, after every deny
# list: the CA or the signer's own certificate allows it, an unrelated one does not, a
# certificate in dbx or MokListX still forbids that signature, and a digest in the
# vendor deny list forbids the image.
expect_verdict 0 Success "$work/signed.efi" --vendor-cert "$work/ca.der"
ok
expect_verdict 0 Success "$work/signed.efi" --vendor-cert "$work/signer.der"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/other.der"
grep -qF 'Refused: no allow list, machine-owner key or vendor certificate vouches' "$work/out" || fail "no vendor miss: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/ca.der" --dbx "$work/signer.esl"
grep -qxF 'Refused: a certificate of its signature (CN=vorn-tool test signer) is in dbx' "$work/out" || fail "no dbx reason: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/ca.der" --mokx "$work/ca.esl"
grep -qxF 'Refused: a certificate of its signature (CN=vorn-tool test CA) is in MokListX' "$work/out" || fail "no MokListX reason: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/ca.der" \
    --vendor-dbx "$work/digest.esl"
grep -qxF "Refused: the image's SHA-256 digest is in vendor dbx" "$work/out" || fail "no vendor dbx reason: $(cat "$work/out")"
ok
# No trust at all.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi"
ok
# A revoking SbatLevel fails the allowed image; a passing one does not. Both are dated
# after the built-in levels, which start-up would otherwise write over them.
printf 'sbat,1,2099010100\nhello,3\n' >"$work/revoking"
printf 'sbat,1,2099010100\nhello,2\n' >"$work/passing"
printf 'sbat,1,2021030218\nhello,3\n' >"$work/older"
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --sbat-level "$work/revoking"
grep -qxF 'Refused by SBAT: component hello, generation 2, is revoked; the SbatLevel in force requires generation 3' "$work/out" || fail "no SBAT reason: $(cat "$work/out")"
ok
expect_verdict 0 Success "$work/signed.efi" --db "$work/ca.esl" --sbat-level "$work/passing"
ok
# A level older than the built-in one is replaced at start-up: hello,3 is no longer asked for.
expect_verdict 0 Success "$work/signed.efi" --db "$work/ca.esl" --sbat-level "$work/older"
ok
# The unsigned image as built ends with its symbol table. pesign's digests of it (the
# firmware's, which take in those bytes) allow it from db or MokListRT and forbid it from
# dbx, MokListX or the vendor deny list, and so does the loader's own digest, which
# leaves them out; hash prints both pairs.
pesign_digest() { pesign -h -d "$1" -i "$image" | sed -n 's/^hash: //p'; }
tail256=$(pesign_digest sha256)
tail1=$(pesign_digest sha1)
[[ ${#tail256} == 64 && ${#tail1} == 40 ]] || fail "pesign gave no digests: $tail256 $tail1"
hashes=$("$tool" hash "$image" 2>"$work/err")
[[ $(sed -n 's/^sha256-with-trailing-data //p' <<<"$hashes") == "$tail256" ]] || fail "hash printed: $hashes"
[[ $(sed -n 's/^sha1-with-trailing-data //p' <<<"$hashes") == "$tail1" ]] || fail "hash printed: $hashes"
grep -q "unsigned and has data after its last section" "$work/err" || fail "no explanation: $(cat "$work/err")"
own256=$(sed -n 's/^sha256 //p' <<<"$hashes")
[[ ${#own256} == 64 && $own256 != "$tail256" ]] || fail "no own digest: $hashes"
# The firmware-digest lists made by pesign's efisiglist, the own digest's by sbsiglist.
q efisiglist -o "$work/tail256.esl" -a -t sha256 -h "$tail256"
q efisiglist -o "$work/tail1.esl" -a -t sha1 -h "$tail1"
printf '%s' "$own256" | xxd -r -p >"$work/own256.bin"
q sbsiglist --owner "$owner" --type sha256 --output "$work/own256.esl" "$work/own256.bin"
# The image has no .sbat section: a second stage checks it through vorn_lock (as vorn
# starting it would refuse it under the built-in level).
while read -r rc verdict args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    expect_verdict "$rc" "$verdict" "$image" ${args//@/$work/}
    ok
done <<'TABLE'
0 Success --as protocol --db @tail256.esl
0 Success --as protocol --db @tail1.esl
0 Success --as protocol --mok @tail256.esl
0 Success --as protocol --db @own256.esl
1 Security%Policy%Violation --db @own256.esl
1 Security%Policy%Violation --as protocol --db @own256.esl --dbx @tail256.esl
1 Security%Policy%Violation --as protocol --db @tail256.esl --dbx @own256.esl
1 Security%Policy%Violation --as protocol --mok @tail256.esl --mokx @tail256.esl
1 Security%Policy%Violation --as protocol --db @tail256.esl --vendor-dbx @tail256.esl
TABLE

# A file that is no image: malformed input, named with the reason.
head -c 300 /dev/zero >"$work/junk"
expect_verdict 3 "Unsupported" "$work/junk" --db "$work/ca.esl"
grep -q "$work/junk: not an image the loader accepts: read_header: Unsupported" "$work/err" ||
    fail "no file and reason: $(cat "$work/err")"
ok

# ---- The command line ---------------------------------------------------------------
# expect_exit RC STDERR-TEXT COMMAND...: exit status and a text on standard error.
expect_exit() {
    want_rc=$1 want=$2
    shift 2
    set +e
    "$@" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "$* exited $rc, not $want_rc: $(cat "$work/out" "$work/err")"
    grep -qF -- "$want" "$work/err" || fail "$* said: $(cat "$work/err"), not $want"
}
# Bad input files, refused before anything is read or trusted (exit 3).
mkdir "$work/dir"
truncate -s 3G "$work/huge.efi"
head -c 20 "$work/ca.esl" >"$work/truncated.esl"
# Text: its "SignatureListSize" (bytes 16 to 19, "not ") is far beyond the file.
printf 'this is certainly not a signature list\n' >"$work/junk.esl"
# An authenticated variable file as sign-efi-sig-list writes it: EFI_TIME, then a
# WIN_CERTIFICATE_UEFI_GUID (revision 0x0200, type 0x0EF1, the PKCS#7 GUID), then the lists.
{ head -c 16 /dev/zero; printf '\x18\x00\x00\x00\x00\x02\xf1\x0e'
  printf '\x9d\xd2\xaf\x4a\xdf\x68\xee\x49\x8a\xa9\x34\x7d\x37\x56\x65\xa7'; cat "$work/ca.esl"; } >"$work/ca.auth"
while IFS='|' read -r rc text args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    expect_exit "$rc" "$text" "$tool" ${args//@/$work/}
    ok
done <<'TABLE'
3|dir is a directory, not a file|hash @dir
3|dir is a directory, not a file|verify @signed.efi --db @dir
3|larger than the loader's limit of 2 GiB|header @huge.efi
3|No such file or directory|sbat @missing.efi
3|truncated.esl (--db): not a signature list: |verify @signed.efi --db @truncated.esl
3|junk.esl (--dbx): not a signature list: |verify @signed.efi --db @ca.esl --dbx @junk.esl
3|ca.auth (--mok): an authenticated variable (.auth) file|verify @signed.efi --mok @ca.auth
2|unknown option '--nonsense'|verify @signed.efi --nonsense
2|unknown option '-x'|verify @signed.efi -hx
2|--verbose takes no value|verify @signed.efi --verbose=yes
2|option '--v' is ambiguous (--vars, --vendor-cert, --vendor-dbx, --verbose)|verify @signed.efi --v
2|--sbat-level needs a file|verify @signed.efi --sbat-level
2|--db needs a file|verify @signed.efi --db
2|usage: vorn-tool hash FILE|hash
2|unknown command 'frobnicate'|frobnicate
TABLE
# --help and -h everywhere: usage on standard output with the exit statuses, exit 0.
for args in "--help" "-h" "help" "hash --help" "header -h" "sbat --help" "verify --help" "verify @signed.efi -h" "help verify"; do
    # shellcheck disable=SC2086
    "$tool" ${args//@/$work/} >"$work/out" 2>"$work/err" || fail "vorn-tool $args exited $?"
    grep -q '^usage: vorn-tool' "$work/out" && grep -q '3 an input file that cannot be read' "$work/out" ||
        fail "vorn-tool $args printed: $(cat "$work/out")"
    [[ ! -s $work/err ]] || fail "vorn-tool $args wrote on standard error: $(cat "$work/err")"
    ok
done
"$tool" --version | grep -q '^vorn-tool [0-9]' || fail "no version"
ok
# Options before FILE and in --opt=value form; repeated lists are merged in order (the
# CA only in the second file still allows).
expect_verdict 0 Success --db="$work/other.esl" --db "$work/ca.esl" "$work/signed.efi"
[[ $(wc -l <"$work/out") == 1 ]] || fail "a success printed more than the verdict: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" --db="$work/other.esl" "$work/signed.efi"
[[ $(wc -l <"$work/out") == 2 ]] || fail "a refusal printed more than the verdict and its reason: $(cat "$work/out")"
ok
# The loader's error log only with --verbose.
expect_verdict 1 "Security Policy Violation" --db="$work/other.esl" "$work/signed.efi" --verbose
grep -q 'check_db_cert(MokListRT, sha256hash) != DATA_FOUND' "$work/out" || fail "no log with --verbose: $(cat "$work/out")"
ok
# A unique prefix of a long option stands for it; "--" ends the options.
expect_verdict 0 Success --verb --db="$work/ca.esl" -- "$work/signed.efi"
grep -q "check_db_hash(db, sha256hash) != DATA_FOUND" "$work/out" || fail "--verb did not stand for --verbose: $(cat "$work/out")"
ok
expect_verdict 0 Success "$work/signed.efi" --db "$work/ca.esl" --verbose
grep -q 'verify_buffer' "$work/err" || grep -q '()' "$work/err" || fail "--verbose printed no debug output"
ok

# --json: the verdict with what decided it, read back by Python's json module.
json_field() { python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    d = d.get(k, {}) if isinstance(d, dict) else {}
print(d if d != {} else "")' "$work/out" "$1"; }
expect_json() { # RC FIELD=VALUE... -- ARGUMENTS...
    want_rc=$1
    shift
    checks=()
    while [[ $1 != -- ]]; do checks+=("$1"); shift; done
    shift
    set +e
    "$tool" verify --json "$@" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "verify --json $* exited $rc: $(cat "$work/out" "$work/err")"
    for c in "${checks[@]}"; do
        [[ $(json_field "${c%%=*}") == "${c#*=}" ]] || fail "verify --json $*: ${c%%=*} is '$(json_field "${c%%=*}")', not '${c#*=}'"
    done
}
expect_json 0 verdict=allowed status=Success allowed_by.list=db allowed_by.method=certificate \
    "allowed_by.subject=CN=vorn-tool test CA" "allowed_by.issuer=CN=vorn-tool test CA" sbat=passed \
    "digests.sha256=$digest" -- "$work/signed.efi" --db "$work/other.esl" --db "$work/ca.esl"
ok
expect_json 0 allowed_by.list=MokListRT allowed_by.method=certificate \
    "allowed_by.subject=CN=vorn-tool test signer" -- "$work/signed.efi" --mok "$work/signer.esl"
ok
expect_json 1 verdict=refused "status=Security Policy Violation" denied_by.list=dbx denied_by.method=digest \
    -- "$work/signed.efi" --db "$work/ca.esl" --dbx "$work/digest.esl"
ok
expect_json 1 denied_by.list=MokListX denied_by.method=certificate "denied_by.subject=CN=vorn-tool test signer" \
    -- "$work/signed.efi" --mok "$work/ca.esl" --mokx "$work/signer.esl"
ok
expect_json 0 allowed_by.list=db allowed_by.method=digest "digests.sha256_with_trailing_data=$tail256" \
    -- "$image" --as protocol --db "$work/tail256.esl"
ok
expect_json 1 allowed_by.list=db sbat=refused -- "$work/signed.efi" --db "$work/ca.esl" --sbat-level "$work/revoking"
ok

# vorn-tool sbat prints the records objcopy put in, as CSV.
out=$("$tool" sbat "$work/signed.efi")
[[ $out == "$(cat "$work/sbat.csv")" ]] || fail "sbat printed
$out"
ok
# An image without .sbat, and one with a five-field record, are refused.
if "$tool" sbat "$image" >"$work/out" 2>"$work/err"; then fail "an image without .sbat passed"; fi
grep -q 'no .sbat section' "$work/err" || fail "no message: $(cat "$work/err")"
ok
printf 'sbat,1,SBAT Version,sbat,1\n' >"$work/short.csv"
q objcopy --add-section .sbat="$work/short.csv" --set-section-flags .sbat=contents,alloc,load,readonly,data \
    --change-section-vma .sbat=0x100000 "$image" "$work/short.efi"
if "$tool" sbat "$work/short.efi" >"$work/out" 2>"$work/err"; then fail "a five-field record passed"; fi
grep -q 'Could not parse .sbat section data: Invalid Parameter' "$work/err" || fail "no message: $(cat "$work/err")"
grep -q 'Invalid Parameter' "$work/err" || fail "no status text: $(cat "$work/err")"
ok

echo "$passed passed, 0 failed"
