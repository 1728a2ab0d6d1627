#!/usr/bin/python3
# A libtorrent DHT node on 127.0.0.1 for the interoperation test. It knows
# one other node (ours), wants the torrent of one info-hash (a magnet: no
# trackers, so it announces itself through the DHT, every few seconds), and
# prints a line for every announce it receives:
#   ANNOUNCED <ip> <port> <info-hash hex>
# Run only inside a network namespace with nothing but loopback up.
#   dht_peer.py PORT OTHER_PORT INFO_HASH_HEX SAVE_DIR SECONDS
import signal
import sys
import time

import libtorrent as lt

port, other, info_hash, save_dir, seconds = sys.argv[1:6]
session = lt.session({
    'listen_interfaces': '127.0.0.1:%d' % int(port),
    'enable_dht': True, 'dht_bootstrap_nodes': '',
    'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
    # Every node of the test shares 127.0.0.1.
    'dht_restrict_routing_ips': False, 'dht_restrict_search_ips': False,
    'dht_announce_interval': 3,
    'alert_mask': lt.alert.category_t.dht_notification,
})
session.add_dht_node(('127.0.0.1', int(other)))
params = lt.parse_magnet_uri('magnet:?xt=urn:btih:' + info_hash)
params.save_path = save_dir
params.flags &= ~lt.torrent_flags.auto_managed
params.flags &= ~lt.torrent_flags.paused
session.add_torrent(params)
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
print('READY', flush=True)
end = time.time() + float(seconds)
while not stop and time.time() < end:
    session.wait_for_alert(200)
    for alert in session.pop_alerts():
        if isinstance(alert, lt.dht_announce_alert):
            print('ANNOUNCED %s %d %s' % (alert.ip, alert.port, alert.info_hash), flush=True)
