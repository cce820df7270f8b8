# SPDX-License-Identifier: BSD-2-Clause
# Shared by the vorn-tool test scripts (sourced after they set `tool` and `work`):
#   fail TEXT            report and stop
#   ok                   count a passed check in `passed`
#   q COMMAND...         run quietly, fail when it fails
#   expect_verdict EXIT TEXT ARGUMENTS...   vorn-tool verify ARGUMENTS exits EXIT and
#                        prints TEXT first ('%' stands for a space); its output is left
#                        in $work/out and $work/err
passed=0

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }
q() { "$@" >/dev/null 2>&1 || fail "$*"; }

expect_verdict() {
    want_rc=$1 want=$2
    shift 2
    set +e
    "$tool" verify "$@" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [[ $rc == "$want_rc" ]] || fail "verify $* exited $rc, not $want_rc: $(cat "$work/out" "$work/err")"
    [[ $(head -n1 "$work/out") == "${want//%/ }" ]] || fail "verify $* printed: $(cat "$work/out")"
}
