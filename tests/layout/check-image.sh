#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks the built boot loader image with binutils' own reader (objdump), not with the
# project's code: PE32+ for its architecture, an EFI application, NX compatible, every section
# on a 4 KiB boundary, none both writable and executable, the four built-in
# sections present under their full names, the .openssl section naming the OpenSSL the
# image was built with, no symbol table, nothing after the last section's data
# (signing tools warn about such bytes, and the firmware's digest of an unsigned image
# includes them), and, when a limit is given, a file of at most that many bytes.
#
# usage: check-image.sh IMAGE OPENSSL_IDENT [FORMAT OBJDUMP [MAX_BYTES]]
#   OPENSSL_IDENT  the version the OpenSSL build recorded ("3.0.22, Debian source ...")
#   FORMAT   objdump's name of the image's format (default pei-x86-64; the AArch64
#            image: pei-aarch64-little), OBJDUMP one that reads it (default objdump)
#   MAX_BYTES  the largest the image file may be
set -eu
image=$1
openssl_ident=$2
format=${3:-pei-x86-64}
objdump=${4:-objdump}
max_bytes=${5:-}
fail() { echo "check-image: $*" >&2; exit 1; }

p=$("$objdump" -p "$image")
echo "$p" | grep -q "file format $format\$" || fail "not a PE image in the format $format"
echo "$p" | grep -Eq '^Magic[[:space:]]+020b' || fail "not PE32+"
echo "$p" | grep -Eq '^Subsystem[[:space:]]+0000000a' || fail "not an EFI application"
echo "$p" | grep -Eq '^SectionAlignment[[:space:]]+00001000' || fail "section alignment is not 4 KiB"
dll=$(echo "$p" | awk '/^DllCharacteristics/ { print $2 }')
[ $((0x$dll & 0x100)) -ne 0 ] || fail "NX-compatible characteristic not set (DllCharacteristics $dll)"

h=$("$objdump" -h "$image")
for s in .sbat .sbatlevel .vendor_cert .data.ident .openssl; do
	echo "$h" | awk '{ print $2 }' | grep -qx -- "$s" || fail "section $s missing"
done
# The OpenSSL identification: exactly its one line and the NUL (objcopy may pad the
# section's raw data, not its size).
# objcopy writes a temporary file beside its output and renames it over the output, so
# it is given a file of this test's own, never a device path such as standard output's.
want=$(printf '$OpenSSL: %s $\n\000' "$openssl_ident" | od -An -v -tx1 | tr -d ' \n')
objcopy=${objdump%objdump}objcopy
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$objcopy" -O binary -j .openssl "$image" "$work/openssl-ident" 2>/dev/null || fail "objcopy cannot extract .openssl"
got=$(od -An -v -tx1 <"$work/openssl-ident" | tr -d ' \n')
[ "$got" = "$want" ] || fail ".openssl holds '$(tr -d '\0' <"$work/openssl-ident")', not the OpenSSL '$openssl_ident'"

# Each section: its start (VMA) on a page, and never CODE together with writable data
# (objdump shows writable sections without READONLY).
echo "$h" | awk '
	/^ *[0-9]+ / { name = $2; vma = $4; getline; flags = $0
		if (substr(vma, length(vma) - 2) != "000") { print "section " name " not 4 KiB aligned"; bad = 1 }
		if (flags ~ /CODE/ && flags !~ /READONLY/) { print "section " name " writable and executable"; bad = 1 } }
	END { exit bad }' >&2 || fail "section layout"

"$objdump" -t "$image" | grep -q 'no symbols' || fail "the image carries a symbol table"

# The end of the last section's raw data (objdump's size rounded up to FileAlignment)
# must be the end of the file.
align=$((0x$(echo "$p" | awk '/^FileAlignment/ { print $2 }')))
size=$(wc -c <"$image")
end=0
for sec in $(echo "$h" | awk '/^ *[0-9]+ / { print $3 ":" $6 }'); do
	e=$((0x${sec#*:} + 0x${sec%:*}))
	e=$(((e + align - 1) / align * align))
	[ "$e" -gt "$end" ] && end=$e
done
[ "$end" -eq "$size" ] || fail "$((size - end)) bytes after the last section (file $size, sections end at $end)"
if [ -n "$max_bytes" ]; then
	[ "$size" -le "$max_bytes" ] ||
		fail "the image is $size bytes, more than $max_bytes: $(echo "$h" | awk '/^ *[0-9]+ / { printf "%s%s 0x%s", sep, $2, $3; sep = ", " }')"
fi
echo "check-image: $image: PE32+, $format, EFI application, NX, 4 KiB sections, W^X, built-in sections present, OpenSSL $openssl_ident recorded, no symbols, no data after the last section${max_bytes:+, $size bytes (at most $max_bytes)}"
