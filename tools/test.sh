#!/usr/bin/env bash
# Builds and runs every test: the unit and end-to-end tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then each
# libFuzzer target for a short run (build-fuzz/).
#   PELLAGO_FUZZ_SECONDS   seconds per fuzz target (default 30; 0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh test

jobs=$(nproc)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLAGO_SANITIZE=ON -DPELLAGO_GUI=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
ninja -C build-asan
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1

if [[ "${PELLAGO_FUZZ_SECONDS:-30}" != 0 ]]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAGO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  ninja -C build-fuzz
  PELLAGO_FUZZ_SECONDS="${PELLAGO_FUZZ_SECONDS:-30}" ctest --test-dir build-fuzz --output-on-failure || status=1
fi
exit $status
