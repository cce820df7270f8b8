#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The .sbat build inputs: vorn's generation (VORN_SBAT_GENERATION) and product version
# go into its own line, a distributor's lines (VORN_SBAT_VENDOR_CSV) follow it byte for
# byte, and the configure step refuses malformed lines, repeated components, a bad
# generation, a version that cannot be a field and the old VORN_SBAT_CSV setting, each
# with a message naming the setting.
# usage: sbat-build-inputs.sh SOURCE_DIR
set -eu
src=$1
. "$(dirname "$0")/configure-checks.sh"
lines() { printf '%b' "$1" >"$work/lines.csv"; }

lines 'grub,3,Distro,grub2,2.06,https://distro.example/grub\nvorn.distro,1,Distro,vorn,1.0-1,https://distro.example/vorn\n'
configure -DVORN_SBAT_VENDOR_CSV="$work/lines.csv" -DVORN_SBAT_GENERATION=5 -DVORN_VERSION=2.1 ||
	fail "good lines were refused: $(cat "$work/out")"
printf 'sbat,1,SBAT Version,sbat,1,https://example.org/vorn/SBAT.md\nvorn,5,UEFI vorn,vorn,2.1,https://example.org/vorn\n' >"$work/want"
cat "$work/lines.csv" >>"$work/want"
cmp -s "$work/want" "$work/build/generated/sbat.csv" || fail "the .sbat text is not vorn's lines then the distributor's:
$(cat "$work/build/generated/sbat.csv")"
# The manual pages that make install installs name the same version.
for page in vorn-tool.1 vorn-varstore.1; do
	head -n 1 "$work/build/generated/man/$page" | grep -q '"vorn 2.1"' ||
		fail "$page does not name version 2.1: $(head -n 1 "$work/build/generated/man/$page")"
done

lines 'grub,3,Distro,grub2,2.06\n'
refused "five fields" "VORN_SBAT_VENDOR_CSV: .* line 1 .* is not six non-empty fields" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
lines 'grub,3,Distro,,2.06,https://x.example\n'
refused "an empty field" "line 1 .* is not six non-empty fields" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
lines 'grub,0x3,Distro,grub2,2.06,https://x.example\n'
refused "a hexadecimal generation" "line 1: generation '0x3' is not a decimal number" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
lines 'grub,3,Distro,grub2,2.06,https://x.example\ngrub,4,Distro,grub2,2.12,https://x.example\n'
refused "a repeated component" "line 2: component 'grub' is already in the .sbat text" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
lines 'vorn,9,Distro,vorn,1,https://x.example\n'
refused "vorn's own component" "line 1: component 'vorn' is already in the .sbat text" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
lines 'grub,3,Distro,grub2,2.06,https://x.example'
refused "a last line without a line feed" "the last line does not end with a line feed" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
lines 'grub,3,"Distro",grub2,2.06,https://x.example\n'
refused "quotes" "line 1 is empty or has characters an .sbat record cannot hold" -DVORN_SBAT_VENDOR_CSV="$work/lines.csv"
refused "a missing file" "VORN_SBAT_VENDOR_CSV: no such file" -DVORN_SBAT_VENDOR_CSV="$work/missing.csv"
refused "generation 0" "VORN_SBAT_GENERATION: '0' is not a generation" -DVORN_SBAT_GENERATION=0
refused "a version with a space" "VORN_VERSION: '2.1 beta' is not a version" "-DVORN_VERSION=2.1 beta"
refused "a version with a comma" "VORN_VERSION: '2,1' is not a version" -DVORN_VERSION=2,1
refused "a version of 129 characters" "VORN_VERSION: 129 characters" "-DVORN_VERSION=$(printf '1%.0s' $(seq 129))"
refused "the old whole-text setting" "VORN_SBAT_CSV is not a build setting" -DVORN_SBAT_CSV="$work/lines.csv"
echo "sbat build inputs: passed"
