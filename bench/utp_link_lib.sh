# Sourced by the benchmarks across the emulated link (utp_link_bench.sh,
# ledbat_share.sh): two network namespaces, A (10.99.1.1) and B (10.99.1.2),
# joined by tests/support/link_emulator.py; on A an opentracker and the seeder,
# on B the leecher, every peer uTP only. Everything runs as root inside those
# namespaces, which the emulator deletes (with what still runs in them) when
# it ends.
#   link_up DELAY_MS LOSS_PCT RATE_MBIT QUEUE_MS   sets $A $B $A_IP $B_IP; $work/timeline.txt
#                                                  ($LINK_SEED picks the losses, default 1)
#   prepare_torrent SIZE_MIB PIECE_KIB             the payload on A's side, the torrent and
#                                                  the tracker; sets $torrent, $want (sha1)
#   run_client CLIENT                              one timed download, A to B, checked;
#                                                  writes "CLIENT wall-s cpu-s" into $work/line.txt
#                                                  (empty on failure). Not in a subshell: it
#                                                  keeps the seeder it started.
# CLIENT is who sends and who receives:
#   libtorrent    python3-libtorrent seeds, python3-libtorrent leeches
#   pellago-down  python3-libtorrent seeds, pellago-cli --bt-transport=utp leeches
#   pellago-up    pellago-cli seeds, python3-libtorrent leeches (our uTP sends)
#   socket        our uTP socket alone, no endpoint and no BitTorrent
#                 (bench/utp_socket_bench.cpp); its per-second lines (window,
#                 retransmissions) stay in $work/socket-send.txt
# The time and CPU are the leecher's (the sender's for socket). The seeder
# needed is started (and the other stopped) outside the timed part.
# The caller sets $work (a fresh folder) and calls link_down at exit.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tool=$root/tests/support/torrent_tool.py
cli=${PELLAGO_BUILD:-$root/build-release}/tools/pellago-cli
socket_bench=${PELLAGO_BUILD:-$root/build-release}/bench/utp_socket_bench
link_pid=

check_programs() {
  [[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
  for program in ip ethtool opentracker sha1sum /usr/bin/time; do
    command -v $program >/dev/null || { echo "missing $program (tools/setup.sh test)" >&2; exit 1; }
  done
  /usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }
}

# pellago-cli with uTP, or nothing.
have_pellago_utp() { [[ -x $cli ]] && grep -q -- --bt-transport <("$cli" --help 2>&1); }

link_up() {  # delay loss rate queue
  /usr/bin/python3 "$root/tests/support/link_emulator.py" --delay "$1" --loss "$2" --rate "$3" --queue-ms "$4" --seed "${LINK_SEED:-1}" \
    --timeline "$work/timeline.txt" > "$work/link.out" 2> "$work/link.err" &
  link_pid=$!
  for ((w = 0; w < 300; w++)); do [[ -s $work/link.out ]] && break; sleep 0.1; done
  local ready
  ready=$(head -1 "$work/link.out")
  eval "$(/usr/bin/python3 -c '
import json, sys
d = json.loads(sys.argv[1] or "{}")
if not d.get("ok"): sys.exit("echo \"link failed: %s\" >&2; exit 1" % d.get("error", "no answer"))
print("A=%s B=%s A_IP=%s B_IP=%s" % (d["a"], d["b"], d["a_ip"], d["b_ip"]))' "$ready")"
  echo "link: one way $1 ms, loss $2 % each way, $3 Mbit/s, queue $4 ms ($A <-> $B)" >&2
}

link_down() {
  stop_seeder
  if [[ -n $link_pid ]]; then
    kill "$link_pid" 2>/dev/null || true
    wait "$link_pid" 2>/dev/null || true
    tail -1 "$work/link.out" >&2
    link_pid=
  fi
}

prepare_torrent() {  # size-MiB piece-KiB
  SIZE_MIB=$1
  mkdir -p "$work/seed" "$work/tracker"
  head -c $(($1 * 1024 * 1024)) /dev/urandom > "$work/seed/content.bin"
  want=$(sha1sum < "$work/seed/content.bin" | cut -d' ' -f1)
  torrent=$work/t.torrent
  local hash
  hash=$(/usr/bin/python3 "$tool" make "$work/seed/content.bin" "$torrent" $(($2 * 1024)) \
         --tracker "http://$A_IP:6969/announce" | tail -1)
  echo "$hash" > "$work/tracker/whitelist"
  chmod 755 "$work/tracker"; chmod 644 "$work/tracker/whitelist"
  ip netns exec "$A" opentracker -i "$A_IP" -p 6969 -P 6969 -d "$work/tracker" -w /whitelist \
    > "$work/tracker.log" 2>&1 &
}

seeder_kind=
seeder_pid=
start_seeder() {  # libtorrent|pellago
  [[ $seeder_kind == "$1" ]] && return
  stop_seeder
  if [[ $1 == libtorrent ]]; then
    ip netns exec "$A" env LT_TRANSPORT=utp /usr/bin/python3 "$tool" seed "$torrent" "$work/seed" "$A_IP:6881" \
      > "$work/seeder.log" 2>&1 &
    seeder_pid=$!
    for ((w = 0; w < 600; w++)); do grep -qs '^READY' "$work/seeder.log" && break; sleep 0.1; done
    grep -qs '^READY' "$work/seeder.log" || { echo "the seeder did not start" >&2; cat "$work/seeder.log" >&2; exit 1; }
  else
    # It checks the payload, then says "Saved" and seeds.
    ip netns exec "$A" "$cli" --enable-dht=false --bt-transport=utp --seed-time=10000 -d "$work/seed" \
      --listen-port=6881 "$torrent" > "$work/seeder.log" 2>&1 &
    seeder_pid=$!
    for ((w = 0; w < 1200; w++)); do grep -qs '^Saved ' "$work/seeder.log" && break; sleep 0.1; done
    grep -qs '^Saved ' "$work/seeder.log" || { echo "pellago did not seed" >&2; tail -c 500 "$work/seeder.log" >&2; exit 1; }
  fi
  seeder_kind=$1
}

stop_seeder() {
  [[ -n $seeder_pid ]] || return 0
  kill "$seeder_pid" 2>/dev/null || true
  wait "$seeder_pid" 2>/dev/null || true
  seeder_pid=; seeder_kind=
  sleep 1
}

# The leecher on B, as words on stdout.
leecher_command() {  # pellago|libtorrent
  case $1 in
    pellago) echo "$cli --enable-dht=false --bt-transport=utp -q -d $work/out --listen-port=6882 $torrent" ;;
    libtorrent) echo "env LT_TRANSPORT=utp /usr/bin/python3 $tool fetch $torrent $work/out $B_IP:6882" ;;
  esac
}

