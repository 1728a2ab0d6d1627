#!/usr/bin/python3
"""The other side of bench/stream_bench.sh: python3-libtorrent downloading a
torrent in sequential-download mode and serving file N of it on
127.0.0.1 over HTTP as it arrives (one range per request; a byte is sent
once its piece has passed its hash check), so that ffmpeg reads it as it
reads pellago-cli --stream.

  lt_sequential_stream.py FILE.torrent SAVE_DIR FILE_INDEX
      prints "URL http://127.0.0.1:PORT/file" once serving; runs until SIGTERM.
"""
import http.server
import os
import re
import signal
import sys
import threading
import time

import libtorrent as lt


def main():
    torrent, save, index = sys.argv[1], sys.argv[2], int(sys.argv[3])
    session = lt.session({
        'listen_interfaces': '127.0.0.1:0',
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'alert_mask': lt.alert.category_t.error_notification,
    })
    ti = lt.torrent_info(torrent)
    params = lt.add_torrent_params()
    params.ti = ti
    params.save_path = save
    params.flags &= ~lt.torrent_flags.auto_managed
    params.flags &= ~lt.torrent_flags.paused
    params.flags |= lt.torrent_flags.sequential_download
    handle = session.add_torrent(params)
    files = ti.files()
    base, size = files.file_offset(index), files.file_size(index)
    path = os.path.join(save, files.file_path(index))
    piece_length = ti.piece_length()

    def wait_for(offset, length):
        first, last = (base + offset) // piece_length, (base + offset + length - 1) // piece_length
        for piece in range(first, last + 1):
            while not handle.have_piece(piece):
                time.sleep(0.02)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def do_GET(self):
            start, end, status = 0, size - 1, 200
            m = re.match(r'bytes=(\d*)-(\d*)$', self.headers.get('Range', ''))
            if m and (m.group(1) or m.group(2)):
                status = 206
                if m.group(1):
                    start = int(m.group(1))
                    end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                else:
                    start = max(0, size - int(m.group(2)))
            if start >= size:
                self.send_response(416)
                self.send_header('Content-Range', 'bytes */%d' % size)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            self.send_response(status)
            if status == 206:
                self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end, size))
            self.send_header('Content-Length', str(end - start + 1))
            self.send_header('Accept-Ranges', 'bytes')
            self.send_header('Connection', 'close')
            self.end_headers()
            offset = start
            try:
                while offset <= end:
                    n = min(32768, end - offset + 1)
                    wait_for(offset, n)
                    with open(path, 'rb') as f:
                        f.seek(offset)
                        data = f.read(n)
                    if not data:
                        return
                    self.wfile.write(data)
                    offset += len(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print('URL http://127.0.0.1:%d/file' % server.server_address[1], flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    while not stop:
        session.pop_alerts()
        session.wait_for_alert(100)
    server.shutdown()


if __name__ == '__main__':
    main()
