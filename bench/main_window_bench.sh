#!/usr/bin/env bash
# The main window with 10,000 tasks, 100 of them downloading from a local
# nginx: tick cost (median, p99), start to window shown, RSS.
#   bench/main_window_bench.sh [tasks] [running] [ticks]
# Needs the optimised build with the windows:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLAGO_TESTS=OFF -DPELLAGO_GUI=ON
#   ninja -C build-bench main_window_bench
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${MAIN_WINDOW_BENCH:-$PWD/build-bench/bench/main_window_bench}
[[ -x $bench ]] || { echo "build main_window_bench first (see the header)" >&2; exit 1; }
work=$(mktemp -d /var/tmp/pellago-mwbench-XXXXXX)
chmod 755 "$work"
trap 'kill $(cat $work/nginx.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www"
truncate -s 8G "$work/www/file.bin"  # sparse: read as zeros, never stored
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http { access_log off; default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; limit_rate 16k; } }
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
# Downloads land in the benchmark's own temporary folder, removed at the end.
"$bench" "http://127.0.0.1:$port/file.bin" "${1:-10000}" "${2:-100}" "${3:-100}"
