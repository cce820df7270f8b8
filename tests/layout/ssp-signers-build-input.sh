#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The SkuSiPolicy signers build input: the configure step refuses a file that is not
# exactly 131 bytes, with a message naming the setting; a 131-byte file becomes the
# built-in value, byte for byte; without the setting no value is built in.
# usage: ssp-signers-build-input.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

configure() { cmake -S "$src" -B "$work/build" -DVORN_TESTS=OFF "$@" >"$work/out" 2>&1; }

for size in 0 130 132; do
	head -c "$size" /dev/urandom >"$work/signers-$size"
	rm -rf "$work/build"
	if configure -DVORN_SSP_SIGNERS="$work/signers-$size"; then fail "a $size-byte file was taken"; fi
	# CMake wraps its messages: compare with the line breaks taken out.
	tr -s ' \n' ' ' <"$work/out" |
		grep -q "VORN_SSP_SIGNERS: .* is $size bytes; the SkuSiPolicyUpdateSigners value is exactly 131 bytes" ||
		fail "no clear message for $size bytes: $(cat "$work/out")"
done
rm -rf "$work/build"
if configure -DVORN_SSP_SIGNERS="$work/missing"; then fail "a missing file was taken"; fi
grep -q "VORN_SSP_SIGNERS: no such file" "$work/out" || fail "no message for a missing file"

head -c 131 /dev/urandom >"$work/signers"
rm -rf "$work/build"
configure -DVORN_SSP_SIGNERS="$work/signers" || fail "a 131-byte file was refused: $(cat "$work/out")"
want=$(od -An -v -tx1 "$work/signers" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g; s/ //g')
got=$(sed -n 's/^#define VORN_SSP_SIGNERS_BYTES //p' "$work/build/generated/base/build_config.h")
[ "$got" = "$want" ] || fail "built-in value differs:
$got
$want"

rm -rf "$work/build"
configure || fail "default configure failed"
if grep -q "^#define VORN_SSP_SIGNERS_BYTES" "$work/build/generated/base/build_config.h"; then
	fail "a value is built in without the setting"
fi
echo "ssp signers build input: passed"
