#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The base image of `make bench BASE=...`: prints the path of the vorn image for ARCH
# (x64 or aa64) that BASE names.
#
#   scripts/bench-base.sh BUILD BASE ARCH
#
# BASE is an image file, taken as it is, or a commit of this repository, whose sources
# are exported (git archive) and built, image only, in BUILD/bench-base/<commit>/ with
# the same settings as an ordinary build; the OpenSSL build comes from the shared cache
# like any other build's. A second run for the same commit reuses that build.
set -euo pipefail

die() { echo "bench-base.sh: $*" >&2; exit 1; }
[ $# -eq 3 ] || die "usage: bench-base.sh BUILD BASE ARCH"
build=$1 base=$2 arch=$3
case "$arch" in x64 | aa64) ;; *) die "ARCH must be x64 or aa64, not '$arch'" ;; esac

if [ -f "$base" ]; then
    realpath "$base"
    exit 0
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse --verify -q "$base^{commit}") ||
    die "BASE '$base' is neither a file nor a commit of $repo"
dir=$(realpath -m "$build/bench-base/$commit")
image="$dir/build/vorn$arch.efi"
mkdir -p "$dir"
# One build of a commit at a time, also when two benchmarks start together.
exec 9>"$dir/.lock"
flock 9
if [ ! -f "$dir/src/.exported" ]; then
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    git -C "$repo" archive --format=tar "$commit" | tar -x -C "$dir/src"
    touch "$dir/src/.exported"
fi
target=vornx64
[ "$arch" = aa64 ] && target=vornaa64
# The commit is given, as the exported tree has no history to take it from. Only the
# images are built: no tests, no host tools beyond what the images need.
{
    cmake -S "$dir/src" -B "$dir/build" -DVORN_COMMIT="$commit" -DVORN_TESTS=OFF &&
        cmake --build "$dir/build" -j"${JOBS:-4}" --target "$target"
} >"$dir/build-$arch.log" 2>&1 || die "building $commit failed; see $dir/build-$arch.log"
[ -f "$image" ] || die "building $commit made no $image"
echo "$image"
