#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The revision a build records (cmake/commit.cmake): a tarball's COMMIT file, git only
# when the source directory is the top of its own work tree (never the HEAD of an
# unrelated tree around an unpacked tarball), else zeros; and make dist writes COMMIT.
#
# usage: source-commit.sh SOURCE_DIR
set -eu
src=${1:?usage: $0 SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
zeros=0000000000000000000000000000000000000000
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.org GIT_COMMITTER_NAME=test \
	GIT_COMMITTER_EMAIL=test@example.org GIT_CONFIG_NOSYSTEM=1 HOME="$work"
commit_of() { cmake -DSOURCE_DIR="$1" -P "$src/cmake/commit.cmake" 2>&1; }
repo() { git init -q "$1" && : >"$1/file" && git -C "$1" add file && git -C "$1" commit -qm one; }

# An unrelated work tree with an unpacked source tree inside it.
repo "$work/outer"
mkdir -p "$work/outer/vorn-1.0"
outer=$(git -C "$work/outer" rev-parse HEAD)
# A source tree that is its own work tree.
repo "$work/own"
own=$(git -C "$work/own" rev-parse HEAD)
# A tarball's revision file.
mkdir -p "$work/outer/tarball"
echo 1234567890abcdef1234567890abcdef12345678 >"$work/outer/tarball/COMMIT"
mkdir -p "$work/plain"

while read -r dir want; do
	want=$(eval echo "$want")
	got=$(commit_of "$work/$dir")
	[ "$got" = "$want" ] || fail "$dir: recorded '$got', wanted $want"
done <<'TABLE'
outer/vorn-1.0  $zeros
own             $own
outer/tarball   1234567890abcdef1234567890abcdef12345678
plain           $zeros
TABLE
[ "$outer" != "$zeros" ] || fail "no outer commit"

echo 'not a revision' >"$work/plain/COMMIT"
commit_of "$work/plain" | grep -q "COMMIT must hold a hexadecimal revision" || fail "a damaged COMMIT file was taken"

# make dist: the tarball's COMMIT is the revision it was made from.
if [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$src" && pwd -P)" ]; then
	make -s -C "$src" dist BUILD="$work/dist" >/dev/null
	tarball=$(ls "$work"/dist/vorn-*.tar.gz)
	tar -xzf "$tarball" -C "$work/dist"
	top=$(basename "$tarball" .tar.gz)
	[ "$(cat "$work/dist/$top/COMMIT")" = "$(git -C "$src" rev-parse HEAD)" ] || fail "make dist's COMMIT"
	[ "$(commit_of "$work/dist/$top")" = "$(git -C "$src" rev-parse HEAD)" ] || fail "the unpacked tarball's revision"
	[ -f "$work/dist/$top/CMakeLists.txt" ] || fail "make dist's tarball holds no source tree"
fi
echo "PASS: the recorded revision is the tarball's or its own work tree's, never another's"
