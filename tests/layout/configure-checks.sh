# SPDX-License-Identifier: BSD-2-Clause
# Shared by the build-input tests (sourced, with $src the source tree): a scratch
# directory removed on exit, a configure of its own in it, and a check that a
# configure refuses a setting with a given message.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

configure() {
	rm -rf "$work/build"
	cmake -S "$src" -B "$work/build" -DVORN_TESTS=OFF "$@" >"$work/out" 2>&1
}
# CMake wraps its messages: compare with the line breaks taken out.
says() { tr -s ' \n' ' ' <"$work/out" | grep -q "$1"; }
# refused WHAT MESSAGE CONFIGURE-ARGS...: the configure must fail and say MESSAGE.
refused() {
	what=$1 message=$2
	shift 2
	if configure "$@"; then fail "$what was taken"; fi
	says "$message" || fail "no clear message for $what: $(cat "$work/out")"
}
