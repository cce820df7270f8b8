#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks the linked boot loader (the ELF object before conversion) with objdump: its
# own functions compare a global stack guard, the failure handler is its own, and the
# entry function, which seeds the guard, is the one left without the check.
#
# usage: check-stack-protector.sh IMAGE.so [OBJDUMP [FUNCTIONS]]
#   OBJDUMP    one that reads the image's architecture (default objdump)
#   FUNCTIONS  functions that must check the guard (default: four of vorn's)
set -eu
so=$1
objdump=${2:-objdump}
functions=${3:-verify_buffer handle_image check_db_cert_in_ram parse_load_options}
fail() { echo "check-stack-protector: $*" >&2; exit 1; }

syms=$("$objdump" -t "$so")
echo "$syms" | grep -Eq '[[:space:]]\.data[[:space:]].*[[:space:]]__stack_chk_guard$' || fail "no __stack_chk_guard in .data"
echo "$syms" | grep -Eq '[[:space:]]\.text[[:space:]].*[[:space:]]__stack_chk_fail$' || fail "no __stack_chk_fail of its own"

# A function that checks the guard calls __stack_chk_fail when the check fails (x86-64
# call, AArch64 bl).
guarded=$("$objdump" -d "$so" | awk '/^[0-9a-f]+ <.*>:$/ { f = $2 } /(call|bl)[[:space:]].*<__stack_chk_fail>/ { print f }' |
	sort -u)
count=$(echo "$guarded" | grep -c . || true)
[ "$count" -ge 20 ] || fail "only $count functions check the stack guard"
for f in $functions; do
	echo "$guarded" | grep -q "$f" || fail "$f does not check the stack guard"
done
if echo "$guarded" | grep -q '<efi_main>'; then fail "efi_main checks the guard it changes"; fi
# x86-64 names the guard at its store; AArch64 reaches it through a GOT slot, so there
# the store of new_stack_guard's result (x0, or the register it was moved to) within a
# few instructions of its call.
main=$("$objdump" -d "$so" | awk '/^[0-9a-f]+ <efi_main>:$/, /^$/')
echo "$main" | grep -q '<__stack_chk_guard>' ||
	echo "$main" | awk '/bl[[:space:]].*<[^>]*new_stack_guard[^>]*>/ { n = 8; r = "x0"; next }
		n > 0 && $0 ~ ("mov[[:space:]]+x[0-9]+, " r "$") { r = $(NF - 1); sub(/,$/, "", r) }
		n > 0 && $0 ~ ("str[[:space:]]+" r ", \\[") { found = 1 } n > 0 { n-- } END { exit !found }' ||
	fail "efi_main does not set the guard"
echo "check-stack-protector: $so: $count functions check the global guard; efi_main seeds it unchecked"
