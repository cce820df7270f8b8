#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks, with binutils' own readers (objdump, readelf) and not with the project's
# code, that the boot loader image carries its relocations the way the firmware
# applies them: the PE base-relocation table, and nothing the image would have to
# apply itself. The table's DIR64 places must be exactly the ELF object's RELATIVE
# places (R_X86_64_RELATIVE, R_AARCH64_RELATIVE: the machine's, as readelf names it),
# no relocation of another kind may be left, the image may not be marked "relocations
# stripped", and none of the ELF dynamic sections (.dynamic, .rela, .dynsym, .dynstr)
# may be carried.
#
# usage: check-relocations.sh IMAGE ELF [OBJDUMP]
#   OBJDUMP  one that reads the image's architecture (default objdump)
set -eu
image=$1
elf=$2
objdump=${3:-objdump}
fail() { echo "check-relocations: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $(readelf -h "$elf" | sed -n 's/^ *Machine: *//p') in
"Advanced Micro Devices X86-64") prefix=R_X86_64 ;;
AArch64) prefix=R_AARCH64 ;;
*) fail "$elf is an ELF object of neither x86-64 nor AArch64" ;;
esac

p=$("$objdump" -p "$image")
echo "$p" | grep -q 'relocations stripped' && fail "the image is marked as having no relocations"
echo "$p" | grep -Eq '^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory' ||
	fail "no base-relocation directory"
for s in .dynamic .rela .dynsym .dynstr; do
	"$objdump" -h "$image" | awk '{ print $2 }' | grep -qx -- "$s" && fail "section $s is carried"
done

# objdump prints each block's page and each entry's offset in the page; the address
# in brackets is the place.
echo "$p" | awk '/^\treloc / && $6 == "DIR64" { gsub(/[][]/, "", $5); print $5 }' |
	while read -r a; do printf '%x\n' $((0x$a)); done | sort >"$work/pe"
echo "$p" | awk '/^\treloc / && $6 != "DIR64" && $6 != "ABSOLUTE" { print }' >"$work/other"
[ ! -s "$work/other" ] || fail "base relocations other than DIR64: $(head -n 3 "$work/other")"

readelf -rW "$elf" | awk '$1 ~ /^[0-9a-f]+$/ { print $3, $1 }' >"$work/elf-all"
awk -v p="$prefix" '$1 != p "_RELATIVE" && $1 != p "_NONE"' "$work/elf-all" >"$work/elf-other"
[ ! -s "$work/elf-other" ] || fail "ELF relocations without a PE form: $(head -n 3 "$work/elf-other")"
awk -v p="$prefix" '$1 == p "_RELATIVE" { print $2 }' "$work/elf-all" |
	while read -r a; do printf '%x\n' $((0x$a)); done | sort >"$work/elf"

[ -s "$work/elf" ] || fail "the ELF object has no relocations to compare"
cmp -s "$work/pe" "$work/elf" || fail "the base-relocation places differ from the ELF relocations: $(diff "$work/elf" "$work/pe" | head -n 5)"
echo "check-relocations: $image: $(wc -l <"$work/pe") DIR64 base relocations, the ELF object's ${prefix}_RELATIVE places; no dynamic sections carried"
