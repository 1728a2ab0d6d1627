#!/usr/bin/env bash
# Goodput of a torrent over uTP across an emulated link (by default 20 Mbit/s,
# a 50 ms round trip, 0.5 % loss each way, a 200 ms queue): one
# python3-libtorrent seeder, uTP only, on one side; on the other, in turn,
# pellago-cli --bt-transport=utp and a python3-libtorrent leecher, uTP only,
# alternating which goes first (bench/utp_link_lib.sh; root). Every download
# is checked with sha1sum. Goodput is the payload over the client's wall time
# (its start and the tracker's answer included). Prints each run, the
# medians, and the per-second rate the link carried during the last run of
# each client ($work/timeline.txt is kept with --keep).
#   goal: pellago's goodput >= 85 % of the link rate.
#   bench/utp_link_bench.sh [size-MiB] [runs] [loss-%] [rate-Mbit] [one-way-ms]
# Defaults: 32 MiB, 3 runs, 0.5 %, 20 Mbit/s, 25 ms. Needs the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_GUI=OFF
#   nice ninja -C build-release pellago-cli
set -euo pipefail
size=${1:-32}; runs=${2:-3}; loss=${3:-0.5}; rate=${4:-20}; delay=${5:-25}
source "$(dirname "$0")/utp_link_lib.sh"
check_programs
clients=(libtorrent)
if have_pellago_utp; then clients=(pellago libtorrent); else echo "note: no pellago-cli with --bt-transport; libtorrent alone" >&2; fi
# CLIENTS="socket pellago libtorrent" adds our bare uTP socket (no BitTorrent).
[[ -n ${CLIENTS:-} ]] && read -r -a clients <<< "$CLIENTS"

work=$(mktemp -d /var/tmp/pellago-utp-link-XXXXXX)
cleanup() { link_down; rm -rf "$work"; }
trap cleanup EXIT
link_up "$delay" "$loss" "$rate" 200
seed_on_a "$size" 256

results=$work/results.txt
: > "$results"
echo "client wall-s cpu-s goodput-Mbit/s"
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#clients[@]}; k++)); do
    client=${clients[$(((r + k) % ${#clients[@]}))]}
    start=$(date +%s.%N)
    line=$(run_client "$client")
    end=$(date +%s.%N)
    [[ -n $line ]] || continue
    set -- $line
    echo "$line $(/usr/bin/python3 -c "print(round($size * 8388608 / 1e6 / $2, 2))")" | tee -a "$results"
    echo "$client $start $end" >> "$work/spans.txt"
  done
done
grep -q '^PEER tcp' "$work/seeder.log" && { echo "the seeder saw TCP peers" >&2; exit 1; }

/usr/bin/python3 - "$results" "$size" "$rate" "$work/timeline.txt" "$work/spans.txt" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
size, rate = float(sys.argv[2]), float(sys.argv[3])
timeline = [list(map(float, l.split())) for l in open(sys.argv[4])]
spans = [l.split() for l in open(sys.argv[5])]
print("\nmedians: wall s, CPU s, goodput Mbit/s, share of the link")
for client in ("socket", "pellago", "libtorrent"):
    got = [r for r in rows if r[0] == client]
    if not got:
        continue
    wall = statistics.median(float(r[1]) for r in got)
    cpu = statistics.median(float(r[2]) for r in got)
    good = size * 8388608 / 1e6 / wall
    print(f"  {client:10} {wall:8.2f} {cpu:8.2f} {good:8.2f} {100 * good / rate:6.1f} %  ({len(got)} runs)")
    last = [s for s in spans if s[0] == client][-1]
    t0, t1 = float(last[1]), float(last[2])
    per_s = [round(t[1] * 8 / 1e6, 1) for t in timeline if t0 < t[0] <= t1]
    print(f"    link Mbit/s each second, last run (UDP, seeder to client): {per_s}")
print("  goal: pellago >= 85 % of the link")
PY
