#!/bin/bash
# vorn-varstore's command line on a copy of Debian's OVMF variable file: help and exit
# statuses, the GUIDs of the platform's key databases, .auth files, appending writes,
# compacting a store and reclaiming a full one. Signature lists are made by sbsiglist,
# the .auth header by hand.
# usage: vorn-varstore.test.sh VORN_VARSTORE OVMF_VARS
#   OVMF_VARS   the distribution's empty OVMF variable file (OVMF_VARS_4M.fd)
set -euo pipefail
tool=$1
ovmf_vars=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }

vars="$work/vars.fd"
cp "$ovmf_vars" "$vars"
owner=4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f
head -c 32 /dev/urandom >"$work/one.bin"
head -c 32 /dev/urandom >"$work/two.bin"
for n in one two; do
    sbsiglist --owner "$owner" --type sha256 --output "$work/$n.esl" "$work/$n.bin"
done

# expect RC STDERR-TEXT ARGUMENTS...
expect() {
    want_rc=$1 want=$2
    shift 2
    set +e
    "$tool" "$@" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "$* exited $rc, not $want_rc: $(cat "$work/out" "$work/err")"
    grep -qF -- "$want" "$work/err" || fail "$* said: $(cat "$work/err"), not: $want"
}
mkdir "$work/dir"
# A volume header whose checksum is wrong: OVMF would start such a store afresh.
cp "$vars" "$work/badsum.fd"
printf '\x01' | dd of="$work/badsum.fd" bs=1 seek=50 conv=notrunc status=none
head -c 4096 /dev/urandom >"$work/junk.fd"
truncate -s 3G "$work/huge.fd"
while IFS='|' read -r rc text args; do
    # shellcheck disable=SC2086 # the arguments are words of the table
    expect "$rc" "$text" ${args//@/$work/}
    ok
done <<'TABLE'
3|Is a directory|list @dir
3|vorn-varstore: |list @junk.fd
3|vorn-varstore: |compact @junk.fd
3|checksum is wrong|get @badsum.fd PK
2|usage: vorn-varstore|compact @vars.fd @junk.fd
3|File too large|list @huge.fd
3|File too large|set @vars.fd X --file @huge.fd
3|No such file or directory|set @vars.fd db --file @missing.esl
1|not found|get @vars.fd NoSuchVariable
2|bad option --frobnicate|list @vars.fd --frobnicate
2|give exactly one of|set @vars.fd X --hex 00 --string y
2|usage: vorn-varstore|frobnicate @vars.fd
TABLE
for args in "--help" "-h" "help" "set --help" "list @vars.fd -h" "boot-entry --help"; do
    # shellcheck disable=SC2086
    "$tool" ${args//@/$work/} >"$work/out" 2>"$work/err" || fail "vorn-varstore $args exited $?"
    grep -q '^usage: vorn-varstore' "$work/out" && grep -q '3 an input file' "$work/out" ||
        fail "vorn-varstore $args printed: $(cat "$work/out")"
    ok
done
"$tool" --version | grep -q '^vorn-varstore [0-9]' || fail "no version"
ok

security=D719B2CB-3D3A-4596-A3BC-DAD00E67656F
global=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
# db and dbx go under the image-security database GUID, KEK and PK under the global one,
# in either option form.
"$tool" set "$vars" db --file "$work/one.esl"
"$tool" set --file="$work/two.esl" "$vars" dbx
"$tool" set "$vars" KEK --file "$work/one.esl"
"$tool" list "$vars" >"$work/list"
grep -qi "^db-$security attrs=0x7 size=76" "$work/list" || fail "db: $(cat "$work/list")"
grep -qi "^dbx-$security " "$work/list" || fail "dbx: $(cat "$work/list")"
grep -qi "^KEK-$global " "$work/list" || fail "KEK: $(cat "$work/list")"
[[ $("$tool" get "$vars" db --guid=security) == $(xxd -p -c 1000 "$work/one.esl") ]] || fail "db data"
ok

# The append attribute adds to the end of the variable; 0x40 itself is not kept.
"$tool" set "$vars" db --attrs 0x47 --file "$work/two.esl"
[[ $("$tool" get "$vars" db) == $(cat "$work/one.esl" "$work/two.esl" | xxd -p -c 1000) ]] || fail "append: $("$tool" get "$vars" db)"
grep -qi "^db-$security attrs=0x7 size=152" <("$tool" list "$vars") || fail "append attributes: $("$tool" list "$vars")"
expect 1 "cannot append with attributes" set "$vars" db --attrs 0x43 --file "$work/two.esl"
"$tool" set "$vars" NewVar --attrs 0x47 --hex 0102
[[ $("$tool" get "$vars" NewVar) == 0102 ]] || fail "append to a missing variable"
ok

# An .auth file: EFI_TIME, WIN_CERTIFICATE_UEFI_GUID (dwLength 24 + 4 bytes of
# "signature", revision 0x0200, type 0x0EF1, PKCS#7 GUID), then the signature list.
{ printf '\xe8\x07\x0c\x14\x0d\x0e\x0f\x00\x00\x00\x00\x00\x00\x00\x00\x00'
  printf '\x1c\x00\x00\x00\x00\x02\xf1\x0e'
  printf '\x9d\xd2\xaf\x4a\xdf\x68\xee\x49\x8a\xa9\x34\x7d\x37\x56\x65\xa7'
  printf 'sig!'; cat "$work/two.esl"; } >"$work/two.auth"
expect 3 "is an authenticated variable (.auth) file" set "$vars" db --file "$work/two.auth"
expect 3 "is not an authenticated variable (.auth) file" set "$vars" db --auth --file "$work/two.esl"
"$tool" set "$vars" dbx --auth --attrs 0x7 --file "$work/two.auth"
grep -qi "^dbx-$security attrs=0x27 size=76" <("$tool" list "$vars") || fail "auth: $("$tool" list "$vars")"
[[ $("$tool" get "$vars" dbx) == $(xxd -p -c 1000 "$work/two.esl") ]] || fail "auth data: $("$tool" get "$vars" dbx)"
# The header's time stamp (2024-12-20 13:14:15) is kept in the record.
grep -qi "^dbx-$security attrs=0x27 .* live time=2024-12-20T13:14:15" <("$tool" list "$vars" --all) ||
    fail "auth time stamp: $("$tool" list "$vars" --all | grep -i ^dbx)"
ok

# compact drops the deleted records (db's and dbx's earlier copies) and keeps every
# variable and the free space the firmware counts.
"$tool" list "$vars" >"$work/live.before"
grep -q "state=deleted" <("$tool" list "$vars" --all) || fail "no deleted record to compact"
free_before=$("$tool" list "$vars" --all | sed -n 's/^free: \([0-9]*\) bytes.*/\1/p')
"$tool" compact "$vars"
"$tool" list "$vars" --all >"$work/all.after"
grep -q "state=deleted" "$work/all.after" && fail "compact kept a deleted record: $(cat "$work/all.after")"
grep -qx "free: $free_before bytes ($free_before after the last record)" "$work/all.after" ||
    fail "free space after compact: $(tail -1 "$work/all.after"), not $free_before"
"$tool" list "$vars" | sort | diff - <(sort "$work/live.before") >/dev/null || fail "compact changed the variables"
[[ $("$tool" get "$vars" db) == $(cat "$work/one.esl" "$work/two.esl" | xxd -p -c 1000) ]] || fail "db after compact"
ok

# Delete, then set on a store too small for both copies: the write reclaims the deleted
# record's room, as the firmware does; what fits in no reclaim is refused.
head -c 150000 /dev/urandom >"$work/big.bin"
"$tool" set "$vars" Big --guid vorn --attrs 3 --file "$work/big.bin"
"$tool" delete "$vars" Big --guid vorn
"$tool" set "$vars" Big --guid vorn --attrs 3 --file "$work/big.bin"
"$tool" get "$vars" Big --guid vorn --out "$work/big.out"
cmp -s "$work/big.bin" "$work/big.out" || fail "Big after a reclaim"
expect 1 "variable store full" set "$vars" Big2 --guid vorn --attrs 3 --file "$work/big.bin"
ok

# A record marked added over a header never completely written (its data size erased)
# is read differently by the firmware than by anyone else: refused as malformed.
cp "$vars" "$work/damaged.fd"
offset=$("$tool" list "$work/damaged.fd" --all | sed -n 's/^NewVar-.* offset=0x\([0-9a-f]*\).*/\1/p')
[[ -n $offset ]] || fail "no NewVar record"
printf '\xff\xff\xff\xff' | dd of="$work/damaged.fd" bs=1 seek=$((0x$offset + 40)) conv=notrunc status=none
expect 3 "never completely written" list "$work/damaged.fd"
expect 3 "never completely written" set "$work/damaged.fd" X --hex 00
ok

echo "$passed passed, 0 failed"
