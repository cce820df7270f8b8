#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds vornx64.efi and kwx64.efi (and vornaa64.efi and kwaa64.efi, when AA64 is ON) twice from copies of the source tree at two paths of different
# lengths, each with its own OpenSSL cache (also of different lengths), with different
# numbers of parallel jobs, and compares the two images byte for byte. The copies are
# built at the same time, and nothing is fetched: the first takes the OpenSSL source as
# the main build took it (its unpacked Debian source package, hard-linked into the
# copy's cache, or the source the main build was given), the second is given a tarball
# of that source (VORN_OPENSSL_SOURCE), as an offline or packaged build is. The second
# copy is built with a package build's compile flags in the environment.
#
# usage: check-reproducible.sh SOURCE_DIR OPENSSL_PREFIX COMMIT WORK_DIR [AA64 GNU_EFI_ARM64]
#   OPENSSL_PREFIX  the main build's OpenSSL (its vorn-build.txt names the source)
#   COMMIT          the revision both copies put in their identification text
#   AA64            ON: the AArch64 image too (default OFF)
#   GNU_EFI_ARM64   the main build's unpacked gnu-efi for arm64, shared the same way
# VORN_OPENSSL_ASM (ON or OFF, default ON) picks the library variant both copies build.
# JOBS (default: all cores) is shared out between the two builds. The work directory
# is removed after a match and kept after a difference.
set -euo pipefail
shopt -s inherit_errexit

src=$1
openssl_prefix=$2
commit=$3
work=$4
aa64=${5:-OFF}
gnu_efi_arm64=${6:-}
fail() { echo "check-reproducible: $*" >&2; exit 1; }

total=${JOBS:-$(nproc)}
[[ $total =~ ^[1-9][0-9]*$ ]] || fail "JOBS must be a positive number, not '$total'"
jobs_a=$(((total + 1) / 2))
jobs_b=$((total / 2 > 0 ? total / 2 : 1))
[ "$jobs_a" -ne "$jobs_b" ] || jobs_a=$((jobs_a + 1))

build_txt="$openssl_prefix/vorn-build.txt"
openssl_tree=$(sed -n 's/^configure: \([^ ]*\)\/Configure .*/\1/p' "$build_txt")
[ -f "$openssl_tree/Configure" ] || fail "the OpenSSL source named in $build_txt is not there: $openssl_tree"
main_cache=$(dirname "$openssl_prefix")
version=$(sed -n 's/^source: Debian source package openssl //p' "$build_txt")
[ -z "$version" ] || [ -f "$main_cache/src/$version/.unpacked" ] ||
	fail "no unpacked OpenSSL source package $version next to $openssl_prefix"

rm -rf "$work"
mkdir -p "$work"
a_tree="$work/a/vorn"
b_tree="$work/clone-at-a-longer-path/vorn"
a_cache="$work/cache-a"
b_cache="$work/another-cache-b/vorn"

