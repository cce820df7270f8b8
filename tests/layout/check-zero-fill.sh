#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks, with readers that are not the project's (llvm-readobj for the PE image, readelf
# for the ELF object it was made from), that the image does not carry its
# zero-initialised data: the range [_bss, _ebss) of the link ends the section that holds
# it, whose VirtualSize reaches _ebss while its raw data stops at _bss rounded up to
# FileAlignment, so that the loader zero-fills the rest; the raw data it does carry
# from _bss on is zeros, no two sections' raw data overlap, and no base relocation patches a place in the range (the image's entry zeroes it).
#
# usage: check-zero-fill.sh IMAGE ELF
set -eu
image=$1
elf=$2
fail() { echo "check-zero-fill: $*" >&2; exit 1; }
command -v llvm-readobj >/dev/null || { echo "SKIP: needs llvm-readobj"; exit 77; }

symbol() { readelf -sW "$elf" | awk -v n="$1" '$8 == n { print $2; exit }'; }
bss=$(symbol _bss)
ebss=$(symbol _ebss)
[ -n "$bss" ] && [ -n "$ebss" ] || fail "$elf defines no _bss and _ebss"
bss=$((0x$bss))
ebss=$((0x$ebss))
[ "$ebss" -gt "$bss" ] || fail "the zero-initialised range [$bss, $ebss) is empty"

align=$(llvm-readobj --file-headers "$image" | awk '$1 == "FileAlignment:" { print $2 }')
[ -n "$align" ] || fail "llvm-readobj reads no FileAlignment in $image"
# One line per section: name, VirtualAddress, VirtualSize, PointerToRawData, RawDataSize.
sections=$(llvm-readobj --sections "$image" | awk '
	$1 == "Name:" { name = $2 }
	$1 == "VirtualSize:" { vs = $2 }
	$1 == "VirtualAddress:" { va = $2 }
	$1 == "RawDataSize:" { raw = $2 }
	$1 == "PointerToRawData:" { print name, va, vs, $2, raw }')
[ -n "$sections" ] || fail "llvm-readobj reads no sections in $image"

found=
ranges=
for s in $(echo "$sections" | tr ' ' ':'); do
	IFS=: read -r name va vs pointer raw <<EOF
$s
EOF
	va=$((va))
	vs=$((vs))
	pointer=$((pointer))
	raw=$((raw))
	[ "$raw" -eq 0 ] || ranges="$ranges$pointer $((pointer + raw))
"
	if [ "$bss" -ge "$va" ] && [ "$bss" -lt $((va + vs)) ]; then
		found=$name
		[ $((va + vs)) -eq "$ebss" ] ||
			fail "$name ends at $((va + vs)), not at _ebss ($ebss)"
		keep=$(((bss - va + align - 1) / align * align))
		[ "$raw" -eq "$keep" ] ||
			fail "$name carries $raw bytes of raw data, not the $keep up to _bss rounded up to $align"
		[ "$raw" -lt "$vs" ] || fail "$name's raw data ($raw bytes) is not shorter than its VirtualSize ($vs)"
		kept=$((raw - (bss - va)))
		zeros=$(dd if="$image" bs=1 skip=$((pointer + bss - va)) count="$kept" status=none | od -An -v -tx1 |
			tr -d ' \n' | tr -d 0)
		[ -z "$zeros" ] || fail "$name's raw data from _bss on is not all zeros"
		summary="$name: VirtualSize $vs, raw data $raw; the loader zero-fills $((vs - raw)) bytes of the $((ebss - bss)) from _bss"
	fi
done
[ -n "$found" ] || fail "_bss ($bss) lies in no section of $image"
echo "$ranges" | sort -n | awk 'NF == 2 { if ($1 < last) bad = 1; last = $2 } END { exit bad }' ||
	fail "two sections' raw data overlap"

relocated=$(llvm-readobj --coff-basereloc "$image" | awk -v b="$bss" -v e="$ebss" '
	$1 == "Type:" { t = $2 }
	$1 == "Address:" && t == "DIR64" { a = 0; h = tolower(substr($2, 3))
		for (i = 1; i <= length(h); i++) a = a * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
		n++; if (a + 8 > b && a < e) bad++ }
	END { print n + 0, bad + 0 }')
[ "${relocated#* }" -eq 0 ] || fail "${relocated#* } base relocations patch the zero-initialised range"
[ "${relocated% *}" -gt 0 ] || fail "llvm-readobj reads no base relocations in $image"
echo "check-zero-fill: $image: $summary; none of its ${relocated% *} base relocations there"
