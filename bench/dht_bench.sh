#!/usr/bin/env bash
# A tracker-less magnet link found and fetched through the DHT alone, by
# three clients in turn: pellago-cli, aria2c and a python3-libtorrent
# session. Everything runs in a network namespace that has only loopback up
# (the script re-enters itself through tests/support/in_loopback_ns.sh when
# it is not in one), so no node reaches anything but the swarm.
#
# The swarm: NODES python3-libtorrent DHT nodes (default 20) and one more
# session that seeds a generated file (a v1-only torrent with no tracker)
# and announced it to the DHT. Each client starts cold (a fresh folder, no
# saved DHT state) with one entry point, the swarm's first node, and is
# timed from its process start to the first peer it reports and to the end
# of its run (the file complete and checked with sha1sum). The clients take
# turns, each round starting with the next one. Prints each run, then the
# medians and each client's ratio to the fastest of the others.
#
# Then the idle cost: pellago-cli and a libtorrent session, each on a magnet
# link that nobody seeds (so it stays in the DHT, looking), held IDLE_SECONDS
# (default 60) once its routing table holds FILL nodes or FILL_WAIT seconds
# have passed; resident memory at the end and CPU over the second half.
#
#   bench/dht_bench.sh [rounds] [size-MiB]       (defaults: 5 rounds, 16 MiB)
# PELLAGO_CLI names the pellago-cli to time (skipped with a message when
# unset). Use the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=OFF
#   ninja -C build-release pellago-cli
#   PELLAGO_CLI=$PWD/build-release/tools/pellago-cli bench/dht_bench.sh
# Needs root (network namespaces), python3-libtorrent, aria2c, sha1sum.
set -euo pipefail

# What pellago-cli prints once it has a peer, and its routing-table size on
# the progress line. Adjust both when the progress line changes.
# (PELLAGO_DEBUG=1 logs each get_peers lookup that found peers, as aria2's
# info log does below.)
PELLAGO_FIRST_PEER_RE=${PELLAGO_FIRST_PEER_RE:-'DHT: [1-9][0-9]* peers found'}
# (Python syntax; the first group that matched is the count: "DHT 12",
# "dht: 12", "dht nodes 12" and "12 DHT nodes" all read as 12.)
PELLAGO_DHT_NODES_RE=${PELLAGO_DHT_NODES_RE:-'(?i)dht[^0-9\r\n]{0,12}([0-9]+)|([0-9]+) dht'}
# aria2's info log line for a get_peers answer that carried peers.
ARIA2_FIRST_PEER_RE='Received [1-9][0-9]* peers'

cd "$(dirname "$0")/.."
root=$PWD
only_lo() { [[ $(awk 'NR > 2 { sub(":", "", $1); print $1 }' /proc/self/net/dev | tr '\n' ' ') == "lo " ]]; }
if ! only_lo; then
  [[ -z ${PELLAGO_LOOPBACK_NS:-} ]] || { echo "not in a loopback-only namespace after all" >&2; exit 1; }
  exec "$root/tests/support/in_loopback_ns.sh" "$root/bench/dht_bench.sh" "$@"
fi

rounds=${1:-5}
size_mib=${2:-16}
nodes=${NODES:-20}
idle_seconds=${IDLE_SECONDS:-60}
fill=${FILL:-12}
fill_wait=${FILL_WAIT:-60}
cli=${PELLAGO_CLI:-}
for program in aria2c sha1sum; do
  command -v $program >/dev/null || { echo "missing $program" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }
if [[ -z $cli ]]; then
  echo "PELLAGO_CLI is not set: pellago-cli is skipped" >&2
elif [[ ! -x $cli ]]; then
  echo "PELLAGO_CLI=$cli is not an executable" >&2; exit 1
fi
swarm_py=$root/tests/support/dht_swarm.py

