#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The reference Debian packaging (dist/debian) builds as a distribution builds it:
# dpkg-buildpackage -us -uc on the committed tree and the OpenSSL source as its
# component tarball, with no usable home (HOME=/nonexistent) and DEB_BUILD_OPTIONS
# parallel=; lintian finds no error or warning beyond the overridden, deliberate ones;
# the unsigned image is listed for the signing service and signs and verifies with
# sbsign/sbverify; its debug file reaches the -dbg package whole.
#
# usage: build-package.sh SOURCE_DIR OPENSSL_SOURCE_TREE SNAKEOIL_KEY SNAKEOIL_CERT
set -euo pipefail
src=$(cd "${1:?usage: $0 SOURCE_DIR OPENSSL_SOURCE_TREE KEY CERT}" && pwd)
openssl_tree=${2:?usage: $0 SOURCE_DIR OPENSSL_SOURCE_TREE KEY CERT}
key=${3:?}
cert=${4:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n '1s/^vorn (\([^-)]*\)-.*/\1/p' "$src/dist/debian/changelog")
[[ -n $version ]] || fail "no version in dist/debian/changelog"
tree="$work/vorn-$version"
# The tree as a release has it: what git tracks (with uncommitted changes), or the
# whole directory when it is no work tree.
mkdir -p "$tree"
if [[ $(git -C "$src" rev-parse --show-toplevel 2>/dev/null) == "$src" ]]; then
	(cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) |
		tar -C "$tree" -xf -
else
	(cd "$src" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -C "$tree" -xf -
fi
rm -rf "$tree/debian"
tar -C "$work" -czf "$work/vorn_$version.orig.tar.gz" "vorn-$version"
cp -a "$openssl_tree" "$tree/openssl"
tar -C "$tree" -czf "$work/vorn_$version.orig-openssl.tar.gz" openssl
cp -a "$src/dist/debian" "$tree/debian"

(cd "$tree" && env HOME=/nonexistent DEB_BUILD_OPTIONS="parallel=${JOBS:-4}" dpkg-buildpackage -us -uc) \
	>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage failed"; }
changes=$(ls "$work"/vorn_*_amd64.changes)

# Errors and warnings fail, but for the one a maintainer settles by hand (the bug an
# initial upload closes).
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$changes" >"$work/lintian.log" 2>&1 ||
	{ cat "$work/lintian.log" >&2; fail "lintian"; }

# The unsigned image, and the list a signing service reads.
deb() { ls "$work"/"$1"_*.deb; }
for p in vorn-unsigned vorn-unsigned-dbg vorn-tools; do
	mkdir -p "$work/x/$p"
	dpkg-deb -x "$(deb "$p")" "$work/x/$p"
done
# Both images vorn boots with: the loader and KeyWarden, which it starts.
[[ $(cat "$work/x/vorn-unsigned/usr/share/vorn-unsigned/files-to-sign") == \
	$'usr/lib/vorn/kwx64.efi\nusr/lib/vorn/vornx64.efi' ]] ||
	fail "files-to-sign: $(cat "$work/x/vorn-unsigned/usr/share/vorn-unsigned/files-to-sign")"
image="$work/x/vorn-unsigned/usr/lib/vorn/vornx64.efi"
sbverify --list "$image" >"$work/signatures" 2>&1 || true
if grep -q 'signature 1' "$work/signatures"; then fail "the packaged image is signed"; fi
openssl pkey -in "$key" -passin pass:snakeoil -out "$work/key.pem" 2>/dev/null || cp "$key" "$work/key.pem"
sbsign --key "$work/key.pem" --cert "$cert" --output "$work/signed.efi" "$image" >/dev/null 2>&1 ||
	fail "sbsign refused the packaged image"
sbverify --cert "$cert" "$work/signed.efi" >/dev/null 2>&1 || fail "sbverify refused the signed image"

# The debug file whole, at the path the image's debugger line names, with its symbols.
debug="$work/x/vorn-unsigned-dbg/usr/lib/debug/x64-$version/vornx64.efi.debug"
[[ -f $debug ]] || fail "no debug file at usr/lib/debug/x64-$version/vornx64.efi.debug"
# (Whole outputs first: grep -q ending early would fail the pipe under pipefail.)
readelf -S "$debug" >"$work/sections"
readelf -s "$debug" >"$work/symbols"
strings -a -el "$image" >"$work/strings"
grep -q '\.debug_info' "$work/sections" || fail "the packaged debug file holds no debug information"
grep -qw efi_main "$work/symbols" || fail "the packaged debug file holds no symbols"
grep -qF "x64-$version/vornx64.efi.debug" "$work/strings" || fail "the image names another debug file"

# The tools, with their manual pages, and their own detached symbols.
[[ -x $work/x/vorn-tools/usr/bin/vorn-tool && -x $work/x/vorn-tools/usr/bin/vorn-varstore ]] || fail "no tools"
"$work/x/vorn-tools/usr/bin/vorn-tool" --version >/dev/null || fail "the packaged vorn-tool does not run"
for t in vorn-tool vorn-varstore; do
	[[ -s $work/x/vorn-tools/usr/share/bash-completion/completions/$t ]] || fail "no bash completion for $t"
done
ls "$work"/vorn-tools-dbgsym_*.deb >/dev/null || fail "no -dbgsym package for the tools"
# The OpenSSL cache of a package build lies in its tree (debhelper gives the build a
# home of its own there; without one, the build directory holds it).
grep -q "OpenSSL for the image: $tree/" "$work/build.log" ||
	fail "the package build kept its OpenSSL cache outside its tree: $(grep 'OpenSSL for the image' "$work/build.log")"
echo "PASS: dpkg-buildpackage and lintian; the unsigned image signs, its debug file is whole"
