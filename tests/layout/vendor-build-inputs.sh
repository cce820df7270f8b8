#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The vendor build inputs are checked at configure time: the certificate must be one
# DER X.509 certificate (a PEM file is refused with the command that converts it), the
# deny list a block of EFI signature lists; each refusal names the setting, the file
# and the reason. Good inputs configure.
# usage: vendor-build-inputs.sh SOURCE_DIR
set -eu
src=$1
. "$(dirname "$0")/configure-checks.sh"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
	-subj "/CN=vorn vendor input test/" >/dev/null 2>&1
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
cat "$work/cert.der" "$work/cert.der" >"$work/two.der"
{ cat "$work/cert.der"; printf 'trailing'; } >"$work/trailing.der"
printf 'not a certificate at all' >"$work/junk.der"
sbsiglist --owner 605dab50-e046-4300-abb6-3dd810dd8b23 --type x509 --output "$work/dbx.esl" "$work/cert.der"
head -c 60 "$work/dbx.esl" >"$work/cut.esl"
: >"$work/empty.esl"

refused "a PEM certificate" "VORN_VENDOR_CERT: $work/cert.pem is in PEM form.* Convert it with: openssl x509 -in" \
	-DVORN_VENDOR_CERT="$work/cert.pem"
refused "two certificates" "VORN_VENDOR_CERT: $work/two.der is not exactly one DER certificate" \
	-DVORN_VENDOR_CERT="$work/two.der"
refused "a certificate with trailing bytes" "VORN_VENDOR_CERT: $work/trailing.der is not exactly one DER certificate" \
	-DVORN_VENDOR_CERT="$work/trailing.der"
refused "a file that is no certificate" "VORN_VENDOR_CERT: $work/junk.der is not an X.509 certificate in DER form" \
	-DVORN_VENDOR_CERT="$work/junk.der"
refused "a missing certificate" "VORN_VENDOR_CERT: no such file" -DVORN_VENDOR_CERT="$work/missing.der"
refused "a bare certificate as the deny list" "VORN_VENDOR_DBX: $work/cert.der is not a block of EFI signature lists" \
	-DVORN_VENDOR_DBX="$work/cert.der"
refused "a cut deny list" "VORN_VENDOR_DBX: $work/cut.esl is not a block of EFI signature lists" \
	-DVORN_VENDOR_DBX="$work/cut.esl"
refused "an empty deny list" "VORN_VENDOR_DBX: $work/empty.esl is empty" -DVORN_VENDOR_DBX="$work/empty.esl"

configure -DVORN_VENDOR_CERT="$work/cert.der" -DVORN_VENDOR_DBX="$work/dbx.esl" ||
	fail "good vendor inputs were refused: $(cat "$work/out")"
grep -q "incbin \"$work/cert.der\"" "$work/build/generated/sections.S" || fail "the certificate is not built in"
grep -q "incbin \"$work/dbx.esl\"" "$work/build/generated/sections.S" || fail "the deny list is not built in"
echo "vendor build inputs: passed"
