#!/usr/bin/env bash
# Time from a magnet link to the first data, by three clients in turn:
# pellago-cli, aria2c and a python3-libtorrent session. The same magnet
# link (info hash, name, a local opentracker) is fetched from the same two
# python3-libtorrent seeders. The torrent is a folder of two files: a.bin,
# one 16 KiB piece, and big.bin, 64 MiB in 16 KiB pieces, so the metadata
# travels in several pieces (about 80 KiB of piece hashes). Every client
# chooses a.bin alone: its wall time runs from the process start through
# the tracker, the metadata exchange and the first piece, which is checked
# with sha1sum. Prints each run, then the medians and the ratios.
#   bench/magnet_bench.sh [runs]
# Default: 7 runs. Needs the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=OFF
#   ninja -C build-release pellago-cli
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
cli=${PELLAGO_BUILD:-$PWD/build-release}/tools/pellago-cli
tool=$PWD/tests/support/torrent_tool.py
[[ -x $cli ]] || { echo "build $cli first (see the header)" >&2; exit 1; }
for program in aria2c opentracker sha1sum /usr/bin/time; do
  command -v $program >/dev/null || { echo "missing $program" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d /var/tmp/pellago-magnet-bench-XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/seed/pair" "$work/tracker"
head -c 16384 /dev/urandom > "$work/seed/pair/a.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/seed/pair/big.bin"
want=$(sha1sum < "$work/seed/pair/a.bin" | cut -d' ' -f1)
tport=$(free_port)
tracker=http://127.0.0.1:$tport/announce
hash=$(/usr/bin/python3 "$tool" make "$work/seed/pair" "$work/t.torrent" 16384 --tracker "$tracker" | tail -1)
echo "$hash" > "$work/tracker/whitelist"
chmod 755 "$work/tracker"; chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$work/tracker" -w /whitelist > "$work/tracker.log" 2>&1 &
pids+=($!)
# The file numbers a selection takes: a.bin must be the first.
"$cli" --show-files "$work/t.torrent" | grep -q '^ *1 *16384  a.bin$' ||
  { echo "a.bin is not the torrent's first file" >&2; "$cli" --show-files "$work/t.torrent" >&2; exit 1; }
link="magnet:?xt=urn:btih:$hash&dn=pair&tr=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$tracker")"
cat "$work/seed/pair/"* > /dev/null  # warm the page cache
for ((i = 0; i < 2; i++)); do
  /usr/bin/python3 "$tool" seed "$work/t.torrent" "$work/seed" "$(free_port)" > "$work/seeder$i.log" 2>&1 &
  pids+=($!)
  for ((w = 0; w < 600; w++)); do grep -qs '^READY' "$work/seeder$i.log" && break; sleep 0.1; done
done

# A libtorrent session that takes the magnet link, chooses the first file
# once the metadata is in and ends when that file is complete. Its peers
# may drop the connection as the metadata completes; libtorrent then waits
# min_reconnect_time (60 s by default) before it calls them again, so that
# wait is cut to 1 s here rather than measured.
cat > "$work/lt_magnet.py" <<'PY'
import sys
import libtorrent as lt
session = lt.session({
    'listen_interfaces': '127.0.0.1:0',
    'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
    'enable_outgoing_utp': False, 'enable_incoming_utp': False,
    'allow_multiple_connections_per_ip': True,
    'min_reconnect_time': 1,
})
params = lt.parse_magnet_uri(sys.argv[1])
params.save_path = sys.argv[2]
params.flags &= ~lt.torrent_flags.auto_managed
params.flags &= ~lt.torrent_flags.paused
handle = session.add_torrent(params)
while not handle.status().has_metadata:
    session.wait_for_alert(10)
    session.pop_alerts()
files = handle.torrent_file().files()
handle.prioritize_files([1] + [0] * (files.num_files() - 1))
while handle.file_progress()[0] < files.file_size(0):
    session.wait_for_alert(10)
    session.pop_alerts()
PY

results=$work/results.txt
: > "$results"
timed() {  # label command...
  local label=$1; shift
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" > "$work/out.txt" 2>&1 ||
    { echo "$label failed" >&2; tail -5 "$work/out.txt" >&2; return 0; }
  local got
  got=$(sha1sum < "$work/out/pair/a.bin" | cut -d' ' -f1)
  [[ $got == "$want" ]] || { echo "$label: wrong content" >&2; exit 1; }
  read -r wall user sys < "$work/time.txt"
  echo "$label $wall $(python3 -c "print(round($user + $sys, 2))")" | tee -a "$results"
}

clients=(pellago aria2c libtorrent)
run_client() {
  case $1 in
    pellago) timed pellago "$cli" --enable-dht=false -q -d "$work/out" --listen-port="$(free_port)" --select-file=1 "$link" ;;
    aria2c) timed aria2c aria2c -q --seed-time=0 --enable-dht=false --bt-enable-lpd=false \
              --enable-peer-exchange=false --disable-ipv6=true --listen-port="$(free_port)" \
              --select-file=1 --dir="$work/out" "$link" ;;
    libtorrent) timed libtorrent /usr/bin/python3 "$work/lt_magnet.py" "$link" "$work/out" ;;
  esac
}

echo "client wall-s cpu-s"
for ((r = 0; r < runs; r++)); do
  # Alternating: each run starts with the next client.
  for ((k = 0; k < ${#clients[@]}; k++)); do
    run_client "${clients[$(((r + k) % ${#clients[@]}))]}"
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
med = {}
for client in ("pellago", "aria2c", "libtorrent"):
    got = [r for r in rows if r[0] == client]
    if got:
        med[client] = (statistics.median(float(r[1]) for r in got), statistics.median(float(r[2]) for r in got), len(got))
print("\nmagnet link to first piece: median wall s, CPU s (runs)")
for client, (wall, cpu, n) in med.items():
    print(f"  {client:10} {wall:8.2f} {cpu:8.2f}  ({n})")
if "pellago" in med:
    for other in ("aria2c", "libtorrent"):
        if other in med:
            print(f"  wall pellago / {other}: {med['pellago'][0] / med[other][0]:.2f}")
PY
