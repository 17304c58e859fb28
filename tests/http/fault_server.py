#!/usr/bin/env python3
"""A small HTTP server that misbehaves on purpose, for the tests of the
library's HTTP source.

    fault_server.py ROOT [--lifetime SECONDS] [--auth VALUE]

Listens on a free port of 127.0.0.1, prints that port on a line of its own,
and serves the files under ROOT at /MODE/PATH, where MODE says how:

  plain        byte ranges (several in one request answered as
               multipart/byteranges), a strong ETag and Last-Modified;
               If-Match and If-Unmodified-Since are honoured (412)
  weak         the same with a weak ETag (W/"...")
  nometa       ranges without ETag or Last-Modified
  norange      ignores Range: every answer is 200 with the whole file
  onerange     serves one range a request: a request for several gets 200
               with the whole file
  firstrange   likewise, but a request for several gets the first of them
  404 403 401  that status, with a small page
  auth         401 unless Authorization is the --auth value, then plain
  badrange     a 206 whose Content-Range starts one byte after the one asked for
  badtotal     a 206 whose Content-Range gives a total one byte larger
  longrange    a 206 with the start and total asked for, but a range and a
               body that run 16 bytes further (as far as the file goes)
  hugerange    the same, 100 KiB further
  tworanges    a 206 (and every part of a multipart one) with two
               Content-Range headers: the first names the bytes the body
               holds, one byte after those asked for, the last names those
               asked for
  longheader   a header line of 101 KiB
  drip         the headers, then the body a byte every --drip seconds
  short        a body shorter than its Content-Length, then the connection closes
  drop         half of the body, then the connection is reset
  loop         a redirect to itself, forever
  redirect     a redirect to /plain/PATH
  away         a redirect to /plain/PATH on the port of the query's to=PORT
  stall        sends nothing at all, for at most --stall seconds
  stallbody    the headers and half of the body, then nothing
  garbage      an answer that is not HTTP
  replace      PATH.new is served from the second request on (its own ETag):
               If-Match of the first ETag gets 412
  replaceignore  the same, If-Match ignored: the new file's bytes are sent
  replaceweak  the same with weak ETags, and If-Unmodified-Since honoured
               (412 when the Last-Modified it gives is not the file's)
  flaky        every request whose Range was not asked before answers 503
  flakydrop    every request whose Range was not asked before gets half
               its body, then the connection is reset
  flakyshort   likewise, with a body shorter than its Content-Length

A MODE may end with .N: the first N requests for that mode and path are
served as plain, the fault starts after them; with .N-M: only requests N+1
to M have the fault, those after them are plain again; or with .armed: requests are
served as plain (replace: the first file) until GET /_arm, and the fault
starts then. GET /_log gives the requests received so far as JSON lines;
GET /_reset forgets them, every count and the arming. The server ends by
itself after --lifetime seconds.
"""
import argparse
import email.utils
import hashlib
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

lock = threading.Lock()
log = []
counts = {}
ranges_seen = set()
armed = [False]


