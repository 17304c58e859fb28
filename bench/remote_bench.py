"""Reads over HTTP: starts nginx on a free 127.0.0.1 port serving the
benchmark's files (made once, kept in the build tree), puts the delaying
proxy (delay_proxy.py) in front of it, and runs remote_bench, which measures
through both and prints the figures. nginx and the proxy are stopped by their
process ids at the end, also when the run fails or is interrupted, and live
at most LIFETIME seconds whatever happens to this script.

Usage: remote_bench.py BUILD_DIR
Exits with remote_bench's status: 1 when a target is missed, 2 when the
benchmark could not run."""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "http"))
from nginx_server import NginxServer, stop_process  # noqa: E402

DELAY_MS = 20
LIFETIME = 1800  # seconds nginx and the proxy may live, at most
RUN_TIMEOUT = 1500  # seconds the measures may take



def stop(process, name):
    stop_process(process, "remote_bench: " + name, timeout=10)


def start_proxy(target_port):
    here = os.path.dirname(os.path.abspath(__file__))
    process = subprocess.Popen(
        ["timeout", "-k", "10", str(LIFETIME), sys.executable, os.path.join(here, "delay_proxy.py"),
         str(target_port), str(DELAY_MS)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    line = process.stdout.readline().strip()
    if not line.isdigit():
        stop(process, "the proxy")
        return None, None
    return process, int(line)


ARRAYS_FILE = "arrays_100x128x128x164.pxm"
OPEN_DATASET = """
import sys, time
import xarray as xr
url, log = sys.argv[1], sys.argv[2]
best = None
for _ in range(3):
    before = sum(1 for _ in open(log))
    start = time.perf_counter()
    ds = xr.open_dataset(url, engine="pelxamesh")
    took = time.perf_counter() - start
    names = len(ds.data_vars)
    ds.close()
    time.sleep(0.1)  # nginx logs an answer a moment after it is sent
    requests = sum(1 for _ in open(log)) - before
    if best is None or took < best[0]:
        best = (took, requests, names)
print("%r %d %d" % best)
"""


def module_python(build):
    """The interpreter the build's Python module was made for (which has
    xarray), or this one."""
    python = sys.executable
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("Python3_EXECUTABLE:"):
                    python = line.split("=", 1)[1].strip() or python
    except OSError:
        pass
    return python


def open_dataset_turns(build, url, log):
    """xr.open_dataset of the file of 100 arrays through the proxy: prints
    its row of the table; 0 when the target is met, 1 when not, 2 when it
    could not be measured."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    python = module_python(build)
    try:
        run = subprocess.run([python, "-c", OPEN_DATASET, url, log], env=env, capture_output=True,
                             text=True, timeout=300)
    except subprocess.TimeoutExpired:
        print("xr.open_dataset, 100 arrays: no result after 300 s")
        return 2
    if run.returncode != 0:
        print("xr.open_dataset, 100 arrays: FAILED: " + (run.stderr.strip().splitlines() or ["?"])[-1])
        return 2
    took, requests, names = run.stdout.split()
    turns = float(took) / (DELAY_MS / 1000)
    met = turns <= 3
    print("%-52s %9.2f %8s  %-7s  %.1f ms; %s variables; server log: %s requests" % (
        "xr.open_dataset, 100 arrays: round trips", turns, "<= 3", "met" if met else "NOT MET",
        float(took) * 1e3, names, requests))
    return 0 if met else 1


def zarr_side_by_side(build, data, url, log):
    """remote_zarr_bench.py through the proxy: its status (a run that could
    not be measured is said, and counts as 2)."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), DELAY_MS=str(DELAY_MS))
    try:
        run = subprocess.run([module_python(build), os.path.join(here, "remote_zarr_bench.py"), data, url, log],
                             env=env, timeout=600)
    except subprocess.TimeoutExpired:
        print("remote partial reads against zarr: no result after 600 s")
        return 2
    return run.returncode


def main():
    if len(sys.argv) != 2:
        print("usage: remote_bench.py BUILD_DIR", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    program = os.path.join(build, "bench", "remote_bench")
    tool = os.path.join(build, "tools", "pelxamesh")
    if not os.access(program, os.X_OK):
        print(f"remote_bench: {program} is not built", file=sys.stderr)
        return 2
    if shutil.which("curl") is None:
        print("remote_bench: curl is not installed (Debian package curl)", file=sys.stderr)
        return 2
    data = os.path.join(build, "bench", "data")
    scratch = os.path.join(build, "bench", "remote_scratch")
    os.makedirs(data, exist_ok=True)
    # The files are made before any server runs: making them takes a while.
    made = subprocess.run([program, "--make-files", data])
    if made.returncode != 0:
        return 2

    # SIGTERM and a closed terminal end the run as an interrupt does:
    # through the finally below.
    def terminated(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGHUP, terminated)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    nginx = proxy = None
    try:
        try:
            # Two workers: the peers' reads ask for many ranges at once.
            nginx = NginxServer(scratch, data, workers=2, lifetime=LIFETIME).start()
        except RuntimeError as e:
            print(f"remote_bench: cannot start nginx: {e}", file=sys.stderr)
            return 2
        port = nginx.port
        proxy, proxy_port = start_proxy(port)
        if proxy is None:
            print("remote_bench: cannot start the delaying proxy", file=sys.stderr)
            return 2
        args = [program, "--direct", f"http://127.0.0.1:{port}/", "--proxied", f"http://127.0.0.1:{proxy_port}/",
                "--delay-ms", str(DELAY_MS), "--access-log", os.path.join(scratch, "access.log")]
        if os.access(tool, os.X_OK):
            args += ["--tool", tool]
        measure = subprocess.Popen(args)
        try:
            status = measure.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            print(f"remote_bench: no result after {RUN_TIMEOUT} s; stopped", file=sys.stderr)
            return 2
        finally:
            stop(measure, "remote_bench")
        opened = open_dataset_turns(build, f"http://127.0.0.1:{proxy_port}/{ARRAYS_FILE}",
                                    os.path.join(scratch, "access.log"))
        beside = zarr_side_by_side(build, data, f"http://127.0.0.1:{proxy_port}/", os.path.join(scratch, "access.log"))
        return max(status, opened, beside)
    except KeyboardInterrupt:
        print("remote_bench: interrupted", file=sys.stderr)
        return 2
    finally:
        stop(proxy, "the proxy")
        if nginx is not None:
            nginx.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