# The tracked and untracked (not ignored) files, so that uncommitted work is checked too.
copy_tree() {
	mkdir -p "$1"
	if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		# A tracked file deleted in the work tree is left out, not an error.
		(cd "$src" && git ls-files -z --cached --others --exclude-standard |
			tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$1" -xf -
	else
		(cd "$src" && tar --exclude='./build*' -cf - .) | tar -C "$1" -xf -
	fi
	[ -f "$1/CMakeLists.txt" ] || fail "copying the source tree to $1 failed"
}

# The first copy's OpenSSL source: the main build's fetched package, or its given source.
seed_cache() {
	mkdir -p "$1/src"
	if [ -n "$version" ]; then
		cp -al "$main_cache/src/$version" "$1/src/$version" 2>/dev/null ||
			cp -a "$main_cache/src/$version" "$1/src/$version"
	fi
	if [ "$aa64" = ON ]; then
		cp -al "$gnu_efi_arm64" "$1/" 2>/dev/null || cp -a "$gnu_efi_arm64" "$1/"
	fi
}

# One copy: configure with its own cache and build the image only. The host tools'
# sanitizers and the tests are left out; they do not touch the image.
build_copy() {
	local tree=$1 cache=$2 jobs=$3
	local openssl_source=$4
	shift 4
	env "$@" VORN_CACHE_DIR=$cache JOBS=$jobs \
		cmake -S "$tree" -B "$tree/build" -DVORN_TESTS=OFF -DVORN_SANITIZE=OFF \
		"-DVORN_OPENSSL_SOURCE=$openssl_source" ${version:+"-DVORN_OPENSSL_VERSION=$version"} \
		-DVORN_COMMIT="$commit" -DVORN_OPENSSL_ASM="${VORN_OPENSSL_ASM:-ON}" -DVORN_AA64="$aa64" \
		>"$tree.log" 2>&1 &&
		cmake --build "$tree/build" --target vorn_images -j"$jobs" >>"$tree.log" 2>&1
}

start=$(date +%s)
copy_tree "$a_tree"
copy_tree "$b_tree"
seed_cache "$a_cache"
# The second copy's source: a tarball of the same tree, under a top directory of
# another name, as a distributor keeps it.
tarball="$work/openssl-given.tar.gz"
tar -C "$(dirname "$openssl_tree")" --transform "s|^$(basename "$openssl_tree")|openssl-given|" \
	-czf "$tarball" "$(basename "$openssl_tree")" || fail "making $tarball failed"

# A fixed date, as a distribution's build sets it.
export SOURCE_DATE_EPOCH=1700000000
# The second copy is built as a distribution's package build is: with its compile and
# link flags in the environment (all hardening on, control-flow protection included).
# They reach the host tools only; the image's flags are the project's own.
buildflag() {
	if command -v dpkg-buildflags >/dev/null; then
		DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
	fi
}
package_flags=("CFLAGS=$(buildflag CFLAGS) -fcf-protection" "CXXFLAGS=$(buildflag CXXFLAGS) -fcf-protection"
	"CPPFLAGS=$(buildflag CPPFLAGS) -D_FORTIFY_SOURCE=2" "LDFLAGS=$(buildflag LDFLAGS) -Wl,-z,relro")
a_source=""
[ -n "$version" ] || a_source=$openssl_tree
build_copy "$a_tree" "$a_cache" "$jobs_a" "$a_source" & pid_a=$!
build_copy "$b_tree" "$b_cache" "$jobs_b" "$tarball" "${package_flags[@]}" & pid_b=$!
status=0
wait "$pid_a" || { tail -n 30 "$a_tree.log" >&2; status=1; }
wait "$pid_b" || { tail -n 30 "$b_tree.log" >&2; status=1; }
[ "$status" -eq 0 ] || fail "a build failed (logs: $a_tree.log, $b_tree.log)"

grep -q "^source: $tarball\$" "$b_cache"/openssl-*/vorn-build.txt ||
	fail "the second copy did not build its OpenSSL from $tarball"
images="vornx64.efi kwx64.efi"
[ "$aa64" = ON ] && images="$images vornaa64.efi kwaa64.efi"
for image in $images; do
	a="$a_tree/build/$image"
	b="$b_tree/build/$image"
	if ! cmp -s "$a" "$b"; then
		echo "check-reproducible: $a and $b differ in $(cmp -l "$a" "$b" | wc -l) bytes; first ones:" >&2
		cmp -l "$a" "$b" | head -n 10 >&2
		fail "$image is not reproducible (kept: $work)"
	fi
	echo "check-reproducible: the two builds of $image are identical ($(wc -c <"$a") bytes, sha256 $(sha256sum "$a" | cut -c1-64))"
done
echo "check-reproducible: in $(($(date +%s) - start)) s with $jobs_a and $jobs_b jobs"
rm -rf "$work"
