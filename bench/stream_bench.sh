#!/usr/bin/env bash
# Play while downloading: the time from "play" to the first decoded frame
# and then to a completed seek to 50 %, with ffmpeg as the player, for
# pellago-cli --stream and for python3-libtorrent in sequential-download
# mode serving the same file over HTTP as it arrives
# (bench/lt_sequential_stream.py). Both read from one python3-libtorrent
# seeder behind a local opentracker, held to 1.3 x the media's bit rate.
# The media is ffmpeg's test pattern with a tone, in MP4 as ffmpeg writes
# it (the index at the end, so a player reads the end before the start),
# 640x360 with noise added so that it keeps the video bit rate asked for
# (the bare pattern compresses to a fraction of any rate).
# "Play" is the start of the client; each run starts a fresh client with an
# empty folder; the clients alternate. Prints each run, then the medians:
#   goals: pellago's first frame >= 2 x sooner than the sequential reader's,
#          pellago's seek served within 3 s.
#   bench/stream_bench.sh [media-seconds] [runs] [piece-KiB] [video-kbit/s] [end|start]
# Defaults: 120 s, 3 runs, 64 KiB pieces, 2000 kbit/s, the MP4 index at the
# end; "start" moves it to the front (-movflags +faststart), the case where
# a sequential reader can start early. Needs the optimised build:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF
#   ninja -C build-release pellago-cli
# (PELLAGO_CLI=path runs another pellago-cli binary.)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}; runs=${2:-3}; piece_kib=${3:-64}; kbits=${4:-2000}; index=${5:-end}
movflags=(); [[ $index == start ]] && movflags=(-movflags +faststart)
cli=${PELLAGO_CLI:-${PELLAGO_BUILD:-$PWD/build-release}/tools/pellago-cli}
tool=$PWD/tests/support/torrent_tool.py
reader=$PWD/bench/lt_sequential_stream.py
[[ -x $cli ]] || { echo "build $cli first (see the header)" >&2; exit 1; }
for program in ffmpeg opentracker; do
  command -v $program >/dev/null || { echo "missing $program" >&2; exit 1; }
done
/usr/bin/python3 -c 'import libtorrent' || { echo "missing python3-libtorrent" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
work=$(mktemp -d /var/tmp/pellago-stream-bench-XXXXXX)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/seed/media" "$work/tracker"
ffmpeg -v error -y -f lavfi -i "testsrc=size=640x360:rate=25:duration=$seconds,noise=alls=20:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
  -c:v mpeg4 -b:v "${kbits}k" -g 50 -c:a aac -b:a 128k "${movflags[@]}" "$work/seed/media/clip.mp4"
size=$(stat -c %s "$work/seed/media/clip.mp4")
rate=$((size / seconds * 13 / 10))
tport=$(free_port)
hash=$(/usr/bin/python3 "$tool" make "$work/seed/media" "$work/t.torrent" $((piece_kib * 1024)) \
       --tracker "http://127.0.0.1:$tport/announce" | tail -1)
echo "$hash" > "$work/tracker/whitelist"
chmod 755 "$work/tracker"; chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -d "$work/tracker" -w /whitelist > "$work/tracker.log" 2>&1 &
pids+=($!)
/usr/bin/python3 "$tool" seed "$work/t.torrent" "$work/seed" "$(free_port)" "$rate" > "$work/seeder.log" 2>&1 &
pids+=($!)
for ((w = 0; w < 600; w++)); do grep -qs '^READY' "$work/seeder.log" && break; sleep 0.1; done
echo "media: $seconds s, $size bytes ($((size * 8 / seconds / 1000)) kbit/s); seeder held to $rate bytes/s; pieces of $piece_kib KiB; MP4 index at the $index"

results=$work/results.txt
: > "$results"
half=$((seconds / 2))
run_client() {  # client
  rm -rf "$work/out"; mkdir -p "$work/out"
  : > "$work/client.log"  # the client's own redirect may come later than the first look
  local start url pid first seek t served
  # Ports are found before the clock starts: each look starts a python3.
  local listen_port stream_port
  listen_port=$(free_port); stream_port=$(free_port)
  start=$(now)
  case $1 in
    pellago) "$cli" --enable-dht=false -q -d "$work/out" --listen-port="$listen_port" --stream 1 --stream-port "$stream_port" \
               "$work/t.torrent" > "$work/client.log" 2>&1 & ;;
    sequential) /usr/bin/python3 "$reader" "$work/t.torrent" "$work/out" 0 > "$work/client.log" 2>&1 & ;;
  esac
  pid=$!
  url=
  for ((w = 0; w < 600; w++)); do
    url=$(grep -so 'http://127.0.0.1:[^ ]*' "$work/client.log" | head -1 || true)
    [[ -z $url ]] || break
    sleep 0.05
  done
  [[ -n $url ]] || { echo "$1 gave no URL" >&2; cat "$work/client.log" >&2; kill "$pid"; return 0; }
  served=$(python3 -c "print(round($(now) - $start, 2))")
  ffmpeg -v error -nostdin -i "$url" -map 0:v -frames:v 1 -f null - </dev/null ||
    { echo "$1: no first frame" >&2; kill "$pid"; return 0; }
  first=$(python3 -c "print(round($(now) - $start, 2))")
  t=$(now)
  ffmpeg -v error -nostdin -ss "$half" -i "$url" -map 0:v -frames:v 1 -f null - </dev/null ||
    { echo "$1: the seek failed" >&2; kill "$pid"; return 0; }
  seek=$(python3 -c "print(round($(now) - $t, 2))")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$1 $first $seek $served" | tee -a "$results"
}

clients=(pellago sequential)
echo "client first-frame-s seek-to-50%-s URL-served-s"
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#clients[@]}; k++)); do
    run_client "${clients[$(((r + k) % ${#clients[@]}))]}"
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
med = {}
for client in ("pellago", "sequential"):
    got = [r for r in rows if r[0] == client]
    if got:
        med[client] = [statistics.median(float(r[i]) for r in got) for i in (1, 2)]
print("\nmedians: first frame s, seek to 50 % s")
for client, (first, seek) in med.items():
    print(f"  {client:10} {first:8.2f} {seek:8.2f}")
if len(med) == 2:
    p, s = med["pellago"], med["sequential"]
    print(f"  first frame sequential / pellago: {s[0] / p[0]:.2f} (goal >= 2)")
    print(f"  seek pellago: {p[1]:.2f} s (goal <= 3)")
PY
