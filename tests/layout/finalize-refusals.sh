#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# efi-finalize turns an ELF object's relocations into a PE base-relocation table only
# when each one checks out against the image objcopy made of that object. From the
# boot loader's own ELF object this makes images with objcopy, as the build does, and
# checks that efi-finalize refuses, naming the fault:
#   a place that no longer holds the address its relocation names (8 bytes changed),
#   a relocation of a section the image does not carry (.data left out),
#   an image that has a base-relocation table already (finalised twice),
# and that it accepts the image as objcopy made it.
#
# usage: finalize-refusals.sh ELF EFI_FINALIZE
set -eu
elf=$1
finalize=$2
fail() { echo "finalize-refusals: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_image [SECTION...]: the sections given, or those the build carries.
make_image() {
	[ $# -gt 0 ] || set -- .text .data.ident .data .sbat .sbatlevel .vendor_cert
	objcopy $(for s in "$@"; do echo "-j $s"; done) --strip-all --target efi-app-x86_64 "$elf" "$work/x.efi"
}

# expect_refusal WHAT TEXT: efi-finalize fails on $work/x.efi and says TEXT.
expect_refusal() {
	if "$finalize" --relocations "$elf" "$work/x.efi" 2>"$work/err"; then
		fail "$1: accepted"
	fi
	grep -q -- "$2" "$work/err" || fail "$1: refused, but not with \"$2\": $(cat "$work/err")"
	echo "finalize-refusals: $1: $(cat "$work/err")"
}

# The first relocation's place, and where its bytes lie in the image file.
first=$(readelf -rW "$elf" | awk '$3 == "R_X86_64_RELATIVE" { print $1; exit }')
[ -n "$first" ] || fail "no relocation in $elf"
make_image
at=$(objdump -h "$work/x.efi" | awk -v r=$((0x$first)) '
	/^ *[0-9]+ / { size = strtonum_(("0x" $3)); vma = strtonum_(("0x" $4)); off = strtonum_(("0x" $6))
		if (r >= vma && r < vma + size) { print r - vma + off; exit } }
	function strtonum_(h,   i, n, c) { n = 0; h = tolower(substr(h, 3))
		for (i = 1; i <= length(h); i++) { c = index("0123456789abcdef", substr(h, i, 1)) - 1; n = n * 16 + c }
		return n }')
[ -n "$at" ] || fail "the place 0x$first lies in no section of the image"
printf '\125\125\125\125\125\125\125\125' | dd of="$work/x.efi" bs=1 seek="$at" conv=notrunc status=none
expect_refusal "a changed place" "does not find the address it names"

make_image .text .data.ident .sbat .sbatlevel .vendor_cert
expect_refusal "a relocation of a section left out" "outside every section"

make_image
"$finalize" --relocations "$elf" "$work/x.efi" || fail "the image as objcopy made it is refused"
expect_refusal "finalised twice" "has a .reloc section already"
echo "finalize-refusals: the image as objcopy made it is accepted"
