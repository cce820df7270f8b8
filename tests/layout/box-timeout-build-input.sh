#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The error boxes' countdown (VORN_BOX_TIMEOUT): the configure step refuses anything but
# a number of seconds from 1 to 3600, with a message naming the setting; a good value
# becomes the built-in count, and the default is 30.
# usage: box-timeout-build-input.sh SOURCE_DIR
set -eu
src=$1
. "$(dirname "$0")/configure-checks.sh"

for value in 0 -5 abc 12s 3601 007; do
	refused "VORN_BOX_TIMEOUT=$value" "VORN_BOX_TIMEOUT: '$value' is not a number of seconds from 1 to 3600" \
		-DVORN_BOX_TIMEOUT="$value"
done
built_in() { sed -n 's/^#define VORN_BOX_TIMEOUT //p' "$work/build/generated/base/build_config.h"; }
configure -DVORN_BOX_TIMEOUT=3600 || fail "3600 was refused: $(cat "$work/out")"
[ "$(built_in)" = 3600 ] || fail "3600 is built in as '$(built_in)'"
configure || fail "default configure failed"
[ "$(built_in)" = 30 ] || fail "the default is built in as '$(built_in)'"
echo "box timeout build input: passed"