seeder_for() { [[ $1 == pellago-up ]] && echo pellago || echo libtorrent; }
leecher_for() { [[ $1 == pellago-down ]] && echo pellago || echo libtorrent; }

run_socket() {
  ip netns exec "$B" "$socket_bench" recv "$B_IP" 7001 > "$work/socket-recv.txt" 2>&1 &
  local rpid=$!
  sleep 0.3
  if ! ip netns exec "$A" /usr/bin/time -f "%e %U %S" -o "$work/time.txt" \
      "$socket_bench" send "$A_IP" 7002 "$B_IP" 7001 $((SIZE_MIB * 1048576)) > "$work/socket-send.txt" 2>&1; then
    echo "socket failed" >&2; tail -3 "$work/socket-send.txt" >&2; kill $rpid 2>/dev/null; wait $rpid 2>/dev/null; return 0
  fi
  wait $rpid 2>/dev/null || { echo "socket: the receiver failed" >&2; tail -3 "$work/socket-recv.txt" >&2; return 0; }
  local wall user sys
  read -r wall user sys < "$work/time.txt"
  echo "socket $wall $(/usr/bin/python3 -c "print(round($user + $sys, 2))")" > "$work/line.txt"
}

run_client() {  # client
  : > "$work/line.txt"
  [[ $1 == socket ]] && { run_socket; return; }
  start_seeder "$(seeder_for "$1")"
  local leecher
  leecher=$(leecher_for "$1")
  rm -rf "$work/out"; mkdir -p "$work/out"
  # shellcheck disable=SC2046
  if ! ip netns exec "$B" /usr/bin/time -f "%e %U %S" -o "$work/time.txt" $(leecher_command "$leecher") \
      > "$work/client.txt" 2>&1; then
    echo "$1 failed" >&2; tail -${FAIL_LINES:-5} "$work/client.txt" >&2; return 0
  fi
  [[ $(sha1sum < "$work/out/content.bin" | cut -d' ' -f1) == "$want" ]] || { echo "$1: wrong content" >&2; exit 1; }
  ! grep -qsE '^PEER .* tcp$' "$work/client.txt" "$work/seeder.log" || { echo "$1: a peer came over TCP" >&2; exit 1; }
  local wall user sys
  read -r wall user sys < "$work/time.txt"
  echo "$1 $wall $(/usr/bin/python3 -c "print(round($user + $sys, 2))")" > "$work/line.txt"
}
