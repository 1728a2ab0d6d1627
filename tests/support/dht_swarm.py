#!/usr/bin/python3
"""A DHT of python3-libtorrent sessions on loopback, for the DHT tests and benchmark.

Run it only inside a network namespace that has nothing but loopback up
(tests: EnterLoopbackNamespace; by hand: tests/support/in_loopback_ns.sh).
Nothing here names a public bootstrap host, but LSD, UPnP and NAT-PMP would
still multicast, so they are off, and the namespace catches anything else.

  dht_swarm.py [--nodes N] [--seed BYTES] [--addresses distinct|same]
               [--min-table K] [--wait SECONDS] [--lifetime SECONDS] [--dir DIR]
               [--commands PATH] [--answers PATH]
      Starts N DHT sessions (default 8) and, with --seed, one more that seeds a
      generated file of BYTES bytes: a v1-only torrent with no tracker, announced
      to the DHT only. Waits until every routing table holds K nodes (default
      min(4, N-1)), then writes one JSON line to the answers stream:
        {"ok": true, "nodes": ["127.0.10.1:PORT", ...], "seeder": "HOST:PORT",
         "info_hash": HEX, "magnet": "magnet:?xt=urn:btih:HEX", "torrent": PATH,
         "payload": PATH, "size": BYTES, "tables": [sizes], "announced_to": COUNT,
         "ready_after": SECONDS}
      ("seeder", "info_hash", ... only with --seed; {"ok": false, "error": TEXT}
      and exit status 1 when the tables or the announce did not come in time).
      Then reads commands, one a line, from the commands stream and answers
      each with one JSON line:
        add-node HOST:PORT        every session pings the node (it joins their
                                  tables once it answers)           {"ok": true}
        tables                    each session's routing table
                                  {"ok": true, "tables": [["HOST:PORT", ...], ...]}
        peers INFOHASH [SECONDS]  get_peers through the first running node's
                                  DHT (default 10 s; ends 1 s after the first
                                  peers; that node's own store counts too)
                                  {"ok": true, "peers": ["HOST:PORT", ...], "first_after": S|null}
        leech MAGNET DIR [SECONDS]  a new session, bootstrapped from node 0 alone,
                                  downloads the magnet through the DHT (default 120 s)
                                  {"ok": true, "first_peer": S, "metadata": S, "complete": S}
                                  (seconds from the session's start; ok false on time-out)
        stop-node I               ends session I (answers nothing after)  {"ok": true}
        quit                      {"ok": true}, then exits
      It also ends at the end of the commands stream, and --lifetime seconds
      after its start (default 3600).
      An unknown or malformed command answers {"ok": false, "error": TEXT}.
      The session addresses: node i on 127.0.(10+i).1 with "distinct" (the
      default: separate /24s, so no client's one-node-per-network rule merges
      them, and 127.0.0.1 stays free for the program under test), the seeder on
      127.0.9.1, leechers on 127.0.8.1; everything on 127.0.0.1 with "same".
      Every port is picked by the system.

  dht_swarm.py leech MAGNET DIR --node HOST:PORT [--node ...] [--timeout S] [--address IP] [--events]
      The leech command as a process of its own (for benchmarks): prints the
      same JSON line and exits 0 when complete, 1 otherwise; with --events,
      "first-peer S" and "metadata S" lines too, the moment each happens.

Diagnostics go to stderr. Every wait is bounded.
"""
import argparse
import json
import os
import select
import shutil
import sys
import tempfile
import time
import warnings

import libtorrent as lt

# dht_state() is deprecated but the only way to a session's node id.
warnings.filterwarnings('ignore', category=DeprecationWarning)

ALERTS = (lt.alert.category_t.error_notification | lt.alert.category_t.status_notification |
          lt.alert.category_t.dht_notification | lt.alert.category_t.dht_operation_notification)


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def endpoint(text):
    host, _, port = text.rpartition(':')
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError('not HOST:PORT: %r' % text)
    return host, int(port)


