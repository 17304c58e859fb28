"""python3 -m pelxamesh view: the page and the named files on 127.0.0.1, the
files by byte ranges with their version, nothing else of the disk."""
import http.client
import os
import subprocess
import sys
import urllib.parse

import numpy as np
import pytest

import pelxamesh
from conftest import sample


@pytest.fixture
def served(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "index.html").write_text("<!doctype html><title>viewer</title>")
    (site / "pelxamesh.wasm").write_bytes(b"\0asm\1\0\0\0")
    doc = pelxamesh.Document()
    doc.add_array("v", doc.add_location("Lattice", (8, 8, 4)), sample(np.float32, (8, 8, 4)))
    path = tmp_path / "some lattice.pxm"
    doc.write(path)
    (tmp_path / "secret.txt").write_text("not served")
    process = subprocess.Popen([sys.executable, "-m", "pelxamesh", "view", str(path), "--site", str(site)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline().strip()
        assert line.startswith("some lattice.pxm: http://127.0.0.1:"), line + process.stderr.read()
        yield urllib.parse.urlsplit(line.split(": ", 1)[1]), path.read_bytes()
    finally:
        process.terminate()
        process.wait(timeout=30)


def get(link, path, headers=None):
    connection = http.client.HTTPConnection(link.hostname, link.port, timeout=30)
    connection.request("GET", path, headers=headers or {})
    answer = connection.getresponse()
    body = answer.read()
    connection.close()
    return answer, body


def test_the_page_and_the_file_by_ranges(served):
    link, data = served
    answer, body = get(link, link.path)
    assert answer.status == 200 and b"viewer" in body
    assert get(link, "/pelxamesh.wasm")[0].getheader("Content-Type") == "application/wasm"
    file_path = urllib.parse.parse_qs(link.query)["url"][0]
    assert file_path == "/files/0/some lattice.pxm"
    quoted = urllib.parse.quote(file_path)
    answer, body = get(link, quoted)
    assert answer.status == 200 and body == data
    etag = answer.getheader("ETag")
    for asked, status, expected in [("bytes=10-19", 206, data[10:20]), ("bytes=100-", 206, data[100:]),
                                    ("bytes=-7", 206, data[-7:]), (f"bytes={len(data)}-", 416, b"")]:
        answer, body = get(link, quoted, {"Range": asked})
        assert (answer.status, body) == (status, expected), asked
    assert get(link, quoted, {"Range": "bytes=0-3", "If-Match": etag})[0].status == 206
    assert get(link, quoted, {"Range": "bytes=0-3", "If-Match": '"another"'})[0].status == 412


def test_nothing_else_of_the_disk(served):
    link, _ = served
    for path in ["/files/1/x.pxm", "/../secret.txt", "/%2e%2e/secret.txt", "/files/0/../../secret.txt"]:
        answer, body = get(link, path)
        assert answer.status == 404 and b"not served" not in body, path


def test_without_a_built_page(tmp_path):
    run = subprocess.run([sys.executable, "-m", "pelxamesh", "view", os.devnull, "--site", str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "the viewer page is not built" in run.stderr
