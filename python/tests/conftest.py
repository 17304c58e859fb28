"""Shared sample data for the module's tests."""
import contextlib
import faulthandler
import http.server
import re
import sys
import threading

import numpy as np
import pytest

import pelxamesh

DTYPES = [np.uint8, np.int16, np.uint16, np.int32, np.float32, np.float64, np.complex64]
FORMATS = ["ascii", "binary", "little", "big"]
CODECS = [None, *pelxamesh.codecs]


def sample(dtype, shape, seed=0):
    """Values that span the type's range and survive ASCII text exactly: the
    extremes of integer types, and reals of at most six significant digits
    (ASCII files carry six), negative ones and tiny ones included."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        flat = rng.integers(info.min, info.max, size=n, endpoint=True, dtype=dtype)
        flat[: min(n, 2)] = [info.min, info.max][: min(n, 2)]
    else:
        real = np.float32 if dtype.kind == "c" or dtype == np.float32 else np.float64
        parts = [rng.integers(-8000, 8000, size=n) / 8 for _ in range(2 if dtype.kind == "c" else 1)]
        for p in parts:
            p[: min(n, 2)] = [real("3e-7"), real("-1.5e20")][: min(n, 2)]
        flat = (parts[0] + 1j * parts[1]) if dtype.kind == "c" else parts[0]
        flat = flat.astype(dtype)
    return flat.reshape(shape)


def same_typed(a, b):
    """Equal values of the same dtype (scalars, arrays or texts)."""
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return np.asarray(a).dtype == np.asarray(b).dtype and np.array_equal(a, b)


@pytest.fixture
def deadline():
    """Ends the run with every thread's traceback instead of hanging when a
    test deadlocks (for instance a call that keeps the GIL while it waits).
    The traceback goes to the real standard error, which pytest leaves alone
    when it captures at the sys level (--capture=sys)."""
    faulthandler.dump_traceback_later(60, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


class _Ranges(http.server.BaseHTTPRequestHandler):
    """Answers GET with the server's bytes, or the range asked for, and an ETag."""

    def do_GET(self):
        data = self.server.data
        first, last, status = 0, len(data) - 1, 200
        asked = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if asked:
            first, status = int(asked[1]), 206
            last = min(int(asked[2]) if asked[2] else len(data) - 1, len(data) - 1)
        self.server.ranges.append((first, last))
        body = data[first:last + 1]
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("ETag", '"one"')
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def served_here(data):
    """(URL, server): data served by ranges on a loopback port from a thread
    of this process, so that a read which kept the GIL while it waited for an
    answer would never get one. server.ranges lists the (first, last) byte of
    every request."""
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Ranges)
    httpd.daemon_threads = True
    httpd.data, httpd.ranges = data, []
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}/file.pxm", httpd
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()
