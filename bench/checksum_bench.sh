#!/usr/bin/env bash
# The cost of verifying a download: a 1 GiB file, in the page cache as a
# finished download leaves it, hashed with sha-256 by the code a URL task
# runs after its download (checksum_bench) and by sha256sum, alternating.
# Prints each run, the medians and pellago's speed as a share of sha256sum's
# (the goal is at least 90 %).
#   bench/checksum_bench.sh [size-MiB] [runs]      defaults: 1024, 7
# CHECKSUM_BENCH points at the driver (default build-bench/bench/checksum_bench;
# build it with: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release &&
# ninja -C build-bench checksum_bench).
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}; runs=${2:-7}
driver=${CHECKSUM_BENCH:-$PWD/build-bench/bench/checksum_bench}
[[ -x $driver ]] || { echo "no $driver: build the checksum_bench target first" >&2; exit 2; }
work=$(mktemp -d /var/tmp/pellago-checksum-XXXXXX)
trap 'rm -rf "$work"' EXIT
file=$work/download.bin
head -c $((size * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null  # in the cache, as right after the download

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf "%-10s %4s %9s %10s\n" tool run "wall s" "MiB/s"
: > "$work/pellago.times"; : > "$work/sha256sum.times"
for ((r = 1; r <= runs; r++)); do
  for tool in pellago sha256sum; do
    start=$(now)
    if [[ $tool == pellago ]]; then
      digest=$("$driver" sha-256 "$file" | head -n 1 | cut -d' ' -f1)
    else
      digest=$(sha256sum "$file" | cut -d' ' -f1)
    fi
    end=$(now)
    echo "$digest" >> "$work/digests"
    wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
    echo "$wall" >> "$work/$tool.times"
    awk -v t=$tool -v r=$r -v w="$wall" -v size=$size 'BEGIN { printf "%-10s %4d %9.3f %10.1f\n", t, r, w, size / w }'
  done
done
[[ $(sort -u "$work/digests" | wc -l) == 1 ]] || { echo "the digests differ" >&2; exit 1; }
p=$(median < "$work/pellago.times"); s=$(median < "$work/sha256sum.times")
awk -v p="$p" -v s="$s" -v size=$size 'BEGIN {
  printf "median: pellago %.3f s (%.1f MiB/s), sha256sum %.3f s (%.1f MiB/s)\n", p, size / p, s, size / s
  printf "pellago runs at %.1f %% of sha256sum'\''s speed (goal: at least 90 %%)\n", 100 * s / p }'
