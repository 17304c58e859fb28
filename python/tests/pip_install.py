"""pip install of a copy of the checkout into a fresh virtual environment
(Debian's pip and setuptools, no build isolation, no index): the package
imports there with its own library, xarray finds its engine, and pip
uninstall removes every file it installed.

Usage: pip_install.py SOURCE_DIR WORK_DIR"""
import os
import shutil
import subprocess
import sys
import venv

source, work = map(os.path.abspath, sys.argv[1:3])
shutil.rmtree(work, ignore_errors=True)
checkout = os.path.join(work, "checkout")
shutil.copytree(source, checkout, ignore=shutil.ignore_patterns(".git", "build", "build-*", "*.egg-info",
                                                               "__pycache__"))
env_dir = os.path.join(work, "venv")
venv.EnvBuilder(system_site_packages=True, with_pip=False).create(env_dir)
python = os.path.join(env_dir, "bin", "python")
# The venv's pip is the system's (its site packages are visible); no network.
environ = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
for name in ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS"):
    environ.pop(name, None)


def run(*args, cwd=work):
    subprocess.run(args, check=True, cwd=cwd, env=environ)


before = sorted(os.listdir(checkout)), sorted(os.listdir(os.path.join(checkout, "python")))
run(python, "-m", "pip", "install", "--no-build-isolation", "-q", checkout)
# Built out of the checkout: no build/ and no egg-info left in it.
after = sorted(os.listdir(checkout)), sorted(os.listdir(os.path.join(checkout, "python")))
assert after == before, (before, after)
site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], check=True,
                      capture_output=True, text=True, env=environ).stdout.strip()
assert site.startswith(env_dir), site
run(python, "-c", r"""
import os, sys
import numpy as np, xarray as xr
import pelxamesh
site = sys.argv[1]
assert os.path.realpath(pelxamesh.__file__).startswith(os.path.realpath(site) + os.sep), pelxamesh.__file__
libs = {l.split()[-1] for l in open("/proc/self/maps") if "libpelxamesh.so" in l}
assert libs and all(os.path.realpath(l).startswith(os.path.realpath(site) + os.sep) for l in libs), libs
with open("t.pxm", "w") as f:
    f.write("# PelxaMesh 3D ASCII 3.0\nnNodes 2\nNodes { int X } @1\n@1\n4 5\n")
assert "pelxamesh" in xr.backends.list_engines()
assert xr.open_dataset("t.pxm")["X"].values.tolist() == [4, 5]
""", site)
run(python, "-m", "pip", "uninstall", "-y", "-q", "pelxamesh")
left = [name for name in os.listdir(site) if name.lower().startswith("pelxamesh")]
assert not left, left
