#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Where a first configure puts the OpenSSL and gnu-efi cache (cmake/cache-dir.cmake),
# by environment: VORN_CACHE_DIR, XDG_CACHE_HOME, HOME, and the build directory when
# HOME cannot hold it (a package build's HOME=/nonexistent).
#
# usage: cache-dir.sh SOURCE_DIR
set -eu
src=${1:?usage: $0 SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work/home" "$work/xdg"
# A HOME that is a file: nothing can be made below it.
: >"$work/file-home"

# VORN_CACHE_DIR  XDG_CACHE_HOME  HOME  expected (- for unset; @ is the work directory)
while read -r cache xdg home want; do
	set -- env -u VORN_CACHE_DIR -u XDG_CACHE_HOME -u HOME
	[ "$cache" = - ] || set -- "$@" "VORN_CACHE_DIR=$(echo "$cache" | sed "s|@|$work|")"
	[ "$xdg" = - ] || set -- "$@" "XDG_CACHE_HOME=$(echo "$xdg" | sed "s|@|$work|")"
	[ "$home" = - ] || set -- "$@" "HOME=$(echo "$home" | sed "s|@|$work|")"
	got=$("$@" cmake -DBINARY_DIR="$work/build" -P "$src/cmake/cache-dir.cmake" 2>&1)
	want=$(echo "$want" | sed "s|@|$work|")
	[ "$got" = "$want" ] || fail "VORN_CACHE_DIR=$cache XDG_CACHE_HOME=$xdg HOME=$home: $got, wanted $want"
done <<'TABLE'
@/given      @/xdg   @/home           @/given
-            @/xdg   @/home           @/xdg/vorn
-            @/none  @/home           @/build/vorn-cache
-            -       @/home           @/home/.cache/vorn
-            -       /nonexistent     @/build/vorn-cache
-            -       @/file-home      @/build/vorn-cache
-            -       -                @/build/vorn-cache
TABLE
echo "PASS: the cache directory follows the environment, and falls back to the build directory"
