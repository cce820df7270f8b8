#!/bin/bash
# vorn-tool verify and sbat on a test image: certificates made here with openssl,
# signatures with sbsign, signature lists with sbsiglist, the image digest from
# osslsigncode and the .sbat section added with objcopy.
# usage: vorn-tool.trust.test.sh VORN_TOOL TEST_IMAGE_EFI
set -euo pipefail
tool=$1
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }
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
q() { "$@" >/dev/null 2>&1 || fail "$*"; }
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

# expect_verdict EXIT TEXT ARGUMENTS...: exit status and first output line.
expect_verdict() {
    want_rc=$1 want=$2
    shift 2
    set +e
    "$tool" verify "$@" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "verify $* exited $rc, not $want_rc: $(cat "$work/out" "$work/err")"
    [[ $(head -n1 "$work/out") == "$want" ]] || fail "verify $* printed: $(cat "$work/out")"
}

# db allows by certificate.
expect_verdict 0 Success "$work/signed.efi" --db "$work/ca.esl"
ok
# The digest in dbx forbids the image although db allows it.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --dbx "$work/digest.esl"
grep -q 'binary sha256hash found in system dbx' "$work/out" || fail "no dbx reason: $(cat "$work/out")"
ok
# A 32-byte list of a type nobody asks for, whose SignatureHeaderSize (8) does not fit
# in it, is stepped over: the deny entries behind it still count.
printf '\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00\x20\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' \
    >"$work/odd.esl"
[[ $(stat -c %s "$work/odd.esl") == 32 ]] || fail "odd list is not 32 bytes"
cat "$work/odd.esl" "$work/digest.esl" >"$work/odd-digest.esl"
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --dbx "$work/odd-digest.esl"
grep -q 'binary sha256hash found in system dbx' "$work/out" || fail "no dbx reason: $(cat "$work/out")"
ok
cat "$work/odd.esl" "$work/signer.esl" >"$work/odd-signer.esl"
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --mok "$work/ca.esl" --mokx "$work/odd-signer.esl"
grep -q 'cert sha256hash found in Mok dbx' "$work/out" || fail "no MokListX reason: $(cat "$work/out")"
ok
# The same digest as the vendor deny list.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --vendor-dbx "$work/digest.esl"
grep -q 'binary sha256hash found in vendor dbx' "$work/out" || fail "no vendor dbx reason: $(cat "$work/out")"
ok
# The signer's own certificate in MokListRT allows it; an unrelated one does not.
expect_verdict 0 Success "$work/signed.efi" --mok "$work/signer.esl"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --mok "$work/other.esl"
grep -q 'check_db_cert(MokListRT, sha256hash) != DATA_FOUND' "$work/out" || fail "no miss trail: $(cat "$work/out")"
ok
# The signer's certificate in MokListX forbids that signature.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --mok "$work/ca.esl" --mokx "$work/signer.esl"
grep -q 'cert sha256hash found in Mok dbx' "$work/out" || fail "no MokListX reason: $(cat "$work/out")"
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
grep -q 'AuthenticodeVerify(vendor_cert): 0' "$work/out" || fail "no vendor miss: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/ca.der" --dbx "$work/signer.esl"
grep -q 'cert sha256hash found in system dbx' "$work/out" || fail "no dbx reason: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/ca.der" --mokx "$work/ca.esl"
grep -q 'cert sha256hash found in Mok dbx' "$work/out" || fail "no MokListX reason: $(cat "$work/out")"
ok
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --vendor-cert "$work/ca.der" \
    --vendor-dbx "$work/digest.esl"
grep -q 'binary sha256hash found in vendor dbx' "$work/out" || fail "no vendor dbx reason: $(cat "$work/out")"
ok
# No trust at all.
expect_verdict 1 "Security Policy Violation" "$work/signed.efi"
ok
# A revoking SbatLevel fails the allowed image; a passing one does not.
printf 'sbat,1,2021030218\nhello,3\n' >"$work/revoking"
printf 'sbat,1,2021030218\nhello,2\n' >"$work/passing"
expect_verdict 1 "Security Policy Violation" "$work/signed.efi" --db "$work/ca.esl" --sbat-level "$work/revoking"
grep -q 'image did not pass SBAT verification' "$work/out" || fail "no SBAT reason: $(cat "$work/out")"
ok
expect_verdict 0 Success "$work/signed.efi" --db "$work/ca.esl" --sbat-level "$work/passing"
ok
# A file that is no image.
head -c 300 /dev/zero >"$work/junk"
expect_verdict 1 "Unsupported" "$work/junk" --db "$work/ca.esl"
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
