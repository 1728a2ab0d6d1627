#!/usr/bin/python3
"""Two hosts joined by an emulated link with delay, loss and a rate cap.

This kernel has no netem qdisc (and loads no modules), so the link is made in
user space: two network namespaces, A (10.99.1.1/24) and B (10.99.1.2/24), each
with one veth whose other end sits in a third namespace, the wire. In the wire
this script bridges the two ends at layer 2 with AF_PACKET sockets; for each
direction a frame is first lost at random (--loss percent), then waits in a
FIFO drained at --rate Mbit/s (dropped at the tail when the FIFO already holds
more than --queue-ms of data), then travels --delay ms. A round trip is twice
--delay plus the serialisation. 10.99.1.0/24 exists only in these namespaces:
nothing reaches the machine's own network, or beyond it.

  link_emulator.py [--delay MS] [--loss PCT] [--rate MBIT] [--queue-ms MS]
                   [--seed N] [--lifetime S] [--prefix P] [--timeline FILE]

Writes one JSON line on stdout once the link carries frames:
  {"ok": true, "a": NS, "b": NS, "wire": NS, "a_ip": "10.99.1.1", "b_ip": "10.99.1.2"}
or {"ok": false, "error": TEXT} (exit status 1). Run anything on a side with
`ip netns exec NS ...`. The namespaces are named PREFIX<pid>x<random>_{a,b,w}
(PREFIX defaults to "pl_le"), so two runs never collide.

It runs until SIGTERM or SIGINT, until its parent ends, or --lifetime seconds
(default 3600). Then it ends every process left on either side, deletes the
three namespaces and writes a last JSON line:
  {"stats": {"a>b": {...}, "b>a": {...}}}
each with rx (frames taken), fwd (delivered), loss (dropped at random),
qdrop (dropped at the full FIFO) and maxq_ms (the longest wait in the FIFO).
With --timeline, one line a second is appended to FILE: the wall-clock time
(seconds since the epoch) and the bytes of IPv4 frames delivered in that second
for a>b UDP, a>b TCP, b>a UDP and b>a TCP (whole frames, as the link carries
them), for the benchmarks that share the link between flows.
Namespaces of our prefix left by a run that was killed outright (its pid gone,
no process inside) are deleted on the way in.
Needs root. Offloads are turned off on the veths (ethtool): with them on, the
bridge would see frames larger than the MTU and checksums not yet filled in.
"""
import argparse
import ctypes
import heapq
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
CLONE_NEWNET = 0x40000000
NETNS_DIR = '/run/netns'
A_IP, B_IP = '10.99.1.1', '10.99.1.2'


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run(*argv):
    """Runs a setup command; raises with its output when it fails."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=30)
    if done.returncode != 0:
        raise RuntimeError('%s: %s' % (' '.join(argv), done.stdout.decode(errors='replace').strip()))
    return done.stdout.decode(errors='replace')


def pids_in(ns):
    try:
        out = subprocess.run(['ip', 'netns', 'pids', ns], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=30).stdout.decode()
    except (OSError, subprocess.SubprocessError):
        return []
    return [int(p) for p in out.split() if p.isdigit()]


def end_processes(namespaces):
    """SIGTERM to every process on the sides, SIGKILL to what is left after 3 s."""
    me = os.getpid()
    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 1.0)):
        pids = [p for ns in namespaces for p in pids_in(ns) if p != me]
        if not pids:
            return
        for p in pids:
            try:
                os.kill(p, sig)
            except OSError:
                pass
        end = time.monotonic() + wait
        while time.monotonic() < end and any(os.path.exists('/proc/%d' % p) for p in pids):
            time.sleep(0.05)


def delete_namespaces(names):
    for ns in names:
        subprocess.run(['ip', 'netns', 'del', ns], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)


def sweep(prefix):
    """Deletes namespaces of an earlier run that died without its clean-up."""
    try:
        names = os.listdir(NETNS_DIR)
    except OSError:
        return
    pattern = re.compile(re.escape(prefix) + r'(\d+)x[0-9a-f]+_[abw]$')
    for ns in names:
        m = pattern.match(ns)
        if not m or os.path.exists('/proc/' + m.group(1)) or pids_in(ns):
            continue
        log('deleting the stale namespace', ns)
        delete_namespaces([ns])


def enter(ns):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), 'setns ' + ns)
    finally:
        os.close(fd)


def set_up(names):
    a, b, w = names
    for ns in names:
        run('ip', 'netns', 'add', ns)
        run('ip', '-n', ns, 'link', 'set', 'lo', 'up')
        # No IPv6 on the sides: its router and neighbour solicitations would
        # share the link and the counters with the traffic under test.
        run('ip', 'netns', 'exec', ns, 'sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1',
            'net.ipv6.conf.default.disable_ipv6=1')
    # Both ends of each pair are made in the wire and one is moved out, so the
    # names only have to be free there.
    for side, wire_end in ((a, 'wa'), (b, 'wb')):
        run('ip', '-n', w, 'link', 'add', wire_end, 'type', 'veth', 'peer', 'name', 'le0')
        run('ip', '-n', w, 'link', 'set', 'le0', 'netns', side)
    for ns, dev in ((a, 'le0'), (b, 'le0'), (w, 'wa'), (w, 'wb')):
        run('ip', 'netns', 'exec', ns, 'ethtool', '-K', dev, 'rx', 'off', 'tx', 'off', 'tso', 'off', 'gso', 'off',
            'gro', 'off')
        run('ip', '-n', ns, 'link', 'set', dev, 'up')
    run('ip', '-n', a, 'addr', 'add', A_IP + '/24', 'dev', 'le0')
    run('ip', '-n', b, 'addr', 'add', B_IP + '/24', 'dev', 'le0')


def open_bridge():
    socks = []
    for dev in ('wa', 'wb'):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        s.bind((dev, 0))
        s.setblocking(False)
        socks.append(s)
    return socks


def protocol(frame):
    """'udp', 'tcp' or None for an Ethernet frame."""
    if len(frame) < 34 or frame[12:14] != b'\x08\x00':
        return None
    return {17: 'udp', 6: 'tcp'}.get(frame[23])


def forward(args, socks, stopped):
    """The link itself, until `stopped()`; returns the counters of each direction."""
    rnd = random.Random(args.seed)
    timeline = open(args.timeline, 'a', buffering=1) if args.timeline else None
    second = [dict(udp=0, tcp=0), dict(udp=0, tcp=0)]  # bytes delivered, by sending side
    next_line = time.monotonic() + 1
    bytes_per_s = args.rate * 1e6 / 8 if args.rate > 0 else 0
    stats = [dict(rx=0, fwd=0, loss=0, qdrop=0, maxq_ms=0.0) for _ in range(2)]
    busy_until = [0.0, 0.0]  # when each direction's FIFO is empty again
    heap, seq = [], 0        # (deliver at, order, output index, frame)
    while not stopped():
        now = time.monotonic()
        while heap and heap[0][0] <= now:
            _, _, out, frame = heapq.heappop(heap)
            try:
                socks[out].send(frame)
                stats[1 - out]['fwd'] += 1
                kind = protocol(frame) if timeline else None
                if kind:
                    second[1 - out][kind] += len(frame)
            except OSError:
                stats[1 - out]['qdrop'] += 1
        if timeline and now >= next_line:
            timeline.write('%.3f %d %d %d %d\n' % (time.time(), second[0]['udp'], second[0]['tcp'],
                                                  second[1]['udp'], second[1]['tcp']))
            second = [dict(udp=0, tcp=0), dict(udp=0, tcp=0)]
            next_line += 1
        timeout = min(max(0.0, heap[0][0] - now), 0.05) if heap else 0.05
        ready, _, _ = select.select(socks, [], [], timeout)
        now = time.monotonic()
        for i in (0, 1):
            if socks[i] not in ready:
                continue
            # Bounded, so one busy direction cannot starve the other or the
            # deliveries.
            for _ in range(256):
                try:
                    frame, address = socks[i].recvfrom(65535)
                except BlockingIOError:
                    break
                if address[2] == PACKET_OUTGOING:  # our own sends on this end
                    continue
                st = stats[i]
                st['rx'] += 1
                if args.loss and rnd.random() * 100 < args.loss:
                    st['loss'] += 1
                    continue
                start = max(now, busy_until[i])
                backlog = start - now
                if bytes_per_s and backlog * 1000 > args.queue_ms:
                    st['qdrop'] += 1
                    continue
                st['maxq_ms'] = max(st['maxq_ms'], round(backlog * 1000, 2))
                depart = start + (len(frame) / bytes_per_s if bytes_per_s else 0)
                busy_until[i] = depart
                seq += 1
                heapq.heappush(heap, (depart + args.delay / 1000, seq, 1 - i, frame))
    return stats


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--delay', type=float, default=25.0, help='one-way delay, ms')
    ap.add_argument('--loss', type=float, default=0.0, help='percent of frames lost, each direction')
    ap.add_argument('--rate', type=float, default=20.0, help='Mbit/s each direction (0: no cap)')
    ap.add_argument('--queue-ms', type=float, default=200.0, help='FIFO size, in ms at --rate')
    ap.add_argument('--seed', type=int, default=1, help='for the losses')
    ap.add_argument('--lifetime', type=float, default=3600.0)
    ap.add_argument('--prefix', default='pl_le')
    ap.add_argument('--timeline', help='a line a second of the bytes carried, by direction and protocol')
    args = ap.parse_args()
    if not re.fullmatch(r'[A-Za-z0-9_]{1,20}', args.prefix):
        ap.error('--prefix takes up to 20 letters, digits or _')

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    parent = os.getppid()
    end = time.monotonic() + args.lifetime

    def stopped():
        # A parent that died without stopping us (a crashed test) leaves us
        # to the init process: the namespaces must not outlive it.
        return bool(stop) or os.getppid() != parent or time.monotonic() > end

    sweep(args.prefix)
    base = '%s%dx%s' % (args.prefix, os.getpid(), os.urandom(3).hex())
    names = [base + '_a', base + '_b', base + '_w']
    stats = None
    try:
        try:
            set_up(names)
            enter(names[2])
            socks = open_bridge()
        except (OSError, RuntimeError, subprocess.SubprocessError) as e:
            print(json.dumps({'ok': False, 'error': str(e)}), flush=True)
            return 1
        print(json.dumps({'ok': True, 'a': names[0], 'b': names[1], 'wire': names[2], 'a_ip': A_IP, 'b_ip': B_IP}),
              flush=True)
        log('link: one way %g ms, loss %g %%, %g Mbit/s, queue %g ms' % (args.delay, args.loss, args.rate,
                                                                          args.queue_ms))
        stats = forward(args, socks, stopped)
    finally:
        end_processes(names[:2])
        delete_namespaces(names)
        if stats is not None:
            print(json.dumps({'stats': {'a>b': stats[0], 'b>a': stats[1]}}), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
