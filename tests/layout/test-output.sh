#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# What make check prints: no test name so long that ctest pads every result line to
# hundreds of columns (a value-parameterized test's printed bytes once did), and a
# reason beside each skipped test (scripts/ctest-skips.sh, run after ctest).
#
# usage: test-output.sh SOURCE_DIR BUILD_DIR
set -eu
src=${1:?usage: $0 SOURCE_DIR BUILD_DIR}
build=${2:?usage: $0 SOURCE_DIR BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Names up to 140 columns, the result line a little more. Listed from a copy of the
# build's test files: any ctest run in the build itself, -N too, rewrites the log of the
# run this test is part of, whose skip reasons make check prints afterwards.
(cd "$build" && find . -name CTestTestfile.cmake) | while read -r f; do
	mkdir -p "$work/list/${f%/*}"
	cp "$build/$f" "$work/list/$f"
done
ctest --test-dir "$work/list" -N >"$work/names" 2>&1 || fail "ctest -N: $(cat "$work/names")"
grep -q 'Total Tests: [1-9]' "$work/names" || fail "ctest -N listed no test: $(tail -3 "$work/names")"
awk 'length($0) > 160 { print; bad = 1 } END { exit bad }' "$work/names" >"$work/long" ||
	fail "test names too long for one result line: $(head -c 300 "$work/long")"

# A log as ctest writes it: one test skipped with its reason, one passed.
mkdir -p "$work/b/Testing/Temporary"
cat >"$work/b/Testing/Temporary/LastTest.log" <<'LOG'
1/2 Testing: qemu.one
1/2 Test: qemu.one
Output:
----------------------------------------------------------
SKIP: set VORN_FIRMWARE_RECLAIM=1 to run it
<end of output>
2/2 Testing: two
2/2 Test: two
Output:
----------------------------------------------------------
PASS: two
<end of output>
LOG
sh "$src/scripts/ctest-skips.sh" "$work/b" >"$work/skips"
printf 'Skipped tests:\n  qemu.one: set VORN_FIRMWARE_RECLAIM=1 to run it\n' | cmp -s - "$work/skips" ||
	fail "skip reasons: $(cat "$work/skips")"
grep -q 'ctest-skips' "$src/Makefile" || fail "make check does not print the skip reasons"
echo "PASS: result lines stay short, and skipped tests say why"
