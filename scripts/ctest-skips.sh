#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Prints why each test of the last ctest run was skipped: the "SKIP: ..." lines its
# output carried (ctest itself lists skipped tests without their reason).
#
# usage: scripts/ctest-skips.sh BUILD_DIR
set -eu
log="${1:?usage: $0 BUILD_DIR}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
	/^[0-9]+\/[0-9]+ Test: / { name = $3; next }
	/^SKIP: / && name != "" { if (!shown++) print "Skipped tests:"; print "  " name ": " substr($0, 7) }
' "$log"
