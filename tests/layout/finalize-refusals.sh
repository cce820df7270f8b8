#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# efi-finalize turns an ELF object's relocations into a PE base-relocation table only
# when each one checks out against the image objcopy made of that object. From the
# boot loader's own ELF object this makes images with objcopy, as the build does, and
# checks that efi-finalize refuses, naming the fault:
#   a place that no longer holds the address its relocation names (8 bytes changed),
#   a relocation of a section the image does not carry (.data left out),
#   a relocation of another type than the machine's RELATIVE one (a GLOB_DAT, named
#     as such, and a type without a name, by its number),
#   an ELF object of another machine than the image's,
#   an image that has a base-relocation table already (finalised twice),
#   a relocation that patches the zero-initialised data [_bss, _ebss) (which the image
#     zeroes at its entry), a non-zero byte in that range, an object that names only
#     one end of it, and a range that does not end its section,
# and that it accepts the image as objcopy made it.
#
# usage: finalize-refusals.sh ELF EFI_FINALIZE [FORMAT OBJCOPY]
#   FORMAT   objcopy's name of the PE format (default efi-app-x86_64; the AArch64
#            image: pei-aarch64-little), OBJCOPY one that writes it (default objcopy;
#            the objdump beside it reads the image)
set -eu
elf=$1
finalize=$2
format=${3:-efi-app-x86_64}
objcopy=${4:-objcopy}
objdump=${objcopy%objcopy}objdump
fail() { echo "finalize-refusals: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine's names and numbers: the prefix of its relocation types' names, the number
# of its GLOB_DAT type, its name in efi-finalize's messages, and the ELF machine number
# of the other architecture.
case $(readelf -h "$elf" | sed -n 's/^ *Machine: *//p') in
"Advanced Micro Devices X86-64") prefix=R_X86_64 glob_dat=6 name=x86-64 other_machine=183 ;;
AArch64) prefix=R_AARCH64 glob_dat=1025 name=AArch64 other_machine=62 ;;
*) fail "$elf is an ELF object of neither x86-64 nor AArch64" ;;
esac

# make_image [SECTION...]: the sections given, or those the build carries.
make_image() {
	[ $# -gt 0 ] || set -- .text .data.ident .openssl .data .sbat .sbatlevel .vendor_cert
	"$objcopy" $(for s in "$@"; do echo "-j $s"; done) --strip-all -O "$format" --subsystem efi-app \
		"$elf" "$work/x.efi"
}

# expect_refusal WHAT TEXT [ELF]: efi-finalize fails on $work/x.efi with the relocations
# of ELF (default: the one given) and says TEXT.
expect_refusal() {
	if "$finalize" --relocations "${3:-$elf}" "$work/x.efi" 2>"$work/err"; then
		fail "$1: accepted"
	fi
	grep -qF -- "$2" "$work/err" || fail "$1: refused, but not with \"$2\": $(cat "$work/err")"
	echo "finalize-refusals: $1: $(cat "$work/err")"
}

# put_le32 FILE OFFSET VALUE: VALUE's four little-endian bytes at OFFSET of FILE.
put_le32() {
	printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)))" |
		dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
