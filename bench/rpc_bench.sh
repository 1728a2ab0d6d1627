#!/usr/bin/env bash
# The remote control under load, pellago-cli --enable-rpc against
# aria2c --enable-rpc, both on 127.0.0.1 with the same secret:
#  1. TASKS paused downloads added in multicalls of 1000, then the whole
#     list read RUNS times (tellWaiting 0..TASKS, every key): median time
#     and bytes of one answer, and the server's resident memory.
#  2. ACTIVE downloads running from a local nginx (held to 64 KiB/s each)
#     with CLIENTS WebSocket clients listening: the server's CPU over
#     SECONDS, and the notifications the clients received.
#   PELLAGO_CLI=build-bench/tools/pellago-cli bench/rpc_bench.sh [tasks] [runs] [active] [clients] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
tasks=${1:-10000}
runs=${2:-5}
active=${3:-100}
clients=${4:-10}
seconds=${5:-20}
cli=${PELLAGO_CLI:-build-bench/tools/pellago-cli}
secret=bench-secret
work=$(mktemp -d /var/tmp/pellago-rpc-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# nginx serving one file slowly enough to stay active through the run.
mkdir -p "$work/www" "$work/nginx"
head -c $((64 << 20)) /dev/zero > "$work/www/file.bin"
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
$( [[ $(id -u) == 0 ]] && echo "user root;" )
events {}
http { access_log off; client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/www; limit_rate 64k; } }
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" & pids+=($!)
wait_port "$nginx_port"

start_server() {  # name port folder
  mkdir -p "$3"
  case $1 in
    pellago) env HOME="$work/home-$2" XDG_STATE_HOME="$work/home-$2/state" "$cli" --enable-rpc \
               --rpc-listen-port="$2" --rpc-secret=$secret --dir="$work/home-$2/dl" \
               --max-concurrent-downloads=1000 2>"$work/$1.log" & ;;
    aria2c) aria2c --enable-rpc --rpc-listen-port="$2" --rpc-secret=$secret --no-conf --quiet \
              --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
              --max-concurrent-downloads=1000 --dir="$3" 2>"$work/$1.log" & ;;
  esac
  server_pid=$!
  pids+=($server_pid)
  wait_port "$2"
}

python_client() {  # port mode
  python3 - "$@" "$tasks" "$runs" "$nginx_port" "$secret" <<'PY'
import json, sys, time, urllib.request, statistics
port, mode, tasks, runs, nport, secret = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
def post(body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/jsonrpc", json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.read()
tok = "token:" + secret
if mode == "fill":
    for start in range(0, tasks, 1000):
        calls = [{"methodName": "aria2.addUri", "params": [tok, [f"http://127.0.0.1:{nport}/file.bin?{i}"],
                  {"pause": "true", "out": f"f{i}.bin"}]} for i in range(start, min(tasks, start + 1000))]
        post({"jsonrpc": "2.0", "id": 1, "method": "system.multicall", "params": [calls]})
    times, size = [], 0
    for _ in range(runs):
        t = time.perf_counter()
        body = post({"jsonrpc": "2.0", "id": 1, "method": "aria2.tellWaiting", "params": [tok, 0, tasks]})
        times.append(time.perf_counter() - t)
        size = len(body)
        assert len(json.loads(body)["result"]) == tasks
    print(f"{statistics.median(times) * 1000:.1f} ms  {size} bytes")
elif mode == "active":
    calls = [{"methodName": "aria2.addUri", "params": [tok, [f"http://127.0.0.1:{nport}/file.bin?a{i}"],
              {"out": f"a{i}.bin", "split": "1", "max-connection-per-server": "1"}]} for i in range(tasks)]
    post({"jsonrpc": "2.0", "id": 1, "method": "system.multicall", "params": [calls]})
PY
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

echo "rpc_bench: $tasks paused tasks, tellWaiting of all ($runs runs, median); $active active with $clients WebSocket clients for $seconds s"
for server in pellago aria2c; do
  port=$(free_port)
  start_server $server "$port" "$work/dl-$server"
  line=$(python_client "$port" fill)
  echo "  $server  tellWaiting($tasks): $line  RSS $(( $(rss_kib "$server_pid") / 1024 )) MiB"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

  port=$(free_port)
  start_server $server "$port" "$work/dl2-$server"
  # Listeners: each counts the notifications it receives.
  for c in $(seq "$clients"); do
    node -e '
      const WebSocket = require(process.argv[1] + "/ws");
      const ws = new WebSocket("ws://127.0.0.1:" + process.argv[2] + "/jsonrpc");
      let n = 0; ws.on("message", () => n++);
      setTimeout(() => { console.log(n); process.exit(0); }, Number(process.argv[3]) * 1000);
    ' "$PWD/tests/rpc_client/node_modules" "$port" "$((seconds + 5))" > "$work/listener-$server-$c.txt" &
    pids+=($!)
  done
  sleep 1
  tasks_saved=$tasks; tasks=$active; python_client "$port" active; tasks=$tasks_saved
  before=$(cpu_ticks "$server_pid")
  sleep "$seconds"
  after=$(cpu_ticks "$server_pid")
  sleep 5
  received=$(cat "$work"/listener-$server-*.txt | paste -sd+ | bc)
  hz=$(getconf CLK_TCK)
  echo "  $server  $active active, $clients listeners: CPU $(echo "scale=1; ($after - $before) * 100 / $hz / $seconds" | bc) % of a core, notifications received $received"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
done
