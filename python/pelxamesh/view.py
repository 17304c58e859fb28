"""python3 -m pelxamesh view FILE...: the viewer page and the named files,
served on 127.0.0.1 with byte ranges, and a link to each file's view.

The page is the static site that `make web` builds (build/web/ of the
source tree): found beside this package when it runs from a build tree, or
given with --site or PELXAMESH_WEB_SITE. Only the named files are served,
each at /files/N/NAME, and the site's own files; nothing else of the disk.
"""
import email.utils
import http.server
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


def _handler(site, shared):
    class Handler(http.server.SimpleHTTPRequestHandler):
        extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                              **{".wasm": "application/wasm", ".js": "text/javascript", ".mjs": "text/javascript"})

        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(site), **kwargs)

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
            path = urllib.parse.urlsplit(self.path).path
            found = re.fullmatch(r"/files/(\d+)/[^/]*", path)
            if not found:
                return super().do_GET() if body else super().do_HEAD()
            number = int(found[1])
            if number >= len(shared):
                return self.send_error(404, "no such file")
            self._send_file(shared[number], body)

        def _send_file(self, f, body):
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
                asked = self.headers.get("Range")
                one = re.fullmatch(r"bytes=(\d*)-(\d*)", asked.strip()) if asked else None
                if one and (one[1] or one[2]):
                    if one[1]:
                        first = int(one[1])
                        last = min(int(one[2]), size - 1) if one[2] else size - 1
                    else:
                        first = max(0, size - int(one[2]))
                    if first >= size or first > last:
                        self.send_response(416)
                        self.send_header("Content-Range", "bytes */%d" % size)
                        self.send_header("Content-Length", "0")
                        return self.end_headers()
                    status = 206
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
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
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), _handler(site, shared))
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
