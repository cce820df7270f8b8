#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Which front-door targets install packages: only those that run tests or the demo, and
# `make setup`, run scripts/setup.sh; `make`, `make install` and the scripts a CMake
# configure runs change nothing on the system (no apt-get update or install, no sudo, no
# new dpkg architecture), so a package build without root or network runs them.
#
# usage: setup-targets.sh SOURCE_DIR
set -eu
src=${1:?usage: $0 SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# target  runs set-up (yes/no); `all` is what a plain `make` builds.
while read -r target setup; do
	make -n -C "$src" BUILD="$work/build" "$target" >"$work/out" 2>&1 || fail "make -n $target: $(cat "$work/out")"
	if grep -q 'scripts/setup\.sh' "$work/out"; then ran=yes; else ran=no; fi
	[ "$ran" = "$setup" ] || fail "make $target runs scripts/setup.sh: $ran, wanted $setup"
done <<'TABLE'
all no
build no
install no
setup yes
check yes
demo yes
fuzz yes
bench yes
faults yes
sweep yes
package yes
TABLE

# The configure step's scripts: code lines only (comments may say what set-up does).
for script in openssl-uefi.sh gnu-efi-arch.sh; do
	if sed 's/^[[:space:]]*#.*//' "$src/scripts/$script" |
		grep -nE '(^|[^[:alnum:]_-])(sudo|apt-get (update|install)|dpkg --add-architecture|tee /etc)' >"$work/hits"; then
		fail "scripts/$script changes the system: $(cat "$work/hits")"
	fi
done
echo "PASS: only set-up targets install packages; the configure's scripts change nothing"
