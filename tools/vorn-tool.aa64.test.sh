#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# vorn-tool on the AArch64 build's images: it reads the Machine field and judges an
# image as the loader of that architecture does. The digests of vornaa64.efi signed by
# osslsigncode are osslsigncode's, sbsign's signature of the AArch64 test second stage
# verifies with sbverify and with vorn-tool against db, and the other architecture's
# image is refused by the header check of a loader given with --loader.
# usage: vorn-tool.aa64.test.sh VORN_TOOL VORNAA64_EFI AA64_STAGE2_EFI X64_STAGE2_EFI
#                               SNAKEOIL_KEY SNAKEOIL_CERT OBJDUMP
#   OBJDUMP   binutils' objdump that reads AArch64 PE images
set -euo pipefail
tool=$1
vorn=$2
stage2=$3
x64_stage2=$4
snakeoil_key=$5
cert=$6
objdump=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tools/vorn-tool.test-lib.sh
. "$(dirname "$0")/vorn-tool.test-lib.sh"

q openssl pkey -in "$snakeoil_key" -passin pass:snakeoil -out "$work/key.pem"
"$objdump" -f "$vorn" | grep -q 'file format pei-aarch64-little' || fail "$vorn is no AArch64 PE image"

# The digests of the signed image: vorn-tool's are osslsigncode's.
q osslsigncode sign -certs "$cert" -key "$work/key.pem" -h sha256 -in "$vorn" -out "$work/vorn.efi"
calculated=$(osslsigncode verify -in "$work/vorn.efi" 2>/dev/null | sed -n 's/^Calculated message digest *: *//p' |
    tr -d ' ' | tr 'A-F' 'a-f' || true)
[[ ${#calculated} == 64 ]] || fail "osslsigncode gave no digest: $calculated"
[[ $("$tool" hash "$work/vorn.efi" | sed -n 's/^sha256 //p') == "$calculated" ]] ||
    fail "vorn-tool hash of the AArch64 image is not osslsigncode's $calculated"
ok

# header names the architecture and the sections objdump reads.
header=$("$tool" header "$vorn")
grep -qx 'Machine             0xaa64 (aa64)' <<<"$header" || fail "no AArch64 Machine line in: $header"
names=$(awk '/^[0-9]+ +[^ ]+ +0x/ { print $2 }' <<<"$header")
expected_names=$("$objdump" -h "$vorn" | awk '/^ *[0-9]+ / { print $2 }')
[[ $names == "$expected_names" ]] || fail "header names
$names
objdump names
$expected_names"
ok

# sbsign's signature of the AArch64 second stage: sbverify and vorn-tool agree.
openssl x509 -in "$cert" -outform DER -out "$work/cert.der"
q sbsiglist --owner 4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f --type x509 --output "$work/db.esl" "$work/cert.der"
q sbsign --key "$work/key.pem" --cert "$cert" --output "$work/stage2.efi" "$stage2"
q sbverify --cert "$cert" "$work/stage2.efi"
q sbsign --key "$work/key.pem" --cert "$cert" --output "$work/x64-stage2.efi" "$x64_stage2"

expect_verdict 0 Success "$work/stage2.efi" --db "$work/db.esl"
ok
expect_verdict 1 "Security Policy Violation" "$(realpath "$stage2")" --db "$work/db.esl"
ok
# The AArch64 loader runs AArch64 images only, and the x86-64 rule (the tool's own when
# no loader is given) is not taken for it: each image is judged on its own Machine.
expect_verdict 0 Success "$work/stage2.efi" --db "$work/db.esl" --loader "$vorn"
ok
expect_verdict 0 Success "$work/x64-stage2.efi" --db "$work/db.esl"
ok
set +e
"$tool" verify "$work/x64-stage2.efi" --db "$work/db.esl" --loader "$vorn" --verbose >"$work/out" 2>"$work/err"
rc=$?
set -e
[[ $rc != 0 && $(head -n1 "$work/out") == Unsupported ]] ||
    fail "the AArch64 loader did not refuse an x86-64 image as Unsupported: $(cat "$work/out")"
grep -q 'Platform does not support this image' "$work/out" "$work/err" ||
    fail "no \"Platform does not support this image\" for the x86-64 image: $(cat "$work/out" "$work/err")"
ok

echo "$passed passed, 0 failed"
