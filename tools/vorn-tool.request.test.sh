#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool request: the variables it writes read back independently. The key lists
# against sbsiglist's encoding of the same certificate and osslsigncode's digest of a
# signed image, the password proof recomputed with Python's hashlib from the written
# bytes, the attributes an efivarfs file and an OVMF store (read by vorn-varstore) hold,
# list's decoding against openssl x509, a second change re-signing its group, cancel,
# result, and each refused input writing nothing.
# usage: vorn-tool.request.test.sh VORN_TOOL VORN_VARSTORE SIGNED_IMAGE_EFI OVMF_VARS CERT_PEM
set -euo pipefail
tool=$1
varstore=$2
image=$3
ovmf_vars=$4
cert_pem=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }
vorn_guid=605dab50-e046-4300-abb6-3dd810dd8b23
ev=$work/efivars
mkdir "$ev"
printf 'correct horse\n' >"$work/pw"
req() { "$tool" request "$@" --password-file "$work/pw" --iterations 10000; }
data_of() { tail -c +5 "$ev/$1-$vorn_guid"; }

openssl x509 -in "$cert_pem" -outform DER -out "$work/cert.der"
# Each image digest as osslsigncode computes it from the signed file.
digest=$( (osslsigncode verify -in "$image" 2>/dev/null || true) | awk '/Calculated message digest/ { print tolower($5) }')
[ ${#digest} -eq 64 ] || fail "no digest from osslsigncode"
printf '%s' "$digest" | xxd -r -p >"$work/digest.bin"

# ---- import: a PEM certificate and an image digest ----------------------------------------
req import "$cert_pem" --hash "$image" --efivars "$ev" >/dev/null || fail "import"
[ "$(head -c 4 "$ev/MokNew-$vorn_guid" | xxd -p)" = 07000000 ] || fail "MokNew not written with attributes 7"
[ "$(head -c 4 "$ev/MokAuth-$vorn_guid" | xxd -p)" = 07000000 ] || fail "MokAuth not written with attributes 7"
sbsiglist --owner "$vorn_guid" --type x509 --output "$work/x509.esl" "$work/cert.der"
sbsiglist --owner "$vorn_guid" --type sha256 --output "$work/sha.esl" "$work/digest.bin"
cat "$work/x509.esl" "$work/sha.esl" >"$work/want.esl"
cmp -s <(data_of MokNew) "$work/want.esl" || fail "MokNew is not sbsiglist's lists of the certificate and the digest"
ok

# The proof, from the written bytes alone, as the format describes it.
check_proof() {
    python3 - "$ev" "$vorn_guid" "$1" "$2" <<'PY'
import hashlib, struct, sys
ev, guid, auth_name, slots = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
names = ["MokNew", "MokDel", "MokSB", "MokDB", "MokPW", "MokListTrustedNew", "MokXNew", "MokXDel"]
def data(n): return open("%s/%s-%s" % (ev, n, guid), "rb").read()[4:]
a = data(auth_name)
assert len(a) == 64 and a[:4] == b"VKRA", "not a version-1 proof"
version, kdf, iterations, covers = struct.unpack_from("<HHII", a, 4)
want = sum(1 << names.index(n) for n in slots)
assert (version, kdf, covers) == (1, 1, want), (version, kdf, covers, want)
bound = a[:16] + b"".join(struct.pack("<II", names.index(n), len(data(n))) + data(n)
                          for n in sorted(slots, key=names.index))
tag = hashlib.pbkdf2_hmac("sha256", b"correct horse", a[16:32] + hashlib.sha256(bound).digest(), iterations, 32)
assert tag == a[32:], "tag differs"
PY
}
check_proof MokAuth MokNew || fail "the proof does not match an independent computation"
ok

# ---- a second change re-signs its group; list decodes it -----------------------------------
req sb-state off --efivars "$ev" >/dev/null || fail "sb-state"
[ "$(data_of MokSB | xxd -p)" = 01 ] || fail "MokSB off is not the byte 1"
check_proof MokAuth MokNew,MokSB || fail "the re-signed proof does not cover MokNew and MokSB"
out=$("$tool" request list --efivars "$ev") || fail "list of a good request"
subject=$(openssl x509 -noout -nameopt RFC2253 -subject -in "$cert_pem" | sed 's/^subject=//')
grep -qF "certificate subject $subject" <<<"$out" || fail "list does not show the subject: $out"
grep -qF "sha256 $digest" <<<"$out" || fail "list does not show the digest"
grep -q "MokAuth: format version 1, PBKDF2-HMAC-SHA-256, 10000 iterations" <<<"$out" || fail "list: proof"
ok
# A revocation is a group of its own, with its own proof.
req revoke --hash "$image" --efivars "$ev" >/dev/null || fail "revoke"
cmp -s <(data_of MokXNew) "$work/sha.esl" || fail "MokXNew is not the digest's list"
check_proof MokXAuth MokXNew || fail "MokXAuth"
ok
# Data altered after the request was made: list says KeyWarden's password check decides,
# and the proof no longer matches.
printf '\x07\x00\x00\x00\x00' >"$ev/MokSB-$vorn_guid"
check_proof MokAuth MokNew,MokSB 2>/dev/null && fail "an altered MokSB still matches the proof"
ok

# ---- cancel, result ---------------------------------------------------------------------------
"$tool" request cancel --efivars "$ev" || fail "cancel"
[ -z "$(ls "$ev")" ] || fail "cancel left $(ls "$ev")"
[ "$("$tool" request list --efivars "$ev")" = "no key change is pending" ] || fail "list after cancel"
set +e
"$tool" request result --efivars "$ev" >/dev/null; rc=$?
printf '\x07\x00\x00\x00wrong-password: Wrong password\n' >"$ev/VornKeyResult-$vorn_guid"
out=$("$tool" request result --efivars "$ev"); rc2=$?
printf '\x07\x00\x00\x00applied\n' >"$ev/VornKeyResult-$vorn_guid"
"$tool" request result --efivars "$ev" >/dev/null; rc3=$?
set -e
[ $rc -eq 1 ] && [ $rc2 -eq 1 ] && [ "$out" = "wrong-password: Wrong password" ] && [ $rc3 -eq 0 ] ||
    fail "result: $rc $rc2 '$out' $rc3"
rm -f "$ev"/*
ok

# ---- refused inputs write nothing ---------------------------------------------------------
printf 'not a certificate' >"$work/junk.pem"
: >"$work/empty-pw"
head -c 200 /dev/zero | tr '\0' a >"$work/long-pw"
while IFS='|' read -r what args; do
    set +e
    # shellcheck disable=SC2086
    "$tool" request $args --efivars "$ev" >/dev/null 2>"$work/err"; rc=$?
    set -e
    [ $rc -ne 0 ] || fail "$what: accepted"
    [ -z "$(ls "$ev")" ] || fail "$what: wrote $(ls "$ev")"
    [ -s "$work/err" ] || fail "$what: no reason given"
done <<EOT
not a certificate|import $work/junk.pem --password-file $work/pw
a file that is no image|import --hash $work/junk.pem --password-file $work/pw
nothing named|import --password-file $work/pw
an empty password|import $cert_pem --password-file $work/empty-pw
a password of 200 bytes|import $cert_pem --password-file $work/long-pw
too few iterations|import $cert_pem --password-file $work/pw --iterations 9999
a switch without a value|sb-state --password-file $work/pw
an unknown action|enrol $cert_pem --password-file $work/pw
EOT
ok

# ---- efivarfs keeps its files immutable: a change clears the flag and puts it back ----------
# (a file system with the flag, and the right to set it; skipped elsewhere)
mkdir "$work/immutable"
printf '\x07\x00\x00\x00\x01' >"$work/immutable/MokSB-$vorn_guid"
if chattr +i "$work/immutable/MokSB-$vorn_guid" 2>/dev/null; then
    req sb-state on --efivars "$work/immutable" >/dev/null || fail "sb-state over an immutable file"
    [ "$(tail -c +5 "$work/immutable/MokSB-$vorn_guid" | xxd -p)" = 00 ] || fail "the immutable MokSB was not rewritten"
    lsattr "$work/immutable/MokSB-$vorn_guid" | grep -q '^[^ ]*i' || fail "the immutable flag was not put back"
    lsattr "$work/immutable/MokAuth-$vorn_guid" | grep -q '^[^ ]*i' && fail "a new file was made immutable"
    "$tool" request cancel --efivars "$work/immutable" || fail "cancel over an immutable file"
    [ -z "$(ls "$work/immutable")" ] || fail "cancel left an immutable file"
    ok
fi

# ---- an OVMF store: written in place, read back by vorn-varstore ----------------------------
cp "$ovmf_vars" "$work/vars.fd"
req import "$work/cert.der" --vars "$work/vars.fd" >/dev/null || fail "import --vars"
"$varstore" get "$work/vars.fd" MokNew --guid vorn --out "$work/stored.esl" >/dev/null || fail "varstore get"
cmp -s "$work/stored.esl" "$work/x509.esl" || fail "the store's MokNew is not sbsiglist's list"
"$varstore" list "$work/vars.fd" | grep -q "^MokAuth-${vorn_guid^^} attrs=0x7 size=64$" || fail "MokAuth in the store"
"$varstore" list "$work/vars.fd" | grep -q "^MokNew-${vorn_guid^^} attrs=0x7 " || fail "MokNew in the store"
out=$("$tool" request list --vars "$work/vars.fd") || fail "list --vars"
grep -qF "certificate subject $subject" <<<"$out" || fail "list --vars"
"$tool" request cancel --vars "$work/vars.fd" || fail "cancel --vars"
"$varstore" list "$work/vars.fd" | grep -q Mok && fail "cancel --vars left a request"
ok

echo "vorn-tool request: $passed checks passed"
