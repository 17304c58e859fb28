"""What the compiled reader plugin's tests share: the plugin, a private X
display, runs of pvpython and pvbatch (alone or under mpiexec), and nginx on
a loopback port with a log of the bytes it sends."""
import json
import os
import select
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("pv_read.py")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "http"))
import nginx_server  # noqa: E402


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


class Served:
    """The folder nginx serves, its files' URLs, and what it has sent."""

    def __init__(self, server):
        self.nginx = server
        self.root = server.root
        self.url = server.url
        self.mark = server.mark

    def sent_since(self, mark, name):
        """Body bytes of each answer for name since mark, as (range, bytes)."""
        return [(a.range, a.sent) for a in self.nginx.answers_since(mark) if a.uri == "/" + name]


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """nginx on a free loopback port (tests/http/nginx_server.py), stopped by
    its process id at the end."""
    if nginx_server.executable() is None:
        pytest.fail("nginx is not installed (Debian: nginx-light)")
    folder = tmp_path_factory.mktemp("nginx")
    (folder / "www").mkdir()
    with nginx_server.NginxServer(folder, folder / "www", lifetime=1200) as nginx:
        yield Served(nginx)