def make_session(address, extra_alerts=0):
    """A DHT session on address:<a free port>; returns (session, udp port)."""
    session = lt.session({
        'listen_interfaces': '%s:0' % address,
        'enable_dht': True,
        # The default list names public routers: never leave it in place.
        'dht_bootstrap_nodes': '',
        'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        # Every node is on 127/8: without these, one node per /24 (or one per
        # address) makes it into a table or a search.
        'dht_restrict_routing_ips': False, 'dht_restrict_search_ips': False,
        'allow_multiple_connections_per_ip': True,
        # A peer that dropped the connection after the metadata is called
        # again at once rather than after the default minute.
        'min_reconnect_time': 1,
        'alert_mask': ALERTS | extra_alerts,
    })
    port = 0
    end = time.monotonic() + 10
    while not port and time.monotonic() < end:
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.listen_succeeded_alert) and alert.socket_type == lt.socket_type_t.udp:
                port = alert.port
            elif isinstance(alert, lt.listen_failed_alert):
                raise RuntimeError('listen on %s failed: %s' % (address, alert.message()))
    if not port:
        raise RuntimeError('no UDP socket on %s' % address)
    return session, port


def table_sizes(sessions):
    """Routing-table sizes, -1 for a stopped session or one that did not answer."""
    for s in sessions:
        if s:
            s.post_dht_stats()
    sizes = []
    for s in sessions:
        size = -1
        end = time.monotonic() + 2
        while s and size < 0 and time.monotonic() < end:
            s.wait_for_alert(100)
            for alert in s.pop_alerts():
                if isinstance(alert, lt.dht_stats_alert):
                    size = sum(bucket['num_nodes'] for bucket in alert.routing_table)
        sizes.append(size)
    return sizes


def table_of(session):
    # The saved state's 'node-id' holds one entry per listen address: the
    # 20-byte id followed by that address.
    ids = session.dht_state().get(b'node-id') or []
    if not ids:
        return []
    session.dht_live_nodes(lt.sha1_hash(bytes(ids[0][:20])))
    end = time.monotonic() + 2
    while time.monotonic() < end:
        session.wait_for_alert(100)
        for alert in session.pop_alerts():
            if isinstance(alert, lt.dht_live_nodes_alert):
                return sorted('%s:%d' % tuple(n['endpoint']) for n in alert.nodes)
    return []


def make_payload(directory, size):
    """A file of random bytes and its v1-only, tracker-less torrent."""
    seed_dir = os.path.join(directory, 'seed')
    os.makedirs(seed_dir, exist_ok=True)
    path = os.path.join(seed_dir, 'payload.bin')
    with open(path, 'wb') as f:
        left = size
        while left:
            chunk = min(left, 1 << 20)
            f.write(os.urandom(chunk))
            left -= chunk
    fs = lt.file_storage()
    lt.add_files(fs, path)
    piece = 16384
    while size // piece > 2000 and piece < (4 << 20):
        piece *= 2
    # A hybrid v1+v2 torrent is libtorrent 2.0's default; clients that speak
    # only v1 reject its metadata.
    ct = lt.create_torrent(fs, piece, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, seed_dir)
    torrent = os.path.join(directory, 'payload.torrent')
    with open(torrent, 'wb') as f:
        f.write(lt.bencode(ct.generate()))
    return seed_dir, path, torrent


def leech(magnet, directory, nodes, timeout, address, events=None):
    """Downloads a magnet link through the DHT alone; times from the session's start.
    `events`, when given, is called with ('first-peer' | 'metadata', seconds) as they happen."""
    t0 = time.monotonic()
    session, _ = make_session(address, lt.alert.category_t.peer_notification)
    for node in nodes:
        session.add_dht_node(node)
    params = lt.parse_magnet_uri(magnet)
    params.save_path = directory
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    handle = session.add_torrent(params)
    result = {'ok': False, 'first_peer': None, 'metadata': None, 'complete': None}
    end = t0 + timeout
    while time.monotonic() < end:
        session.wait_for_alert(100)
        now = round(time.monotonic() - t0, 3)
        seen = []
        for alert in session.pop_alerts():
            if isinstance(alert, lt.dht_reply_alert) and alert.num_peers > 0 or \
                    isinstance(alert, lt.peer_connect_alert):
                seen.append('first_peer')
            elif isinstance(alert, lt.metadata_received_alert):
                seen.append('metadata')
        status = handle.status()
        if status.num_peers > 0:
            seen.append('first_peer')
        for what in seen:
            if result[what] is None:
                result[what] = now
                if events:
                    events(what.replace('_', '-'), now)
        if status.is_seeding:
            result['complete'] = now
            result['ok'] = True
            break
    if result['metadata'] is None and handle.status().has_metadata:
        result['metadata'] = result['complete']
    if not result['ok']:
        result['error'] = 'not complete after %g s (state %s)' % (timeout, handle.status().state)
    session.remove_torrent(handle)
    del session
    return result


