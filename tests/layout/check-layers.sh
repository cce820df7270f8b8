#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks that includes go one way through the layers of the source tree: a file may
# include headers of its own layer or of a lower one, never of a higher one.
#
#   0  include/ (base: included as "base/...")
#   1  lib/ crypto/ tpm/
#   2  pe/ sbat/
#   3  mok/ net/
#   4  vorn/ keywarden/ (the two programs)
#
# efi/, host/, tools/ and tests/ stand outside the layers and may include any of them;
# a layered file including one of those (or an unknown folder) fails too. A quoted
# include without a folder names a file beside the includer: its own layer.
#
# usage: check-layers.sh SOURCE_DIR
set -eu
src=${1:?usage: check-layers.sh SOURCE_DIR}
cd "$src"

files=$(find include lib crypto tpm pe sbat mok net vorn keywarden -type f \
	\( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.S' -o -name '*.in' \) |
	LC_ALL=C sort)
[ -n "$files" ] || { echo "check-layers: no sources found under $src" >&2; exit 1; }

# Every quoted include, as "file<TAB>line<TAB>target".
includes=$(awk '
	match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
		s = substr($0, RSTART, RLENGTH)
		sub(/^[^"]*"/, "", s)
		sub(/"$/, "", s)
		printf "%s\t%d\t%s\n", FILENAME, FNR, s
	}' $files)

echo "$includes" | awk -F '\t' -v nfiles="$(echo "$files" | wc -l)" '
	function rank(folder) {
		if (folder == "include" || folder == "base") return 0
		if (folder == "lib" || folder == "crypto" || folder == "tpm") return 1
		if (folder == "pe" || folder == "sbat") return 2
		if (folder == "mok" || folder == "net") return 3
		if (folder == "vorn" || folder == "keywarden") return 4
		return -1
	}
	NF == 3 {
		n++
		split($1, from, "/")
		own = rank(from[1])
		if (index($3, "/") == 0) {
			target = from[1]
		} else {
			split($3, to, "/")
			target = to[1]
		}
		r = rank(target)
		if (r < 0) {
			printf "check-layers: %s:%d: includes \"%s\", outside the layers\n", $1, $2, $3
			bad++
		} else if (r > own) {
			printf "check-layers: %s:%d: %s/ (layer %d) includes \"%s\" of %s/ (layer %d)\n",
			       $1, $2, from[1], own, $3, target, r
			bad++
		}
	}
	END {
		if (bad) {
			printf "check-layers: %d include(s) against the layers\n", bad
			exit 1
		}
		printf "check-layers: %d includes in %d files, none upward\n", n, nfiles
	}' >&2
