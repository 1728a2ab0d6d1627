#!/usr/bin/env bash
# Does our uTP yield to TCP? The emulated link of bench/utp_link_lib.sh
# without loss (20 Mbit/s, 50 ms round trip, 200 ms queue) carries a torrent
# over uTP from a uTP-only python3-libtorrent seeder to the client, alone for
# ALONE s; then a TCP bulk flow with CUBIC (bench/tcp_bulk.py) crosses the
# same link in the same direction for OVERLAP s; then uTP alone again for
# AFTER s. The link counts the bytes of each protocol every second, so the
# client needs no instrument. Clients in turn, alternating which goes first:
# pellago-up (pellago-cli seeds to a uTP-only python3-libtorrent leecher: our
# uTP sends) and libtorrent to itself; any pair of bench/utp_link_lib.sh.
# Prints each run's timeline, then per client (median over runs):
#   alone: uTP's rate; with TCP, from 10 s after it starts: TCP's rate and
#   share of the link, uTP's rate; after: uTP's rate, and the seconds until
#   uTP carries 90 % of the link again.
#   goals: TCP >= 80 % of the link from 10 s on; uTP takes the whole link after.
#   bench/ledbat_share.sh [runs] [alone-s] [overlap-s] [after-s] [size-MiB]
# Defaults: 3 runs, 15, 25, 15 s, 160 MiB (enough not to finish early).
# Root; needs the optimised build (see bench/utp_link_bench.sh).
set -euo pipefail
runs=${1:-3}; alone=${2:-15}; overlap=${3:-25}; after=${4:-15}; size=${5:-160}
rate=20
source "$(dirname "$0")/utp_link_lib.sh"
check_programs
clients=(libtorrent)
if have_pellago_utp; then clients=(pellago-up libtorrent); else echo "note: no pellago-cli with --bt-transport; libtorrent alone" >&2; fi
# CLIENTS="socket pellago-up libtorrent" adds our bare uTP socket (no
# BitTorrent, bench/utp_socket_bench.cpp, sending from A).
[[ -n ${CLIENTS:-} ]] && read -r -a clients <<< "$CLIENTS"

work=$(mktemp -d /var/tmp/pellago-ledbat-XXXXXX)
cleanup() { link_down; rm -rf "$work"; }
trap cleanup EXIT
link_up 25 0 "$rate" 200
prepare_torrent "$size" 1024
ip netns exec "$A" /usr/bin/python3 "$root/bench/tcp_bulk.py" send "$A_IP" 7000 --cc cubic > "$work/bulk.log" 2>&1 &
sleep 1

: > "$work/spans.txt"
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#clients[@]}; k++)); do
    client=${clients[$(((r + k) % ${#clients[@]}))]}
    rm -rf "$work/out"; mkdir -p "$work/out"
    t0=$(date +%s.%N)
    if [[ $client == socket ]]; then
      ip netns exec "$B" "$socket_bench" recv "$B_IP" 7001 > "$work/socket-recv.txt" 2>&1 &
      cpid=$!
      sleep 0.3
      ip netns exec "$A" "$socket_bench" send "$A_IP" 7002 "$B_IP" 7001 $((size * 1048576)) \
        > "$work/socket-send-$r.txt" 2>&1 &
      spid=$!
    else
      start_seeder "$(seeder_for "$client")"
      # shellcheck disable=SC2046
      ip netns exec "$B" $(leecher_command "$(leecher_for "$client")") > "$work/client.txt" 2>&1 &
      cpid=$!
    fi
    sleep "$alone"
    t1=$(date +%s.%N)
    ip netns exec "$B" /usr/bin/python3 "$root/bench/tcp_bulk.py" recv "$A_IP" 7000 "$overlap" > "$work/tcp.txt"
    t2=$(date +%s.%N)
    sleep "$after"
    t3=$(date +%s.%N)
    early=no
    kill -0 "$cpid" 2>/dev/null || early=yes
    kill "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
    if [[ $client == socket ]]; then kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; fi
    echo "$client $t0 $t1 $t2 $t3 $early" >> "$work/spans.txt"
    echo "run $((r + 1)) $client done (finished early: $early)" >&2
    [[ $client == socket ]] && grep -h '^t=' "$work/socket-send-$r.txt" | sed -n "$((alone - 2)),$((alone + overlap + 4))p" |
      cut -d' ' -f1,3,4,6,9 | paste -sd '|' | sed 's/|/\n  /g; s/^/  socket window: /' >&2
    sleep 3  # the link drains
  done
done
grep -qE '^PEER .* tcp$' "$work/seeder.log" "$work/client.txt" && { echo "the seeder saw TCP peers" >&2; exit 1; }

/usr/bin/python3 - "$work/timeline.txt" "$work/spans.txt" "$rate" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
spans = [l.split() for l in open(sys.argv[2])]
rate = float(sys.argv[3])
mbit = []  # (time, uTP Mbit/s, TCP Mbit/s) of the direction seeder -> client
for prev, row in zip(rows, rows[1:]):
    dt = row[0] - prev[0]
    if dt > 0:
        mbit.append((row[0], row[1] * 8 / 1e6 / dt, row[2] * 8 / 1e6 / dt))
mean = lambda xs: sum(xs) / len(xs) if xs else float('nan')
summary = {}
for n, (client, t0, t1, t2, t3, early) in enumerate(spans):
    t0, t1, t2, t3 = map(float, (t0, t1, t2, t3))
    run = sum(1 for s in spans[:n] if s[0] == client) + 1
    print(f"\n{client}, run {run}{' (the torrent finished early)' if early == 'yes' else ''}:"
          "  s  phase     uTP   TCP  Mbit/s")
    seen = [m for m in mbit if t0 < m[0] <= t3]
    for t, u, c in seen:
        phase = 'alone' if t <= t1 else ('with TCP' if t <= t2 else 'after')
        print(f"  {t - t0:5.0f}  {phase:8} {u:5.1f} {c:5.1f}")
    alone = [u for t, u, c in seen if t0 + 3 < t <= t1]
    late = [(u, c) for t, u, c in seen if t1 + 10 < t <= t2]
    after = [(t, u) for t, u, c in seen if t > t2]
    back = next((t - t2 for t, u in after if u >= 0.9 * rate), float('nan'))
    summary.setdefault(client, []).append((mean(alone), mean([c for u, c in late]), mean([u for u, c in late]),
                                           mean([u for t, u in after if t > t2 + 2]), back))
print(f"\nmedians over runs, Mbit/s (link {rate:g}):")
print("  client      alone uTP | from 10 s with TCP: TCP (share)  uTP | after: uTP  back to 90 % in s")
for client, runs in summary.items():
    m = [statistics.median(r[i] for r in runs) for i in range(5)]
    print(f"  {client:10} {m[0]:8.1f}  | {m[1]:12.1f} ({100 * m[1] / rate:3.0f} %) {m[2]:5.1f} | {m[3]:10.1f} {m[4]:8.1f}")
print("  goals: TCP >= 80 % of the link from 10 s on; uTP takes the whole link after")
PY
