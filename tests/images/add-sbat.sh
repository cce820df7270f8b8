#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Adds a .sbat section (the CSV text of a file) to a built EFI image with objcopy, on the
# first page after the image's last section, and marks the result NX-compatible again.
# usage: add-sbat.sh EFI-FINALIZE IN.efi SBAT.csv OUT.efi [OBJCOPY OBJDUMP]
# (OBJCOPY and OBJDUMP: binutils of the image's architecture; the host's by default)
set -eu
finalize=$1 in=$2 csv=$3 out=$4 objcopy=${5:-objcopy} objdump=${6:-objdump}
size=$("$objdump" -p "$in" | awk '$1 == "SizeOfImage" { print $2 }')
[ -n "$size" ] || { echo "add-sbat.sh: no SizeOfImage in $in" >&2; exit 1; }
"$objcopy" --add-section .sbat="$csv" \
	--set-section-flags .sbat=contents,alloc,load,readonly,data \
	--change-section-address .sbat=0x"$size" "$in" "$out"
"$finalize" "$out"