work=$(mktemp -d /var/tmp/pellago-dht-bench-XXXXXX)
swarm_pid= runner_pid=
cleanup() {
  local status=$?
  set +e  # the swarm's end by SIGTERM is no error here
  # The runner ends its command's process group on SIGTERM.
  [[ -n $runner_pid ]] && kill "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null
  [[ -n $swarm_pid ]] && kill "$swarm_pid" 2>/dev/null && wait "$swarm_pid" 2>/dev/null
  rm -rf "$work"
  exit "$status"  # not the status of the swarm's end
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command on a terminal of its own (pellago-cli and aria2 redraw their
# progress every second there, rather than a plain line every few seconds),
# keeps its output, and reports times from its start. It ends the command's
# process group on a time-out or a signal.
#   run   --first RE --timeout S --log FILE -- CMD...
#         -> {"first": S|null, "end": S, "rc": N|null}
#   idle  --count RE --fill N --fill-wait S --hold S --log FILE -- CMD...
#         -> {"nodes": N|null, "fill_after": S, "rss_kib": N, "cpu_percent": X}
cat > "$work/timed_run.py" <<'PY'
import argparse, fcntl, json, os, re, select, signal, struct, subprocess, sys, termios, time

ap = argparse.ArgumentParser()
ap.add_argument('mode', choices=['run', 'idle'])
ap.add_argument('--first'); ap.add_argument('--count')
ap.add_argument('--timeout', type=float, default=300)
ap.add_argument('--fill', type=int, default=12); ap.add_argument('--fill-wait', type=float, default=60)
ap.add_argument('--hold', type=float, default=60)
ap.add_argument('--log', required=True)
split = sys.argv.index('--')
a = ap.parse_args(sys.argv[1:split])
cmd = sys.argv[split + 1:]

master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 50, 200, 0, 0))
t0 = time.monotonic()
proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, start_new_session=True)
os.close(slave)
log = open(a.log, 'wb')

def stop(*_):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
signal.signal(signal.SIGTERM, lambda *_: (stop(), sys.exit(143)))
signal.signal(signal.SIGINT, lambda *_: (stop(), sys.exit(130)))

partial = b''
def pump(wait):
    """Reads what the command printed within `wait` seconds; its lines (split at CR
    and LF, the last partial one included), or None once the terminal closed."""
    global partial
    ready, _, _ = select.select([master], [], [], wait)
    if not ready:
        return []
    try:
        data = os.read(master, 65536)
    except OSError:  # EIO: every writer has gone
        data = b''
    if not data:
        return None
    log.write(data)
    parts = re.split(rb'[\r\n]', partial + data)
    partial = parts[-1][-4096:]
    return [p.decode('utf-8', 'replace') for p in parts]

