#!/usr/bin/env bash
# Goodput of a torrent over uTP across an emulated link (by default 20 Mbit/s,
# a 50 ms round trip, 0.5 % loss each way, a 200 ms queue), one seeder on one
# side and one leecher on the other, every peer uTP only, in turn and
# alternating which goes first (bench/utp_link_lib.sh; root): pellago-cli
# seeding to python3-libtorrent (pellago-up: our uTP sends), python3-libtorrent
# seeding to pellago-cli (pellago-down) and python3-libtorrent to itself.
# Every download is checked with sha1sum. Goodput is the payload over the client's wall time
# (its start and the tracker's answer included). Prints each run, the
# medians, and the per-second rate the link carried during the last run of
# each client ($work/timeline.txt is kept with --keep).
#   goal: pellago's goodput >= 85 % of the link rate.
# CLIENTS="socket pellago-up ..." picks the pairs (socket: our uTP socket
# alone, bench/utp_socket_bench.cpp).
#   bench/utp_link_bench.sh [size-MiB] [runs] [loss-%] [rate-Mbit] [one-way-ms]
# Defaults: 32 MiB, 3 runs, 0.5 %, 20 Mbit/s, 25 ms. Needs the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_GUI=OFF
#   nice ninja -C build-release pellago-cli
set -euo pipefail
size=${1:-32}; runs=${2:-3}; loss=${3:-0.5}; rate=${4:-20}; delay=${5:-25}
source "$(dirname "$0")/utp_link_lib.sh"
check_programs
clients=(libtorrent)
if have_pellago_utp; then clients=(pellago-up pellago-down libtorrent); else echo "note: no pellago-cli with --bt-transport; libtorrent alone" >&2; fi
[[ -n ${CLIENTS:-} ]] && read -r -a clients <<< "$CLIENTS"

work=$(mktemp -d /var/tmp/pellago-utp-link-XXXXXX)
cleanup() { link_down; rm -rf "$work"; }
trap cleanup EXIT
link_up "$delay" "$loss" "$rate" 200
prepare_torrent "$size" 256

results=$work/results.txt
: > "$results"
echo "client wall-s cpu-s goodput-Mbit/s"
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#clients[@]}; k++)); do
    client=${clients[$(((r + k) % ${#clients[@]}))]}
    start=$(date +%s.%N)
    run_client "$client"
    line=$(cat "$work/line.txt")
    end=$(date +%s.%N)
    [[ -n $line ]] || continue
    set -- $line
    echo "$line $(/usr/bin/python3 -c "print(round($size * 8388608 / 1e6 / $2, 2))")" | tee -a "$results"
    echo "$client $start $end" >> "$work/spans.txt"
  done
done

/usr/bin/python3 - "$results" "$size" "$rate" "$work/timeline.txt" "$work/spans.txt" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
size, rate = float(sys.argv[2]), float(sys.argv[3])
timeline = [list(map(float, l.split())) for l in open(sys.argv[4])]
spans = [l.split() for l in open(sys.argv[5])]
print("\nmedians: wall s, CPU s, goodput Mbit/s, share of the link")
for client in ("socket", "pellago-up", "pellago-down", "libtorrent"):
    got = [r for r in rows if r[0] == client]
    if not got:
        continue
    wall = statistics.median(float(r[1]) for r in got)
    cpu = statistics.median(float(r[2]) for r in got)
    good = size * 8388608 / 1e6 / wall
    print(f"  {client:12} {wall:8.2f} {cpu:8.2f} {good:8.2f} {100 * good / rate:6.1f} %  ({len(got)} runs)")
    last = [s for s in spans if s[0] == client][-1]
    t0, t1 = float(last[1]), float(last[2])
    per_s = [round(t[1] * 8 / 1e6, 1) for t in timeline if t0 < t[0] <= t1]
    print(f"    link Mbit/s each second, last run (UDP, A to B): {per_s}")
print("  goal: pellago >= 85 % of the link")
PY
