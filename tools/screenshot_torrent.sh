#!/usr/bin/env bash
# Runs Pellago under Xvfb with a torrent downloading from two local
# python3-libtorrent seeds behind opentracker (held to a slow upload rate,
# so the download is still running), selects it, opens its peers tab and
# saves the main window as docs/torrent-peers.png; its files tab beside it
# as docs/torrent-files.png.
#   tools/screenshot_torrent.sh [OUT_DIR]
# PELLAGO_BUILD names a build folder that already holds pellago and
# window-shot (default: a Release build in build/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
shots=${1:-$root/docs}
build=${PELLAGO_BUILD:-}
if [[ -z $build ]]; then
  tools/setup.sh test
  build=$root/build
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=ON >/dev/null
  ninja -C build pellago window-shot >/dev/null
fi
build=$(cd "$build" && pwd)
# The program's DHT would go looking for the public routers: the shots are
# taken in a network namespace that has only loopback up.
if [[ -z ${PELLAGO_LOOPBACK_NS:-} ]]; then
  PELLAGO_BUILD=$build exec tests/support/in_loopback_ns.sh "$root/tools/screenshot_torrent.sh" "$@"
fi

work=$(mktemp -d /tmp/pellago-shot-XXXXXX)
chmod 755 "$work"  # opentracker reads its list as "nobody"
pids=()
cleanup() {
  # Newest first: the program before its X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tool=$root/tests/support/torrent_tool.py

# --- a torrent of a folder, two seeds and a tracker ---
mkdir -p "$work/src/debian-12-live" "$work/cfg" "$work/run" "$work/dl"
chmod 700 "$work/run"
head -c 96M /dev/urandom > "$work/src/debian-12-live/debian-live-12.4.0-amd64-kde.iso"
head -c 700K /dev/urandom > "$work/src/debian-12-live/SHA256SUMS"
head -c 3K /dev/urandom > "$work/src/debian-12-live/README.txt"
tracker_port=$(free_port)
hash=$(/usr/bin/python3 "$tool" make "$work/src/debian-12-live" "$work/probe.torrent" 262144)
echo "$hash" > "$work/whitelist"
chmod 644 "$work/whitelist"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work" -w /whitelist >/dev/null 2>&1 & pids+=($!)
torrent=$work/debian-live-12.4.0-amd64-kde.torrent
/usr/bin/python3 "$tool" make "$work/src/debian-12-live" "$torrent" 262144 \
  --tracker "http://127.0.0.1:$tracker_port/announce" >/dev/null
for seed in 1 2; do
  mkdir -p "$work/seed$seed"
  cp -r "$work/src/debian-12-live" "$work/seed$seed/"
  /usr/bin/python3 "$tool" seed "$torrent" "$work/seed$seed" "$(free_port)" $((seed * 200 * 1024)) \
    > "$work/seed$seed.log" 2>&1 & pids+=($!)
done
for seed in 1 2; do
  for _ in $(seq 600); do grep -q READY "$work/seed$seed.log" && break; sleep 0.1; done
done

# --- an X server of our own ---
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x860x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

export QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/cfg XDG_RUNTIME_DIR=$work/run XDG_DOWNLOAD_DIR=$work/dl
export LANG=${SHOT_LANG:-en_US.UTF-8} DBUS_SESSION_BUS_ADDRESS=disabled: DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
pellago=$build/src/app/ui/pellago
"$pellago" & pids+=($!)
main=$(xdotool search --sync --onlyvisible --name '^Pellago$' | head -1)
keys() { xdotool windowfocus --sync "$main" key --clearmodifiers "$@"; }

# The torrent goes in as a person would: handed over by a second start,
# confirmed in the dialog that opens.
"$pellago" "$torrent" || [[ $? == 183 ]]
dialog=$(xdotool search --sync --onlyvisible --name '^New Torrent Download$' | head -1)
xdotool windowfocus --sync "$dialog" key --clearmodifiers Return
for _ in $(seq 50); do xdotool search --onlyvisible --name '^New Torrent Download$' >/dev/null 2>&1 || break; sleep 0.1; done

# Select the task: a click on its row, below the list's header.
eval "$(xdotool getwindowgeometry --shell "$main")"
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; sleep 0.5; }
click "${SHOT_ROW_X:-400}" "${SHOT_ROW_Y:-106}"
# The property area's tabs: Task, Files, Peer(n).
sleep "${SHOT_WAIT:-20}"
click "${SHOT_FILES_X:-229}" "${SHOT_TABS_Y:-452}"
xdotool mousemove 0 0
sleep 2
"$build/tools/window-shot" "$main" "$shots/torrent-files.png"
echo "saved $shots/torrent-files.png"
click "${SHOT_PEERS_X:-289}" "${SHOT_TABS_Y:-452}"
xdotool mousemove 0 0
sleep 3
"$build/tools/window-shot" "$main" "$shots/torrent-peers.png"
echo "saved $shots/torrent-peers.png"
