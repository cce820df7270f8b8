#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# make install's file list: cmake --install of the build into a staging directory
# (DESTDIR) under prefix /usr, then every file where the README says it goes, the
# installed tools answering --version with their bash completions, the manual pages read
# by man itself, and the licence with the notices of the code the image carries.
# usage: check-install.sh BUILD_DIR DEBUG_DIR VERSION AA64
#   AA64  ON when the build makes vornaa64.efi too (VORN_AA64)
set -eu
build=$1
debug_dir=$2
version=$3
aa64=${4:-OFF}
# The staging directory and the install log in one directory of the test's own, removed
# however the test ends.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
fail() { echo "check-install: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in /usr/lib/vorn/vornx64.efi "$debug_dir/x64-$version/vornx64.efi.debug" \
	/usr/lib/vorn/kwx64.efi "$debug_dir/x64-$version/kwx64.efi.debug" /usr/bin/vorn-tool \
	/usr/bin/vorn-varstore /usr/share/man/man1/vorn-tool.1 /usr/share/man/man1/vorn-varstore.1; do
	[ -s "$stage$f" ] || fail "$f not installed"
done
cmp -s "$stage/usr/lib/vorn/vornx64.efi" "$build/vornx64.efi" || fail "the installed image is not the built one"
cmp -s "$stage/usr/lib/vorn/kwx64.efi" "$build/kwx64.efi" || fail "the installed KeyWarden is not the built one"
# The AArch64 image beside it when the build made one (VORN_AA64), and only then.
if [ "$aa64" = ON ]; then
	for f in /usr/lib/vorn/vornaa64.efi "$debug_dir/aa64-$version/vornaa64.efi.debug" \
		/usr/lib/vorn/kwaa64.efi "$debug_dir/aa64-$version/kwaa64.efi.debug"; do
		[ -s "$stage$f" ] || fail "$f not installed"
	done
	cmp -s "$stage/usr/lib/vorn/vornaa64.efi" "$build/vornaa64.efi" ||
		fail "the installed AArch64 image is not the built one"
elif [ -e "$stage/usr/lib/vorn/vornaa64.efi" ]; then
	fail "vornaa64.efi installed by a build without the AArch64 image"
fi
# The licence and the notices of what the image carries, with those projects' texts.
doc=$stage/usr/share/doc/vorn
for f in LICENSE NOTICES openssl-LICENSE.txt gnu-efi-copyright nlohmann-json-copyright; do
	[ -s "$doc/$f" ] || fail "/usr/share/doc/vorn/$f not installed"
done
grep -q "BSD 2-Clause License" "$doc/LICENSE" || fail "LICENSE is not the BSD 2-Clause licence"
grep -q "Apache License" "$doc/openssl-LICENSE.txt" || fail "openssl-LICENSE.txt is not OpenSSL's licence"
for f in openssl-LICENSE.txt gnu-efi-copyright nlohmann-json-copyright; do
	grep -q "$f" "$doc/NOTICES" || fail "NOTICES does not name $f"
done
grep -q "MIT" "$doc/nlohmann-json-copyright" || fail "nlohmann-json-copyright is not the JSON library's MIT licence"
# NOTICES names what this build used: its images and the OpenSSL it carries.
grep -q "^Third-party code in vornx64.efi" "$doc/NOTICES" || fail "NOTICES names other images: $(head -1 "$doc/NOTICES")"
if [ "$aa64" = ON ]; then grep -q "vornaa64.efi" "$doc/NOTICES" || fail "NOTICES leaves out vornaa64.efi"; fi
for t in vorn-tool vorn-varstore; do
	"$stage/usr/bin/$t" --version | grep -q "^$t $version\$" || fail "$t --version"
	# The bash completion where bash-completion looks for it, the tool's own script.
	completion=$stage/usr/share/bash-completion/completions/$t
	[ -s "$completion" ] || fail "no bash completion for $t"
	"$stage/usr/bin/$t" --completion bash | cmp -s - "$completion" ||
		fail "the installed completion of $t is not what $t --completion bash writes"
	# groff's warnings (-ww) on standard error mean a malformed page.
	out=$(MANWIDTH=80 man --warnings=w -l "$stage/usr/share/man/man1/$t.1" 2>&1 >/dev/null) || fail "man $t"
	[ -z "$out" ] || fail "man $t warns: $out"
	MANWIDTH=80 man -l "$stage/usr/share/man/man1/$t.1" 2>/dev/null | grep -q "EXIT STATUS" || fail "man $t has no EXIT STATUS"
	head -n 1 "$stage/usr/share/man/man1/$t.1" | grep -q "\"vorn $version\"" || fail "man $t does not name version $version"
done
echo "check-install: images, debug symbols, tools, manual pages, licence and notices installed"
