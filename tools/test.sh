#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then each
# libFuzzer target for a short run (build-fuzz/). Prints how long each stage
# took.
#   PELLAGO_FUZZ_SECONDS   seconds per fuzz target (default 10; 0 skips fuzzing;
#                          longer runs by hand: docs/fuzzing.md)
set -euo pipefail
cd "$(dirname "$0")/.."

stage_start=$SECONDS
timings=()
stage_done() {
  timings+=("$(printf '%-16s %4d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}
report_timings() {
  echo "test.sh: time by stage"
  printf '  %s\n' "${timings[@]}"
  echo "  total            $SECONDS s"
}
trap report_timings EXIT

tools/setup.sh test
stage_done setup

jobs=$(nproc)
# Line tables only (-g1): sanitizer reports keep file and line, and the build
# is about a fifth cheaper than with full debug information.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLAGO_SANITIZE=ON -DPELLAGO_GUI=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" >/dev/null
ninja -C build-asan
stage_done build
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
stage_done tests

if [[ "${PELLAGO_FUZZ_SECONDS:-10}" != 0 ]]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAGO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
  ninja -C build-fuzz
  stage_done "fuzz build"
  # Each target is one process on one core: run them side by side.
  PELLAGO_FUZZ_SECONDS="${PELLAGO_FUZZ_SECONDS:-10}" \
    ctest --test-dir build-fuzz --output-on-failure -j"$jobs" || status=1
  stage_done fuzz
fi
exit $status
