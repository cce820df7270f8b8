#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs every fuzz target of a fuzz build for a set time, several at once.
#
# usage: run.sh FUZZ_BUILD SEEDS SECONDS JOBS
#   FUZZ_BUILD  the clang build (VORN_FUZZ=ON): fuzz-NAME programs and fuzz-targets.txt
#   SEEDS       the seed corpora of the ordinary build (tests/fuzz/seeds)
#
# Each target runs in FUZZ_BUILD/NAME: corpus/ (what it found to grow coverage, kept
# between runs), crashes/ (every crash, leak, timeout or out-of-memory input) and
# log. Crashes do not stop a target: it goes on (libFuzzer's fork mode) until its time
# is up. A summary line per target ends the run; the exit status is 1 when any target
# left a crash.
set -eu

if [ $# -ne 4 ]; then
	echo "usage: $0 FUZZ_BUILD SEEDS SECONDS JOBS" >&2
	exit 2
fi
build=$(cd "$1" && pwd)
seeds=$(cd "$2" && pwd)
seconds=$3
jobs=$4
src=$(cd "$(dirname "$0")" && pwd)

list="$build/fuzz-targets.txt"
[ -s "$list" ] || { echo "run.sh: no $list (configure with -DVORN_FUZZ=ON)" >&2; exit 2; }

run_one() {
	name=$1 max_len=$2 dict=${3:-}
	dir="$build/$name"
	mkdir -p "$dir/corpus" "$dir/crashes"
	set -- -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
		-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
		-artifact_prefix="$dir/crashes/" -print_final_stats=1
	[ -n "$dict" ] && set -- "$@" -dict="$dict"
	# Regression inputs seed the search too: near a fault is where the next one hides.
	[ -d "$src/regress/$name" ] && set -- "$@" "$src/regress/$name"
	(cd "$dir" && "$build/fuzz-$name" corpus "$seeds/$name" "$@" >log 2>&1) || true
}

echo "fuzzing $(wc -l <"$list") targets for ${seconds}s each, $jobs at a time; output in $build/NAME/"
# One line per target: NAME MAX_LEN [DICT]
while read -r name max_len dict; do
	echo "$name $max_len $dict"
done <"$list" | {
	running=0
	while read -r name max_len dict; do
		run_one "$name" "$max_len" "$dict" &
		running=$((running + 1))
		if [ "$running" -ge "$jobs" ]; then
			wait -n
			running=$((running - 1))
		fi
	done
	wait
}

status=0
while read -r name max_len dict; do
	dir="$build/$name"
	# Fork mode reports progress lines "#N: cov: C ft: F corp: K exec/s E ... time: Ts";
	# the last one has the total of executions and the time they took.
	last=$(grep -E '^#[0-9]+: cov:' "$dir/log" | tail -n 1 || true)
	execs=$(printf '%s\n' "$last" | sed -n 's/^#\([0-9]*\):.*/\1/p')
	time=$(printf '%s\n' "$last" | sed -n 's/.* time: \([0-9]*\)s.*/\1/p')
	rate=""
	[ -n "$execs" ] && [ -n "$time" ] && [ "$time" -gt 0 ] && rate=$((execs / time))
	cov=$(printf '%s\n' "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
	crashes=$(find "$dir/crashes" -type f | wc -l)
	printf '%-14s executions %-10s exec/s %-7s coverage %-6s crash inputs %s\n' \
		"$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$crashes"
	[ "$crashes" -eq 0 ] || status=1
done <"$list"
exit $status
