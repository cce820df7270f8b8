#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks that the tests write only inside directories of their own. Two habits in a test
# script reach outside them:
#   - a device path (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) handed to a
#     tool as a file: a tool that writes a temporary file and renames it over its output
#     (objcopy, strip, sed -i, many signing tools) then replaces the machine's device
#     link with a regular file, and every later program writing there fills that file;
#   - a fixed path under /tmp, which parallel tests and other programs share; scratch
#     space comes from mktemp (or a mkdtemp/mkstemp template ending in XXXXXX).
# Shell redirections (>&2) need neither.
#
# usage: check-test-paths.sh SOURCE_DIR
set -eu
src=${1:?usage: check-test-paths.sh SOURCE_DIR}
cd "$src"
self=tests/layout/check-test-paths.sh

files=$(find tests tools host -type f \
	\( -name '*.sh' -o -name '*.py' -o -name '*.cmake' -o -name 'CMakeLists.txt' -o -name '*.cpp' -o -name '*.h' \) \
	! -path "$self" ! -path 'tests/fixtures/*/*' | LC_ALL=C sort)
[ -n "$files" ] || { echo "check-test-paths: no test sources found under $src" >&2; exit 1; }

bad=0
# shellcheck disable=SC2086 # the file names carry no blanks
devices=$(grep -nE '/dev/(stdout|stderr|fd/)|/proc/self/fd' $files || true)
if [ -n "$devices" ]; then
	echo "check-test-paths: device paths in tests (use a file in the test's own directory):" >&2
	echo "$devices" >&2
	bad=1
fi
# shellcheck disable=SC2086
fixed_tmp=$(grep -nE '/tmp([/"'"'"' ]|$)' $files | grep -v 'XXXXXX' || true)
if [ -n "$fixed_tmp" ]; then
	echo "check-test-paths: fixed /tmp paths in tests (use mktemp):" >&2
	echo "$fixed_tmp" >&2
	bad=1
fi
[ "$bad" -eq 0 ] || exit 1
echo "check-test-paths: $(echo "$files" | wc -l) test sources name no device path and no fixed /tmp path"
