#!/usr/bin/env bash
# Runs Pellago under Xvfb with three real downloads from a local nginx (one
# still downloading from a slow location, one completed, one failed) and
# saves the main window as docs/main-window.png.
#   tools/screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/docs/main-window.png}
tools/setup.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=ON >/dev/null
ninja -C build pellago window-shot >/dev/null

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

# Each link goes in as a person would: handed over by a second start,
# confirmed in the dialog that opens.
add() {
  "$pellago" "$1" || [[ $? == 183 ]]
  local dialog
  dialog=$(xdotool search --sync --onlyvisible --name "$2" | head -1)
  xdotool windowfocus --sync "$dialog" key --clearmodifiers Return
  for _ in $(seq 50); do xdotool search --onlyvisible --name "$2" >/dev/null 2>&1 || break; sleep 0.1; done
}
add "$base/slow/debian-12-netinst.iso" 'New URL Download'
add "$base/release-notes.pdf" 'New URL Download'
add "$base/missing/photos-2023.zip" 'New URL Download'
# The missing file fails once the engine's retries (10, 5 s apart) are spent.
sleep "${SHOT_WAIT:-60}"
"$root/build/tools/window-shot" "$main" "$out"
echo "saved $out"
