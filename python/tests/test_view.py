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
    # Inside the site: a folder, and links that leave it or stay in it.
    (site / "parts").mkdir()
    (site / "parts" / "viewer.js").write_text("// the page's script")
    (site / "out.txt").symlink_to(tmp_path / "secret.txt")
    (site / "outside").symlink_to(tmp_path)
    (site / "again.js").symlink_to(site / "parts" / "viewer.js")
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
    connection.putrequest("GET", path, skip_host=True)
    for name, value in {"Host": f"127.0.0.1:{link.port}", **(headers or {})}.items():
        connection.putheader(name, value)
    connection.endheaders()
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
    for path in ["/files/1/x.pxm", "/../secret.txt", "/%2e%2e/secret.txt", "/files/0/../../secret.txt",
                 "/out.txt", "/outside/secret.txt", "/outside/", "/parts/", "/parts", "/files/99999999999999/x"]:
        answer, body = get(link, path)
        assert answer.status == 404 and b"not served" not in body and b"viewer.js" not in body, path
    # The site's own files, in folders or by a link that stays inside it.
    for path in ["/parts/viewer.js", "/again.js"]:
        answer, body = get(link, path)
        assert (answer.status, body) == (200, b"// the page's script"), path
        assert answer.getheader("Content-Type") == "text/javascript"
    assert get(link, "/")[1] == get(link, "/index.html")[1]


@pytest.mark.parametrize("host, status", [
    ("127.0.0.1:{port}", 200), ("localhost:{port}", 200), ("LOCALHOST:{port}", 200), ("[::1]:{port}", 200),
    # A page of another site whose name now leads here.
    ("evil.example:{port}", 421), ("127.0.0.1", 421), ("127.0.0.1:1{port}", 421), ("", 421),
    ("127.0.0.1.evil.example:{port}", 421)])
def test_only_this_machine_s_names_are_answered(served, host, status):
    link, data = served
    for path in ["/index.html", "/files/0/x.pxm"]:
        answer, body = get(link, path, {"Host": host.format(port=link.port)})
        assert answer.status == status, (host, path)
        if status != 200:
            assert b"viewer" not in body and data[:20] not in body


@pytest.mark.parametrize("asked", ["bytes=" + "9" * 5000 + "-", "bytes=0-" + "9" * 5000, "bytes=-" + "9" * 5000,
                                   "bytes=-", "bytes=99999999-"])
def test_an_unusable_range_is_answered_416(served, asked):
    link, data = served
    answer, body = get(link, "/files/0/x.pxm", {"Range": asked})
    assert answer.status == 416 and answer.getheader("Content-Range") == f"bytes */{len(data)}"
    # The server goes on answering.
    assert get(link, "/files/0/x.pxm", {"Range": "bytes=0-3"})[1] == data[:4]


def test_without_a_built_page(tmp_path):
    run = subprocess.run([sys.executable, "-m", "pelxamesh", "view", os.devnull, "--site", str(tmp_path)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and "the viewer page is not built" in run.stderr