def cpu_ticks():
    with open('/proc/%d/stat' % proc.pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime

def rss_kib():
    with open('/proc/%d/status' % proc.pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return None

if a.mode == 'run':
    first_re = re.compile(a.first)
    first, timed_out = None, False
    while True:
        lines = pump(0.05)
        now = time.monotonic() - t0
        if lines is None:
            break
        if first is None and any(first_re.search(line) for line in lines):
            first = now
        if now > a.timeout:
            timed_out = True
            stop()
            break
    rc = proc.wait()
    print(json.dumps({'first': None if first is None else round(first, 3),
                      'end': round(time.monotonic() - t0, 3), 'rc': None if timed_out else rc}))
else:
    count_re = re.compile(a.count)
    count, filled_at = None, None
    mid_ticks = mid_at = None
    result = {}
    while True:
        lines = pump(0.2)
        now = time.monotonic() - t0
        if lines is None:
            result['error'] = 'ended by itself after %.1f s' % now
            break
        for line in lines:
            for m in count_re.finditer(line):
                count = int(next(g for g in m.groups() if g is not None))
        if filled_at is None and ((count or 0) >= a.fill or now >= a.fill_wait):
            filled_at = now
        if filled_at is not None and mid_at is None and now >= filled_at + a.hold / 2:
            mid_ticks, mid_at = cpu_ticks(), time.monotonic()
        if filled_at is not None and now >= filled_at + a.hold:
            ticks, at = cpu_ticks(), time.monotonic()
            result.update(rss_kib=rss_kib(),
                          cpu_percent=round(100.0 * (ticks - mid_ticks) / os.sysconf('SC_CLK_TCK') / (at - mid_at), 2))
            break
    result.update(nodes=count, fill_after=None if filled_at is None else round(filled_at, 1))
    stop()
    print(json.dumps(result))
PY

# A libtorrent session on a magnet link nobody seeds, printing its routing
# table size every second.
cat > "$work/lt_idle.py" <<'PY'
import sys, time
import libtorrent as lt
host, port = sys.argv[2].rsplit(':', 1)
s = lt.session({'listen_interfaces': '127.0.7.1:0', 'enable_dht': True, 'dht_bootstrap_nodes': '',
                'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
                'dht_restrict_routing_ips': False, 'dht_restrict_search_ips': False,
                'alert_mask': lt.alert.category_t.dht_notification | lt.alert.category_t.status_notification})
s.add_dht_node((host, int(port)))
p = lt.parse_magnet_uri(sys.argv[1]); p.save_path = sys.argv[3]
s.add_torrent(p)
while True:
    s.post_dht_stats()
    time.sleep(1)
    for al in s.pop_alerts():
        if isinstance(al, lt.dht_stats_alert):
            print('dht %d' % sum(b['num_nodes'] for b in al.routing_table), flush=True)
PY

# The runner in the background, so a signal to this script is handled at once
# (bash runs traps only between foreground commands).
timed() {
  "$@" > "$work/got.json" &
  runner_pid=$!
  wait "$runner_pid" || true
  runner_pid=
}
free_port() {  # free for TCP and UDP alike: a DHT node takes both
  python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("0.0.0.0", port)); print(port); break
    except OSError:
        pass'
}
json_field() { python3 -c 'import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }

echo "starting $nodes DHT nodes and a seeder of $size_mib MiB..."
mkfifo "$work/commands" "$work/answers"
/usr/bin/python3 "$swarm_py" --nodes "$nodes" --seed $((size_mib << 20)) --dir "$work/swarm" \
  --commands "$work/commands" --answers "$work/answers" 2> "$work/swarm.log" &
swarm_pid=$!
# Read-write opens: neither side's open waits for the other.
exec 3<> "$work/commands" 4<> "$work/answers"
read -r -t 300 ready <&4 || { echo "the swarm did not start" >&2; cat "$work/swarm.log" >&2; exit 1; }
[[ $(json_field "$ready" ok) == True ]] || { echo "swarm: $ready" >&2; cat "$work/swarm.log" >&2; exit 1; }
magnet=$(json_field "$ready" magnet)
entry=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["nodes"][0])' "$ready")
want=$(sha1sum < "$(json_field "$ready" payload)" | cut -d' ' -f1)
echo "swarm ready after $(json_field "$ready" ready_after) s, announce stored on $(json_field "$ready" announced_to) node(s); entry point $entry"
cat "$(json_field "$ready" payload)" > /dev/null  # warm the page cache

results=$work/results.txt
: > "$results"
run_client() {  # client round
  local client=$1 round=$2 out=$work/out first_re cmd
  rm -rf "$out" "$work/home"; mkdir -p "$out" "$work/home"
  case $client in
    pellago)
      first_re=$PELLAGO_FIRST_PEER_RE
      cmd=(env HOME="$work/home" PELLAGO_DEBUG=1 "$cli" --enable-dht=true --dht-listen-port="$(free_port)"
           --dht-entry-point "$entry" --listen-port="$(free_port)" --seed-time=0 -d "$out" "$magnet") ;;
    aria2c)
      first_re=$ARIA2_FIRST_PEER_RE
      cmd=(aria2c --enable-dht=true --dht-listen-port="$(free_port)" --dht-entry-point="$entry"
           --dht-file-path="$work/home/dht.dat" --bt-enable-lpd=false --enable-peer-exchange=false
           --listen-port="$(free_port)" --seed-time=0 --disable-ipv6=true --follow-torrent=mem
           --summary-interval=0 --log=- --log-level=info -d "$out" "$magnet") ;;
    libtorrent)
      first_re='^first-peer '
      cmd=(/usr/bin/python3 "$swarm_py" leech "$magnet" "$out" --node "$entry" --timeout 300 --events) ;;
  esac
  local got
  timed python3 "$work/timed_run.py" run --first "$first_re" --timeout 300 --log "$work/$client-$round.log" -- "${cmd[@]}"
  got=$(< "$work/got.json")
  [[ -n $got ]] || { echo "$client round $round: the runner failed" >&2; return 0; }
  local first end rc sum=
  first=$(json_field "$got" first); end=$(json_field "$got" end); rc=$(json_field "$got" rc)
  [[ -f $out/payload.bin ]] && sum=$(sha1sum < "$out/payload.bin" | cut -d' ' -f1)
  if [[ $rc != 0 || $sum != "$want" ]]; then
    echo "$client round $round failed (exit ${rc:-time-out}, content $([[ $sum == "$want" ]] && echo right || echo wrong)); last lines:" >&2
    tail -c 1500 "$work/$client-$round.log" | tr '\r' '\n' | tail -8 >&2
    return 0
  fi
  printf '%-10s %5d %10s %10s\n' "$client" "$round" "${first:--}" "$end"
  echo "$client ${first:--} $end" >> "$results"
}