def lines_until(stream, deadline):
    """The stream's lines until its end or the deadline (a swarm whose driver
    vanished without a word must not outlive it by much)."""
    fd = stream.fileno()
    pending = b''
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            log('lifetime over: ending')
            return
        ready, _, _ = select.select([fd], [], [], min(left, 60))
        if not ready:
            continue
        data = os.read(fd, 65536)
        if not data:
            return
        pending += data
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            yield line.decode('utf-8', 'replace')
        if len(pending) > 1 << 20:
            pending = b''


class Swarm:
    def __init__(self, args):
        self.args = args
        self.t0 = time.monotonic()
        self.dir = args.dir or tempfile.mkdtemp(prefix='pellago-dht-swarm-')
        self.own_dir = not args.dir
        self.sessions, self.endpoints = [], []
        for i in range(args.nodes):
            address = '127.0.%d.1' % (10 + i) if args.addresses == 'distinct' else '127.0.0.1'
            session, port = make_session(address)
            self.sessions.append(session)
            self.endpoints.append((address, port))
        self.seeder = None
        if args.seed:
            address = '127.0.9.1' if args.addresses == 'distinct' else '127.0.0.1'
            self.seeder, port = make_session(address)
            self.seeder_endpoint = (address, port)
        self.leech_address = '127.0.8.1' if args.addresses == 'distinct' else '127.0.0.1'
        # Each session starts from a few others, so the tables fill in a few
        # rounds rather than through node 0 alone.
        everyone = self.all_sessions()
        for i, s in enumerate(everyone):
            for j in {0, (i + 1) % args.nodes, (i * 7 + 3) % args.nodes}:
                if self.endpoints[j] != self.endpoint_of(i):
                    s.add_dht_node(self.endpoints[j])

    def all_sessions(self):
        return self.sessions + ([self.seeder] if self.seeder else [])

    def endpoint_of(self, i):
        return self.endpoints[i] if i < len(self.endpoints) else self.seeder_endpoint

    def wait_tables(self):
        want = self.args.min_table if self.args.min_table >= 0 else min(4, len(self.all_sessions()) - 1)
        end = self.t0 + self.args.wait
        sizes = table_sizes(self.all_sessions())
        while min(sizes) < want and time.monotonic() < end:
            time.sleep(0.5)
            sizes = table_sizes(self.all_sessions())
        log('routing tables %s after %.1f s' % (sizes, time.monotonic() - self.t0))
        return sizes, min(sizes) >= want

    def start_seed(self):
        size = self.args.seed
        seed_dir, path, torrent = make_payload(self.dir, size)
        ti = lt.torrent_info(torrent)
        info_hash = str(ti.info_hash())
        handle = self.seeder.add_torrent({'ti': ti, 'save_path': seed_dir, 'flags': lt.torrent_flags.seed_mode})
        handle.force_dht_announce()
        stored = 0
        end = time.monotonic() + 30
        while not stored and time.monotonic() < end:
            time.sleep(0.1)
            for s in self.sessions:
                stored += sum(isinstance(a, lt.dht_announce_alert) for a in s.pop_alerts())
        info = {'seeder': '%s:%d' % self.seeder_endpoint, 'info_hash': info_hash,
                'magnet': 'magnet:?xt=urn:btih:' + info_hash, 'torrent': torrent, 'payload': path,
                'size': size, 'announced_to': stored}
        return info, stored > 0

    def drain(self):
        for s in self.all_sessions():
            if s:
                s.pop_alerts()

    # ---- commands ----

    def cmd_add_node(self, args):
        node = endpoint(args[0])
        for s in self.all_sessions():
            if s:
                s.add_dht_node(node)
        return {'ok': True}

    def cmd_tables(self, args):
        return {'ok': True, 'tables': [table_of(s) if s else [] for s in self.all_sessions()]}

    def cmd_peers(self, args):
        target = lt.sha1_hash(bytes.fromhex(args[0]))
        seconds = float(args[1]) if len(args) > 1 else 10.0
        node = next(s for s in self.sessions if s)
        node.pop_alerts()
        t0 = time.monotonic()
        node.dht_get_peers(target)
        peers, first = set(), None
        end = t0 + seconds
        while time.monotonic() < end:
            node.wait_for_alert(100)
            for alert in node.pop_alerts():
                if isinstance(alert, lt.dht_get_peers_reply_alert) and alert.info_hash == target:
                    for peer in alert.peers():
                        peers.add('%s:%d' % tuple(peer))
            if peers and first is None:
                first = round(time.monotonic() - t0, 3)
                end = min(end, time.monotonic() + 1.0)
        return {'ok': True, 'peers': sorted(peers), 'first_after': first}

    def cmd_leech(self, args):
        seconds = float(args[2]) if len(args) > 2 else 120.0
        first = next(e for s, e in zip(self.sessions, self.endpoints) if s)
        return leech(args[0], args[1], [first], seconds, self.leech_address)

    def cmd_stop_node(self, args):
        i = int(args[0])
        if not 0 <= i < len(self.sessions) or not self.sessions[i]:
            return {'ok': False, 'error': 'no node %d' % i}
        self.sessions[i] = None
        return {'ok': True}

    def serve(self, commands, answers):
        """Answers commands until `quit`, the end of the commands stream, or --lifetime."""
        table = {'add-node': (self.cmd_add_node, 1), 'tables': (self.cmd_tables, 0),
                 'peers': (self.cmd_peers, 1),
                 'leech': (self.cmd_leech, 2), 'stop-node': (self.cmd_stop_node, 1)}
        for line in lines_until(commands, self.t0 + self.args.lifetime):
            words = line.split()
            if not words:
                continue
            if words[0] == 'quit':
                answers.write(json.dumps({'ok': True}) + '\n')
                answers.flush()
                return
            self.drain()
            handler, arity = table.get(words[0], (None, 0))
            try:
                if not handler:
                    raise ValueError('unknown command %r' % words[0])
                if len(words) - 1 < arity:
                    raise ValueError('%s needs %d argument(s)' % (words[0], arity))
                answer = handler(words[1:])
            except Exception as e:  # a bad argument answers; the swarm goes on
                answer = {'ok': False, 'error': str(e) or type(e).__name__}
            answers.write(json.dumps(answer) + '\n')
            answers.flush()

    def close(self):
        self.sessions, self.seeder = [], None
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def main_swarm(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument('--nodes', type=int, default=8)
    ap.add_argument('--seed', type=int, default=0, help='seed a generated file of this many bytes')
    ap.add_argument('--addresses', choices=['distinct', 'same'], default='distinct')
    ap.add_argument('--min-table', type=int, default=-1)
    ap.add_argument('--wait', type=float, default=90, help='seconds for the tables to fill')
    ap.add_argument('--lifetime', type=float, default=3600, help='seconds after which the swarm ends by itself')
    ap.add_argument('--dir', help='working folder (default: a temporary one, removed at the end)')
    ap.add_argument('--commands', help='read commands from this file or FIFO (default stdin)')
    ap.add_argument('--answers', help='write answers to this file or FIFO (default stdout)')
    args = ap.parse_args(argv)
    if not 2 <= args.nodes <= 200:
        ap.error('--nodes takes 2 to 200')
    # The answers stream first: a FIFO's writer must be open before the
    # reader of the commands stream waits for it, or both sides block.
    answers = open(args.answers, 'w') if args.answers else sys.stdout
    commands = open(args.commands, 'r') if args.commands else sys.stdin
    swarm = Swarm(args)
    try:
        sizes, full = swarm.wait_tables()
        ready = {'ok': full, 'nodes': ['%s:%d' % e for e in swarm.endpoints], 'tables': sizes}
        if full and args.seed:
            info, announced = swarm.start_seed()
            ready.update(info)
            if not announced:
                ready.update(ok=False, error='no node took the seeder\'s announce')
        elif not full:
            ready['error'] = 'routing tables %s did not fill in %g s' % (sizes, args.wait)
        ready['ready_after'] = round(time.monotonic() - swarm.t0, 3)
        answers.write(json.dumps(ready) + '\n')
        answers.flush()
        if ready['ok']:
            swarm.serve(commands, answers)
        return 0 if ready['ok'] else 1
    finally:
        swarm.close()


def main_leech(argv):
    ap = argparse.ArgumentParser(prog='dht_swarm.py leech')
    ap.add_argument('magnet')
    ap.add_argument('dir')
    ap.add_argument('--node', action='append', required=True, type=endpoint)
    ap.add_argument('--timeout', type=float, default=120)
    ap.add_argument('--address', default='127.0.8.1')
    ap.add_argument('--events', action='store_true', help='print "first-peer S" and "metadata S" as they happen')
    args = ap.parse_args(argv)
    events = (lambda what, at: print('%s %.3f' % (what, at), flush=True)) if args.events else None
    result = leech(args.magnet, args.dir, args.node, args.timeout, args.address, events)
    print(json.dumps(result), flush=True)
    return 0 if result['ok'] else 1


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == 'leech':
        sys.exit(main_leech(sys.argv[2:]))
    sys.exit(main_swarm(sys.argv[1:]))
