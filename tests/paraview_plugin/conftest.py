"""What the compiled reader plugin's tests share: the plugin, a private X
display, runs of pvpython and pvbatch (alone or under mpiexec), and nginx on
a loopback port with a log of the bytes it sends."""
import contextlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("pv_read.py")
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


@pytest.fixture(scope="session")
def plugin():
    path = os.environ.get("PELXAMESH_PARAVIEW_PLUGIN")
    if not path:
        pytest.skip("PELXAMESH_PARAVIEW_PLUGIN names no plugin (make test-paraview builds one)")
    assert Path(path).is_file(), f"no plugin at {path}"
    return path


@pytest.fixture(scope="session")
def display():
    """A private X server: Xvfb picks a free display itself and says which;
    -noreset keeps it up between the runs' connections."""
    if not shutil.which("Xvfb"):
        pytest.fail("Xvfb is not installed (Debian: xvfb)")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["timeout", "1200", "Xvfb", "-displayfd", str(write_end), "-screen", "0",
                               "1024x768x24", "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as said:
            ready, _, _ = select.select([said], [], [], 60)
            number = said.readline().strip() if ready else ""
        assert number.isdigit(), "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait(timeout=30)


class Run:
    """One run of the script: its exit status, output, messages and results."""

    def __init__(self, done):
        self.returncode, self.stdout, self.stderr = done.returncode, done.stdout, done.stderr
        self.results = [json.loads(line[7:]) for line in self.stdout.splitlines() if line.startswith("RESULT ")]

    def by_file(self):
        return {r["file"]: r for r in self.results}

    def text(self):
        return self.stdout + self.stderr


@pytest.fixture(scope="session")
def paraview(plugin, display):
    """Runs pv_read.py: run(mode, outdir, *args, ranks=0) in pvpython, or in
    pvbatch under mpiexec on ranks processes."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DISPLAY", "PYTHONPATH")}
    env["DISPLAY"] = display

    def run(mode, outdir, *args, ranks=0, timeout=300):
        tail = [str(SCRIPT), plugin, str(outdir), mode, *map(str, args)]
        if ranks:
            command = ["mpiexec", "--oversubscribe", "-n", str(ranks)]
            if os.geteuid() == 0:
                command.append("--allow-run-as-root")
            command += ["pvbatch", "--symmetric", "--force-offscreen-rendering", *tail]
        else:
            command = ["pvpython", "--force-offscreen-rendering", *tail]
        done = subprocess.run(["timeout", str(timeout), *command], capture_output=True, text=True, env=env,
                              timeout=timeout + 30)
        return Run(done)

    return run


NGINX_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format sent '$uri $status $body_bytes_sent "$http_range"';
  access_log {folder}/access.log sent;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {folder}/www; }}
}}
"""


class Served:
    """The folder nginx serves, its files' URLs, and what it has sent."""

    def __init__(self, folder, port):
        self.root = folder / "www"
        self.log = folder / "access.log"
        self.port = port

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def mark(self):
        """Where the log ends now: sent_since() counts from there."""
        return self.log.stat().st_size if self.log.exists() else 0

    def sent_since(self, mark, name):
        """Body bytes of each answer for name since mark, as (range, bytes)."""
        with open(self.log, "rb") as f:
            f.seek(mark)
            lines = f.read().decode().splitlines()
        out = []
        for line in lines:
            uri, status, sent, asked = line.split(" ", 3)
            if uri == "/" + name:
                out.append((asked.strip('"'), int(sent)))
        return out


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """nginx on a free loopback port, stopped by its process id at the end
    (timeout bounds its life should this process die first)."""
    if not os.path.exists(NGINX):
        pytest.fail("nginx is not installed (Debian: nginx-light)")
    folder = tmp_path_factory.mktemp("nginx")
    (folder / "www").mkdir()
    for attempt in range(3):  # the port may be taken between the probe and nginx's bind
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        (folder / "nginx.conf").write_text(NGINX_CONFIG.format(folder=folder, port=port))
        process = subprocess.Popen(["timeout", "1200", NGINX, "-p", str(folder), "-c", str(folder / "nginx.conf"),
                                    "-e", str(folder / "error.log")], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while process.poll() is None and time.monotonic() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                break
            time.sleep(0.05)
        else:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                process.wait(30)
            continue
        break
    else:
        pytest.fail("nginx did not start: " + (folder / "error.log").read_text())
    try:
        yield Served(folder, port)
    finally:
        os.kill(process.pid, signal.SIGTERM)
        process.wait(30)
