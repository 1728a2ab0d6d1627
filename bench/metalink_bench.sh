#!/usr/bin/env bash
# A Metalink download from three local mirrors: pellago-cli against aria2c
# given the same .meta4 (size, sha-256 and 1 MiB sha-1 piece hashes, three
# nginx mirrors on loopback), alternating runs; medians of wall and CPU
# time and their ratios. sha256sum on the same file is timed for the cost
# of the check.
#   bench/metalink_bench.sh [size-MiB] [runs] [connections]
# Defaults: 1024 MiB, 3 runs, 6 connections (aria2c: 2 per mirror). Needs
# the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_GUI=OFF
#   ninja -C build-release pellago-cli
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}; runs=${2:-3}; conns=${3:-6}
cli=${PELLAGO_CLI:-$PWD/build-release/tools/pellago-cli}
[[ -x $cli ]] || { echo "build pellago-cli first (see the header)" >&2; exit 1; }
for tool in nginx aria2c sha256sum /usr/bin/time; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

work=$(mktemp -d /var/tmp/pellago-bench-XXXXXX)
trap 'kill $(cat $work/nginx.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/out"
head -c $((size * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ports=($(free_port) $(free_port) $(free_port))
servers=""
for port in "${ports[@]}"; do servers+="server { listen 127.0.0.1:$port; root $work/www; }"$'\n'; done
cat > "$work/nginx.conf" <<CONF
$( [[ $(id -u) == 0 ]] && echo "user root;" )
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; default_type application/octet-stream;
$servers}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
sleep 0.5

# The Metalink: every mirror at the same priority, the hashes of the file.
python3 - "$work/www/file.bin" "$work/file.meta4" "${ports[@]}" <<'PY'
import hashlib, os, sys
path, out, ports = sys.argv[1], sys.argv[2], sys.argv[3:]
piece = 1 << 20
whole = hashlib.sha256(); pieces = []
with open(path, 'rb') as f:
    while True:
        block = f.read(piece)
        if not block: break
        whole.update(block); pieces.append(hashlib.sha1(block).hexdigest())
size = os.path.getsize(path)
urls = ''.join(f'  <url priority="1">http://127.0.0.1:{p}/file.bin</url>\n' for p in ports)
hashes = ''.join(f'   <hash>{h}</hash>\n' for h in pieces)
open(out, 'w').write(f'''<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
 <file name="file.bin">
  <size>{size}</size>
  <hash type="sha-256">{whole.hexdigest()}</hash>
  <pieces length="{piece}" type="sha-1">
{hashes}  </pieces>
{urls} </file>
</metalink>
''')
PY
want=$(grep -o '<hash type="sha-256">[0-9a-f]*' "$work/file.meta4" | cut -d'>' -f2)

results=$work/results.txt
run() {  # tool command...
  local tool=$1; shift
  rm -rf "$work/out/"*; sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "$tool failed" >&2; return; }
  if [[ $tool != sha256sum ]]; then
    got=$(sha256sum "$work/out/file.bin" | cut -d' ' -f1)
    [[ $got == "$want" ]] || { echo "$tool: checksum mismatch" >&2; return; }
  fi
  read -r wall user sys rss < "$work/time.txt"
  echo "$tool $wall $user $sys $rss" >> "$results"
}
per_server=$(( (conns + 2) / 3 ))
for ((r = 1; r <= runs; r++)); do
  run pellago "$cli" -q --enable-dht=false -x "$conns" -d "$work/out" "$work/file.meta4"
  run aria2c aria2c --no-conf=true -q --enable-dht=false -s "$conns" -x "$per_server" -k 1M --file-allocation=none \
    --allow-overwrite=true --auto-file-renaming=false -d "$work/out" "$work/file.meta4"
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  run sha256sum sha256sum "$work/www/file.bin"
done

python3 - "$results" "$size" "$conns" <<'PY'
import sys, statistics, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    tool, wall, user, sys_, rss = line.split()
    rows[tool].append((float(wall), float(user) + float(sys_), int(rss)))
size = int(sys.argv[2])
print(f"Metalink download of {size} MiB from 3 mirrors, {sys.argv[3]} connections, medians of {max(len(v) for v in rows.values())} runs")
print(f"{'tool':>9} {'wall s':>8} {'cpu s':>7} {'rss MiB':>8} {'MB/s':>8} {'wall/aria':>9} {'cpu/aria':>8}")
base = rows.get('aria2c')
bw = statistics.median(r[0] for r in base) if base else None
bc = statistics.median(r[1] for r in base) if base else None
for tool in ('pellago', 'aria2c', 'sha256sum'):
    if tool not in rows: continue
    v = rows[tool]
    w = statistics.median(r[0] for r in v); c = statistics.median(r[1] for r in v)
    m = statistics.median(r[2] for r in v) / 1024
    ratio = f"{w / bw:9.2f} {c / bc:8.2f}" if bw and tool != 'sha256sum' else ""
    print(f"{tool:>9} {w:8.2f} {c:7.2f} {m:8.1f} {size * 1.048576 / w:8.1f} {ratio}")
PY
