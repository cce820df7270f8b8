#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds vornx64.efi (and vornaa64.efi, when AA64 is ON) twice from copies of the source tree at two paths of different
# lengths, each with its own OpenSSL cache (also of different lengths), with different
# numbers of parallel jobs, and compares the two images byte for byte. The copies are
# built at the same time; they share one OpenSSL source download (hard links to the
# unpacked source of the main build's cache), so nothing is fetched. The second copy is
# built with a package build's compile flags in the environment.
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

version=$(sed -n 's/^OpenSSL .*, Debian source package openssl //p' "$openssl_prefix/vorn-build.txt")
main_cache=$(dirname "$openssl_prefix")
[ -n "$version" ] && [ -f "$main_cache/src/$version/.unpacked" ] ||
	fail "no unpacked OpenSSL source next to $openssl_prefix"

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

seed_cache() {
	mkdir -p "$1/src"
	cp -al "$main_cache/src/$version" "$1/src/$version" 2>/dev/null ||
		cp -a "$main_cache/src/$version" "$1/src/$version"
	if [ "$aa64" = ON ]; then
		cp -al "$gnu_efi_arm64" "$1/" 2>/dev/null || cp -a "$gnu_efi_arm64" "$1/"
	fi
}

# One copy: configure with its own cache and build the image only. The host tools'
# sanitizers and the tests are left out; they do not touch the image.
build_copy() {
	local tree=$1 cache=$2 jobs=$3
	shift 3
	env "$@" VORN_CACHE_DIR=$cache VORN_OPENSSL_VERSION=$version JOBS=$jobs \
		cmake -S "$tree" -B "$tree/build" -DVORN_TESTS=OFF -DVORN_SANITIZE=OFF \
		-DVORN_COMMIT="$commit" -DVORN_OPENSSL_ASM="${VORN_OPENSSL_ASM:-ON}" -DVORN_AA64="$aa64" \
		>"$tree.log" 2>&1 &&
		cmake --build "$tree/build" --target vorn_images -j"$jobs" >>"$tree.log" 2>&1
}

start=$(date +%s)
copy_tree "$a_tree"
copy_tree "$b_tree"
seed_cache "$a_cache"
seed_cache "$b_cache"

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
build_copy "$a_tree" "$a_cache" "$jobs_a" & pid_a=$!
build_copy "$b_tree" "$b_cache" "$jobs_b" "${package_flags[@]}" & pid_b=$!
status=0
wait "$pid_a" || { tail -n 30 "$a_tree.log" >&2; status=1; }
wait "$pid_b" || { tail -n 30 "$b_tree.log" >&2; status=1; }
[ "$status" -eq 0 ] || fail "a build failed (logs: $a_tree.log, $b_tree.log)"

images=vornx64.efi
[ "$aa64" = ON ] && images="$images vornaa64.efi"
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
