#!/usr/bin/env bash
# A torrent download from local seeders, by three clients in turn:
# pellago-cli, aria2c --seed-time=0 and a python3-libtorrent leecher
# (tests/support/torrent_tool.py fetch). The seeders are python3-libtorrent
# sessions behind a local opentracker (HTTP); first one seeder, then four.
# Every download is checked with sha1sum. Prints each run, then the medians
# of wall time, CPU time (user + system) and peak RSS, and the ratios:
#   goals: pellago wall <= 0.9 x the fastest other, CPU <= 0.8 x aria2c,
#          peak RSS <= 64 MiB.
#   bench/torrent_cli_bench.sh [size-MiB] [runs] [piece-KiB]
# Defaults: 1024 MiB, 3 runs, 1024 KiB pieces. Needs the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF
#   ninja -C build-release pellago-cli
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}; runs=${2:-3}; piece_kib=${3:-1024}
cli=${PELLAGO_BUILD:-$PWD/build-release}/tools/pellago-cli
tool=$PWD/tests/support/torrent_tool.py
[[ -x $cli ]] || { echo "build $cli first (see the header)" >&2; exit 1; }
for program in aria2c opentracker sha1sum /usr/bin/time; do
  command -v $program >/dev/null || { echo "missing $program" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d /var/tmp/pellago-torrent-bench-XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/seed" "$work/tracker"
head -c $((size * 1024 * 1024)) /dev/urandom > "$work/seed/content.bin"
want=$(sha1sum < "$work/seed/content.bin" | cut -d' ' -f1)
tport=$(free_port)
hash=$(/usr/bin/python3 "$tool" make "$work/seed/content.bin" "$work/t.torrent" $((piece_kib * 1024)) \
       --tracker "http://127.0.0.1:$tport/announce" | tail -1)
echo "$hash" > "$work/tracker/whitelist"
chmod 755 "$work/tracker"; chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$work/tracker" -w /whitelist > "$work/tracker.log" 2>&1 &
pids+=($!)
cat "$work/seed/content.bin" > /dev/null  # warm the page cache

start_seeders() {  # count
  for ((i = 0; i < $1; i++)); do
    /usr/bin/python3 "$tool" seed "$work/t.torrent" "$work/seed" "$(free_port)" > "$work/seeder$i.log" 2>&1 &
    pids+=($!)
    for ((w = 0; w < 600; w++)); do grep -qs '^READY' "$work/seeder$i.log" && break; sleep 0.1; done
  done
}
stop_seeders() {
  for pid in "${pids[@]:1}"; do kill "$pid" 2>/dev/null || true; done
  pids=("${pids[0]}")
  sleep 2
}

results=$work/results.txt
: > "$results"
timed() {  # label seeders command...
  local label=$1 seeders=$2; shift 2
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2>&1 ||
    { echo "$label failed" >&2; tail -5 "$work/out.txt" >&2; return 0; }
  local got
  got=$(sha1sum < "$work/out/content.bin" | cut -d' ' -f1)
  [[ $got == "$want" ]] || { echo "$label: wrong content" >&2; exit 1; }
  read -r wall user sys rss < "$work/time.txt"
  local line
  line="$seeders $label $wall $(python3 -c "print(round($user + $sys, 2))") $rss"
  echo "$line" | tee -a "$results"
}

clients=(pellago aria2c libtorrent)
run_client() {  # client seeders
  case $1 in
    pellago) timed pellago "$2" "$cli" --enable-dht=false -q -d "$work/out" --listen-port="$(free_port)" "$work/t.torrent" ;;
    aria2c) timed aria2c "$2" aria2c -q --seed-time=0 --enable-dht=false --bt-enable-lpd=false \
              --enable-peer-exchange=false --disable-ipv6=true --listen-port="$(free_port)" \
              --dir="$work/out" "$work/t.torrent" ;;
    libtorrent) timed libtorrent "$2" /usr/bin/python3 "$tool" fetch "$work/t.torrent" "$work/out" 0 ;;
  esac
}

echo "seeders client wall-s cpu-s peak-rss-KiB"
for seeders in 1 4; do
  start_seeders "$seeders"
  for ((r = 0; r < runs; r++)); do
    # Alternating: each run starts with the next client.
    for ((k = 0; k < ${#clients[@]}; k++)); do
      run_client "${clients[$(((r + k) % ${#clients[@]}))]}" "$seeders"
    done
  done
  stop_seeders
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
for seeders in ("1", "4"):
    med = {}
    for client in ("pellago", "aria2c", "libtorrent"):
        got = [r for r in rows if r[0] == seeders and r[1] == client]
        if got:
            med[client] = [statistics.median(float(r[i]) for r in got) for i in (2, 3, 4)]
    print(f"\n{seeders} seeder(s): median wall s, CPU s, peak RSS MiB")
    for client, (wall, cpu, rss) in med.items():
        print(f"  {client:10} {wall:8.2f} {cpu:8.2f} {rss / 1024:8.1f}")
    if "pellago" in med:
        p = med["pellago"]
        others = [med[c][0] for c in med if c != "pellago"]
        if others:
            print(f"  wall pellago / fastest other: {p[0] / min(others):.2f} (goal <= 0.90)")
        if "aria2c" in med:
            print(f"  CPU pellago / aria2c: {p[1] / med['aria2c'][1]:.2f} (goal <= 0.80)")
        print(f"  peak RSS pellago: {p[2] / 1024:.1f} MiB (goal <= 64)")
PY
