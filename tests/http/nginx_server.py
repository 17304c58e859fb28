"""Debian's nginx serving a folder on a free port of 127.0.0.1, for the Python
tests, the ParaView plugin's tests and the remote benchmarks, from the
configuration every test server shares (nginx.conf.in beside this file).

    with NginxServer(folder, root) as server:
        url = server.url("data/big.pxm")
        mark = server.mark()
        ...
        for answer in server.answers_since(mark): ...

nginx runs in the foreground under timeout(1), so that it ends even if the
process that started it dies, and is stopped by its process id.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
from typing import NamedTuple

TEMPLATE = pathlib.Path(__file__).resolve().with_name("nginx.conf.in")


def executable():
    """The nginx program, or None when it is not installed."""
    for path in (shutil.which("nginx"), "/usr/sbin/nginx", "/usr/local/sbin/nginx"):
        if path and os.access(path, os.X_OK):
            return path
    return None


def configuration(folder, root, port, workers=1, locations=""):
    """The shared configuration filled in for one server."""
    # Started as root, nginx would hand its workers to a user that cannot read the files.
    user = "user root; " if os.geteuid() == 0 else ""
    text = TEMPLATE.read_text()
    for name, value in (("USER", user), ("WORKERS", str(workers)), ("DIR", str(folder)), ("PORT", str(port)),
                        ("ROOT", str(root)), ("LOCATIONS", locations)):
        text = text.replace("@" + name + "@", value)
    return text


class Answer(NamedTuple):
    """One line of the access log."""

    method: str
    uri: str
    status: int
    range: str  # the Range header asked for, "" without one
    if_match: str
    sent: int  # body bytes sent


def parse_log(text):
    """The answers of an access log written in the shared format."""
    out = []
    for line in text.splitlines():
        method, uri, status, rest = line.split(" ", 3)
        quoted, sent = rest.rsplit(" ", 1)
        asked, match = quoted[1:-1].split('" "', 1)
        out.append(Answer(method, uri, int(status), asked, match, int(sent)))
    return out


def stop_process(process, name, timeout=30):
    """Stops a process this program started, by its id, and waits for it."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"{name} did not stop on SIGTERM; killing it", file=sys.stderr)
        process.kill()
        process.wait()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class NginxServer:
    """nginx serving root, with its configuration, pid, logs and temporary
    folders in folder; started by start() (or `with`), which raises
    RuntimeError saying why when it cannot serve."""

    def __init__(self, folder, root, workers=1, locations="", lifetime=1800):
        self.folder = pathlib.Path(folder)
        self.root = pathlib.Path(root)
        self.log = self.folder / "access.log"
        self.workers = workers
        self.locations = locations
        self.lifetime = lifetime
        self.port = None
        self.process = None

    def start(self):
        program = executable()
        if program is None:
            raise RuntimeError("nginx is not installed (Debian package nginx-light)")
        self.folder.mkdir(parents=True, exist_ok=True)
        reason = "nginx did not start"
        for _ in range(3):  # another program may take the port between the probe and nginx's bind
            port = _free_port()
            conf = self.folder / "nginx.conf"
            conf.write_text(configuration(self.folder, self.root, port, self.workers, self.locations))
            self.process = subprocess.Popen(
                ["timeout", "-k", "10", str(self.lifetime), program, "-p", str(self.folder) + "/", "-c", str(conf),
                 "-e", str(self.folder / "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.process.poll() is None and not _accepting(port):
                time.sleep(0.05)
            if self.process.poll() is None and _accepting(port):
                self.port = port
                return self
            self.stop()
            error_log = self.folder / "error.log"
            said = self.process.stderr.read().decode(errors="replace").strip()
            reason = said or (error_log.read_text() if error_log.exists() else "") or reason
        raise RuntimeError("nginx did not start: " + reason)

    def stop(self):
        """Stops nginx by its process id and waits for it."""
        stop_process(self.process, "nginx")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def url(self, name, credentials=""):
        return f"http://{credentials}127.0.0.1:{self.port}/{name}"

    def mark(self):
        """Where the log ends now: answers_since() reads from there."""
        return self.log.stat().st_size if self.log.exists() else 0

    def answers_since(self, mark=0):
        """The answers logged after mark (nginx logs one a moment after it is sent)."""
        if not self.log.exists():
            return []
        with open(self.log, "rb") as f:
            f.seek(mark)
            return parse_log(f.read().decode(errors="replace"))
