#!/usr/bin/env bash
# Segmented download speed, CPU and memory: pellago-cli against aria2c (and
# curl for one connection) on a local nginx serving a random file.
#   bench/url_download_bench.sh [size-MiB] [runs] [connection counts...]
# Defaults: 1024 MiB, 3 runs, connections 1 4 16. Needs the optimised build:
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build pellago-cli
# Set SCHEME=https to serve over TLS (a throwaway CA made with openssl).
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}; runs=${2:-3}; shift $(( $# >= 2 ? 2 : $# )) || true
counts=("${@:-1 4 16}"); counts=(${counts[@]})
scheme=${SCHEME:-http}
cli=${PELLAGO_CLI:-$PWD/build/tools/pellago-cli}
[[ -x $cli ]] || { echo "build pellago-cli first (see the header)" >&2; exit 1; }
for tool in nginx aria2c curl /usr/bin/time; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work=$(mktemp -d /var/tmp/pellago-bench-XXXXXX)
trap 'kill $(cat $work/nginx.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/out"
head -c $((size * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
want=$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tls=""; extra_cli=(); extra_aria=(); extra_curl=()
if [[ $scheme == https ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  tls="ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem"
  extra_cli=(--ca-certificate "$work/cert.pem"); extra_aria=(--ca-certificate="$work/cert.pem")
  extra_curl=(--cacert "$work/cert.pem")
fi
cat > "$work/nginx.conf" <<CONF
$( [[ $(id -u) == 0 ]] && echo "user root;" )
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; default_type application/octet-stream;
  server { listen 127.0.0.1:$port $tls; root $work/www; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
sleep 0.5
url="$scheme://127.0.0.1:$port/file.bin"

results=$work/results.txt
run() {  # tool connections command...
  local tool=$1 n=$2; shift 2
  rm -f "$work/out/"*; sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "$tool failed" >&2; return; }
  got=$(sha256sum "$work/out/file.bin" | cut -d' ' -f1)
  [[ $got == "$want" ]] || { echo "$tool: checksum mismatch" >&2; return; }
  read -r wall user sys rss < "$work/time.txt"
  echo "$n $tool $wall $user $sys $rss" >> "$results"
}
for ((r = 1; r <= runs; r++)); do
  for n in "${counts[@]}"; do
    run pellago "$n" "$cli" -q -x "$n" -d "$work/out" -o file.bin "${extra_cli[@]}" "$url"
    run aria2c "$n" aria2c -q -x "$n" -s "$n" -k 1M --file-allocation=none --allow-overwrite=true \
      --auto-file-renaming=false -d "$work/out" -o file.bin "${extra_aria[@]}" "$url"
    if [[ $n == 1 ]]; then run curl 1 curl -s -o "$work/out/file.bin" "${extra_curl[@]}" "$url"; fi
  done
done

python3 - "$results" "$size" "$scheme" <<'PY'
import sys, statistics, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    n, tool, wall, user, sys_, rss = line.split()
    rows[(int(n), tool)].append((float(wall), float(user) + float(sys_), int(rss)))
size = int(sys.argv[2])
print(f"{sys.argv[3]} download of {size} MiB, medians of {max(len(v) for v in rows.values())} runs")
print(f"{'conns':>5} {'tool':>8} {'wall s':>8} {'cpu s':>7} {'rss MiB':>8} {'MB/s':>8} {'wall/aria':>9} {'cpu/aria':>8}")
for n in sorted({k[0] for k in rows}):
    base = rows.get((n, 'aria2c'))
    bw = statistics.median(r[0] for r in base) if base else None
    bc = statistics.median(r[1] for r in base) if base else None
    for tool in ('pellago', 'aria2c', 'curl'):
        if (n, tool) not in rows: continue
        v = rows[(n, tool)]
        w = statistics.median(r[0] for r in v); c = statistics.median(r[1] for r in v)
        m = statistics.median(r[2] for r in v) / 1024
        ratio = f"{w / bw:9.2f} {c / bc:8.2f}" if bw else ""
        print(f"{n:5d} {tool:>8} {w:8.2f} {c:7.2f} {m:8.1f} {size * 1.048576 / w:8.1f} {ratio}")
PY
