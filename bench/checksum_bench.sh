#!/usr/bin/env bash
# The cost of verifying a download: a 1 GiB file, in the page cache as a
# finished download leaves it, hashed with sha-256 by the code a URL task
# runs after its download (checksum_bench) and by sha256sum, alternating.
# Prints each run, the medians and pellago's speed as a share of sha256sum's
# (the goal is at least 90 %). With PELLAGO_CLI set, also the whole path:
# pellago-cli fetching the file from a local nginx with and without
# --checksum, alternating; the difference of the medians is what the
# verification adds to a download.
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
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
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

[[ -n ${PELLAGO_CLI:-} ]] || exit 0
mkdir -p "$work/www" "$work/out"
ln "$file" "$work/www/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
$( [[ $(id -u) == 0 ]] && echo "user root;" )
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http { access_log off; default_type application/octet-stream; server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"; sleep 0.5
digest=$(head -n 1 "$work/digests")
printf "\n%-16s %4s %9s\n" "pellago-cli" run "wall s"
: > "$work/plain.times"; : > "$work/checked.times"
for ((r = 1; r <= runs; r++)); do
  for mode in plain checked; do
    rm -f "$work/out/"*
    extra=(); [[ $mode == checked ]] && extra=(--checksum=sha-256=$digest)
    start=$(now)
    "$PELLAGO_CLI" -q --enable-dht=false -x 4 "${extra[@]}" -d "$work/out" -o file.bin "http://127.0.0.1:$port/file.bin"
    end=$(now)
    cmp -s "$work/out/file.bin" "$file" || { echo "pellago-cli: content differs" >&2; exit 1; }
    wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
    echo "$wall" >> "$work/$mode.times"
    printf "%-16s %4d %9s\n" "$mode" $r "$wall"
  done
done
a=$(median < "$work/plain.times"); b=$(median < "$work/checked.times")
awk -v a="$a" -v b="$b" -v s="$s" 'BEGIN {
  printf "median: download %.3f s, download and verify %.3f s: the check adds %.3f s (sha256sum alone: %.3f s)\n", a, b, b - a, s }'

