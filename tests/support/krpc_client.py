#!/usr/bin/env python3
"""A raw KRPC (DHT) client: sends one query, or hostile bytes, to a node and
prints what came back as one JSON line. It needs nothing but the standard
library; it has its own bencoding, so it can send what no well-behaved node
would.

  krpc_client.py [options] HOST:PORT COMMAND [ARGS...]

Commands (hashes, ids and tokens in hex):
  ping
  find_node TARGET
  get_peers INFOHASH
  announce_peer INFOHASH PORT TOKEN [implied]   implied: implied_port=1
  announce INFOHASH PORT [implied]  get_peers for a token, then announce_peer with it
  raw HEXBYTES                these bytes as they are
  oversize BYTES              a ping padded (a long string under an extra key of
                              "a") to exactly BYTES bytes, at most 65507
  deep DEPTH                  a ping with DEPTH nested lists under an extra key
                              (the datagram grows 2 bytes a level)

Options:
  --bind HOST:PORT   send from this local address (default 127.0.0.1:0, or
                     [::1]:0 for an IPv6 target); many
                     runs from one address look like one node
  --id HEX           our node id (default: random)
  --tid HEX          the transaction id (default 2 random bytes)
  --ro               mark the query read-only (ro=1)
  --timeout S        seconds to wait for an answer (default 3)
  --repeat N         send the message N times as fast as the socket takes them,
                     each built queries with its own transaction id, then count
                     the answers until --timeout passes with none (a flood from
                     one source address)
  --no-wait          send and do not wait for an answer

Output, one JSON line:
  {"from": "HOST:PORT", "bytes": N, "message": {...}, ...}  the answer: "message"
      is the decoded dictionary with every byte string as hex (keys as text when
      they are printable ASCII); beside it the usual fields made readable: "y",
      "t", "id", "token", "q", "error" ([code, text]), "ip" (HOST:PORT),
      "nodes" ([{"id": HEX, "addr": HOST:PORT}]), "values" ([HOST:PORT]),
      "v", "BFsd"/"BFpe" as hex, "samples" count, "interval", "num".
  {"from": ..., "bytes": N, "undecodable": HEX, "reason": TEXT}  not bencoding
  {"timeout": true}                                    no answer in time
  {"sent": N, "answers": M, "errors": E, "first": {...}}  with --repeat
  {"sent": N}                                          with --no-wait
Exit status 0 whatever came back (the JSON says); 2 on bad usage.
"""
import argparse
import json
import os
import select
import socket
import sys
import time

MAX_DATAGRAM = 65507  # UDP over IPv4: 65535 - 20 (IP) - 8 (UDP)
MAX_DEPTH = 64        # the decoder's own bound on nesting


# ---- bencoding ----

def encode(value):
    if isinstance(value, bool):
        raise TypeError('bool')
    if isinstance(value, int):
        return b'i%de' % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, (bytes, bytearray)):
        return b'%d:%s' % (len(value), bytes(value))
    if isinstance(value, list):
        return b'l' + b''.join(encode(v) for v in value) + b'e'
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b'd' + b''.join(encode(k) + encode(v) for k, v in items) + b'e'
    raise TypeError(type(value).__name__)


class DecodeError(ValueError):
    pass


def decode(data):
    """Strict and bounded: the whole datagram is one value, nesting at most MAX_DEPTH."""
    value, end = _decode(data, 0, 0)
    if end != len(data):
        raise DecodeError('%d bytes after the value' % (len(data) - end))
    return value


def _decode(data, i, depth):
    if depth > MAX_DEPTH:
        raise DecodeError('nested deeper than %d' % MAX_DEPTH)
    if i >= len(data):
        raise DecodeError('ends early at %d' % i)
    c = data[i:i + 1]
    if c == b'i':
        end = data.find(b'e', i + 1, i + 32)
        if end < 0:
            raise DecodeError('integer without end at %d' % i)
        text = data[i + 1:end]
        if not text or not text.lstrip(b'-').isdigit():
            raise DecodeError('bad integer at %d' % i)
        return int(text), end + 1
    if c in (b'l', b'd'):
        i += 1
        items = []
        while True:
            if i >= len(data):
                raise DecodeError('list or dictionary without end')
            if data[i:i + 1] == b'e':
                break
            item, i = _decode(data, i, depth + 1)
            items.append(item)
        if c == b'l':
            return items, i + 1
        if len(items) % 2:
            raise DecodeError('dictionary key without value')
        keys = items[0::2]
        if not all(isinstance(k, bytes) for k in keys):
            raise DecodeError('dictionary key that is not a string')
        return dict(zip(keys, items[1::2])), i + 1
    if c.isdigit():
        colon = data.find(b':', i, i + 12)
        if colon < 0 or not data[i:colon].isdigit():
            raise DecodeError('bad string length at %d' % i)
        length = int(data[i:colon])
        if colon + 1 + length > len(data):
            raise DecodeError('string runs past the end')
        return data[colon + 1:colon + 1 + length], colon + 1 + length
    raise DecodeError('unexpected byte %r at %d' % (c, i))


# ---- showing answers ----

