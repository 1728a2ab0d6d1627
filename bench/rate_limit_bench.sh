#!/usr/bin/env bash
# How well the global download limit holds: a file fetched from a local
# nginx with --limit-rate, over 1 and 8 connections, pellago-cli and aria2c
# alternating. Prints the achieved rate against the limit.
#   bench/rate_limit_bench.sh [limit-KiB] [size-KiB] [runs]
# Defaults: 100 KiB/s, 3000 KiB (about 30 s a run), 2 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-100}; size=${2:-3000}; runs=${3:-2}
cli=${PELLAGO_CLI:-$PWD/build/tools/pellago-cli}
work=$(mktemp -d /var/tmp/pellago-rate-XXXXXX)
trap 'kill $(cat $work/nginx.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/out"
head -c $((size * 1024)) /dev/urandom > "$work/www/file.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
$( [[ $(id -u) == 0 ]] && echo "user root;" )
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http { access_log off; default_type application/octet-stream; server { listen 127.0.0.1:$port; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"; sleep 0.5
url=http://127.0.0.1:$port/file.bin
printf "%-8s %5s %9s %12s %8s\n" tool conns "wall s" "KiB/s" "of limit"
for ((r = 1; r <= runs; r++)); do
  for n in 1 8; do
    for tool in pellago aria2c; do
      rm -f "$work/out/"*
      start=$(date +%s.%N)
      if [[ $tool == pellago ]]; then
        "$cli" -q -x $n --limit-rate ${limit}k -d "$work/out" -o file.bin "$url"
      else
        aria2c -q -x $n -s $n -k 1M --max-overall-download-limit=${limit}K --file-allocation=none \
          -d "$work/out" -o file.bin "$url"
      fi
      end=$(date +%s.%N)
      cmp -s "$work/out/file.bin" "$work/www/file.bin" || echo "$tool: content differs" >&2
      awk -v t=$tool -v n=$n -v s=$start -v e=$end -v size=$size -v limit=$limit \
        'BEGIN { w = e - s; printf "%-8s %5d %9.2f %12.1f %7.1f%%\n", t, n, w, size / w, 100 * size / w / limit }'
    done
  done
done