put_le16() {
	printf "$(printf '\\%03o\\%03o' $(($3 & 255)) $(($3 >> 8 & 255)))" |
		dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The first relocation's place, and where its bytes lie in the image file.
first=$(readelf -rW "$elf" | awk -v t="${prefix}_RELATIVE" '$3 == t { print $1; exit }')
[ -n "$first" ] || fail "no relocation in $elf"
make_image
at=$("$objdump" -h "$work/x.efi" | awk -v r=$((0x$first)) '
	/^ *[0-9]+ / { size = strtonum_(("0x" $3)); vma = strtonum_(("0x" $4)); off = strtonum_(("0x" $6))
		if (r >= vma && r < vma + size) { print r - vma + off; exit } }
	function strtonum_(h,   i, n, c) { n = 0; h = tolower(substr(h, 3))
		for (i = 1; i <= length(h); i++) { c = index("0123456789abcdef", substr(h, i, 1)) - 1; n = n * 16 + c }
		return n }')
[ -n "$at" ] || fail "the place 0x$first lies in no section of the image"
printf '\125\125\125\125\125\125\125\125' | dd of="$work/x.efi" bs=1 seek="$at" conv=notrunc status=none
expect_refusal "a changed place" "does not find the address it names"

make_image .text .data.ident .openssl .sbat .sbatlevel .vendor_cert
expect_refusal "a relocation of a section left out" "outside every section"

# The first relocation record's type (the low half of r_info, eight bytes into it),
# in a copy of the ELF object.
rela=$(readelf -rW "$elf" | sed -n "s/^Relocation section '[^']*' at offset \(0x[0-9a-f]*\) .*/\1/p" | head -n 1)
[ -n "$rela" ] || fail "no relocation section in $elf"
make_image
cp "$elf" "$work/glob-dat.so"
put_le32 "$work/glob-dat.so" $((rela + 8)) "$glob_dat"
expect_refusal "a GLOB_DAT relocation" "relocation of type ${prefix}_GLOB_DAT ($glob_dat) at 0x$(printf '%x' $((0x$first))): only ${prefix}_RELATIVE has a PE form" \
	"$work/glob-dat.so"
cp "$elf" "$work/unnamed.so"
put_le32 "$work/unnamed.so" $((rela + 8)) 4000
expect_refusal "a relocation type without a name" "relocation of type 4000 at" "$work/unnamed.so"

# e_machine, 18 bytes into the ELF header.
cp "$elf" "$work/other-machine.so"
put_le16 "$work/other-machine.so" 18 "$other_machine"
expect_refusal "an ELF object of the other machine" "not a little-endian ELF64 object for $name, the image's machine" \
	"$work/other-machine.so"

# The zero-initialised range, and where its first byte lies in the image file.
symbol() { readelf -sW "$elf" | awk -v n="$1" '$8 == n { print $2; exit }'; }
bss=$(symbol _bss)
ebss=$(symbol _ebss)
[ -n "$bss" ] && [ -n "$ebss" ] || fail "$elf defines no _bss and _ebss"
cp "$elf" "$work/zero-place.so"
put_le32 "$work/zero-place.so" $((rela)) $((0x$bss))
put_le32 "$work/zero-place.so" $((rela + 4)) 0
make_image
expect_refusal "a relocation in the zero-initialised data" \
	"relocation at 0x$(printf '%x' $((0x$bss))) patches the zero-initialised data [0x$(printf '%x' $((0x$bss))), 0x$(printf '%x' $((0x$ebss))))" \
	"$work/zero-place.so"

data=$("$objdump" -h "$work/x.efi" | awk '$2 == ".data" { print $4, $6 }')
[ -n "$data" ] || fail "no .data in the image"
at=$((0x$bss - 0x${data% *} + 0x${data#* } + (0x$ebss - 0x$bss) / 2))
printf '\001' | dd of="$work/x.efi" bs=1 seek="$at" conv=notrunc status=none
expect_refusal "a non-zero byte in the zero-initialised data" "the zero-initialised data holds a non-zero byte at"

make_image
"$objcopy" --strip-symbol=_ebss "$elf" "$work/one-end.so"
expect_refusal "an object naming only _bss" "names only one of _bss and _ebss" "$work/one-end.so"
"$objcopy" --strip-symbol=_ebss --add-symbol "_ebss=.data:$((0x$bss + 16 - 0x${data% *})),local" "$elf" "$work/short.so"
expect_refusal "a range that does not end its section" "does not end its section" "$work/short.so"

make_image
"$finalize" --relocations "$elf" "$work/x.efi" || fail "the image as objcopy made it is refused"
expect_refusal "finalised twice" "has a .reloc section already"
echo "finalize-refusals: the image as objcopy made it is accepted"
