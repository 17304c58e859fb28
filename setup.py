"""pip install . : the library and the Python package, built by CMake for the
interpreter that runs pip.

The library is built without tests or tool and installed into a staging
folder whose library folder is the package itself, so the compiled core finds
libpelxamesh beside it ($ORIGIN) wherever pip puts the package.

Everything the build makes (setuptools' build folders, the egg-info, CMake's
tree) goes to a temporary folder outside the checkout, which stays as it was.
Needs setuptools and wheel for the interpreter that runs pip (Debian:
python3-setuptools python3-wheel).
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(pelxamesh VERSION ([0-9.]+)", f.read()).group(1)


def entry_points():
    with open(os.path.join(ROOT, "python", "dist-info", "entry_points.txt")) as f:
        groups, group = {}, None
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = groups.setdefault(line.strip("[]"), [])
            elif line:
                group.append(line)
        return groups


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        shutil.rmtree(stage, ignore_errors=True)
        configure = [
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DPELXAMESH_BUILD_TESTS=OFF", "-DPELXAMESH_BUILD_TOOLS=OFF", "-DPELXAMESH_BUILD_PYTHON=ON",
            # The package holds the library and its module only: no ParaView plugin, no MPI library.
            "-DPELXAMESH_BUILD_PARAVIEW=OFF", "-DPELXAMESH_MPI=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DCMAKE_INSTALL_PREFIX={stage}", "-DCMAKE_INSTALL_LIBDIR=pelxamesh",
            "-DPELXAMESH_PYTHON_INSTALL_DIR=.",
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = str(self.parallel or os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build, "-j", jobs])
        subprocess.check_call(["cmake", "--install", build])
        # Only the core and the library it loads go into the package; the
        # pure-Python modules come from python/pelxamesh as package data.
        package = os.path.join(stage, "pelxamesh")
        target = os.path.dirname(self.get_ext_fullpath(ext.name))
        os.makedirs(target, exist_ok=True)
        for name in os.listdir(package):
            if name.startswith("_core.") and name.endswith(".so"):
                shutil.copy2(os.path.join(package, name), self.get_ext_fullpath(ext.name))
            elif re.fullmatch(r"libpelxamesh\.so\.\d+", name):
                # The name the core asks for (its soname), one real file.
                shutil.copyfile(os.path.realpath(os.path.join(package, name)), os.path.join(target, name))


# Out of the checkout: pip builds in place, and setuptools would leave build/
# (beside the checkout's own CMake trees) and python/pelxamesh.egg-info.
OUT_OF_TREE = tempfile.mkdtemp(prefix="pelxamesh-pip-")
atexit.register(shutil.rmtree, OUT_OF_TREE, True)

setup(
    name="pelxamesh",
    options={"build": {"build_base": os.path.join(OUT_OF_TREE, "build")},
             "egg_info": {"egg_base": OUT_OF_TREE}},
    version=project_version(),
    description="Reading and writing PelxaMesh files, with an xarray backend that reads lazily",
    python_requires=">=3.7",
    packages=["pelxamesh"],
    package_dir={"": "python"},
    ext_modules=[Extension("pelxamesh._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy"],
    extras_require={"xarray": ["xarray", "dask"]},
    entry_points=entry_points(),
    zip_safe=False,
)
