#!/usr/bin/python3
"""A real BitTorrent peer and torrent maker for the tests, on python3-libtorrent.

  torrent_tool.py make PATH OUT.torrent PIECE_BYTES [--tracker URL]... [--web-seed URL]... [--private]
      makes a torrent of a file or folder; prints the info hash
  torrent_tool.py info FILE.torrent
      prints what libtorrent reads from it, as JSON
  torrent_tool.py seed FILE.torrent SAVE_DIR [HOST:]PORT [UPLOAD_LIMIT]
  torrent_tool.py leech FILE.torrent SAVE_DIR PORT [HOST:PORT]...
  torrent_tool.py fetch FILE.torrent SAVE_DIR PORT [HOST:PORT]...
      runs a session on 127.0.0.1:PORT (TCP only, no DHT, LSD, UPnP or
      NAT-PMP; HOST defaults to 127.0.0.1; a seed may be limited to
      UPLOAD_LIMIT bytes per second); prints "READY" once listening with the torrent checked,
      "DONE" when a leech has everything; runs until SIGTERM.
      A leech connects to the HOST:PORT peers given; fetch is a leech that
      exits once it has everything. LT_TRANSPORT=utp in the environment
      makes the session speak uTP only (TCP off both ways), =both both; each
      peer connected is printed once as "PEER HOST:PORT utp|tcp". LT_VERBOSE=1 in the
      environment prints every libtorrent alert (peer logs included).
"""
import json
import os
import signal
import sys

import libtorrent as lt


def make(args):
    path, out, piece = args[0], args[1], int(args[2])
    trackers, seeds = [], []
    private = False
    rest = args[3:]
    while rest:
        if rest[0] == '--private':
            private = True
            rest = rest[1:]
            continue
        if rest[0] == '--tracker':
            trackers.append(rest[1])
        elif rest[0] == '--web-seed':
            seeds.append(rest[1])
        rest = rest[2:]
    fs = lt.file_storage()
    lt.add_files(fs, os.path.abspath(path))
    # v1 only: the engine speaks BitTorrent v1.
    t = lt.create_torrent(fs, piece, flags=lt.create_torrent.v1_only)
    for tier, url in enumerate(trackers):
        t.add_tracker(url, tier)
    for url in seeds:
        t.add_url_seed(url)
    if private:
        t.set_priv(True)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(path)))
    data = lt.bencode(t.generate())
    with open(out, 'wb') as f:
        f.write(data)
    print(str(lt.torrent_info(out).info_hash()))


def info(args):
    ti = lt.torrent_info(args[0])
    fs = ti.files()
    print(json.dumps({
        'info_hash': str(ti.info_hash()),
        'name': ti.name(),
        'total_size': ti.total_size(),
        'piece_length': ti.piece_length(),
        'num_pieces': ti.num_pieces(),
        'files': [{'path': fs.file_path(i), 'size': fs.file_size(i)} for i in range(fs.num_files())],
        'trackers': [t.url for t in ti.trackers()],
        'web_seeds': [w['url'] for w in ti.web_seeds()],
    }, ensure_ascii=False))


def run(mode, args):
    torrent, save = args[0], args[1]
    host, port = args[2].rsplit(':', 1) if ':' in args[2] else ('127.0.0.1', args[2])
    upload_limit = int(args[3]) if mode == 'seed' and len(args) > 3 else 0
    transport = os.environ.get('LT_TRANSPORT', 'tcp')
    session = lt.session({
        'listen_interfaces': '%s:%d' % (host, int(port)),
        'upload_rate_limit': upload_limit,
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        'enable_outgoing_utp': transport != 'tcp', 'enable_incoming_utp': transport != 'tcp',
        'enable_outgoing_tcp': transport != 'utp', 'enable_incoming_tcp': transport != 'utp',
        'allow_multiple_connections_per_ip': True,
        'alert_mask': lt.alert.category_t.all_categories if os.environ.get('LT_VERBOSE') else lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    })
    if upload_limit:
        # Peers on loopback fall in the "local" class, which the session's
        # limit does not reach: the limit is set on that class as well.
        local = session.get_peer_class(lt.session.local_peer_class_id)
        local['upload_limit'] = upload_limit
        session.set_peer_class(lt.session.local_peer_class_id, local)
    if torrent.startswith('magnet:'):
        # Only the info hash: the metadata comes from the peers.
        params = lt.parse_magnet_uri(torrent)
    else:
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
    params.save_path = save
    # Started at once and never queued: a queued torrent refuses incoming peers.
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    handle = session.add_torrent(params)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    ready = done = False
    connected = False
    seen = set()
    while not stop:
        for peer in handle.get_peer_info():
            # The binding has no name for the uTP flag.
            key = '%s:%d %s' % (peer.ip[0], peer.ip[1], 'utp' if peer.flags & (1 << 17) else 'tcp')
            if key not in seen:
                seen.add(key)
                print('PEER', key, flush=True)
        status = handle.status()
        if not ready and not (status.flags & lt.torrent_flags.paused) and status.state in (
                lt.torrent_status.seeding, lt.torrent_status.downloading, lt.torrent_status.finished,
                lt.torrent_status.downloading_metadata):
            if mode == 'seed' and not status.is_seeding:
                pass
            else:
                ready = True
                print('READY', flush=True)
        if ready and mode != 'seed' and not connected:
            for peer in args[3:]:
                host, p = peer.rsplit(':', 1)
                handle.connect_peer((host, int(p)))
            connected = True
        if ready and mode != 'seed' and not done and status.is_seeding:
            done = True
            print('DONE', flush=True)
            if mode == 'fetch':
                break
        for alert in session.pop_alerts():
            if os.environ.get('LT_VERBOSE') or alert.category() & lt.alert.category_t.error_notification:
                print('ALERT', alert.message(), flush=True)
        # Wakes at once on a state change, so "DONE" is not late.
        session.wait_for_alert(50)
    session.remove_torrent(handle)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == 'make':
        make(args)
    elif command == 'info':
        info(args)
    elif command in ('seed', 'leech', 'fetch'):
        run(command, args)
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
