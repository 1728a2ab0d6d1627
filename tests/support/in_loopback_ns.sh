#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback up,
# for DHT benchmarks and debugging by hand: whatever the command starts can
# reach 127.0.0.0/8 and nothing else (a public bootstrap host, an outside
# resolver, LSD multicast all fail locally with "network unreachable"). The
# namespace is anonymous and goes away with the command's last process.
#   tests/support/in_loopback_ns.sh CMD [ARGS...]
# Needs root (or CAP_SYS_ADMIN). Inside, PELLAGO_LOOPBACK_NS=1 is set.
set -euo pipefail
(($#)) || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }
exec unshare --net -- /bin/sh -c 'ip link set lo up 2>/dev/null || /usr/bin/python3 -c "
import fcntl, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack(\"16sH22x\", fcntl.ioctl(s, 0x8913, struct.pack(\"16sH22x\", b\"lo\", 0)))[1]
fcntl.ioctl(s, 0x8914, struct.pack(\"16sH22x\", b\"lo\", flags | 1))
" || exit 1
PELLAGO_LOOPBACK_NS=1 exec "$@"' in_loopback_ns "$@"