clients=(aria2c libtorrent)
[[ -n $cli ]] && clients=(pellago "${clients[@]}")
printf '%-10s %5s %10s %10s\n' client round first-peer complete
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#clients[@]}; k++)); do
    run_client "${clients[$(((r + k) % ${#clients[@]}))]}" "$r"
  done
done

python3 - "$results" "$size_mib" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
med = {}
for client in ('pellago', 'aria2c', 'libtorrent'):
    got = [r for r in rows if r[0] == client]
    if not got:
        continue
    firsts = [float(r[1]) for r in got if r[1] != '-']
    med[client] = (statistics.median(firsts) if firsts else None, statistics.median(float(r[2]) for r in got), len(got))
print('\nDHT-only magnet, %s MiB: median seconds from start (runs); ratio to the fastest other' % sys.argv[2])
print('  %-10s %10s %10s %5s   %-22s %-22s' % ('client', 'first-peer', 'complete', 'runs', 'first-peer ratio', 'complete ratio'))
def ratio(client, i):
    mine = med[client][i]
    others = [(med[o][i], o) for o in med if o != client and med[o][i] is not None]
    if mine is None or not others:
        return '-'
    best, who = min(others)
    return '%.2f (%s)' % (mine / best, who) if best > 0 else '-'
for client, (first, complete, n) in med.items():
    print('  %-10s %10s %10.2f %5d   %-22s %-22s' % (client, '-' if first is None else '%.2f' % first, complete, n,
                                                    ratio(client, 0), ratio(client, 1)))
PY

# ---- idle ----
unseeded="magnet:?xt=urn:btih:$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')"
echo
echo "idle on a magnet nobody seeds: ${idle_seconds} s once the table holds $fill nodes (or after ${fill_wait} s);"
echo "resident memory at the end, CPU over the last $((idle_seconds / 2)) s"
idle() {  # label count-regex command...
  local label=$1 count_re=$2; shift 2
  rm -rf "$work/out" "$work/home"; mkdir -p "$work/out" "$work/home"
  local got
  timed python3 "$work/timed_run.py" idle --count "$count_re" --fill "$fill" --fill-wait "$fill_wait" \
    --hold "$idle_seconds" --log "$work/idle-$label.log" -- "$@"
  got=$(< "$work/got.json")
  [[ -n $got ]] || { echo "  $label: the runner failed" >&2; return 0; }
  if [[ -n $(json_field "$got" error) ]]; then
    echo "  $label: $(json_field "$got" error); last lines:" >&2
    tail -c 1500 "$work/idle-$label.log" | tr '\r' '\n' | tail -8 >&2
    return 0
  fi
  printf '  %-10s table %4s nodes at %5s s   RSS %7.1f MiB   CPU %5.2f %%\n' "$label" \
    "$(json_field "$got" nodes | sed 's/^$/?/')" "$(json_field "$got" fill_after)" \
    "$(python3 -c "print($(json_field "$got" rss_kib) / 1024)")" "$(json_field "$got" cpu_percent)"
}
if [[ -n $cli ]]; then
  idle pellago "$PELLAGO_DHT_NODES_RE" env HOME="$work/home" "$cli" --enable-dht=true \
    --dht-listen-port="$(free_port)" --dht-entry-point "$entry" --listen-port="$(free_port)" -d "$work/out" "$unseeded"
fi
idle libtorrent '^dht ([0-9]+)' /usr/bin/python3 "$work/lt_idle.py" "$unseeded" "$entry" "$work/out"
