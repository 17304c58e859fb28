"""python3 -m pelxamesh view FILE...: the viewer page and the named files,
served on 127.0.0.1 with byte ranges, and a link to each file's view.

The page is the static site that `make web` builds (build/web/ of the
source tree): found beside this package when it runs from a build tree, or
given with --site or PELXAMESH_WEB_SITE. Only the named files are served,
each at /files/N/NAME, and the site's own files (no folder listings, no
symbolic link that leaves the site's folder); nothing else of the disk. Only
requests for 127.0.0.1:PORT, localhost:PORT or [::1]:PORT are answered (421
otherwise), so that a page which rebinds its own name to this machine's
address cannot read what is served.
"""
import email.utils
import http.server
import mimetypes
import os
import re
import shutil
import sys
import threading
import urllib.parse
import webbrowser
from pathlib import Path

_SITE_FILES = ("index.html", "pelxamesh.wasm")


def find_site(given=None):
    """The folder of the built viewer page, or None: given, else
    PELXAMESH_WEB_SITE, else build/web of the source tree this package was
    built in."""
    candidates = []
    if given:
        candidates.append(Path(given))
    elif os.environ.get("PELXAMESH_WEB_SITE"):
        candidates.append(Path(os.environ["PELXAMESH_WEB_SITE"]))
    else:
        for folder in Path(__file__).resolve().parents:
            candidates += [folder / "build" / "web", folder / "web"] if folder.name != "build" else [folder / "web"]
    for folder in candidates:
        if all((folder / name).is_file() for name in _SITE_FILES):
            return folder
    return None


class _Shared:
    """A file as it is served: its path, and the version its answers carry."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)

    def version(self):
        st = os.stat(self.path)
        return st.st_size, '"%x-%x"' % (st.st_mtime_ns, st.st_size), email.utils.formatdate(st.st_mtime, usegmt=True)


# The names a browser on this machine gives the server: any other Host is a
# page that rebound its own name to 127.0.0.1 to read what is served here.
_LOCAL_HOSTS = ("127.0.0.1", "localhost", "[::1]")
# A byte position longer than this is none that a file here has.
_MOST_DIGITS = 18


def _site_file(site, path):
    """The regular file of the site that the URL path names, or None: the
    page at /, nothing outside the folder (by .. or by a symbolic link), no
    folder."""
    parts = [p for p in urllib.parse.unquote(path).split("/") if p]
    if not parts:
        parts = ["index.html"]
    if any(p in (".", "..") or "\0" in p or "\\" in p for p in parts):
        return None
    root = os.path.realpath(site)
    target = os.path.realpath(os.path.join(root, *parts))
    if os.path.commonpath([root, target]) != root or not os.path.isfile(target):
        return None
    return target


def _byte_range(asked, size):
    """(first, last) of a Range header's one range, None to send the whole
    file (no Range, or one this server does not take: several ranges, another
    unit), or "unusable" for a range outside the file or malformed numbers."""
    if not asked:
        return None
    one = re.fullmatch(r"bytes=(\d*)-(\d*)", asked.strip())
    if not one:
        return None
    if not (one[1] or one[2]) or len(one[1]) > _MOST_DIGITS or len(one[2]) > _MOST_DIGITS:
        return "unusable"
    if one[1]:
        first = int(one[1])
        last = min(int(one[2]), size - 1) if one[2] else size - 1
    else:
        first = max(0, size - int(one[2]))
        last = size - 1
    if first >= size or first > last:
        return "unusable"
    return first, last


def _handler(site, shared, port):
    hosts = {"%s:%d" % (h, port) for h in _LOCAL_HOSTS}
    types = {".wasm": "application/wasm", ".js": "text/javascript", ".mjs": "text/javascript"}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def end_headers(self):
            # The page is a local tool: no answer is kept by the browser past
            # its file's version.
            self.send_header("Cache-Control", "no-cache")
            super().end_headers()

        def do_GET(self):
            self._answer(body=True)

        def do_HEAD(self):
            self._answer(body=False)

        def _answer(self, body):
            if self.headers.get("Host", "").lower() not in hosts:
                return self.send_error(421, "this server answers only to 127.0.0.1:%d" % port)
            path = urllib.parse.urlsplit(self.path).path
            found = re.fullmatch(r"/files/(\d{1,9})/[^/]*", path)
            if found:
                number = int(found[1])
                if number >= len(shared):
                    return self.send_error(404, "no such file")
                return self._send_file(shared[number], body)
            target = _site_file(site, path)
            if target is None:
                return self.send_error(404, "no such file")
            kind = types.get(os.path.splitext(target)[1].lower()) or mimetypes.guess_type(target)[0]
            self._send_file(_Shared(target), body, kind or "application/octet-stream")

        def _send_file(self, f, body, content_type="application/octet-stream"):
            try:
                size, etag, modified = f.version()
                stream = open(f.path, "rb")
            except OSError as e:
                return self.send_error(404, e.strerror)
            with stream:
                match = self.headers.get("If-Match")
                if match is not None and match != "*" and match != etag:
                    return self.send_error(412, "the file changed")
                first, last, status = 0, size - 1, 200
                asked = _byte_range(self.headers.get("Range"), size)
                if asked == "unusable":
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    return self.end_headers()
                if asked is not None:
                    (first, last), status = asked, 206
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("ETag", etag)
                self.send_header("Last-Modified", modified)
                if status == 206:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
                self.send_header("Content-Length", str(last - first + 1))
                self.end_headers()
                if body:
                    stream.seek(first)
                    left = last - first + 1
                    while left > 0:
                        piece = stream.read(min(left, 1 << 20))
                        if not piece:
                            break
                        self.wfile.write(piece)
                        left -= len(piece)

    return Handler


def serve(files, site, port=0, open_browser=False, out=sys.stdout):
    """Serves site and files on 127.0.0.1:port (0: a free one) until
    interrupted, after printing a link to each file's view."""
    shared = [_Shared(os.path.abspath(f)) for f in files]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), http.server.BaseHTTPRequestHandler)
    server.RequestHandlerClass = _handler(site, shared, server.server_address[1])
    server.daemon_threads = True
    base = "http://127.0.0.1:%d/" % server.server_address[1]
    links = [base + "index.html?url=" + urllib.parse.quote("/files/%d/%s" % (i, f.name)) for i, f in enumerate(shared)]
    for f, link in zip(shared, links):
        print("%s: %s" % (f.name, link), file=out, flush=True)
    print("Serving on %s until interrupted (Ctrl-C)." % base, file=out, flush=True)
    if open_browser and links:
        threading.Thread(target=webbrowser.open, args=(links[0],), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def run(args):
    """The view command of python3 -m pelxamesh."""
    site = find_site(args.site)
    if site is None:
        where = args.site or os.environ.get("PELXAMESH_WEB_SITE")
        print("pelxamesh: the viewer page is not built%s: run `make web` in the source tree, or give --site DIR"
              % (" in " + where if where else ""), file=sys.stderr)
        return 1
    for f in args.files:
        if not os.path.isfile(f):
            print("pelxamesh: %s: no such file" % f, file=sys.stderr)
            return 1
    if args.open and shutil.which("xdg-open") is None and not os.environ.get("BROWSER"):
        print("pelxamesh: warning: no browser to open; open the link yourself", file=sys.stderr)
    return serve(args.files, site, args.port, args.open)