def key_text(k):
    try:
        text = k.decode('ascii')
        if text.isprintable():
            return text
    except UnicodeDecodeError:
        pass
    return 'hex:' + k.hex()


def as_json(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, list):
        return [as_json(v) for v in value]
    if isinstance(value, dict):
        return {key_text(k): as_json(v) for k, v in value.items()}
    return value


def compact_addr(b):
    if len(b) == 6:
        return '%s:%d' % (socket.inet_ntop(socket.AF_INET, b[:4]), int.from_bytes(b[4:], 'big'))
    if len(b) == 18:
        return '[%s]:%d' % (socket.inet_ntop(socket.AF_INET6, b[:16]), int.from_bytes(b[16:], 'big'))
    return 'hex:' + b.hex()


def compact_nodes(b, size):
    return [{'id': b[i:i + 20].hex(), 'addr': compact_addr(b[i + 20:i + size])}
            for i in range(0, len(b) - size + 1, size)]


def text(b):
    return b.decode('utf-8', 'replace') if isinstance(b, bytes) else b


def describe(data, source):
    host = source[0] if ':' not in source[0] else '[%s]' % source[0]
    out = {'from': '%s:%d' % (host, source[1]), 'bytes': len(data)}
    try:
        message = decode(data)
    except DecodeError as e:
        out.update(undecodable=data.hex(), reason=str(e))
        return out
    out['message'] = as_json(message)
    if not isinstance(message, dict):
        return out
    for key in (b'y', b'q'):
        if isinstance(message.get(key), bytes):
            out[key.decode()] = text(message[key])
    for key in (b't', b'v'):
        if isinstance(message.get(key), bytes):
            out[key.decode()] = message[key].hex()
    if isinstance(message.get(b'ip'), bytes):
        out['ip'] = compact_addr(message[b'ip'])
    error = message.get(b'e')
    if isinstance(error, list):
        out['error'] = [text(v) if isinstance(v, bytes) else v for v in error]
    body = message.get(b'r')
    if isinstance(body, dict):
        for key in (b'id', b'token', b'BFsd', b'BFpe'):
            if isinstance(body.get(key), bytes):
                out[key.decode()] = body[key].hex()
        nodes = []
        if isinstance(body.get(b'nodes'), bytes):
            nodes += compact_nodes(body[b'nodes'], 26)
        if isinstance(body.get(b'nodes6'), bytes):
            nodes += compact_nodes(body[b'nodes6'], 38)
        if nodes or b'nodes' in body or b'nodes6' in body:
            out['nodes'] = nodes
        if isinstance(body.get(b'values'), list):
            out['values'] = [compact_addr(v) if isinstance(v, bytes) else as_json(v) for v in body[b'values']]
        if isinstance(body.get(b'samples'), bytes):
            out['samples'] = len(body[b'samples']) // 20
        for key in (b'interval', b'num'):
            if isinstance(body.get(key), int):
                out[key.decode()] = body[key]
    return out


# ---- building messages ----

def usage_error(message):
    print('krpc_client: ' + message, file=sys.stderr)
    sys.exit(2)


def hex_arg(value, name, size=None):
    try:
        b = bytes.fromhex(value)
    except ValueError:
        usage_error('%s is not hex: %r' % (name, value))
    if size and len(b) != size:
        usage_error('%s must be %d bytes, not %d' % (name, size, len(b)))
    return b


def query(method, args, options, extra=None):
    message = {'t': options.tid, 'y': 'q', 'q': method, 'a': dict(args, id=options.id)}
    if options.ro:
        message['ro'] = 1
    if extra:
        message['a'].update(extra)
    return message


def padded_ping(size, options):
    """A ping of exactly `size` bytes: the pad string's length field grows with it."""
    for pad in range(max(0, size - 200), size + 1):
        data = encode(query('ping', {}, options, {'zz': b'x' * pad}))
        if len(data) == size:
            return data
    usage_error('cannot pad a ping to %d bytes' % size)


def deep_ping(depth, options):
    base = encode(query('ping', {}, options))
    # d1:ad2:id20:<id>e ... : put "2:zz" + nested lists inside "a", keys stay sorted.
    nested = b'2:zz' + b'l' * depth + b'e' * depth
    marker = b'1:ad2:id20:' + options.id
    at = base.index(marker) + len(marker)
    return base[:at] + nested + base[at:]


