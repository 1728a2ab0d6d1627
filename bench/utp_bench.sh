#!/usr/bin/env bash
# A torrent downloaded over uTP only on loopback: one python3-libtorrent
# seeder with TCP off both ways (tests/support/torrent_tool.py seed, LT_TRANSPORT=utp)
# behind a local opentracker, and in turn pellago-cli --bt-transport=utp and
# a python3-libtorrent leecher that is uTP only too (torrent_tool.py fetch
# LT_TRANSPORT=utp), alternating which goes first. Every download is checked with
# sha1sum. Prints each run, then the medians of wall time and CPU time
# (user + system) and pellago's ratios to libtorrent's:
#   goals: wall <= 0.9 x libtorrent's, CPU <= 0.8 x libtorrent's.
#   bench/utp_bench.sh [size-MiB] [runs] [piece-KiB]
# Defaults: 256 MiB, 5 runs, 1024 KiB pieces. Runs in a network namespace of
# its own with only loopback up (tests/support/in_loopback_ns.sh; root).
# Needs the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_GUI=OFF
#   nice ninja -C build-release pellago-cli
# A pellago-cli without --bt-transport is left out (libtorrent alone runs).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${PELLAGO_LOOPBACK_NS:-} ]]; then
  exec tests/support/in_loopback_ns.sh "$0" "$@"
fi
size=${1:-256}; runs=${2:-5}; piece_kib=${3:-1024}
cli=${PELLAGO_BUILD:-$PWD/build-release}/tools/pellago-cli
tool=$PWD/tests/support/torrent_tool.py
for program in opentracker sha1sum /usr/bin/time; do
  command -v $program >/dev/null || { echo "missing $program" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }
clients=(libtorrent)
if [[ -x $cli ]] && grep -q -- --bt-transport <("$cli" --help 2>&1); then
  clients=(pellago libtorrent)
else
  echo "note: $cli missing or without --bt-transport; libtorrent alone" >&2
fi

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d /var/tmp/pellago-utp-bench-XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$work"; }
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
LT_TRANSPORT=utp /usr/bin/python3 "$tool" seed "$work/t.torrent" "$work/seed" "$(free_port)" > "$work/seeder.log" 2>&1 &
pids+=($!)
for ((w = 0; w < 600; w++)); do grep -qs '^READY' "$work/seeder.log" && break; sleep 0.1; done
grep -qs '^READY' "$work/seeder.log" || { echo "the seeder did not start" >&2; cat "$work/seeder.log" >&2; exit 1; }
cat "$work/seed/content.bin" > /dev/null  # warm the page cache

results=$work/results.txt
: > "$results"
timed() {  # label command...
  local label=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/out.txt" 2>&1 ||
    { echo "$label failed" >&2; tail -5 "$work/out.txt" >&2; return 0; }
  local got
  got=$(sha1sum < "$work/out/content.bin" | cut -d' ' -f1)
  [[ $got == "$want" ]] || { echo "$label: wrong content" >&2; exit 1; }
  read -r wall user sys rss < "$work/time.txt"
  echo "$label $wall $(/usr/bin/python3 -c "print(round($user + $sys, 2))") $rss" | tee -a "$results"
}
run_client() {
  case $1 in
    pellago) timed pellago "$cli" --enable-dht=false --bt-transport=utp -q -d "$work/out" \
               --listen-port="$(free_port)" "$work/t.torrent" ;;
    libtorrent) timed libtorrent env LT_TRANSPORT=utp /usr/bin/python3 "$tool" fetch "$work/t.torrent" "$work/out" 0 ;;
  esac
}

echo "client wall-s cpu-s peak-rss-KiB"
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#clients[@]}; k++)); do
    run_client "${clients[$(((r + k) % ${#clients[@]}))]}"
  done
done
grep -qE '^PEER .* tcp$' "$work/seeder.log" && { echo "the seeder saw TCP peers" >&2; exit 1; }

/usr/bin/python3 - "$results" "$size" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
size = float(sys.argv[2])
med = {}
for client in ("pellago", "libtorrent"):
    got = [r for r in rows if r[0] == client]
    if got:
        med[client] = [statistics.median(float(r[i]) for r in got) for i in (1, 2, 3)]
print("\nmedians over %d runs: wall s, CPU s, MiB/s, peak RSS MiB" % max(1, len(rows) // max(1, len(med))))
for client, (wall, cpu, rss) in med.items():
    print(f"  {client:10} {wall:8.2f} {cpu:8.2f} {size / wall:8.1f} {rss / 1024:8.1f}")
if len(med) == 2:
    p, l = med["pellago"], med["libtorrent"]
    print(f"  wall pellago / libtorrent: {p[0] / l[0]:.2f} (goal <= 0.90)")
    print(f"  CPU pellago / libtorrent: {p[1] / l[1]:.2f} (goal <= 0.80)")
PY
