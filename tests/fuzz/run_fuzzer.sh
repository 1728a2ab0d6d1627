#!/bin/sh
# Runs one libFuzzer target for $PELLAGO_FUZZ_SECONDS seconds (default 30)
# over a temporary copy of its seed corpus, so generated inputs stay out of
# the source tree. Fails on a crash, a leak or a slow input; crashing inputs
# are kept in the artifact folder.
#   run_fuzzer.sh FUZZER SEED_DIR ARTIFACT_DIR
# A dictionary SEED_DIR.dict is used when present.
set -u
fuzzer=$1
seeds=$2
artifacts=$3
seconds=${PELLAGO_FUZZ_SECONDS:-30}
name=$(basename "$fuzzer")

work=$(mktemp -d "${TMPDIR:-/tmp}/pellago-$name.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/corpus" "$artifacts"
if [ -d "$seeds" ]; then
  cp -R "$seeds/." "$work/corpus/"
fi
set -- -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
  -artifact_prefix="$artifacts/"
if [ -f "$seeds.dict" ]; then
  set -- "$@" -dict="$seeds.dict"
fi

# A stuck target is stopped a little after its time is up.
timeout --kill-after=10 $((seconds + 120)) "$fuzzer" "$@" "$work/corpus" >"$work/log" 2>&1
status=$?

if [ "$status" -ne 0 ]; then
  tail -n 80 "$work/log"
  echo "$name: FAILED with status $status; crashing inputs are in $artifacts" >&2
  exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
corpus=$(ls "$work/corpus" | wc -l)
grep '^Done ' "$work/log" | tail -n 1
echo "$name: ${runs:-?} executions in $seconds s, corpus of $corpus inputs"