def build(command, args, options):
    """The datagram for a command; None for the two-step `announce`."""
    n = len(args)
    need = {'ping': 0, 'find_node': 1, 'get_peers': 1, 'announce_peer': 3, 'announce': 2,
            'raw': 1, 'oversize': 1, 'deep': 1}
    if command not in need or n < need[command]:
        usage_error('unknown command or missing arguments: %s %s' % (command, ' '.join(args)))
    if command == 'ping':
        return encode(query('ping', {}, options))
    if command == 'find_node':
        return encode(query('find_node', {'target': hex_arg(args[0], 'TARGET', 20)}, options))
    if command == 'get_peers':
        return encode(query('get_peers', {'info_hash': hex_arg(args[0], 'INFOHASH', 20)}, options))
    if command == 'announce_peer':
        a = {'info_hash': hex_arg(args[0], 'INFOHASH', 20), 'port': int(args[1]),
             'token': hex_arg(args[2], 'TOKEN')}
        if n > 3 and args[3] == 'implied':
            a['implied_port'] = 1
        return encode(query('announce_peer', a, options))
    if command == 'raw':
        return hex_arg(args[0], 'HEXBYTES')
    if command == 'oversize':
        size = int(args[0])
        if not 60 <= size <= MAX_DATAGRAM:
            usage_error('oversize takes 60 to %d bytes' % MAX_DATAGRAM)
        return padded_ping(size, options)
    if command == 'deep':
        depth = int(args[0])
        if not 1 <= depth <= (MAX_DATAGRAM - 100) // 2:
            usage_error('deep takes 1 to %d levels' % ((MAX_DATAGRAM - 100) // 2))
        return deep_ping(depth, options)
    return None


def with_tid(data, options, index):
    """The same message under another transaction id, for --repeat (raw bytes stay as given)."""
    if data.startswith(b'd') and options.tid in data:
        size = len(options.tid)
        tid = (index % (1 << (8 * size))).to_bytes(size, 'big') if size >= 2 else options.tid
        marker = b'1:t%d:' % len(options.tid)
        at = data.find(marker + options.tid)
        if at >= 0:
            start = at + len(marker)
            return data[:start] + tid + data[start + len(tid):]
    return data


# ---- talking ----

def is_query(data):
    """A node we talk to may query us in turn (a ping to a new contact): that
    is not its answer."""
    try:
        message = decode(data)
    except Exception:
        return False
    return isinstance(message, dict) and message.get(b'y') == b'q'


def wait_answer(sock, deadline):
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, None
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            try:
                data, source = sock.recvfrom(65536)
            except ConnectionRefusedError:
                continue  # an ICMP port-unreachable for an earlier datagram: nobody answers there
            if not is_query(data):
                return data, source


def exchange(sock, target, data, options):
    sock.sendto(data, target)
    if options.no_wait:
        return {'sent': 1}
    answer, source = wait_answer(sock, time.monotonic() + options.timeout)
    return describe(answer, source) if answer is not None else {'timeout': True}


def flood(sock, target, data, options):
    sent = 0
    for i in range(options.repeat):
        try:
            sock.sendto(with_tid(data, options, i), target)
            sent += 1
        except (BlockingIOError, ConnectionRefusedError, OSError):
            pass
    if options.no_wait:
        return {'sent': sent}
    answers = errors = 0
    first = None
    while True:
        answer, source = wait_answer(sock, time.monotonic() + options.timeout)
        if answer is None:
            break
        answers += 1
        shown = describe(answer, source)
        if shown.get('y') == 'e':
            errors += 1
        if first is None:
            first = shown
        if answers >= 100000:
            break
    return {'sent': sent, 'answers': answers, 'errors': errors, 'first': first}


def endpoint(value):
    host, _, port = value.rpartition(':')
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError('not HOST:PORT: %r' % value)
    return host.strip('[]'), int(port)


def main():
    ap = argparse.ArgumentParser(description='Send a KRPC query, or hostile bytes, to a DHT node.')
    ap.add_argument('--bind', type=endpoint)
    ap.add_argument('--id')
    ap.add_argument('--tid')
    ap.add_argument('--ro', action='store_true')
    ap.add_argument('--timeout', type=float, default=3.0)
    ap.add_argument('--repeat', type=int, default=0)
    ap.add_argument('--no-wait', action='store_true')
    ap.add_argument('target', type=endpoint)
    ap.add_argument('command')
    ap.add_argument('args', nargs='*')
    options = ap.parse_args()
    options.id = hex_arg(options.id, '--id', 20) if options.id else os.urandom(20)
    options.tid = hex_arg(options.tid, '--tid') if options.tid is not None else os.urandom(2)
    if not 0 <= options.repeat <= 1000000:
        ap.error('--repeat takes 0 to 1000000')
    family = socket.AF_INET6 if ':' in options.target[0] else socket.AF_INET
    if options.bind is None:
        options.bind = ('::1', 0) if family == socket.AF_INET6 else ('127.0.0.1', 0)
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind(options.bind)

    if options.command == 'announce':
        # A node hands its token with get_peers; announce_peer must carry it back.
        got = exchange(sock, options.target, build('get_peers', options.args[:1], options), options)
        if 'token' not in got:
            got['step'] = 'get_peers'
            print(json.dumps(got))
            return 0
        options.tid = os.urandom(2)
        data = build('announce_peer', [options.args[0], options.args[1], got['token']] + options.args[2:3],
                     options)
    else:
        try:
            data = build(options.command, options.args, options)
        except ValueError as e:
            usage_error(str(e))
    if len(data) > MAX_DATAGRAM:
        ap.error('the datagram would be %d bytes, over %d' % (len(data), MAX_DATAGRAM))
    send = flood if options.repeat else exchange
    result = send(sock, options.target, data, options)
    print(json.dumps(result))
    return 0


if __name__ == '__main__':
    sys.exit(main())
