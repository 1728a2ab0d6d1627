#!/usr/bin/env bash
# Runs Pellago under Xvfb with real downloads from a local nginx (one still
# downloading from a slow location, one completed, one failed, and more slow
# ones than the queue runs at once, so the last wait in it) and
# saves the main window as docs/main-window.png; beside it, each dialog as a
# person opens it: the creation dialogs (URL, .torrent, magnet link,
# numbered series, several links), the settings' five pages, the
# download-complete window, the shutdown countdown and the about box.
#   tools/screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/docs/main-window.png}
shots=$(dirname "$out")
tools/setup.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=ON >/dev/null
ninja -C build pellago window-shot >/dev/null
# The program's DHT would go looking for the public routers: the shots are
# taken in a network namespace that has only loopback up.
if [[ -z ${PELLAGO_LOOPBACK_NS:-} ]]; then
  exec tests/support/in_loopback_ns.sh "$root/tools/screenshot.sh" "$@"
fi

work=$(mktemp -d /tmp/pellago-shot-XXXXXX)
chmod 755 "$work"  # nginx's workers read the files as another user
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

# --- nginx on a free loopback port ---
mkdir -p "$work/www/slow" "$work/nginx" "$work/cfg" "$work/run" "$work/dl"
chmod 700 "$work/run"
head -c 400M /dev/zero > "$work/www/slow/debian-12-netinst.iso"
for n in 1 2 3; do truncate -s 4G "$work/www/slow/debian-12-DVD-$n.iso"; done  # sparse
head -c 3M /dev/urandom > "$work/www/release-notes.pdf"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/pdf pdf; application/x-iso9660-image iso; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ { limit_rate 180k; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" & pids+=($!)
base="http://127.0.0.1:$port"

# --- an X server of our own ---
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x860x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

export QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/cfg XDG_RUNTIME_DIR=$work/run XDG_DOWNLOAD_DIR=$work/dl
export LANG=${SHOT_LANG:-en_US.UTF-8} DBUS_SESSION_BUS_ADDRESS=disabled: DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent
pellago=$root/build/src/app/ui/pellago
"$pellago" & pids+=($!)
main=$(xdotool search --sync --onlyvisible --name '^Pellago$' | head -1)

shot() {  # WINDOW FILE
  sleep 0.5  # let it paint
  "$root/build/tools/window-shot" "$1" "$shots/$2"
  echo "saved $shots/$2"
}
# Waits for a window whose title matches, then saves it as FILE and closes
# it with Escape (Cancel).
capture() {  # TITLE FILE
  local window
  window=$(xdotool search --sync --onlyvisible --name "$1" | head -1)
  shot "$window" "$2"
  xdotool windowfocus --sync "$window" key --clearmodifiers Escape
  for _ in $(seq 50); do xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || break; sleep 0.1; done
}
keys() { xdotool windowfocus --sync "$main" key --clearmodifiers "$@"; }
handover() { "$pellago" "$1" || [[ $? == 183 ]]; }

# --- the dialogs, before any download (nothing selected, nothing to act on) ---
# Settings has only its toolbar button: click along the toolbar from the
# right until the sheet opens (the buttons left of it are disabled while
# the list is empty; the "New" menu is closed again).
eval "$(xdotool getwindowgeometry --shell "$main")"
for ((x = WIDTH - 10; x > 0; x -= 12)); do
  xdotool mousemove --window "$main" "$x" 52 click 1
  sleep 0.3
  xdotool search --onlyvisible --name '^Settings$' >/dev/null 2>&1 && break
  keys Escape
done
sheet=$(xdotool search --sync --onlyvisible --name '^Settings$' | head -1)
xdotool mousemove 0 0
for page in general network bittorrent browser remote-control; do
  shot "$sheet" "options-$page.png"
  xdotool windowfocus --sync "$sheet" key --clearmodifiers ctrl+Tab
done
xdotool windowfocus --sync "$sheet" key --clearmodifiers Escape

handover "$base/pub/debian-12.4.0-amd64-DVD-1.iso"
capture '^New URL Download$' dialog-url.png
printf 'd8:announce30:http://127.0.0.1:6969/announce4:infod6:lengthi4096e4:name8:test.iso12:piece lengthi16384e6:pieces20:%020de7:privatei1eee' 0 \
  > "$work/debian-12.4.0-amd64-netinst.iso.torrent"
handover "$work/debian-12.4.0-amd64-netinst.iso.torrent"
capture '^New Torrent Download$' dialog-torrent.png
handover 'magnet:?xt=urn:btih:6a9759bffd5c0af65319979fb7832189f4f3c35d&dn=debian-12.4.0-amd64-netinst.iso'
capture '^New Magnet Download$' dialog-magnet.png
handover "$(printf '%s\n' "$base/pub/release-notes.pdf" "$base/pub/photos/" "$base/pub/source.tar.xz" \
  'magnet:?xt=urn:btih:6a9759bffd5c0af65319979fb7832189f4f3c35d' "$base/pub/checksums.txt")"
capture '^Download Links$' dialog-links.png
keys ctrl+b
batch=$(xdotool search --sync --onlyvisible --name '^New Batch Download$' | head -1)
xdotool windowfocus --sync "$batch" type --delay 5 "$base/photos/IMG_(*).jpg"
xdotool windowfocus --sync "$batch" key --clearmodifiers Tab Tab Tab Tab ctrl+a
xdotool windowfocus --sync "$batch" type --delay 5 4
capture '^New Batch Download$' dialog-batch.png
keys F1
capture '^About Pellago$' about.png

# --- the downloads ---
# Each link goes in as a person would: handed over by a second start,
# confirmed in the dialog that opens.
add() {
  handover "$1"
  local dialog
  dialog=$(xdotool search --sync --onlyvisible --name "$2" | head -1)
  xdotool windowfocus --sync "$dialog" key --clearmodifiers Return
  for _ in $(seq 50); do xdotool search --onlyvisible --name "$2" >/dev/null 2>&1 || break; sleep 0.1; done
}
add "$base/slow/debian-12-netinst.iso" 'New URL Download'
add "$base/release-notes.pdf" 'New URL Download'
# Finished: without a notification service on the bus, the corner window
# says so. It stays while the mouse rests on it.
done_window=$(xdotool search --sync --onlyvisible --name '^Download Complete$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$done_window")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
shot "$done_window" download-complete.png
xdotool mousemove 0 0
add "$base/missing/photos-2023.zip" 'New URL Download'
# Three run at once by default: of these, the last wait in the queue.
for n in 1 2 3; do add "$base/slow/debian-12-DVD-$n.iso" 'New URL Download'; done
# The missing file fails once the engine's retries (10, 5 s apart) are spent.
sleep "${SHOT_WAIT:-60}"
"$root/build/tools/window-shot" "$main" "$out"
echo "saved $out"

# --- Shut Down When Done: stop the slow one, finish one more ---
# (there is no system bus here: the countdown can ask nobody to power off)
keys alt+t s
keys ctrl+a F6
add "$base/release-notes.pdf" 'New URL Download'
capture '^Shut Down Computer$' shutdown-countdown.png
