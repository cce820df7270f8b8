#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool hash and header on the built image, signed here with osslsigncode
# (SHA-256, then a nested SHA-1 signature): the digests it prints must be the ones
# osslsigncode calculates, and a file that is no image must be refused.
# usage: vorn-tool.test.sh VORN_TOOL VORNX64_EFI SNAKEOIL_KEY SNAKEOIL_CERT
#   SNAKEOIL_KEY, SNAKEOIL_CERT   OVMF's snakeoil key (password "snakeoil") and certificate
set -euo pipefail
tool=$1
image=$2
snakeoil_key=$3
cert=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

openssl pkey -in "$snakeoil_key" -passin pass:snakeoil -out "$work/key.pem"
osslsigncode sign -certs "$cert" -key "$work/key.pem" -h sha256 -in "$image" -out "$work/once.efi" >/dev/null
osslsigncode sign -certs "$cert" -key "$work/key.pem" -h sha1 -nest -in "$work/once.efi" \
    -out "$work/twice.efi" >/dev/null

# verify exits non-zero for the self-signed signer; the digests are printed anyway.
calculated=$(osslsigncode verify -in "$work/twice.efi" 2>/dev/null | sed -n 's/^Calculated message digest *: *//p' |
    tr -d ' ' | tr 'A-F' 'a-f' || true)
expected_sha256=$(sed -n 1p <<<"$calculated")
expected_sha1=$(sed -n 2p <<<"$calculated")
[[ ${#expected_sha256} == 64 && ${#expected_sha1} == 40 ]] || fail "osslsigncode gave no digests: $calculated"

out=$("$tool" hash "$work/twice.efi")
expected=$(printf 'sha256 %s\nsha1 %s' "$expected_sha256" "$expected_sha1")
[[ $out == "$expected" ]] || fail "vorn-tool hash printed
$out
osslsigncode calculated
$expected"

header=$("$tool" header "$work/twice.efi")
grep -q '^NumberOfSections    [1-9]' <<<"$header" ||
    fail "no section count in: $header"
grep -q ' \.text ' <<<"$header" || fail "no .text section in: $header"
# The section names, long ones resolved, are those objdump reads.
names=$(awk '/^[0-9]+ +[^ ]+ +0x/ { print $2 }' <<<"$("$tool" header "$image")")
expected_names=$(objdump -h "$image" | awk '/^ *[0-9]+ / { print $2 }')
[[ $names == "$expected_names" ]] || fail "header names
$names
objdump names
$expected_names"

head -c 300 /dev/urandom | tr -d 'M' >"$work/junk"
if "$tool" hash "$work/junk" >"$work/out" 2>"$work/err"; then
    fail "a file that is no image was hashed"
fi
grep -q 'Invalid image\|Platform does not support this image' "$work/err" ||
    fail "no refusal message: $(cat "$work/err")"

echo "1 passed, 0 failed"
