#!/usr/bin/python3
"""A TCP bulk transfer for bench/ledbat_share.sh.

  tcp_bulk.py send ADDRESS PORT [--cc cubic] [--lifetime S]
      listens on ADDRESS:PORT and sends to every connection as fast as TCP
      lets it, with the congestion control named (set on the socket: a child
      network namespace cannot change the system default, which may be bbr)
  tcp_bulk.py recv ADDRESS PORT SECONDS
      connects, reads for SECONDS, closes; prints the bytes read
Every wait is bounded.
"""
import argparse
import os
import socket
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument('role', choices=['send', 'recv'])
ap.add_argument('address')
ap.add_argument('port', type=int)
ap.add_argument('seconds', type=float, nargs='?', default=30)
ap.add_argument('--cc', default='cubic')
ap.add_argument('--lifetime', type=float, default=3600)
a = ap.parse_args()

if a.role == 'send':
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((a.address, a.port))
    listener.listen(4)
    listener.settimeout(1)
    chunk = os.urandom(64 << 10)

    def pump(connection):
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, a.cc.encode())
        try:
            while True:
                connection.sendall(chunk)
        except OSError:
            pass
        connection.close()

    print('sending on %s:%d with %s' % (a.address, a.port, a.cc), flush=True)
    end = time.monotonic() + a.lifetime
    while time.monotonic() < end:
        try:
            c, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=pump, args=(c,), daemon=True).start()
else:
    s = socket.create_connection((a.address, a.port), timeout=10)
    s.settimeout(0.5)
    got, end = 0, time.monotonic() + a.seconds
    while time.monotonic() < end:
        try:
            data = s.recv(1 << 16)
        except socket.timeout:
            continue
        if not data:
            break
        got += len(data)
    s.close()
    print(got, flush=True)
