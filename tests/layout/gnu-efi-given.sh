#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The AArch64 image's gnu-efi given as a package (VORN_AA64_GNU_EFI=gnu-efi_*_arm64.deb):
# scripts/gnu-efi-arch.sh unpacks that file and asks apt nothing; a package of another
# name or architecture, or a missing file, is refused. The package is made here with
# dpkg-deb from the unpacked gnu-efi the build uses.
#
# usage: gnu-efi-given.sh SOURCE_DIR GNU_EFI_ARM64_TREE
set -eu
src=${1:?usage: $0 SOURCE_DIR GNU_EFI_ARM64_TREE}
tree=${2:?usage: $0 SOURCE_DIR GNU_EFI_ARM64_TREE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# An apt that fails: the given package must be enough.
mkdir -p "$work/bin"
for p in apt-get apt-cache; do printf '#!/bin/sh\necho "%s was run" >&2\nexit 1\n' "$p" >"$work/bin/$p"; done
chmod +x "$work/bin/"*

# make_deb NAME PACKAGE ARCH: a package of the tree's files.
make_deb() {
	mkdir -p "$work/pkg-$1/DEBIAN"
	cp -a "$tree/usr" "$work/pkg-$1/"
	printf 'Package: %s\nVersion: 1.0\nArchitecture: %s\nMaintainer: test <test@example.org>\nDescription: test\n' \
		"$2" "$3" >"$work/pkg-$1/DEBIAN/control"
	dpkg-deb -Zgzip --build "$work/pkg-$1" "$work/$1.deb" >/dev/null
}
make_deb good gnu-efi arm64
make_deb other-arch gnu-efi amd64
make_deb other-name gnu-efi-extra arm64

run() { PATH="$work/bin:$PATH" VORN_CACHE_DIR="$work/cache" bash "$src/scripts/gnu-efi-arch.sh" arm64 "$1" 2>"$work/err"; }
root=$(run "$work/good.deb") || fail "the given package was refused: $(cat "$work/err")"
[ -f "$root/usr/include/efi/efi.h" ] && [ -f "$root/usr/lib/libefi.a" ] || fail "nothing unpacked in $root"
case $root in "$work/cache/"*) ;; *) fail "unpacked outside the cache: $root" ;; esac
# Found again without unpacking.
[ "$(run "$work/good.deb")" = "$root" ] || fail "a second run found another tree"

# file  message
while read -r file message; do
	if run "$work/$file" >/dev/null; then fail "$file was taken"; fi
	grep -q "$message" "$work/err" || fail "$file: $(cat "$work/err")"
done <<'TABLE'
other-arch.deb is for amd64, not arm64
other-name.deb is not a gnu-efi package
missing.deb no such package
TABLE
if grep -q 'was run' "$work/err"; then fail "apt was asked"; fi
echo "PASS: a given gnu-efi package is unpacked without apt, and a wrong one refused"