def file_version(path):
    with open(path, 'rb') as f:
        data = f.read()
    st = os.stat(path)
    return data, hashlib.sha1(data).hexdigest()[:16], email.utils.formatdate(st.st_mtime, usegmt=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'fault_server'

    def log_message(self, format, *args):
        pass

    def send_page(self, status, text, extra=()):
        body = (text + '\n').encode()
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reset_connection(self):
        self.wfile.flush()
        # A reset instead of an orderly close.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        self.close_connection = True
        self.connection.close()

    def do_GET(self):
        path, _, query = self.path.partition('?')
        if path == '/_log':
            with lock:
                text = '\n'.join(json.dumps(e, sort_keys=True) for e in log)
            return self.send_page(200, text)
        if path == '/_reset':
            with lock:
                log.clear()
                counts.clear()
                ranges_seen.clear()
                armed[0] = False
            return self.send_page(200, 'reset')
        if path == '/_arm':
            with lock:
                armed[0] = True
            return self.send_page(200, 'armed')
        parts = path.split('/', 2)
        if len(parts) < 3 or not parts[1]:
            return self.send_page(404, 'no mode')
        mode, rel = parts[1], parts[2]
        plain_first = 0
        fault_last = None
        waits = False
        if '.' in mode:
            mode, n = mode.split('.', 1)
            if n == 'armed':
                waits = True
            elif '-' in n:
                plain_first, fault_last = (int(x) for x in n.split('-', 1))
            else:
                plain_first = int(n)
        rng = self.headers.get('Range')
        with lock:
            key = (parts[1], rel)
            counts[key] = counts.get(key, 0) + 1
            nth = counts[key]
            log.append({'path': path, 'range': rng, 'if_match': self.headers.get('If-Match'),
                        'if_unmodified_since': self.headers.get('If-Unmodified-Since'),
                        'authorization': self.headers.get('Authorization'), 'n': nth})
            first_time = (parts[1], rel, rng) not in ranges_seen
            ranges_seen.add((parts[1], rel, rng))
            fault_on = armed[0] if waits else nth > plain_first and (fault_last is None or nth <= fault_last)
        replaced = fault_on if waits else nth > max(1, plain_first)
        if not fault_on and mode not in ('replace', 'replaceignore', 'replaceweak'):
            mode = 'plain'

        if mode in ('404', '403', '401'):
            extra = [('WWW-Authenticate', 'Basic realm="tests"')] if mode == '401' else []
            return self.send_page(int(mode), 'status ' + mode, extra)
        if mode == 'auth':
            if self.headers.get('Authorization') != self.server.auth:
                return self.send_page(401, 'who are you', [('WWW-Authenticate', 'Bearer realm="tests"')])
            mode = 'plain'
        if mode == 'loop':
            self.send_response(302)
            self.send_header('Location', self.path)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if mode in ('redirect', 'away'):
            to = dict(q.split('=', 1) for q in query.split('&') if '=' in q).get('to')
            self.send_response(302)
            self.send_header('Location', ('http://127.0.0.1:%s' % to if mode == 'away' else '') + '/plain/' + rel)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if mode == 'flaky' and first_time:
            return self.send_page(503, 'try again', [('Retry-After', '0')])
        if mode == 'stall':
            time.sleep(self.server.stall)
            self.close_connection = True
            return
        if mode == 'garbage':
            self.wfile.write(b'SSH-2.0-OpenSSH_9.2p1 nothing here is HTTP\r\n\r\n')
            self.close_connection = True
            return

        file = os.path.join(self.server.root, rel)
        if mode in ('replace', 'replaceignore', 'replaceweak') and replaced:
            file += '.new'
        try:
            data, tag, modified = file_version(file)
        except OSError:
            return self.send_page(404, 'no such file')
        etag = '"%s"' % tag
        if mode in ('weak', 'replaceweak'):
            etag = 'W/' + etag
            # Another version must not have the same modification time.
            if file.endswith('.new'):
                modified = email.utils.formatdate(os.stat(file).st_mtime + 3600, usegmt=True)
        meta = mode != 'nometa'

        if mode not in ('replaceignore',):
            want = self.headers.get('If-Match')
            if want is not None and want != '*' and (want != etag or etag.startswith('W/')):
                return self.send_page(412, 'precondition failed')
            since = self.headers.get('If-Unmodified-Since')
            if since is not None and since != modified:
                return self.send_page(412, 'precondition failed')

        total = len(data)
        status, first, last = 200, 0, total - 1
        spans = []
        if rng and mode != 'norange':
            try:
                unit, spec = rng.split('=', 1)
                if unit.strip() != 'bytes':
                    raise ValueError
                for one in spec.split(','):
                    a, b = one.strip().split('-', 1)
                    if a == '':
                        spans.append((max(0, total - int(b)), total - 1))
                    else:
                        spans.append((int(a), min(int(b), total - 1) if b else total - 1))
            except ValueError:
                return self.send_page(400, 'bad range')
            if len(spans) > 1 and mode == 'onerange':
                spans = []
            elif len(spans) > 1 and mode == 'firstrange':
                spans = spans[:1]
        if spans:
            if any(a >= total or a > b for a, b in spans):
                return self.send_page(416, 'range not satisfiable', [('Content-Range', 'bytes */%d' % total)])
            status = 206
            first, last = spans[0]
            longer = {'longrange': 16, 'hugerange': 100 * 1024}.get(mode)
            if longer and len(spans) == 1:
                last = min(last + longer, total - 1)
        body = data[first:last + 1]
        self.send_response(status)
        if meta:
            self.send_header('ETag', etag)
            self.send_header('Last-Modified', modified)
        self.send_header('Accept-Ranges', 'none' if mode == 'norange' else 'bytes')
        boundary = 'parts-%s' % tag[:12]
        if len(spans) > 1:
            body = b''
            for a, b in spans:
                shown = (a + 1, b + 1) if mode in ('badrange', 'tworanges') else (a, b)
                head = 'Content-Range: bytes %d-%d/%d\r\n' % (shown + (total,))
                if mode == 'tworanges':
                    head += 'Content-Range: bytes %d-%d/%d\r\n' % (a, b, total)
                body += ('\r\n--%s\r\nContent-Type: application/octet-stream\r\n%s\r\n' % (boundary, head)).encode()
                body += data[shown[0]:shown[1] + 1]
            body += ('\r\n--%s--\r\n' % boundary).encode()
            self.send_header('Content-Type', 'multipart/byteranges; boundary=' + boundary)
        else:
            self.send_header('Content-Type', 'application/octet-stream')
        if status == 206 and len(spans) == 1:
            shown_first, shown_last, shown_total = first, last, total
            if mode == 'badrange':
                shown_first, shown_last = first + 1, last + 1
            if mode == 'badtotal':
                shown_total = total + 1
            if mode == 'tworanges':
                self.send_header('Content-Range', 'bytes %d-%d/%d' % (first + 1, last + 1, total))
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (shown_first, shown_last, shown_total))
        if mode in ('badrange', 'tworanges') and status == 206 and len(spans) == 1:
            body = data[first + 1:last + 2]
        if mode == 'longheader':
            self.send_header('X-Padding', 'x' * (101 << 10))
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()

        half = len(body) // 2
        faulty = mode in ('short', 'drop', 'stallbody') or (mode in ('flakydrop', 'flakyshort') and first_time)
        if faulty and mode in ('short', 'flakyshort'):
            self.wfile.write(body[:half])
            self.wfile.flush()
            self.close_connection = True
            return
        if faulty and mode in ('drop', 'flakydrop'):
            self.wfile.write(body[:half])
            self.reset_connection()
            return
        if mode == 'drip':
            self.wfile.flush()
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(self.server.drip)
            return
        if faulty and mode == 'stallbody':
            self.wfile.write(body[:half])
            self.wfile.flush()
            time.sleep(self.server.stall)
            self.close_connection = True
            return
        self.wfile.write(body)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('root')
    parser.add_argument('--lifetime', type=float, default=600)
    parser.add_argument('--stall', type=float, default=30)
    parser.add_argument('--auth', default=None)
    parser.add_argument('--drip', type=float, default=0.1)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.auth = args.auth
    server.stall = min(args.stall, args.lifetime)
    server.drip = args.drip
    print(server.server_address[1], flush=True)

    def end():
        time.sleep(args.lifetime)
        os._exit(0)

    threading.Thread(target=end, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
