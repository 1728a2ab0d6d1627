#!/usr/bin/env bash
# BitTorrent figures, each against a competitor in the same run, alternating:
#  1. SHA-1 verification of a torrent already on disk (page cache warm): the
#     disk worker's piece verification (bt_verify_bench verify), OpenSSL's
#     SHA-1 over the same pieces already in memory (bt_verify_bench memory),
#     and sha1sum over the files. Goal: verification >= 90 % of OpenSSL.
#  2. A one-peer download from a libtorrent seeder over loopback: our
#     connection (bt_download_bench) against a libtorrent leecher
#     (tests/support/torrent_tool.py fetch); wall time, CPU, peak RSS.
#   bench/bt_bench.sh [size-MiB] [runs] [piece-KiB]
# Defaults: 1024 MiB in two files, 3 runs, 1024 KiB pieces. Needs the
# optimised build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF
#   ninja -C build-bench bt_verify_bench bt_download_bench
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}; runs=${2:-3}; piece_kib=${3:-1024}
bin=${PELLAGO_BUILD:-$PWD/build-bench}/bench
tool=$PWD/tests/support/torrent_tool.py
for program in "$bin/bt_verify_bench" "$bin/bt_download_bench"; do
  [[ -x $program ]] || { echo "build $program first (see the header)" >&2; exit 1; }
done
for program in mktorrent sha1sum /usr/bin/time; do command -v $program >/dev/null || { echo "missing $program" >&2; exit 1; }; done
/usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }

work=$(mktemp -d /var/tmp/pellago-bt-bench-XXXXXX)
seeder=""
trap '[[ -n $seeder ]] && kill $seeder 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/seed/content" "$work/out"
half=$((size / 2))
head -c $((half * 1024 * 1024)) /dev/urandom > "$work/seed/content/part1.bin"
head -c $(((size - half) * 1024 * 1024 + 12345)) /dev/urandom > "$work/seed/content/part2.bin"
exponent=$(python3 -c "import math; print(int(math.log2($piece_kib * 1024)))")
mktorrent -l "$exponent" -o "$work/t.torrent" "$work/seed/content" >/dev/null
(cd "$work/seed/content" && sha1sum part1.bin part2.bin) > "$work/want.sha1"
cat "$work/seed/content/"* > /dev/null  # warm the page cache

results=$work/results.txt
timed() {  # label command...: appends "label wall cpu rss" on success
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2>&1 || { echo "$label failed" >&2; cat "$work/out.txt" >&2; return 1; }
  read -r wall user sys rss < "$work/time.txt"
  echo "$label $wall $(python3 -c "print($user + $sys)") $rss $(head -c 200 "$work/out.txt" | tr '\n' ' ')" >> "$results"
}

for ((r = 1; r <= runs; r++)); do
  timed verify "$bin/bt_verify_bench" "$work/t.torrent" "$work/seed" verify
  timed memory "$bin/bt_verify_bench" "$work/t.torrent" "$work/seed" memory
  timed sha1sum sha1sum "$work/seed/content/part1.bin" "$work/seed/content/part2.bin"
  # The ceiling: OpenSSL on one buffer that stays in the CPU's cache.
  echo "speed $(openssl speed -evp sha1 -bytes 16384 -seconds 2 2>/dev/null | awk '/^sha1/ {print $2}' | tr -d k)" >> "$results"
done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$tool" seed "$work/t.torrent" "$work/seed" "$port" > "$work/seeder.log" 2>&1 &
seeder=$!
for ((i = 0; i < 600; i++)); do grep -qs '^READY' "$work/seeder.log" && break; sleep 0.1; done
grep -q '^READY' "$work/seeder.log" || { echo "the seeder did not start" >&2; cat "$work/seeder.log" >&2; exit 1; }

check() {  # folder
  (cd "$1" && sha1sum -c --quiet "$work/want.sha1") || { echo "checksum mismatch in $1" >&2; exit 1; }
}
for ((r = 1; r <= runs; r++)); do
  rm -rf "$work/out"; mkdir -p "$work/out"; sync
  timed pellago "$bin/bt_download_bench" "$work/t.torrent" "$work/out" "$port"
  check "$work/out/content"
  rm -rf "$work/out"; mkdir -p "$work/out"; sync
  lport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  timed libtorrent /usr/bin/python3 "$tool" fetch "$work/t.torrent" "$work/out" "$lport" "127.0.0.1:$port"
  check "$work/out/content"
done

python3 - "$results" "$size" "$piece_kib" <<'PY'
import sys, statistics, collections
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.split()
    rows[f[0]].append(f[1:])
size, piece = int(sys.argv[2]), int(sys.argv[3])
mb = size * 1.048576
def med(label, i): return statistics.median(float(r[i]) for r in rows[label])
print(f"SHA-1 over {size} MiB on disk, {piece} KiB pieces, page cache warm; medians of {len(rows['verify'])} runs")
rate = {k: statistics.median(float(r[6]) for r in rows[k]) for k in ('verify', 'memory')}
rate['sha1sum'] = mb / med('sha1sum', 0)
rate['speed'] = med('speed', 0) / 1000
names = {'verify': 'disk worker verification', 'memory': 'OpenSSL SHA-1, pieces in memory',
         'sha1sum': 'sha1sum on the files', 'speed': 'openssl speed, 16 KiB in cache'}
for k in ('verify', 'memory', 'sha1sum', 'speed'):
    print(f"  {names[k]:>32}: {rate[k]:8.1f} MB/s  ({rate[k] / rate['memory'] * 100:5.1f} % of OpenSSL in memory)")
print(f"One-peer download of {size} MiB from a libtorrent seeder on loopback; medians of {len(rows['pellago'])} runs")
print(f"  {'tool':>10} {'wall s':>8} {'cpu s':>7} {'rss MiB':>8} {'MB/s':>8} {'wall/lt':>8} {'cpu/lt':>7}")
bw, bc = med('libtorrent', 0), med('libtorrent', 1)
for k in ('pellago', 'libtorrent'):
    w, c, m = med(k, 0), med(k, 1), med(k, 2) / 1024
    print(f"  {k:>10} {w:8.2f} {c:7.2f} {m:8.1f} {mb / w:8.1f} {w / bw:8.2f} {c / bc:7.2f}")
PY
